"""What is installed here for building llama.cpp: compilers, GPU toolkits, SDKs, versions.

The probe layer's toolchain question (``probe.LiveProbe.toolchain``). Program lookups
use os alone (no shutil); a version command runs only for a program that is there,
through ``proc.children``. The parsers are pure and take the tools' own output.

The answer, as captured in ``toolchain.json``: ``compiler`` (bool), ``nvcc`` (path or
None), ``nvcc_on_path``, ``nvcc_version`` ("12.4"), ``cuda_toolkit`` (cuBLAS headers
beside nvcc), ``hipcc``, ``hip_version`` ("6.1"), ``rocm_root``, ``vulkan_headers``,
``glslc``, ``icpx``, ``icx``, ``oneapi_version``, ``oneapi_lib_dirs``, ``system``.

A version command costs a compiler's start-up (nvcc: about 10 ms, hipcc far more), which
every ``--check`` would pay: with a zorv home the answers are kept in
``cache/toolchain.json`` and hold while the program -- and any program a short wrapper
script of it names -- keeps its size and modification time.

``--check --json`` loads this module: what only some of its calls need is imported
inside them, so that command pays for none of it.
"""

import os
import re

from ..proc.children import which

VERSION_TIMEOUT = 10.0  # hipcc is a Perl script that asks the compiler in turn
VERSION_CACHE = "toolchain.json"
WRAPPER_MAX = 4096  # a wrapper script longer than this is read no further

# Patterns as text: re compiles and caches one on first use, so --check's start-up pays
# only for the ones this machine needs.
_NVCC_RELEASE = r"\brelease (\d+)\.(\d+)"
_HIP_VERSION = r"(?m)^HIP version:\s*(\d+)\.(\d+)"
_ONEAPI_VERSION = r"oneAPI DPC\+\+/C\+\+ Compiler (\d{4})\.(\d+)"


def parse_nvcc_version(text):
    """"12.4" from `nvcc --version` ("Cuda compilation tools, release 12.4, V12.4.131")."""
    m = re.search(_NVCC_RELEASE, text or "")
    return f"{int(m.group(1))}.{int(m.group(2))}" if m else None


def parse_hipcc_version(text):
    """"6.1" from `hipcc --version` ("HIP version: 6.1.40091-a8dbc0c19")."""
    m = re.search(_HIP_VERSION, text or "")
    return f"{int(m.group(1))}.{int(m.group(2))}" if m else None


def parse_icpx_version(text):
    """"2024.2" from `icpx --version` ("Intel(R) oneAPI DPC++/C++ Compiler 2024.2.0 (...)")."""
    m = re.search(_ONEAPI_VERSION, text or "")
    return f"{m.group(1)}.{int(m.group(2))}" if m else None


def _first_file(*candidates):
    return next((c for c in candidates if c and os.path.isfile(c)), None)


def _version(exe, parse):
    """The parsed version a program prints for --version, or None."""
    import subprocess

    from ..proc import children as _children

    try:
        p = _children.run([exe, "--version"], VERSION_TIMEOUT, stdin=subprocess.DEVNULL,
                          text=True, errors="replace", env={**os.environ, "LC_ALL": "C"})
    except (OSError, subprocess.SubprocessError):
        return None
    return parse((p.stdout or "") + "\n" + (p.stderr or ""))


def _stamp(exe):
    """[[path, size, mtime_ns], ...] of the program and of the programs a short wrapper
    script of it names (``exec /usr/local/cuda-12.4/bin/nvcc "$@"``), or None."""
    try:
        st = os.stat(exe)
        with open(exe, "rb") as f:
            head = f.read(WRAPPER_MAX + 1)
    except OSError:
        return None
    stamps = [[os.path.realpath(exe), st.st_size, st.st_mtime_ns]]
    if head.startswith(b"#!") and len(head) <= WRAPPER_MAX:
        for word in head.decode("utf-8", "replace").split():
            word = word.strip("'\"")
            if word.startswith("/") and word != exe and os.path.isfile(word):
                try:
                    inner = os.stat(word)
                except OSError:
                    continue
                stamps.append([word, inner.st_size, inner.st_mtime_ns])
    return stamps


