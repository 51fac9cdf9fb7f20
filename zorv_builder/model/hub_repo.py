"""A hub repository's models: its GGUF files by quantisation, each planned from its header.

The file list comes from the hub's API (huggingface_hub's ``HfApi.model_info`` with the
files' metadata: exact sizes and the LFS SHA-256 each download is verified against).
GGUF files are grouped by quantisation, the parts of a split file
(``NAME-00001-of-00003.gguf``) as one model; a projector (``mmproj-*``) is noted and
never taken for a model. Each candidate's header is then read by range requests
(``gguf_header.read_remote``), tensor data never, and gives the shape the plan computes
the row from. A repository without GGUF files is handed to the safetensors planner.

``HF_ENDPOINT`` and the token mean what huggingface_hub makes them mean, as for the
download (``download._endpoint``; the token goes only to the hub's own origin).
"""

from __future__ import annotations

import re
import threading

from . import gguf_header

_SPLIT = re.compile(r"^(?P<stem>.*)-(?P<no>\d{5})-of-(?P<count>\d{5})\.gguf$", re.IGNORECASE)
_QUANT = re.compile(
    r"(?<![A-Za-z0-9])(?P<q>I?Q\d(?:_[A-Z0-9]{1,2}){0,2}|BF16|F16|FP16|F32|FP32|MXFP4(?:_MOE)?"
    r"|TQ\d_0)(?![A-Za-z0-9])", re.IGNORECASE)
CATALOG_QUANTS = ("Q4_K_M", "Q5_K_M", "Q8_0")  # what the catalog offers; the automatic choice's
HEADER_READERS = 4  # headers read at once
_SAYING = threading.Lock()


class HubProblem(RuntimeError):
    """The repository cannot be planned; the message is the one line to show."""


def quant_of(path: str):
    """The quantisation a GGUF file's name (or its folder's) gives, upper-case, or None."""
    for piece in reversed(path.replace("\\", "/").split("/")):
        stem = _SPLIT.sub(r"\g<stem>", piece)
        found = _QUANT.findall(stem.removesuffix(".gguf").removesuffix(".GGUF"))
        if found:
            label = found[-1].upper()
            return {"FP16": "F16", "FP32": "F32"}.get(label, label)
    return None


def is_projector(path: str) -> bool:
    return path.replace("\\", "/").rsplit("/", 1)[-1].lower().startswith("mmproj")


def group_files(files) -> tuple:
    """(models, projectors, problems) from ``files`` [{"file", "size", "sha256"}].

    models: {label: [file dicts, parts in order]}, the label the quantisation (or the
    file's stem when the name carries none); a split model missing a part is a problem.
    """
    models, splits, projectors, problems = {}, {}, [], []
    for f in sorted(files, key=lambda f: f["file"]):
        name = f["file"]
        if not name.lower().endswith(".gguf"):
            continue
        if is_projector(name):
            projectors.append(f)
            continue
        m = _SPLIT.match(name)
        if m:
            key = (m.group("stem"), int(m.group("count")))
            splits.setdefault(key, {})[int(m.group("no"))] = f
            continue
        label = quant_of(name) or name.rsplit("/", 1)[-1][:-5]
        models.setdefault(label, []).append([f])
    for (stem, count), parts in splits.items():
        if sorted(parts) != list(range(1, count + 1)):
            missing = sorted(set(range(1, count + 1)) - set(parts))
            problems.append(f"{stem}: split into {count} parts, but part(s) "
                            f"{', '.join(map(str, missing))} are not in the repository")
            continue
        label = quant_of(parts[1]["file"]) or stem.rsplit("/", 1)[-1]
        models.setdefault(label, []).append([parts[i] for i in range(1, count + 1)])
    out = {}
    for label, groups in models.items():
        if len(groups) == 1:
            out[label] = groups[0]
        else:  # two models at one quantisation: each under its own file's name
            for group in groups:
                out[f"{label} ({group[0]['file'].rsplit('/', 1)[-1]})"] = group
    return out, projectors, problems


