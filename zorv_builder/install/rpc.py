"""The engine's RPC back end as the command sees it: is it there, and what do workers say.

``engine_rpc`` looks at the installed llama-cpp-python without importing it: whether its
``llama_cpp/lib`` holds ``libggml-rpc.so`` (built with ``-DGGML_RPC=on``), the protocol
version its headers carry, and whether the bindings' own ``rpc_servers`` would reach the
engine. ``probe_workers`` asks each worker, through the library in a child process (see
``rpc_child``), for its devices, their memory and (optionally) how fast the link is; a
worker that does not answer or speaks another protocol version comes back as one line.
``parse_endpoints`` checks ``--with``'s list.
"""

from __future__ import annotations

import json
import os
import re
import sys

REBUILD = "zorv-autoset --engine"  # rebuilds an engine without the RPC back end
PROBE_TIMEOUT = 15.0  # seconds a worker has to answer, its connection included
LINK_SAMPLE = 8 << 20  # bytes sent to time the link (below the library's hashed-send size)


def facts() -> dict:
    from importlib import resources

    return json.loads(resources.files("zorv_builder").joinpath("data", "rpc_engine.json")
                      .read_text(encoding="utf-8"))


def default_port() -> int:
    return int(facts()["default_port"])


# --------------------------------------------------------------------------- endpoints

_HOST = re.compile(r"^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(?:\.[A-Za-z0-9-]{1,63})*$")


def parse_endpoints(text: str) -> list[str]:
    """``HOST:PORT[,HOST:PORT...]`` as a list; ValueError with the line to show."""
    found = []
    for part in str(text).split(","):
        part = part.strip()
        if not part:
            continue
        host, sep, port = part.rpartition(":")
        if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
            raise ValueError(f"--with {part!r}: give each worker as HOST:PORT, e.g. "
                             f"192.168.1.20:{default_port()}")
        if not _HOST.match(host):
            raise ValueError(f"--with {part!r}: {host!r} is not a host name or IPv4 address")
        endpoint = f"{host}:{int(port)}"
        if endpoint in found:
            raise ValueError(f"--with names {endpoint} twice")
        found.append(endpoint)
    if not found:
        raise ValueError("--with needs at least one worker, as HOST:PORT")
    return found


# --------------------------------------------------------------------------- the engine


def _site_dir(find_spec=None):
    import importlib.util

    spec = (find_spec or importlib.util.find_spec)("llama_cpp")
    if spec is None or not spec.submodule_search_locations:
        return None
    return list(spec.submodule_search_locations)[0]


