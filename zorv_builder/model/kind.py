"""The model, one type from the plan's choice to the record: ``Model``.

A ``Model`` is first what the plan picked or the user named (the catalog's name and id,
the quantisation, the hub repository and file, the Ollama tag), then, once it is here,
where it is: a GGUF file the llama.cpp bindings run (``runtime`` "llama.cpp", ``path``) or
a tag on Ollama's server (``runtime`` "ollama", ``ollama_url``). The record keeps
``record_entry()`` and a later run reads it back with ``from_record``. The catalog entry
and the plan row stay plain data (the data file and the plan's table).

``--check --json`` loads this module: what only some of its calls need is imported
inside them, so that command pays for none of it.
"""

from __future__ import annotations

from dataclasses import dataclass, replace

from ..settings import OLLAMA_DEFAULT_URL


@dataclass(frozen=True)
class Model:
    name: str  # the catalog's display name, e.g. "Qwen2.5-Coder-3B-Instruct"
    quantisation: str | None = None  # e.g. "Q4_K_M"
    repo: str | None = None  # the hub repository holding the GGUF file
    file: str | None = None  # the file's path inside the repository
    size: int | None = None  # bytes, as the catalog lists it (the hub's figure wins)
    ollama_tag: str | None = None
    model_id: str | None = None  # the catalog's id, e.g. "qwen2.5-coder-3b"
    runtime: str | None = None  # once here: "llama.cpp" (a GGUF file) or "ollama" (a tag)
    path: str | None = None  # the GGUF file on disk
    ollama_url: str = OLLAMA_DEFAULT_URL
    revision: str | None = None  # the hub revision, when one was named

    @property
    def file_name(self) -> str:
        return (self.file or self.path or "").replace("\\", "/").rsplit("/", 1)[-1]

    @property
    def tag(self):
        """The Ollama tag the model is served under (when it is an Ollama model)."""
        return self.ollama_tag if self.runtime == "ollama" else None

    @classmethod
    def from_plan(cls, row: dict, quant: dict) -> "Model":
        """A plan row's model at one of its catalog quantisations."""
        return cls(name=row["name"], quantisation=quant["quant"], repo=quant["repo"],
                   file=quant["file"], size=quant.get("size_bytes"), ollama_tag=row["ollama"],
                   model_id=row["model"])

    def on_disk(self, path) -> "Model":
        return replace(self, runtime="llama.cpp", path=str(path))

    def pulled(self, ollama_url) -> "Model":
        return replace(self, runtime="ollama", ollama_url=ollama_url)

    def record_entry(self) -> dict:
        """What the record keeps of the model: name, quantisation, then the file or the tag."""
        entry = {"name": self.name, "quantisation": self.quantisation}
        if self.model_id:  # the id --serve exposes the model under, and the plan knows it by
            entry["id"] = self.model_id
        if self.runtime == "ollama":
            entry["tag"] = self.ollama_tag
        else:
            entry["file"] = self.path
            if self.repo:  # a file that came from the hub (the record's shape wants a text)
                entry["repo"] = self.repo
            if self.revision:
                entry["revision"] = self.revision
        return entry

    @classmethod
    def from_record(cls, entry, *, ollama_url=OLLAMA_DEFAULT_URL, exists=None):
        """The model a record names, when it is still there (``exists``: a path test)."""
        import os

        exists = exists or os.path.isfile
        if not isinstance(entry, dict):
            return None
        path, tag = entry.get("file"), entry.get("tag")
        if path and exists(path):
            return cls(name=entry.get("name") or os.path.basename(path),
                       quantisation=entry.get("quantisation"), repo=entry.get("repo"),
                       runtime="llama.cpp", path=path, model_id=entry.get("id"))
        if tag:
            return cls(name=entry.get("name") or tag, quantisation=entry.get("quantisation"),
                       ollama_tag=tag, runtime="ollama", ollama_url=ollama_url,
                       model_id=entry.get("id"))
        return None


def local(name, runtime, path=None, tag=None, ollama_url=OLLAMA_DEFAULT_URL) -> Model:
    """A model that is here already: a GGUF file (``path``) or an Ollama ``tag``."""
    return Model(name=name, runtime=runtime, path=path, ollama_tag=tag, ollama_url=ollama_url)
