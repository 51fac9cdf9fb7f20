"""The chat UI's embedding model, fetched at its set-up into the UI's own data folder.

Open WebUI turns uploaded documents into vectors with a sentence-transformers model.
It runs here in offline mode (nothing fetched from model hubs at start-up), so it
cannot fetch that model itself: the set-up fetches it with the hub client, once,
into ``<zorv home>/data/open-webui/embedding/<owner>--<name>``, and ``--serve`` points
the UI at that folder (``RAG_EMBEDDING_MODEL`` set to a path, which the UI loads as it
is). The model is the one the UI is configured with: ``RAG_EMBEDDING_MODEL`` in the
environment when it names a hub repository, else the UI's own default
(``embedding_model`` of the component's entry in ``data/component_envs.json``).
"""

from __future__ import annotations

import os

# What sentence-transformers loads from a model folder: its configuration files, the
# tokenizer, the safetensors weights and the pooling layer (not the ONNX, OpenVINO or
# other frameworks' copies a repository may also hold).
PATTERNS = ["*.json", "*.txt", "model.safetensors", "1_Pooling/*"]
NEEDED = ("modules.json", "config.json", "model.safetensors")


def data_dir(home) -> str:
    """The chat UI's own data folder under the zorv home (its ``DATA_DIR``)."""
    return os.path.join(os.fspath(home), "data", "open-webui")


def repo_for(spec, environ=None):
    """The hub repository of the embedding model the UI is configured with, or None."""
    environ = os.environ if environ is None else environ
    default = (spec or {}).get("embedding_model") or {}
    chosen = environ.get("RAG_EMBEDDING_MODEL") or default.get("repo")
    if not chosen or os.path.isabs(chosen) or chosen.count("/") > 1:
        return None  # a folder of the user's own: theirs to fill
    return chosen if "/" in chosen else f"sentence-transformers/{chosen}"  # as the UI reads it


def local_dir(home, repo) -> str:
    return os.path.join(data_dir(home), "embedding", repo.replace("/", "--"))


def present(folder) -> bool:
    return all(os.path.isfile(os.path.join(folder, name)) for name in NEEDED)


def ensure(home, spec, *, say, dry_run=False, download=None):
    """Fetch the UI's embedding model into its data folder unless it is there; the folder.

    say: where the one line goes; download: stands in for ``snapshot_download``. A
    failure is said and returns None: the chat works without it, documents do not.
    """
    repo = repo_for(spec)
    if repo is None:
        return None
    folder = local_dir(home, repo)
    if present(folder):
        say(f"gui: embedding model {repo}: up to date in {folder}")
        return folder
    if dry_run:
        say(f"gui: would fetch the embedding model {repo} into {folder} (dry run)")
        return None
    from huggingface_hub.utils import (are_progress_bars_disabled, disable_progress_bars,
                                       enable_progress_bars)

    if download is None:
        from huggingface_hub import snapshot_download as download
    quiet = are_progress_bars_disabled()
    disable_progress_bars()  # ten small files: one line after, not a bar per file
    try:
        download(repo_id=repo, local_dir=folder, allow_patterns=PATTERNS)
    except Exception as exc:  # the hub client's errors have no common base worth naming
        say(f"gui: could not fetch the embedding model {repo} ({type(exc).__name__}: {exc}); "
            "the chat works, documents in it do not until the set-up runs again")
        return None
    finally:
        if not quiet:
            enable_progress_bars()
    if not present(folder):
        say(f"gui: the embedding model {repo} lacks {', '.join(n for n in NEEDED if not os.path.isfile(os.path.join(folder, n)))}")
        return None
    size = sum(os.path.getsize(os.path.join(top, f)) for top, _, files in os.walk(folder)
               for f in files) / 1e6
    say(f"gui: fetched the embedding model {repo} ({size:.0f} MB) into {folder}, for documents "
        "in the chat")
    return folder


def for_ui(home, spec, environ=None):
    """The folder to point the UI at (its ``RAG_EMBEDDING_MODEL``), or None when not fetched."""
    repo = repo_for(spec, environ)
    if repo is None:
        return None
    folder = local_dir(home, repo)
    return folder if present(folder) else None