def protocol_of(header_text: str):
    """``major.minor.patch`` from ggml-rpc.h's RPC_PROTO_*_VERSION lines, or None."""
    parts = [re.search(rf"#define\s+RPC_PROTO_{p}_VERSION\s+(\d+)", header_text)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(m.group(1) for m in parts) if all(parts) else None


def _version_tuple(text):
    return tuple(int(x) for x in re.findall(r"\d+", str(text or ""))[:3])


def engine_rpc(package_dir=None) -> dict:
    """What the installed engine offers for RPC.

    ``package_dir``: the ``llama_cpp`` package folder (default: found on this
    interpreter's path). Returns ``installed``, ``rpc`` (libggml-rpc.so is there),
    ``lib_dir``, ``version``, ``protocol`` (None when the headers are not installed),
    ``rpc_servers_works`` (the bindings' own rpc_servers reaches the engine) and
    ``problem`` (the line to show when RPC cannot be used, or None).
    """
    pkg = package_dir or _site_dir()
    out = {"installed": bool(pkg and os.path.isdir(pkg)), "rpc": False, "lib_dir": None,
           "version": None, "protocol": None, "rpc_servers_works": False, "problem": None}
    if not out["installed"]:
        out["problem"] = (f"llama-cpp-python is not installed here: `{REBUILD}` installs it "
                          "with the RPC back end")
        return out
    lib = os.path.join(pkg, "lib")
    out["lib_dir"] = lib
    out["version"] = _package_version(pkg)
    out["rpc"] = os.path.isfile(os.path.join(lib, facts()["library"]))
    try:
        with open(os.path.join(os.path.dirname(pkg), "include", "ggml-rpc.h"),
                  encoding="utf-8") as f:
            out["protocol"] = protocol_of(f.read())
    except OSError:
        pass
    out["rpc_servers_works"] = rpc_servers_works(pkg, out["version"])
    if not out["rpc"]:
        out["problem"] = (f"the installed llama-cpp-python {out['version'] or ''} was built "
                          f"without the RPC back end (no llama_cpp/lib/{facts()['library']}): "
                          f"`{REBUILD}` rebuilds it with {facts()['flag']}").replace("  ", " ")
    return out


def _package_version(pkg):
    try:
        with open(os.path.join(pkg, "__init__.py"), encoding="utf-8") as f:
            m = re.search(r"__version__\s*=\s*[\"']([^\"']+)", f.read())
        return m.group(1) if m else None
    except OSError:
        return None


def rpc_servers_works(pkg, version) -> bool:
    """Whether the bindings pass their ``rpc_servers`` to the engine: a version up to the
    one known to ignore it does not; a later one does where its ``Llama`` takes it."""
    if version and _version_tuple(version) <= _version_tuple(facts()["rpc_servers_ignored_through"]):
        return False
    try:
        with open(os.path.join(pkg, "llama.py"), encoding="utf-8") as f:
            return "rpc_servers" in f.read()
    except OSError:
        return False


# --------------------------------------------------------------------------- workers


def child_argv(python, *args) -> list:
    from ..proc import children

    return children.python_argv(python, "-m", "zorv_builder.install.rpc_child", *args)


def classify(endpoint: str, returncode, stdout: str, stderr: str, ours=None) -> dict:
    """A probe child's outcome: the worker's answer, or ``error`` (one line naming it)."""
    for line in reversed(stdout.strip().splitlines()):
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if isinstance(doc, dict) and doc.get("devices") and returncode == 0:
            doc["endpoint"] = endpoint
            return doc
        break
    mismatch = re.search(r"version mismatch: (\d+\.\d+\.\d+)", stderr)
    if mismatch:
        theirs = mismatch.group(1)
        return {"endpoint": endpoint, "error": f"the worker at {endpoint} speaks RPC protocol "
                f"{theirs}, and this engine {ours or 'another'}: install the same "
                "llama-cpp-python version on both machines"}
    if "Failed to connect" in stderr or '"no answer"' in stdout:
        return {"endpoint": endpoint, "error": f"the worker at {endpoint} does not answer "
                "(is `zorv-autoset --worker` running there, on that address and port?)"}
    tail = [line.strip() for line in stderr.splitlines() if line.strip()]
    why = tail[-1] if tail else f"status {returncode}"
    return {"endpoint": endpoint, "error": f"the worker at {endpoint} gave no usable answer: {why}"}


def probe_workers(endpoints, *, python=None, measure=False, timeout=PROBE_TIMEOUT,
                  protocol=None) -> list:
    """Each worker's answer (``devices``, ``link``) or ``error``, asked all at once."""
    import subprocess

    from ..proc import children

    started = []
    for endpoint in endpoints:
        args = ["probe", endpoint] + (["--measure", str(LINK_SAMPLE)] if measure else [])
        started.append((endpoint, children.popen(child_argv(python, *args), stdout=subprocess.PIPE,
                                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                                 text=True)))
    answers = []
    for endpoint, proc in started:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            children.stop(proc)
            answers.append({"endpoint": endpoint, "error": f"the worker at {endpoint} did not "
                            f"answer within {timeout:g} s (a worker serves one main machine at a "
                            "time: is another one using it?)"})
            continue
        finally:
            children.done(proc)
        answers.append(classify(endpoint, proc.returncode, out, err, protocol))
    return answers


def first_problem(answers):
    """The first worker's error line, or None when all answered."""
    return next((a["error"] for a in answers if a.get("error")), None)


def python_for_engine(python=None) -> str:
    return python or sys.executable