# --------------------------------------------------------------------------- the hub's API


def _api(endpoint, token):
    from huggingface_hub import HfApi

    return HfApi(endpoint=endpoint, token=token)


def _hub_line(exc, repo: str, where: str) -> str:
    from huggingface_hub import errors

    if isinstance(exc, errors.GatedRepoError) or (
            isinstance(exc, errors.HfHubHTTPError)
            and getattr(getattr(exc, "response", None), "status_code", None) in (401, 403)):
        return (f"{repo} is gated or private: accept its licence on the hub and set a token "
                "(HF_TOKEN)")
    if isinstance(exc, errors.RevisionNotFoundError):
        return f"{repo} has no such revision on the hub at {where}"
    status = getattr(getattr(exc, "response", None), "status_code", None)
    if isinstance(exc, errors.RepositoryNotFoundError) or (
            isinstance(exc, errors.HfHubHTTPError) and status == 404):
        return (f"the hub at {where} has no repository {repo} (or it is private: set HF_TOKEN)")
    if isinstance(exc, errors.HfHubHTTPError):
        status = getattr(getattr(exc, "response", None), "status_code", "?")
        return f"the hub at {where} answered HTTP {status} for {repo}"
    text = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
    return f"cannot reach the model hub at {where}: {text}"


def list_files(repo: str, revision=None, *, endpoint=None, token=None) -> tuple:
    """(commit, [{"file", "size", "sha256"}]) of the repository's files, from the hub's API."""
    from huggingface_hub import errors

    from .download import _transport_errors, _where

    try:
        info = _api(endpoint, token).model_info(repo, revision=revision, files_metadata=True)
    except (errors.HfHubHTTPError, *_transport_errors(), OSError, ValueError) as exc:
        raise HubProblem(_hub_line(exc, repo, _where(endpoint))) from None
    files = []
    for s in info.siblings or []:
        lfs = s.lfs
        size = lfs.size if lfs is not None else s.size
        files.append({"file": s.rfilename, "size": size,
                      "sha256": (lfs.sha256 if lfs is not None else None)})
    return info.sha, files


def file_url(repo: str, file: str, revision=None, endpoint=None) -> str:
    from huggingface_hub import hf_hub_url

    return hf_hub_url(repo, file, revision=revision, endpoint=endpoint)


def read_headers(repo: str, parts, revision=None, *, endpoint=None, say=None, limits=None,
                 first_read=gguf_header.FIRST_READ):
    """The headers of a model's parts on the hub, read by range requests (the first part's
    first range ``first_read`` bytes)."""
    from huggingface_hub.utils import build_hf_headers

    headers = build_hf_headers()
    out = []
    for f in parts:
        if f["size"] is None:
            raise gguf_header.HeaderError(f"{f['file']}: the hub publishes no size for it")
        label = f["file"].rsplit("/", 1)[-1]

        def progress(done, seconds, label=label):
            if say:
                with _SAYING:  # headers are read side by side: one line at a time
                    say(f"{label}: reading its header, {done / 1e6:.1f} MB in {seconds:.0f} s")
        out.append(gguf_header.read_remote(file_url(repo, f["file"], revision, endpoint),
                                           f["size"], label=label, headers=headers,
                                           progress=progress, limits=limits,
                                           first_read=first_read if not out else
                                           gguf_header.FIRST_READ))
    return out


