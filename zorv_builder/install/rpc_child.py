"""The engine's RPC back end (ggml-rpc), driven through ctypes, in a child process.

Run as ``python -m zorv_builder.install.rpc_child MODE ...``; every mode runs in a
process of its own, because ggml aborts the process on a lost connection or a failed
assertion, and an abort must be the child's, never the command's:

``worker ENDPOINT [--give-ram BYTES] [--threads N]``
    serve this machine's devices to a main process (``ggml_backend_rpc_start_server``
    of ``llama_cpp/lib/libggml-rpc.so``); prints one JSON line with the devices first.
``probe ENDPOINT [--measure BYTES]``
    ask one worker for its devices and their memory through the library (which says
    hello with its protocol version first), optionally time sending BYTES to it; one
    JSON line.

The server's launcher (``serve_launch.py``) and the verification child load this file for
``register``: the workers added to the registry of the ``libggml.so.1`` that libllama
loaded, in the process that then loads the model.

The library is the one installed with llama-cpp-python: the wheel keeps three copies of
libggml (``lib/``, ``llama_cpp/lib/`` and the package root's ``lib/``), each with a
registry of its own, so everything here opens the files of ``llama_cpp/lib`` that
libllama itself loads.
"""

from __future__ import annotations

import ctypes
import json
import os
import sys

# ggml_backend_device_i's third member is get_memory (name, description, memory, ...): a
# worker reports what it can give by answering that call itself. Checked at run time
# against ggml_backend_dev_memory before it is used (see _limited_device).
_GET_MEMORY_SLOT = 2
_GET_NAME_SLOT = 0
_INIT_BACKEND_SLOT = 5  # init_backend follows get_type and get_props
_DEVICE_COPY = 32 * ctypes.sizeof(ctypes.c_void_p)  # more than the device struct holds
_GGML_TYPE_F32 = 0
DEVICE_TYPES = {0: "cpu", 1: "gpu", 2: "igpu", 3: "accel"}

_MEMORY_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t),
                              ctypes.POINTER(ctypes.c_size_t))
_INIT_FN = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)
_BACKEND_SCAN = 64  # pointer-sized words of a backend struct searched for its device
_keep = []  # callbacks and copied structs that must live as long as the process


def lib_dir() -> str:
    """``llama_cpp/lib`` of the installed bindings, found without importing them."""
    import importlib.util

    spec = importlib.util.find_spec("llama_cpp")
    if spec is None or not spec.submodule_search_locations:
        raise OSError("llama-cpp-python is not installed")
    return os.path.join(list(spec.submodule_search_locations)[0], "lib")


def _say(doc: dict) -> None:
    sys.stdout.write(json.dumps(doc) + "\n")
    sys.stdout.flush()


class Ggml:
    """The functions of libggml-rpc, libggml-base and libggml that the modes call."""

    def __init__(self, where: str):
        glob = getattr(os, "RTLD_GLOBAL", 0)
        self.ggml = ctypes.CDLL(os.path.join(where, "libggml.so.1"), mode=glob)
        self.base = ctypes.CDLL(os.path.join(where, "libggml-base.so.1"), mode=glob)
        self.rpc = ctypes.CDLL(os.path.join(where, "libggml-rpc.so"), mode=glob)
        vp, sz, cp = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p
        self._sig(self.rpc, "ggml_backend_rpc_add_server", vp, [cp])
        self._sig(self.rpc, "ggml_backend_rpc_start_server", None, [cp, cp, sz, sz, vp])
        self._sig(self.ggml, "ggml_backend_register", None, [vp])
        self._sig(self.ggml, "ggml_backend_dev_count", sz, [])
        self._sig(self.ggml, "ggml_backend_dev_get", vp, [sz])
        for name, res, args in (
                ("ggml_backend_reg_dev_count", sz, [vp]),
                ("ggml_backend_reg_dev_get", vp, [vp, sz]),
                ("ggml_backend_dev_name", cp, [vp]),
                ("ggml_backend_dev_description", cp, [vp]),
                ("ggml_backend_dev_memory", None, [vp, ctypes.POINTER(sz), ctypes.POINTER(sz)]),
                ("ggml_backend_dev_type", ctypes.c_int, [vp]),
                ("ggml_backend_get_device", vp, [vp]),
                ("ggml_backend_dev_init", vp, [vp, cp]),
                ("ggml_backend_free", None, [vp]),
                ("ggml_backend_dev_buffer_type", vp, [vp]),
                ("ggml_backend_alloc_ctx_tensors_from_buft", vp, [vp, vp]),
                ("ggml_backend_buffer_free", None, [vp]),
                ("ggml_backend_tensor_set", None, [vp, vp, sz, sz]),
                ("ggml_tensor_overhead", sz, []),
                ("ggml_init", vp, [_InitParams]),
                ("ggml_new_tensor_1d", vp, [vp, ctypes.c_int, ctypes.c_int64]),
                ("ggml_free", None, [vp])):
            self._sig(self.base, name, res, args)

    @staticmethod
    def _sig(lib, name, restype, argtypes):
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes

    def __getattr__(self, name):
        for lib in (self.__dict__["rpc"], self.__dict__["ggml"], self.__dict__["base"]):
            fn = getattr(lib, name, None)
            if fn is not None and fn.argtypes is not None:
                return fn
        raise AttributeError(name)

    def memory(self, dev) -> tuple[int, int]:
        free, total = ctypes.c_size_t(0), ctypes.c_size_t(0)
        self.ggml_backend_dev_memory(dev, ctypes.byref(free), ctypes.byref(total))
        return int(free.value), int(total.value)

    def describe(self, dev) -> dict:
        free, total = self.memory(dev)
        text = self.ggml_backend_dev_description(dev)
        return {"name": (self.ggml_backend_dev_name(dev) or b"").decode("utf-8", "replace"),
                "description": (text or b"").decode("utf-8", "replace"),
                "type": DEVICE_TYPES.get(self.ggml_backend_dev_type(dev), "other"),
                "free_bytes": free, "total_bytes": total}