class _Versions:
    """Version answers, kept in the zorv home when there is one (nothing is made for them)."""

    def __init__(self, home):
        import json

        self.path = None
        self.known, self.changed = {}, False
        if home is not None and os.path.isdir(os.fspath(home)):
            self.path = os.path.join(os.fspath(home), "cache", VERSION_CACHE)
            try:
                with open(self.path, encoding="utf-8") as f:
                    doc = json.load(f)
                self.known = doc if isinstance(doc, dict) else {}
            except (OSError, ValueError):
                pass

    def get(self, exe, parse):
        stamp = _stamp(exe) if self.path else None
        key = f"{parse.__name__}:{os.path.realpath(exe)}"
        hit = self.known.get(key)
        if stamp and isinstance(hit, dict) and hit.get("stamp") == stamp:
            return hit.get("version")
        version = _version(exe, parse)
        if stamp and version is not None:
            self.known[key] = {"stamp": stamp, "version": version}
            self.changed = True
        return version

    def save(self):
        if not (self.path and self.changed):
            return
        import json

        from ..home.safe_replace import safe_replace

        try:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            safe_replace(self.path, json.dumps(self.known, indent=1, sort_keys=True) + "\n")
        except OSError:
            pass  # a read-only home: asked again next time


def probe(env=None, system=None, versions=True, home=None) -> dict:
    """The toolchain answer for this machine (``env``: the environment to look through;
    ``home``: the zorv home that keeps the version answers; ``versions``: True, False or
    the programs whose version to ask -- a version matters only for a GPU of its vendor,
    so a machine without one pays no compiler's start-up)."""
    env = os.environ if env is None else env
    asked = {"nvcc", "hipcc", "icpx"} if versions is True else set(versions or ())
    known = _Versions(home) if asked else None
    if system is None:
        system = os.uname().sysname if hasattr(os, "uname") else "Windows"
    path = env.get("PATH", os.defpath)
    tools: dict = {"system": system}

    tools["compiler"] = any(which(c, path) for c in (env.get("CXX"), "c++", "g++", "clang++",
                                                       "cl") if c)

    cuda_roots = [env.get("CUDA_HOME"), env.get("CUDA_PATH"), "/usr/local/cuda", "/opt/cuda"]
    on_path = which("nvcc", path)
    nvcc = on_path or _first_file(*(os.path.join(r, "bin", "nvcc") for r in cuda_roots if r))
    tools["nvcc"], tools["nvcc_on_path"] = nvcc, bool(on_path)
    tools["nvcc_version"] = known.get(nvcc, parse_nvcc_version) if nvcc and "nvcc" in asked else None
    if nvcc:
        root = os.path.dirname(os.path.dirname(os.path.realpath(nvcc)))
        roots = [root, *(r for r in cuda_roots if r)]
        headers = [os.path.join(r, "include", "cublas_v2.h") for r in roots]
        headers += [os.path.join(r, "targets", arch, "include", "cublas_v2.h")
                    for r in roots for arch in ("x86_64-linux", "sbsa-linux", "aarch64-linux")]
        tools["cuda_toolkit"] = bool(_first_file(*headers, "/usr/include/cublas_v2.h"))
    else:
        tools["cuda_toolkit"] = False

    rocm = env.get("ROCM_PATH") or env.get("HIP_PATH") or "/opt/rocm"
    hipcc = which("hipcc", path) or _first_file(os.path.join(rocm, "bin", "hipcc"))
    tools["hipcc"] = hipcc
    tools["hip_version"] = known.get(hipcc, parse_hipcc_version) if hipcc and "hipcc" in asked else None
    tools["rocm_root"] = (rocm if os.path.isdir(rocm) else
                          os.path.dirname(os.path.dirname(os.path.realpath(hipcc))) if hipcc
                          else None)

    sdk = env.get("VULKAN_SDK")
    tools["vulkan_headers"] = bool(_first_file(
        *(os.path.join(d, "vulkan", "vulkan.h") for d in
          [os.path.join(sdk, "include") if sdk else None, "/usr/include", "/usr/local/include"]
          if d)))
    tools["glslc"] = which("glslc", path) or (_first_file(os.path.join(sdk, "bin", "glslc"))
                                               if sdk else None)

    oneapi = env.get("ONEAPI_ROOT") or "/opt/intel/oneapi"
    compiler_bin = os.path.join(oneapi, "compiler", "latest", "bin")
    icpx = which("icpx", path) or _first_file(os.path.join(compiler_bin, "icpx"))
    tools["icpx"] = icpx
    tools["icx"] = (which("icx", path) or
                    _first_file(os.path.join(os.path.dirname(icpx), "icx")) if icpx else None)
    tools["oneapi_version"] = known.get(icpx, parse_icpx_version) if icpx and "icpx" in asked else None
    libs = []
    if icpx:
        # libsycl beside the compiler, oneMKL in its own tree: a SYCL build loads both.
        compiler_root = os.path.dirname(os.path.dirname(os.path.realpath(icpx)))
        for d in (os.path.join(compiler_root, "lib"), os.path.join(oneapi, "mkl", "latest", "lib")):
            if os.path.isdir(d):
                libs.append(d)
    tools["oneapi_lib_dirs"] = libs
    if known is not None:
        known.save()
    return tools
