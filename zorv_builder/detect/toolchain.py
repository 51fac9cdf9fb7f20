"""What is installed here for building llama.cpp: compilers, GPU toolkits, SDKs, versions.

The probe layer's toolchain question (``probe.LiveProbe.toolchain``). Program lookups
use os alone (no shutil); a version command runs only for a program that is there,
through ``proc.children``. The parsers are pure and take the tools' own output.

The answer, as captured in ``toolchain.json``: ``compiler`` (bool), ``nvcc`` (path or
None), ``nvcc_on_path``, ``nvcc_version`` ("12.4"), ``cuda_toolkit`` (cuBLAS headers
beside nvcc), ``hipcc``, ``hip_version`` ("6.1"), ``rocm_root``, ``vulkan_headers``,
``glslc``, ``icpx``, ``icx``, ``oneapi_version``, ``oneapi_lib_dirs``, ``system``.

``--check --json`` loads this module: what only some of its calls need is imported
inside them, so that command pays for none of it.
"""

import os
import re

from ..proc.children import which

VERSION_TIMEOUT = 10.0  # hipcc is a Perl script that asks the compiler in turn

_NVCC_RELEASE = re.compile(r"\brelease (\d+)\.(\d+)")
_HIP_VERSION = re.compile(r"^HIP version:\s*(\d+)\.(\d+)", re.MULTILINE)
_ONEAPI_VERSION = re.compile(r"oneAPI DPC\+\+/C\+\+ Compiler (\d{4})\.(\d+)")


def parse_nvcc_version(text):
    """"12.4" from `nvcc --version` ("Cuda compilation tools, release 12.4, V12.4.131")."""
    m = _NVCC_RELEASE.search(text or "")
    return f"{int(m.group(1))}.{int(m.group(2))}" if m else None


def parse_hipcc_version(text):
    """"6.1" from `hipcc --version` ("HIP version: 6.1.40091-a8dbc0c19")."""
    m = _HIP_VERSION.search(text or "")
    return f"{int(m.group(1))}.{int(m.group(2))}" if m else None


def parse_icpx_version(text):
    """"2024.2" from `icpx --version` ("Intel(R) oneAPI DPC++/C++ Compiler 2024.2.0 (...)")."""
    m = _ONEAPI_VERSION.search(text or "")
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


def probe(env=None, system=None, versions=True) -> dict:
    """The toolchain answer for this machine (``env``: the environment to look through)."""
    env = os.environ if env is None else env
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
    tools["nvcc_version"] = _version(nvcc, parse_nvcc_version) if nvcc and versions else None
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
    tools["hip_version"] = _version(hipcc, parse_hipcc_version) if hipcc and versions else None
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
    tools["oneapi_version"] = _version(icpx, parse_icpx_version) if icpx and versions else None
    libs = []
    if icpx:
        # libsycl beside the compiler, oneMKL in its own tree: a SYCL build loads both.
        compiler_root = os.path.dirname(os.path.dirname(os.path.realpath(icpx)))
        for d in (os.path.join(compiler_root, "lib"), os.path.join(oneapi, "mkl", "latest", "lib")):
            if os.path.isdir(d):
                libs.append(d)
    tools["oneapi_lib_dirs"] = libs
    return tools