class _InitParams(ctypes.Structure):
    _fields_ = [("mem_size", ctypes.c_size_t), ("mem_buffer", ctypes.c_void_p),
                ("no_alloc", ctypes.c_bool)]


# --------------------------------------------------------------------------- worker


def _slot(struct_addr: int, index: int) -> int:
    return ctypes.c_void_p.from_address(struct_addr + index * ctypes.sizeof(ctypes.c_void_p)).value


def _limited_device(g: Ggml, dev, give: tuple[int, int]):
    """A copy of device ``dev`` that reports ``give`` (free, total) as its memory, or None.

    The copy keeps the device's functions, registry and context, and answers the
    memory question itself, so the worker tells the main process what it can give
    rather than all of its RAM. The RPC server asks the device of each backend it
    made, so the copy's backend-making function puts the copy in place of the
    device in the backend it returns. Used only where the layout is the one
    expected: the copy's name function is the device's, its memory function answers
    as ggml_backend_dev_memory does, and a backend made by it names the device.
    """
    word = ctypes.sizeof(ctypes.c_void_p)
    name_fn = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.c_void_p)(_slot(dev, _GET_NAME_SLOT) or 0)
    memory_fn = _MEMORY_FN(_slot(dev, _GET_MEMORY_SLOT) or 0)
    init_fn = _INIT_FN(_slot(dev, _INIT_BACKEND_SLOT) or 0)
    if not name_fn or not memory_fn or not init_fn:
        return None
    free, total = ctypes.c_size_t(0), ctypes.c_size_t(0)
    memory_fn(dev, ctypes.byref(free), ctypes.byref(total))
    if name_fn(dev) != g.ggml_backend_dev_name(dev) or (free.value, total.value) != g.memory(dev):
        return None
    copy = ctypes.create_string_buffer(ctypes.string_at(dev, _DEVICE_COPY), _DEVICE_COPY)
    copy_addr = ctypes.addressof(copy)

    @_MEMORY_FN
    def get_memory(_dev, free_out, total_out):
        free_out[0], total_out[0] = give

    @_INIT_FN
    def init_backend(_dev, params):
        backend = init_fn(dev, params)
        if backend:
            for i in range(_BACKEND_SCAN):
                field = ctypes.c_void_p.from_address(backend + i * word)
                if field.value == dev:
                    field.value = copy_addr
                    break
        return backend

    _keep.extend((copy, get_memory, init_backend, init_fn))
    for slot, fn in ((_GET_MEMORY_SLOT, get_memory), (_INIT_BACKEND_SLOT, init_backend)):
        ctypes.c_void_p.from_buffer(copy, slot * word).value = ctypes.cast(fn, ctypes.c_void_p).value
    probe_backend = g.ggml_backend_dev_init(copy_addr, None)
    if not probe_backend or g.ggml_backend_get_device(probe_backend) != copy_addr:
        return None
    g.ggml_backend_free(probe_backend)
    return copy_addr


def local_devices(g: Ggml) -> list:
    """This process's devices in the registry (none of them RPC), as (handle, facts)."""
    found = []
    for i in range(g.ggml_backend_dev_count()):
        dev = g.ggml_backend_dev_get(i)
        facts = g.describe(dev)
        if facts["name"].upper().startswith("RPC"):
            continue
        found.append((dev, facts))
    return found


