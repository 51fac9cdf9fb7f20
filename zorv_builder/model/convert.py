"""A safetensors repository made into a quantised GGUF file, here, with llama.cpp's quantizer.

Three steps, each with its progress and time said:

1. the download: the weights, config and tokenizer files through the hub client
   (huggingface_hub: ``HF_ENDPOINT``, the token and its resumable downloads), into a
   staging folder beside the models, removed once the model is made;
2. the conversion: a GGUF file of the weights as they are (BF16, F16 or F32; the 1-D
   norms and biases widened to F32 by hand, numpy having no bfloat16), with GGUF's
   tensor names, the Q and K rows of a llama model permuted to the order llama.cpp ropes
   in, the model's shape, the tokenizer, its special tokens and the chat template; read
   through memory maps and written one tensor at a time, so memory holds one tensor;
3. the quantisation: llama.cpp's own ``llama_model_quantize`` (llama-cpp-python) in a
   child process whose output is the log kept in the home's logs folder.

The disk space for all three is checked before the first byte moves. Nothing is
written under a final name until it is whole: each file is made under a temporary
name in the same folder and renamed into place.
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

from . import safetensors as st
from .safetensors_plan import PlanError, survey

PARTIAL = ".incomplete"
GGML_BF16, GGML_F16, GGML_F32 = 30, 1, 0
FILE_TYPES = {"BF16": 32, "F16": 1, "F32": 0}  # llama_ftype of the unquantised file
SOURCE_KEY = "zorv.source.commit"  # which commit of the repository a converted file came from
_QUANTISE = """\
import ctypes, sys
import llama_cpp
src, dst, ftype, threads = sys.argv[1:5]
params = llama_cpp.llama_model_quantize_default_params()
params.ftype = int(ftype)
params.nthread = int(threads)
status = llama_cpp.llama_model_quantize(src.encode(), dst.encode(), ctypes.byref(params))
print("llama_model_quantize returned", status, flush=True)
sys.exit(0 if status == 0 else 3)
"""


class ConvertError(PlanError):
    """Converting failed; the message is the one line to show."""


def _default_say(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def _took(seconds: float) -> str:
    return f"{seconds:.1f} s" if seconds < 120 else f"{seconds / 60:.1f} min"


def final_name(repo: str, quantisation: str) -> str:
    """The converted file's name: the repository's name and the quantisation."""
    return f"{repo.rpartition('/')[2]}-{quantisation.upper()}.gguf"


# --------------------------------------------------------------------------- tensors


def widen_bf16(raw):
    """bfloat16 values (as uint16) as float32: the 16 bits are a float32's top half."""
    import numpy as np

    return (np.asarray(raw, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def permute_rope_rows(w, heads: int):
    """Rows of a Q or K projection from rotate-half order to the interleaved pairs GGUF's
    llama architecture ropes: per head, row j of the first half and row j of the second
    half become rows 2j and 2j+1."""
    rows = w.shape[0]
    return (w.reshape(heads, 2, rows // heads // 2, *w.shape[1:])
            .swapaxes(1, 2).reshape(w.shape))


def _array(folder: Path, file: str, header, tensor):
    import numpy as np

    kinds = {"BF16": np.uint16, "F16": np.float16, "F32": np.float32}
    if tensor.nbytes == 0:
        return np.zeros(tensor.shape, dtype=kinds[tensor.dtype])
    return np.memmap(folder / file, dtype=kinds[tensor.dtype], mode="r",
                     offset=header.data_start + tensor.begin, shape=tensor.shape)


def _prepared(array, dtype: str, gguf_name: str, shape: dict, permute: bool):
    """(the array to write, its ggml type) for one tensor."""
    import numpy as np

    if permute and gguf_name.endswith(("attn_q.weight", "attn_k.weight")):
        heads = shape["head_count"] if "attn_q" in gguf_name else shape["head_count_kv"]
        array = permute_rope_rows(np.asarray(array), heads)
    if array.ndim < 2:
        if dtype == "BF16":
            return widen_bf16(array), GGML_F32
        return np.asarray(array, dtype=np.float32), GGML_F32
    return array, {"BF16": GGML_BF16, "F16": GGML_F16, "F32": GGML_F32}[dtype]


def _llama3_rope_factors(config: dict, head_dim: int):
    """The per-frequency factors of Llama 3's rope scaling (rope_type "llama3")."""
    import math

    import numpy as np

    scaling = config["rope_scaling"]
    base = float(config.get("rope_theta", 10000.0))
    factor = float(scaling.get("factor", 8.0))
    low = float(scaling.get("low_freq_factor", 1.0))
    high = float(scaling.get("high_freq_factor", 4.0))
    old = float(scaling.get("original_max_position_embeddings", 8192))
    out = []
    for i in range(0, head_dim, 2):
        wavelen = 2 * math.pi * base ** (i / head_dim)
        if wavelen < old / high:
            out.append(1.0)
        elif wavelen > old / low:
            out.append(factor)
        else:
            smooth = (old / wavelen - low) / (high - low)
            out.append(1.0 / ((1 - smooth) / factor + smooth))
    return np.array(out, dtype=np.float32)


def _rope(writer, config: dict, shape: dict, repo: str):
    """Add the rope's keys; return an extra tensor (Llama 3's factors) or None."""
    from gguf import RopeScalingType

    writer.add_rope_freq_base(float(config.get("rope_theta", 10000.0)))
    writer.add_rope_dimension_count(shape["key_length"])
    scaling = config.get("rope_scaling")
    if not scaling:
        return None
    if not isinstance(scaling, dict):
        raise ConvertError(f"{repo}: config.json's rope_scaling is not an object")
    kind = scaling.get("rope_type") or scaling.get("type")
    if kind == "default":
        return None
    if kind == "linear":
        writer.add_rope_scaling_type(RopeScalingType.LINEAR)
        writer.add_rope_scaling_factor(float(scaling["factor"]))
        return None
    if kind == "yarn":
        writer.add_rope_scaling_type(RopeScalingType.YARN)
        writer.add_rope_scaling_factor(float(scaling["factor"]))
        writer.add_rope_scaling_orig_ctx_len(int(scaling["original_max_position_embeddings"]))
        return None
    if kind == "llama3":
        return _llama3_rope_factors(config, shape["key_length"])
    raise ConvertError(f"{repo}: config.json's rope scaling {str(kind)[:30]!r} is not one the "
                       "conversion takes: use a GGUF repository of it")


def write_gguf(folder: Path, found, target: Path, *, say, name: str) -> int:
    """Write the unquantised GGUF of the repository downloaded into ``folder`` to ``target``."""
    import numpy as np
    from gguf import GGUFWriter

    from . import hf_vocab

    config, shape, repo = found.config, found.base, found.repo
    arch = shape["architecture"]
    permute = arch == "llama"
    headers = {f: st.read_local(folder / f) for f in found.weight_files}
    where = {}
    for file, header in headers.items():
        for tname, tensor in header.tensors.items():
            where[tname] = (file, header, tensor)
    rows = found.tensors["token_embd.weight"][1][0]
    vocab = hf_vocab.read(str(folder), rows, config, repo)
    for note in vocab.notes:
        say(f"{repo}: {note}")

    writer = GGUFWriter(str(target), arch)
    try:
        writer.add_name(name)
        writer.add_string(SOURCE_KEY, str(found.revision or ""))
        dtypes = {found.dtypes[hf] for hf, np_shape, _ in found.tensors.values() if len(np_shape) > 1}
        writer.add_file_type(FILE_TYPES["BF16" if "BF16" in dtypes else "F16" if "F16" in dtypes
                                        else "F32"])
        writer.add_context_length(shape["context_length"])
        writer.add_embedding_length(shape["embedding_length"])
        writer.add_block_count(shape["block_count"])
        writer.add_feed_forward_length(shape["feed_forward_length"])
        writer.add_head_count(shape["head_count"])
        writer.add_head_count_kv(shape["head_count_kv"])
        writer.add_key_length(shape["key_length"])
        writer.add_value_length(shape["value_length"])
        writer.add_layer_norm_rms_eps(float(config.get("rms_norm_eps", 1e-5)))
        writer.add_vocab_size(rows)
        rope_factors = _rope(writer, config, shape, repo)
        vocab.write(writer)

        order = sorted(found.tensors, key=lambda g: (
            0 if g == "token_embd.weight" else 2 if found.tensors[g][2] is None else 1,
            found.tensors[g][2] or 0, g))
        plan = []
        for gguf_name in order:
            hf, np_shape, _ = found.tensors[gguf_name]
            file, header, tensor = where[hf]
            if len(np_shape) < 2:  # widened to F32
                nbytes, dtype, raw = int(np.prod(np_shape, dtype=np.int64)) * 4, np.float32, None
            else:  # as it is; BF16's bits are carried as uint16
                nbytes = tensor.nbytes
                dtype = {"BF16": np.uint16, "F16": np.float16, "F32": np.float32}[tensor.dtype]
                raw = GGML_BF16 if tensor.dtype == "BF16" else None
            writer.add_tensor_info(gguf_name, list(np_shape), np.dtype(dtype), nbytes, raw_dtype=raw)
            plan.append((gguf_name, file, header, tensor))
        if rope_factors is not None:
            writer.add_tensor_info("rope_freqs.weight", list(rope_factors.shape),
                                   rope_factors.dtype, rope_factors.nbytes)
        writer.write_header_to_file()
        writer.write_kv_data_to_file()
        writer.write_ti_data_to_file()
        start, last = time.monotonic(), time.monotonic()
        for i, (gguf_name, file, header, tensor) in enumerate(plan, 1):
            array = _array(folder, file, header, tensor)
            data, _ = _prepared(array, tensor.dtype, gguf_name, shape, permute)
            writer.write_tensor_data(np.ascontiguousarray(data))
            del array, data
            if time.monotonic() - last >= 5:
                last = time.monotonic()
                say(f"converting: {i} of {len(plan)} tensors ({_took(last - start)})")
        if rope_factors is not None:
            writer.write_tensor_data(rope_factors)
    finally:
        writer.close()
    return target.stat().st_size


# --------------------------------------------------------------------------- quantising


def _quantise(src: Path, dst: Path, file_type: int, log: Path, *, python, threads, say) -> None:
    import re
    import subprocess

    from ..proc import children

    counter = re.compile(rb"\[\s*(\d+)/\s*(\d+)\]")
    with open(log, "wb") as out:
        proc = children.popen(children.python_argv(python, "-c", _QUANTISE, str(src), str(dst),
                                                   str(file_type), str(threads)),
                              stdout=out, stderr=subprocess.STDOUT)
    start = last = time.monotonic()
    try:
        while proc.poll() is None:
            time.sleep(0.2)
            if time.monotonic() - last >= 5:
                last = time.monotonic()
                with open(log, "rb") as f:
                    f.seek(max(0, os.path.getsize(log) - 4096))
                    seen = counter.findall(f.read())
                done = f" ({int(seen[-1][0])} of {int(seen[-1][1])} tensors)" if seen else ""
                say(f"quantising{done}: {_took(last - start)}")
    except BaseException:
        children.stop(proc)
        raise
    finally:
        children.done(proc)
    if proc.returncode != 0 or not dst.is_file():
        with open(log, "rb") as f:
            lines = [ln.strip() for ln in f.read().decode("utf-8", "replace").splitlines()]
        cause = next((ln for ln in reversed(lines) if "error" in ln.lower() or "failed" in ln.lower()),
                     lines[-1] if lines else f"exit status {proc.returncode}")
        raise ConvertError(f"llama.cpp's quantizer failed: {cause[:200]} (its log: {log})")


def _engine_python(python):
    if python is not None:
        return python
    import importlib.util

    if importlib.util.find_spec("llama_cpp") is None:
        raise ConvertError("quantising needs llama.cpp's Python bindings (llama-cpp-python): "
                           "install the engine first (--engine)")
    return None


# --------------------------------------------------------------------------- the whole


def _verify(path: Path, meta, what: str) -> None:
    """Check a downloaded file against the checksum the hub publishes; a mismatch removes it.

    The hub client checks a download's size only; the conversion reads every byte of
    the weights anyway, so it reads them against their SHA-256 first, as a GGUF download is.
    """
    from .download import ChecksumMismatch, _valid_etag, file_matches

    etag = (meta.etag or "").lower()
    if not _valid_etag(etag):
        raise ChecksumMismatch(f"cannot convert {what}: the hub published no checksum for it, "
                               "so the download could not be verified")
    size = meta.size if meta.size is not None else path.stat().st_size
    if path.stat().st_size != size or not file_matches(path, etag, size):
        path.unlink(missing_ok=True)
        raise ChecksumMismatch(f"cannot convert {what}: the downloaded file does not match the "
                               f"checksum the hub publishes ({etag[:16]}...); it was removed, "
                               "run again to download it anew")


def _converted_from(path: Path, revision) -> bool:
    """Whether the GGUF at ``path`` was converted from ``revision`` of its repository."""
    try:
        from gguf import GGUFReader

        field = GGUFReader(str(path)).get_field(SOURCE_KEY)
        return field is not None and field.contents() == str(revision or "")
    except Exception:  # not a GGUF file, or not one of ours: made again
        return False


def convert_repo(repo: str, quantisation: str, models_dir, *, revision=None, endpoint=None,
                 token=None, say=None, logs_dir=None, python=None, threads: int = 0,
                 api=None) -> Path:
    """Download ``repo``, convert it to GGUF, quantise it; return the quantised file's path.

    ``python``: the interpreter whose llama-cpp-python quantises (None: this one);
    ``threads``: the quantizer's threads (0: as many as the machine has).
    Raises PlanError or ConvertError with one line.
    """
    from huggingface_hub import HfApi

    from .partial import DownloadLock

    say = say or _default_say
    quant = quantisation.upper()
    models_dir = Path(os.path.abspath(models_dir))  # the quantizer child runs elsewhere
    models_dir.mkdir(parents=True, exist_ok=True)
    logs_dir = Path(os.path.abspath(logs_dir)) if logs_dir is not None else models_dir
    logs_dir.mkdir(parents=True, exist_ok=True)
    api = api or HfApi(endpoint=endpoint, token=token)
    found = survey(api, repo, revision, endpoint=endpoint, token=token)
    from .safetensors_plan import mixes

    mix = mixes()["mixes"].get(quant)
    if mix is None:
        raise ConvertError(f"{repo}: the conversion quantises to "
                           f"{', '.join(mixes()['mixes'])}, not {quantisation[:20]}")
    final = models_dir / final_name(repo, quant)

    def waiting():
        say(f"{final.name}: another set-up is converting it; waiting for it to end")

    def removed(path, thing):
        say(f"removed {thing} found at {path} (nothing was written through it)")

    # One run at a time converts a repository to a file: the stage and its partial files
    # are that run's. A run that waited finds the file made.
    with DownloadLock(models_dir / f".{final.name}.lock", waiting, removed):
        if final.is_file() and _converted_from(final, found.revision):
            say(f"{final.name}: already converted from {repo} at this revision")
            return final
        return _convert_locked(found, repo, quant, mix, final, models_dir, logs_dir,
                               endpoint=endpoint, token=token, say=say, python=python,
                               threads=threads)


def _convert_locked(found, repo, quant, mix, final, models_dir, logs_dir, *, endpoint, token,
                    say, python, threads) -> Path:
    import shutil

    from .download import check_room, human_size
    from .safetensors_plan import intermediate_bytes, shape_for

    python = _engine_python(python)
    # The stage is the file's own: a run making another quantisation of the repository
    # at the same time has its own, and removing one leaves the other be.
    stage = models_dir / f".{final.stem}.convert"
    stage.mkdir(exist_ok=True)
    planned = shape_for(found.base, found.tensors, quant, found.dtypes,
                        found.made_bytes)["total_bytes"]
    middle = intermediate_bytes(found.tensors, found.dtypes) + 64 * 2**20  # and its header
    have = sum((stage / f).stat().st_size for f in found.sizes if (stage / f).is_file())
    to_fetch = max(0, found.download_bytes - have)
    needed = to_fetch + middle + planned
    check_room(models_dir, needed)
    free = shutil.disk_usage(models_dir).free
    say(f"{repo}: converting to {quant} needs {human_size(needed)} of disk here: the download "
        f"({human_size(to_fetch)} more), the unquantised GGUF (about {human_size(middle)}, "
        f"removed afterwards) and the {quant} file (about {human_size(planned)}); "
        f"{human_size(free)} is free")

    # 1. the download
    from huggingface_hub import get_hf_file_metadata, hf_hub_download, hf_hub_url

    say(f"{repo}: downloading {len(found.sizes)} files ({human_size(found.download_bytes)})")
    start = time.monotonic()
    for name in sorted(found.sizes, key=lambda n: found.sizes[n]):
        try:
            got = hf_hub_download(repo, name, revision=found.revision, local_dir=stage,
                                  endpoint=endpoint, token=token)
            meta = get_hf_file_metadata(hf_hub_url(repo, name, revision=found.revision,
                                                   endpoint=endpoint), token=token)
        except Exception as exc:
            from .safetensors_plan import _hub_line

            raise ConvertError(str(_hub_line(exc, f"{repo}/{name}"))) from exc
        _verify(Path(got), meta, f"{repo}/{name}")
    took = time.monotonic() - start
    say(f"{repo}: downloaded and verified in {_took(took)}")


    # 2. the conversion
    unquantised = stage / f"{final.stem}.unquantised.gguf"
    partial = stage / (unquantised.name + PARTIAL)
    start = time.monotonic()
    say(f"{repo}: converting to GGUF")
    try:
        partial.unlink(missing_ok=True)  # a leftover, or a link planted there: never written through
        size = write_gguf(stage, found, partial, say=say, name=repo.rpartition("/")[2])
        os.replace(partial, unquantised)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    took = time.monotonic() - start
    say(f"{repo}: converted in {_took(took)} ({human_size(size)})")

    # 3. the quantisation
    log = logs_dir / f"quantise-{final.stem}-{time.strftime('%Y%m%d-%H%M%S')}.log"
    out_partial = models_dir / (final.name + PARTIAL)
    start = time.monotonic()
    say(f"{repo}: quantising to {quant} with llama.cpp (its log: {log})")
    try:
        out_partial.unlink(missing_ok=True)
        _quantise(unquantised, out_partial, mix["file_type"], log, python=python,
                  threads=threads, say=say)
        os.replace(out_partial, final)
    except BaseException:
        out_partial.unlink(missing_ok=True)
        raise
    finally:
        unquantised.unlink(missing_ok=True)
    took = time.monotonic() - start
    say(f"{repo}: quantised in {_took(took)} ({human_size(final.stat().st_size)}, planned "
        f"{human_size(planned)})")
    shutil.rmtree(stage, ignore_errors=True)
    return final
