"""What a ``--model NAME`` names: a catalog model, a hub repository or file, or a local file.

Pure and cheap (the command checks the name before anything heavy loads):

    a catalog name, id, Ollama tag, file name or quantisation   as the plan matches it
    USER/REPO, USER/REPO:QUANT (any case), hf.co/USER/REPO[:QUANT]   a hub repository
    https://HOST/USER/REPO/resolve/REV/FILE (or .../blob/REV/FILE)   one file on the hub
    a .gguf file, or a folder of GGUF files (split parts included)    used where it is

Anything else is one line naming the forms and the closest catalog names; the hub's
search is never asked.
"""

from __future__ import annotations

import os
import re

_PART = r"[A-Za-z0-9][A-Za-z0-9._-]*"
_REPO = re.compile(rf"^({_PART})/({_PART})(?::([A-Za-z0-9_]+))?$")
_HUB_HOSTS = ("hf.co/", "huggingface.co/", "www.huggingface.co/")
FORMS = ("a catalog model's name, id, Ollama tag or file name, or a quantisation (Q4_K_M, "
         "Q5_K_M, Q8_0); USER/REPO or USER/REPO:QUANT (hf.co/USER/REPO too) of a hub "
         "repository; a hub file's URL (.../resolve/REV/FILE); or a .gguf file or a folder "
         "of them")


class Name:
    """kind: "catalog", "hub" (repo, quant, revision, file) or "local" (path, is_dir)."""

    __slots__ = ("file", "is_dir", "kind", "path", "quant", "repo", "revision", "text")

    def __init__(self, kind, text, *, repo=None, quant=None, revision=None, file=None,
                 path=None, is_dir=False):
        self.kind, self.text, self.repo, self.quant = kind, text, repo, quant
        self.revision, self.file, self.path, self.is_dir = revision, file, path, is_dir

    def __repr__(self):
        fields = ", ".join(f"{k}={getattr(self, k)!r}" for k in self.__slots__
                           if getattr(self, k) not in (None, False))
        return f"Name({fields})"


class NameProblem(ValueError):
    """The name is none of the forms; the message is the one line to show."""


def _catalog_keys(catalog) -> dict:
    keys = {}
    for model in catalog["models"]:
        for key in (model["id"], model["name"], model.get("ollama") or ""):
            keys.setdefault(key.lower(), model["id"])
        for quant in model["quants"]:
            keys.setdefault(quant["quant"].lower(), model["id"])
            keys.setdefault(quant["file"].rsplit("/", 1)[-1].lower(), model["id"])
    keys.pop("", None)
    return keys


def _looks_like_path(text: str) -> bool:
    return (text.startswith(("./", "../", "/", "~", ".\\")) or text.lower().endswith(".gguf")
            or (os.sep != "/" and os.sep in text))


def _hub_url(text: str):
    """(repo, revision, file) of a hub file URL, (repo, None, None) of a repository's page."""
    from urllib.parse import unquote, urlsplit

    parts = urlsplit(text)
    segments = [unquote(s) for s in parts.path.split("/") if s]
    if len(segments) >= 5 and segments[2] in ("resolve", "blob"):
        return f"{segments[0]}/{segments[1]}", segments[3], "/".join(segments[4:])
    if len(segments) == 2:
        return f"{segments[0]}/{segments[1]}", None, None
    return None


def parse(text, catalog) -> Name:
    """The Name ``text`` is, or NameProblem with the one line to show."""
    raw = str(text or "")
    wanted = raw.strip()
    if not wanted:
        raise NameProblem("--model needs a name: " + FORMS)
    if wanted.lower() in _catalog_keys(catalog):
        return Name("catalog", wanted)
    if wanted.lower().startswith(("http://", "https://")):
        found = _hub_url(wanted)
        if found is None or not _REPO.match(found[0]):
            raise NameProblem(f"--model {raw!r} is no hub file's address: give "
                              "https://HOST/USER/REPO/resolve/REVISION/FILE.gguf")
        repo, revision, file = found
        if file is not None and not file.lower().endswith(".gguf"):
            raise NameProblem(f"--model {raw!r} names {file!r}, which is no GGUF file")
        return Name("hub", wanted, repo=repo, revision=revision, file=file)
    for host in _HUB_HOSTS:
        if wanted.lower().startswith(host):
            wanted = wanted[len(host):]
            break
    else:
        path = os.path.abspath(os.path.expanduser(wanted))
        if os.path.exists(path) or _looks_like_path(wanted):
            if os.path.isdir(path):
                return Name("local", raw, path=path, is_dir=True)
            if os.path.isfile(path):
                return Name("local", raw, path=path)
            raise NameProblem(f"--model {raw!r}: there is no such file or folder")
    match = _REPO.match(wanted)
    if match:
        quant = match.group(3).upper() if match.group(3) else None
        return Name("hub", raw, repo=f"{match.group(1)}/{match.group(2)}", quant=quant)
    raise NameProblem(f"--model {raw!r} is none of the names it takes: {FORMS}"
                      + _closest(wanted, catalog))


def _closest(wanted: str, catalog) -> str:
    import difflib

    names = sorted({m["id"] for m in catalog["models"]} | {m["name"] for m in catalog["models"]}
                   | {m["ollama"] for m in catalog["models"] if m.get("ollama")})
    lower = {n.lower(): n for n in names}
    close = difflib.get_close_matches(wanted.lower(), list(lower), n=3, cutoff=0.5)
    return f"; the closest catalog names: {', '.join(lower[c] for c in close)}" if close else ""


def problem(text, catalog):
    """The one line saying why ``text`` names nothing, or None."""
    try:
        parse(text, catalog)
    except NameProblem as exc:
        return str(exc)
    return None