def _end_with_parent() -> None:
    """Linux: this process gets SIGKILL when the command that supervises it ends, however it
    ends, so no engine is left serving after its command was killed."""
    import signal

    if not sys.platform.startswith("linux"):
        return
    parent = os.getppid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # the parent ended before the request took effect
        os._exit(1)


def worker(endpoint: str, give_ram=None, ram_total=None, threads=None, cache_dir=None) -> int:
    _end_with_parent()
    g = Ggml(lib_dir())
    devices = local_devices(g)
    # A GPU the worker has serves the layers; the CPU then only runs what the GPU cannot.
    chosen = [(d, f) for d, f in devices if f["type"] in ("gpu", "igpu")] or \
        [(d, f) for d, f in devices if f["type"] == "cpu"]
    handles, shown = [], []
    for dev, facts in chosen:
        if facts["type"] == "cpu" and give_ram is not None:
            # Less than the total: what the main process plans with, as the worker worked
            # it out (an engine's own CPU device says all of its RAM is free).
            give = (min(int(give_ram), facts["free_bytes"]), max(int(ram_total or 0), int(give_ram) + 1))
            limited = _limited_device(g, dev, give)
            if limited is not None:
                dev = limited
                facts = dict(facts, free_bytes=give[0], total_bytes=give[1], limited=True)
            else:
                facts = dict(facts, limited=False)
        handles.append(dev)
        shown.append(facts)
    _say({"devices": shown, "endpoint": endpoint})
    array = (ctypes.c_void_p * len(handles))(*handles)
    g.ggml_backend_rpc_start_server(endpoint.encode(), cache_dir.encode() if cache_dir else None,
                                    int(threads or 1), len(handles),
                                    ctypes.cast(array, ctypes.c_void_p))
    return 0  # the server returned: it could not listen (ggml said why on standard error)


# --------------------------------------------------------------------------- probe


def _measure(g: Ggml, dev, size: int):
    """(seconds to send ``size`` bytes, seconds of a 4-byte send) to the device, or None.

    Each is the best of a few sends: the first pays the connection's set-up.
    """
    import time

    ctx = g.ggml_init(_InitParams(g.ggml_tensor_overhead() * 4, None, True))
    if not ctx:
        return None
    buffer = None
    try:
        tensor = g.ggml_new_tensor_1d(ctx, _GGML_TYPE_F32, size // 4)
        buffer = g.ggml_backend_alloc_ctx_tensors_from_buft(
            ctx, g.ggml_backend_dev_buffer_type(dev))
        if not buffer:
            return None
        data = ctypes.create_string_buffer(size)

        def best(nbytes, rounds):
            took = []
            for _ in range(rounds):
                start = time.perf_counter()
                g.ggml_backend_tensor_set(tensor, data, 0, nbytes)
                took.append(time.perf_counter() - start)
            return min(took[1:])
        return best(size // 4 * 4, 3), best(4, 6)
    finally:
        if buffer:
            g.ggml_backend_buffer_free(buffer)
        g.ggml_free(ctx)


def probe(endpoint: str, measure=None) -> int:
    g = Ggml(lib_dir())
    reg = g.ggml_backend_rpc_add_server(endpoint.encode())
    if not reg:
        _say({"endpoint": endpoint, "error": "no answer"})
        return 1
    devices = [g.describe(g.ggml_backend_reg_dev_get(reg, i))
               for i in range(g.ggml_backend_reg_dev_count(reg))]
    doc = {"endpoint": endpoint, "devices": devices}
    if measure and devices:
        took = _measure(g, g.ggml_backend_reg_dev_get(reg, 0), int(measure))
        if took:
            doc["link"] = {"bytes": int(measure) // 4 * 4, "seconds": took[0], "rtt": took[1]}
    _say(doc)
    return 0


# --------------------------------------------------------------------------- serve


def register(endpoints) -> list:
    """Add each worker to the registry libllama reads; the names of the devices added."""
    g = Ggml(lib_dir())
    names = []
    for endpoint in endpoints:
        reg = g.ggml_backend_rpc_add_server(endpoint.encode())
        if not reg:
            raise OSError(f"the worker at {endpoint} does not answer")
        g.ggml_backend_register(reg)
        names += [g.describe(g.ggml_backend_reg_dev_get(reg, i))["name"]
                  for i in range(g.ggml_backend_reg_dev_count(reg))]
    return names


def main(argv) -> int:
    mode, rest = argv[0], argv[1:]
    opts = dict(zip(rest[1::2], rest[2::2]))
    if mode == "worker":
        give = opts.get("--give-ram")
        return worker(rest[0], give_ram=int(give) if give else None,
                      ram_total=int(opts.get("--ram-total") or 0),
                      threads=int(opts.get("--threads") or 1))
    if mode == "probe":
        return probe(rest[0], measure=opts.get("--measure"))
    raise SystemExit(f"unknown mode {mode!r}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
