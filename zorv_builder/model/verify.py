"""Proof that the installed engine runs a model: ``zorv-autoset --verify``.

``run_verify`` loads a GGUF model with llama-cpp-python in a subprocess of the target
interpreter (a crash in llama.cpp ends that process, not the set-up), asks for every
layer on the GPU, generates a few tokens and reports the device, the layers offloaded,
the load time and the tokens per second. ``judge`` turns that, with the hardware
report, into the verdict: a GPU machine whose engine cannot offload fails with one
line that says so.

The child process's modules are imported where the check runs: the set-up loads this
module for its last step, also when it has no model to verify.
"""

from __future__ import annotations

import json
import os
import re
import sys

DEFAULT_TOKENS = 16
SCHEMA_VERSION = 1  # of the --verify --json document: ok, result, error
TIMEOUT = 600
PROMPT = "Hello, this is a test of the local model."

# Devices that llama.cpp can offload to, as the hardware report names their back end.
GPU_BACKENDS = ("cuda", "rocm", "hip", "metal", "vulkan", "sycl")

_CHILD = r"""
import json, sys, time
path, count, layers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = {}
try:
    import llama_cpp
except Exception as exc:
    print(json.dumps({"stage": "import", "error": f"{type(exc).__name__}: {exc}"}))
    raise SystemExit(0)
out["engine_version"] = getattr(llama_cpp, "__version__", None)
out["gpu_offload"] = bool(llama_cpp.llama_supports_gpu_offload())
import os
_lib = os.path.join(os.path.dirname(llama_cpp.__file__), "lib")
if out["gpu_offload"] and os.path.isfile(os.path.join(_lib, "libggml-rpc.so")):
    # An RPC device counts as a GPU: offload means a GPU back end's library is there too.
    out["gpu_offload"] = any(n.startswith(("libggml-cuda", "libggml-vulkan", "libggml-hip",
                                           "libggml-metal", "libggml-sycl", "libggml-musa",
                                           "libggml-opencl", "libggml-cann"))
                             for n in os.listdir(_lib))
workers = [w for w in (sys.argv[5] if len(sys.argv) > 5 else "").split(",") if w]
split = [float(x) for x in (sys.argv[6] if len(sys.argv) > 6 else "").split(",") if x] or None
if workers:  # registered in the registry libllama reads, before the model loads
    from zorv_builder.install import rpc_child
    rpc_child.register(workers)
start = time.perf_counter()
try:
    llm = llama_cpp.Llama(model_path=path, n_gpu_layers=layers, n_ctx=512, seed=0, verbose=True,
                          tensor_split=split)
except Exception as exc:
    out.update(stage="load", error=f"{type(exc).__name__}: {exc}")
    print(json.dumps(out))
    raise SystemExit(0)
out["load_seconds"] = time.perf_counter() - start
meta = getattr(llm, "metadata", {}) or {}
arch = meta.get("general.architecture", "")
try:
    out["total_layers"] = int(meta.get(arch + ".block_count"))
except (TypeError, ValueError):
    out["total_layers"] = None
tokens = llm.tokenize(sys.argv[4].encode("utf-8"))
made = []
start = time.perf_counter()
first = None
try:
    for token in llm.generate(tokens, temp=0.0):
        made.append(token)
        if first is None:
            first = time.perf_counter()  # the prompt is read before the first token
        if len(made) >= count:
            break
except Exception as exc:
    out.update(stage="generate", error=f"{type(exc).__name__}: {exc}")
    print(json.dumps(out))
    raise SystemExit(0)
end = time.perf_counter()
seconds = end - first if first is not None and len(made) > 1 else end - start
done = len(made) - 1 if len(made) > 1 else len(made)
out.update(tokens=len(made), generate_seconds=end - start, prompt_seconds=(first or end) - start,
           tokens_per_second=(done / seconds) if seconds > 0 else None,
           text=llm.detokenize(made).decode("utf-8", "replace"))
print(json.dumps(out))
"""

_OFFLOADED = re.compile(r"offloaded (\d+)/(\d+) layers to GPU")
_DEVICE = re.compile(r"using device (\S+) \(([^)]*)\)")


class VerifyError(RuntimeError):
    """The model could not be run; the message is one line for the user."""


def parse_log(text: str) -> dict:
    """Device and offload facts from llama.cpp's log on standard error."""
    facts: dict = {}
    found = _OFFLOADED.findall(text or "")
    if found:
        done, total = found[-1]
        facts["offloaded_layers"], facts["log_total_layers"] = int(done), int(total)
    devices = _DEVICE.findall(text or "")
    if devices:
        facts["devices"] = [f"{dev} ({desc})" if desc else dev for dev, desc in devices]
    return facts