def candidates(repo: str, revision=None, *, endpoint=None, token=None, quant=None, file=None,
               say=None, limits=None) -> dict:
    """What the repository offers, planned before a byte of weights moves.

    Returns {"repo", "revision", "candidates": [{"quantisation", "shape", "download_bytes",
    "files", "converted"}], "projectors", "warnings", "header_bytes", "header_seconds",
    "header_requests"}. ``quant`` or ``file`` narrows the candidates to that one.
    """
    commit, files = list_files(repo, revision, endpoint=endpoint, token=token)
    models, projectors, warnings = group_files(files)
    out = {"repo": repo, "revision": revision, "commit": commit, "candidates": [],
           "projectors": [p["file"] for p in projectors], "warnings": list(warnings),
           "header_bytes": 0, "header_seconds": 0.0, "header_requests": 0}
    if file is not None:
        models = {k: v for k, v in models.items() if any(f["file"] == file for f in v)}
        if not models:
            raise HubProblem(f"{repo} has no GGUF file {file}" + (
                " (it is a vision projector, not a model)" if is_projector(file) else ""))
    if not models and not any(f["file"].lower().endswith(".gguf") for f in files):
        return _safetensors(out, repo, revision, endpoint, token, quant)
    if quant is not None:
        chosen = {k: v for k, v in models.items() if k.split(" ")[0].upper() == quant.upper()}
        if not chosen:
            raise HubProblem(f"{repo} has no GGUF file at {quant}; it has "
                             f"{', '.join(sorted(models)) or 'none'}")
        models = chosen
    def plan_one(item, first_read=gguf_header.FIRST_READ):
        label, parts = item
        try:
            headers = read_headers(repo, parts, revision, endpoint=endpoint, say=say,
                                   limits=limits, first_read=first_read)
            return label, parts, headers, gguf_header.shape(headers), None
        except gguf_header.HeaderError as exc:
            return label, parts, None, None, exc

    # The first header alone; its size then sizes the first range of the others, whose
    # metadata (the same vocabulary) and tensor table are much the same: one request
    # each. A few at a time: a repository of twenty quantisations is read in seconds.
    import time
    from concurrent.futures import ThreadPoolExecutor

    started = time.monotonic()
    items = sorted(models.items())
    planned = [plan_one(items[0])]
    hint = planned[0][2][0].data_offset + 64 * 1024 if planned[0][2] else gguf_header.FIRST_READ
    with ThreadPoolExecutor(max_workers=HEADER_READERS) as pool:
        planned += list(pool.map(lambda item: plan_one(item, hint), items[1:]))
    out["header_seconds"] = time.monotonic() - started  # the wall clock: reads overlap
    for label, parts, headers, shape, exc in planned:
        if exc is not None:
            out["warnings"].append(f"{repo} {label}: {exc}; not planned")
            continue
        for h in headers:
            out["header_bytes"] += h.bytes_read
            out["header_requests"] += h.requests
        out["candidates"].append({
            # A name that carries no quantisation: the header's file type says it.
            "quantisation": label if quant_of(parts[0]["file"]) or not shape["quantisation"]
            else shape["quantisation"],
            "shape": shape, "download_bytes": sum(f["size"] for f in parts),
            "files": parts, "converted": False})
    if not out["candidates"]:
        raise HubProblem(f"{repo}: no GGUF model in it could be planned"
                         + (f" ({out['warnings'][0]})" if out["warnings"] else ""))
    return out


def _safetensors(out, repo, revision, endpoint, token, quant):
    try:
        from . import safetensors_plan
    except ImportError:
        raise HubProblem(f"{repo} has no GGUF files, and planning a safetensors-only repository "
                         "needs the safetensors planner, which this installation lacks") from None
    quants = (quant,) if quant else CATALOG_QUANTS
    try:
        found = safetensors_plan.candidates(_api(endpoint, token), repo, revision,
                                            endpoint=endpoint, token=token, quants=quants)
    except HubProblem:
        raise
    except Exception as exc:
        problem = getattr(safetensors_plan, "PlanProblem", None)
        if problem is not None and isinstance(exc, problem):
            raise HubProblem(str(exc)) from None
        raise
    out["candidates"] = [{**c, "files": c.get("files", []), "converted": True} for c in found]
    if not out["candidates"]:
        raise HubProblem(f"{repo} has no GGUF files and no safetensors weights this tool can "
                         "convert")
    return out
