"""GGUF files already on disk, used where they are: a file, or a folder of them.

Nothing is copied. A folder's GGUF files are grouped as the hub's are (split parts as
one model, projectors set aside), each model planned from its header. The record keeps
each part's absolute path, size and modification time (``stamp``), so a later run that
finds the file changed or gone says so in one line (``change_line``).
"""

from __future__ import annotations

import os


class LocalProblem(RuntimeError):
    """The file or folder cannot be used; the message is the one line to show."""


def _entries(path: str, is_dir: bool) -> list:
    if not is_dir:
        return [{"file": path, "size": os.path.getsize(path), "sha256": None}]
    out = []
    try:
        names = sorted(os.listdir(path))
    except OSError as exc:
        raise LocalProblem(f"{path}: cannot be read ({exc.strerror})") from None
    for name in names:
        full = os.path.join(path, name)
        if name.lower().endswith(".gguf") and os.path.isfile(full):
            out.append({"file": full, "size": os.path.getsize(full), "sha256": None})
    return out


def candidates(path: str, is_dir: bool, *, quant=None, say=None) -> dict:
    """What the file or folder holds, planned from the headers (the resolved form
    ``hub_repo.candidates`` returns, ``repo`` None)."""
    # Here, not at the top: --check's start-up loads this module for change_line alone.
    from . import gguf_header, hub_repo

    path = os.path.abspath(path)
    files = _entries(path, is_dir)
    if not is_dir and hub_repo.is_projector(path):
        raise LocalProblem(f"{path} is a vision projector, not a model")
    models, projectors, warnings = hub_repo.group_files(files)
    if not is_dir and not models:  # any name: a single file is what the user named
        models = {hub_repo.quant_of(path) or os.path.basename(path): files}
    out = {"repo": None, "revision": None, "path": path, "candidates": [],
           "projectors": [p["file"] for p in projectors], "warnings": list(warnings),
           "header_bytes": 0, "header_seconds": 0.0, "header_requests": 0}
    if not models:
        raise LocalProblem(f"{path} holds no GGUF model file")
    for label, parts in sorted(models.items()):
        try:
            headers = [gguf_header.read_local(f["file"]) for f in parts]
            shape = gguf_header.shape(headers)
        except gguf_header.HeaderError as exc:
            if not is_dir:
                raise LocalProblem(str(exc)) from None
            out["warnings"].append(f"{exc}; not planned")
            continue
        out["header_bytes"] += sum(h.bytes_read for h in headers)
        out["header_seconds"] += sum(h.seconds for h in headers)
        named = hub_repo.quant_of(parts[0]["file"])
        out["candidates"].append({
            "quantisation": named or shape["quantisation"] or label, "shape": shape,
            "download_bytes": 0, "files": parts, "converted": False})
    if quant is not None:
        out["candidates"] = [c for c in out["candidates"] if c["quantisation"].upper() == quant]
    if not out["candidates"]:
        raise LocalProblem(f"{path}: no GGUF model in it could be planned"
                           + (f" ({out['warnings'][0]})" if out["warnings"] else ""))
    return out


def stamp(paths) -> list:
    """[{"path", "size", "mtime"}] of each part, as the record keeps them."""
    out = []
    for p in paths:
        st = os.stat(p)
        out.append({"path": os.path.abspath(p), "size": st.st_size, "mtime": st.st_mtime})
    return out


def change_line(entry):
    """One line when a model used in place has changed or gone since it was recorded, or None."""
    if not isinstance(entry, dict) or not entry.get("in_place"):
        return None
    parts = entry.get("parts")
    if not isinstance(parts, list):
        return None
    for part in parts:
        if not isinstance(part, dict) or not isinstance(part.get("path"), str):
            continue
        path = part["path"]
        try:
            st = os.stat(path)
        except OSError:
            return (f"the model file {path} the set-up used in place is gone: run zorv-autoset "
                    "--model with it (or another) again")
        if st.st_size != part.get("size") or st.st_mtime != part.get("mtime"):
            what = (f"its size is {st.st_size} bytes, not {part.get('size')}"
                    if st.st_size != part.get("size") else "it was modified")
            return (f"the model file {path} changed since the set-up planned it ({what}): run "
                    f"zorv-autoset --model {path} again to plan it anew")
    return None


def split_parts(first: str, count: int) -> list:
    """The paths of a split model's parts beside its first (``NAME-00001-of-0000N.gguf``)."""
    head, _, _ = first.rpartition("-00001-of-")
    return [f"{head}-{i:05d}-of-{count:05d}.gguf" for i in range(1, count + 1)]