def run_verify(model_path, *, python=None, tokens: int = DEFAULT_TOKENS, gpu_layers: int = -1,
               timeout: float = TIMEOUT, home=None, env=None, workers=(), tensor_split=()) -> dict:
    """Load ``model_path`` in ``python`` (default: this interpreter) and generate ``tokens``.

    Returns the measurement: ``model``, ``device``, ``offloaded_layers``,
    ``total_layers``, ``load_seconds``, ``tokens``, ``tokens_per_second``,
    ``engine_version``, ``gpu_offload`` (tokens per second count the tokens after
    the first, which waits for the prompt to be read). Raises VerifyError with one line when the
    model is missing or unreadable, the engine is not installed or the run fails.
    ``check`` runs this and shows the result. ``env``: the child's environment (default:
    this process's), ``install.engine_build.engine_env`` of the set-up's record;
    ``workers`` (HOST:PORT) and ``tensor_split``: the model split across RPC workers too.
    """
    del home  # accepted for callers that pass the zorv home; the model path is enough
    model = os.path.abspath(os.fspath(model_path))
    if not os.path.isfile(model):
        raise VerifyError(f"model file not found: {model}")
    from subprocess import TimeoutExpired

    from ..proc import children as _children

    python = python or sys.executable
    cmd = _children.python_argv(python, "-c", _CHILD, model, str(int(tokens)), str(int(gpu_layers)),
                                PROMPT, ",".join(workers),
                                ",".join(f"{x:g}" for x in tensor_split))
    try:
        proc = _children.run(cmd, timeout, env=env, text=True, errors="replace")
    except TimeoutExpired:
        raise VerifyError(f"the model did not load and answer within {timeout:g} s: {model}") from None
    except OSError as exc:
        raise VerifyError(f"cannot run {python}: {exc.strerror or exc}") from None
    lines = proc.stdout.strip().splitlines()
    try:
        out = json.loads(lines[-1]) if lines else None
    except ValueError:
        out = None
    if not isinstance(out, dict):
        status = proc.returncode
        why = f"signal {-status}" if status < 0 else f"status {status}"
        raise VerifyError(f"llama.cpp stopped ({why}) while running {model}: "
                          f"{_last_line(proc.stderr) or 'no output'}")
    stage = out.get("stage")
    if stage == "import":
        raise VerifyError(f"llama.cpp's Python bindings are not installed in {python} "
                          f"({out.get('error')}); install them with `zorv-autoset --engine`")
    if stage == "load":
        raise VerifyError(f"llama.cpp cannot load {model}: not a GGUF model it can read, "
                          "or the file is damaged (download it again)")
    if stage == "generate":
        raise VerifyError(f"llama.cpp loaded {model} but failed generating: {out.get('error')}")

    log = parse_log(proc.stderr)
    offloaded = log.get("offloaded_layers", 0) if out.get("gpu_offload") or workers else 0
    total = out.get("total_layers") or log.get("log_total_layers")
    gpu = [d for d in log.get("devices", []) if not d.upper().startswith("CPU")]
    device = ", ".join(gpu) if offloaded and gpu else "GPU" if offloaded else "CPU"
    return {
        "model": model,
        "device": device,
        "offloaded_layers": offloaded,
        "total_layers": total,
        "load_seconds": round(out["load_seconds"], 3),
        "tokens": out.get("tokens"),
        "tokens_per_second": round(out["tokens_per_second"], 1) if out.get("tokens_per_second") else None,
        "engine_version": out.get("engine_version"),
        "gpu_offload": bool(out.get("gpu_offload")),
        "workers": list(workers),
    }


def _last_line(text: str) -> str:
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    return lines[-1] if lines else ""


def machine_gpu(hw) -> dict | None:
    """The report's usable GPU that llama.cpp could offload to, or None."""
    gpu = hw.get("gpu") if isinstance(hw, dict) and isinstance(hw.get("gpu"), dict) else {}
    if gpu.get("detected") and str(gpu.get("backend") or "").lower() in GPU_BACKENDS:
        return gpu
    return None


def judge(result: dict, hw) -> str | None:
    """The one-line failure for a GPU machine whose engine runs on the CPU, else None."""
    gpu = machine_gpu(hw)
    if gpu is None:
        return None
    name = gpu.get("name") or "the GPU"
    if not result.get("gpu_offload"):
        return (f"llama.cpp was built for the CPU: this machine has {name}, which it cannot use; "
                "run `zorv-autoset --engine` to rebuild it for the GPU (it says what the GPU "
                "build needs if something is missing)")
    if not result.get("offloaded_layers"):
        return f"llama.cpp can offload to a GPU, but put no layer of the model on {name}"
    return None


def rows(result: dict) -> list[tuple[str, str]]:
    """The measurement as (label, value) rows for a table."""
    total = result.get("total_layers")
    layers = f"{result.get('offloaded_layers', 0)}/{total}" if total else str(result.get("offloaded_layers", 0))
    tps = result.get("tokens_per_second")
    return [
        ("Model", str(result.get("model"))),
        ("Engine", f"llama-cpp-python {result.get('engine_version') or '?'}"
                   + (" (GPU offload)" if result.get("gpu_offload") else " (CPU build)")),
        ("Device", str(result.get("device"))),
        ("Layers on GPU", layers),
        ("Load time", f"{result.get('load_seconds', 0):.2f} s"),
        ("Tokens", str(result.get("tokens"))),
        ("Speed", f"{tps:.1f} tokens/s" if tps else "-"),
    ]


# --------------------------------------------------------------------------- the model to verify


def find_model(home) -> str | None:
    """The model to verify: the one config.json records, else the newest GGUF in models/."""
    from pathlib import Path

    from ..home import record
    from ..home.paths import Home

    home = Path(home)
    setup = record.read(home) or {}  # the set-up records its model under "setup"
    model = setup.get("model")
    recorded = model.get("file") if isinstance(model, dict) else None
    if isinstance(recorded, str) and recorded.endswith(".gguf"):
        return recorded
    try:
        files = [p for p in Home.at(home).models.rglob("*.gguf") if p.is_file()]
    except OSError:
        files = []
    if not files:
        return None
    return str(max(files, key=lambda p: p.stat().st_mtime))
