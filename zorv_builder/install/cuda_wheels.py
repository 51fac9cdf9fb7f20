"""llama.cpp's CUDA back end built with NVIDIA's CUDA toolkit from PyPI.

Where the card and driver can run CUDA 13 but no toolkit is installed, the toolkit's
wheels (``requirement()``) go into the engine's own environment and put one tree at
``site-packages/nvidia/cu13``: ``bin/nvcc``, ``include/`` and the versioned run-time
libraries (``libcudart.so.13``, ``libcublas.so.13``, ``libcublasLt.so.13``; no
unversioned ``.so`` and no driver stub, so CMake is told each file). llama-cpp-python
is then compiled against that tree (``cmake_args``, ``build_env``, ``pip_options``)
with an rpath relative to its own libraries, so the engine finds the run-time
libraries wherever that environment is, and the toolkit stays installed with it.
``GGML_CUDA_NO_VMM`` keeps ``libcuda.so.1`` (the driver) out of the link: the result
imports, and runs on the CPU, where no driver is present.

``check_library`` reads the built library (no GPU needed) to tell whether the CUDA
back end is in it and how it finds the toolkit's libraries.

Everything here is pure except ``site_dirs`` (asks an interpreter), ``toolkit_tree``
and ``check_library`` (read files). Which cards and drivers CUDA 13 serves is the
support table's (``data/gpu_support.json``, read by the build choice); the pinned
version, the platforms its wheels cover, the build tools, the pip options and the
measured costs are this route's own data (``data/cuda_wheels.json``), each fact with
its source.

``--check --json`` loads this module: what only some of its calls need is imported
inside them, so that command pays for none of it.
"""

from __future__ import annotations

import json
import os
import re
import shlex

# The run-time libraries the CUDA back end links, by the CMake variable that names them.
RUNTIME_LIBS = {"cudart": "libcudart.so.13", "cublas": "libcublas.so.13",
                "cublasLt": "libcublasLt.so.13"}
# What a usable tree holds; nvcc runs cicc from nvvm/ (its nvcc.profile says so).
TREE_FILES = ("bin/nvcc", "nvvm/bin/cicc", "include/cuda_runtime.h", "include/cublas_v2.h",
              *(f"lib/{name}" for name in RUNTIME_LIBS.values()))
# llama-cpp-python installs its libraries in site-packages/llama_cpp/lib.
RPATH = "$ORIGIN/../../nvidia/cu13/lib"
ENGINE_LIB_DIR = ("llama_cpp", "lib")
# Text, compiled by re on first use: for --check's start-up.
CUDA_LIBRARY = r"^libggml-cuda\.so(\.\d+)*$"
CUDA_SYMBOL_PREFIX = "ggml_backend_cuda_"


def __getattr__(name):
    # VERSION (the pinned toolkit's CUDA version) comes from the data file when asked for.
    if name == "VERSION":
        return data()["toolkit"]["cuda_version"]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def data() -> dict:
    from .. import settings

    return settings.load_data("cuda_wheels.json")


def requirement() -> str:
    """The pinned toolkit requirement, e.g. ``cuda-toolkit[nvcc,...]==13.5.0``."""
    return data()["toolkit"]["requirement"]


def build_requirements() -> list[str]:
    """What the build needs in the target environment besides the toolkit (no isolation)."""
    return list(data()["build_requirements"])


def pip_options() -> list[str]:
    """pip options for building llama-cpp-python against the tree."""
    return list(data()["pip_options"])


# --------------------------------------------------------------------------- the architectures


def _cc(value) -> tuple[int, int] | None:
    """A compute capability as (major, minor): "8.9", "89" and "120" alike."""
    text = str(value).strip()
    m = re.fullmatch(r"(\d+)\.(\d)", text) or re.fullmatch(r"(\d+)(\d)", text)
    return (int(m.group(1)), int(m.group(2))) if m else None


def _arch_list(archs) -> str:
    items = archs.split(";") if isinstance(archs, str) else list(archs)
    out = []
    for arch in items:
        cc = _cc(arch)
        if cc is None:
            raise ValueError(f"not a CUDA compute capability: {arch!r}")
        out.append(f"{cc[0]}{cc[1]}")
    if not out:
        raise ValueError("no CUDA architecture to build for")
    return ";".join(dict.fromkeys(out))


# --------------------------------------------------------------------------- the tree


_SITE_PROBE = ("import json, sysconfig\n"
               "print(json.dumps([sysconfig.get_path('platlib'), sysconfig.get_path('purelib')]))")


def site_dirs(python, timeout: float = 60) -> list[str]:
    """The site-packages directories of interpreter ``python`` (platlib first)."""
    import subprocess

    from ..proc import children as _children

    try:
        proc = _children.run([python, "-I", "-c", _SITE_PROBE], timeout, text=True,
                             stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError) as exc:
        raise OSError(f"cannot run {python}: {exc}") from exc
    if proc.returncode != 0:
        raise OSError(f"cannot ask {python} for its site-packages: "
                      f"{(proc.stderr.strip().splitlines() or ['no output'])[-1]}")
    try:
        return list(dict.fromkeys(json.loads(proc.stdout)))
    except (ValueError, TypeError):
        raise OSError(f"{python} did not name its site-packages") from None


def tree_problems(tree) -> list[str]:
    """What a toolkit tree lacks (files, by path inside it); empty when it is complete."""
    missing = [rel for rel in TREE_FILES if not os.path.isfile(os.path.join(tree, rel))]
    nvcc = os.path.join(tree, "bin", "nvcc")
    if "bin/nvcc" not in missing and not os.access(nvcc, os.X_OK):
        missing.append("bin/nvcc (not executable)")
    return missing


def tree_in(sites) -> str | None:
    """The complete ``nvidia/cu13`` tree under one of the ``sites`` directories, or None."""
    for site in sites:
        tree = os.path.join(site, *data()["toolkit"]["tree"].split("/"))
        if os.path.isdir(tree) and not tree_problems(tree):
            return tree
    return None


def toolkit_tree(python) -> str | None:
    """The checked toolkit tree in ``python``'s site-packages, or None."""
    return tree_in(site_dirs(python))


# --------------------------------------------------------------------------- the build


def cmake_args(tree, archs) -> list[str]:
    """CMake arguments (one list item each) that build the CUDA back end against ``tree``
    (a full path, or a placeholder to show)."""
    lib = os.path.join(tree, "lib")
    nvcc = os.path.join(tree, "bin", "nvcc")
    return [
        "-DGGML_CUDA=on",
        "-DCMAKE_CUDA_ARCHITECTURES=" + _arch_list(archs),
        "-DGGML_CUDA_NO_VMM=ON",
        "-DCUDAToolkit_ROOT=" + tree,
        "-DCMAKE_CUDA_COMPILER=" + nvcc,
        # FindCUDAToolkit looks for unversioned names; the wheels ship versioned files only.
        "-DCUDA_CUDART=" + os.path.join(lib, RUNTIME_LIBS["cudart"]),
        *(f"-DCUDA_{name}_LIBRARY=" + os.path.join(lib, file) for name, file in RUNTIME_LIBS.items()),
        # Ninja and make run the link line through /bin/sh: the backslash keeps $ORIGIN
        # from being expanded there, so the linker gets it literally.
        "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-rpath," + RPATH.replace("$", "\\$"),
    ]


def cmake_args_text(args) -> str:
    """``CMAKE_ARGS`` for pip: each argument quoted (scikit-build-core splits it as a shell
    would), so a tree path with spaces stays one argument."""
    return shlex.join(args)


def build_env(tree) -> dict:
    """Variables to add to pip's environment for the build (the compiler and toolkit)."""
    return {"CUDACXX": os.path.join(tree, "bin", "nvcc"), "CUDA_PATH": tree}


def runtime_env(tree, check=None) -> dict:
    """Variables the engine needs where it runs.

    None: the build's rpath leads its library to the toolkit's run-time libraries
    wherever the environment is (``check``, the result of ``check_library``, confirms
    it after the build). Only a checked library whose rpath does not reach them gets
    the tree's ``lib`` as a library path (a path list: put it in front of any value
    already set).
    """
    if check is None or check.get("resolves"):
        return {}
    return {"LD_LIBRARY_PATH": os.path.join(tree, "lib")}


def build_minutes(cores) -> int:
    """Minutes the CUDA build takes on ``cores`` cores: its measured CPU time spread over
    the cores, plus the part that does not spread (configure, link, packaging)."""
    m = data()["measured"]
    try:
        n = max(1, int(cores))
    except (TypeError, ValueError):
        n = 2
    return max(1, round(m["build_fixed_minutes"] + m["build_cpu_minutes"] / n))


def cost_line(cores) -> str:
    """What this route costs, said before it starts."""
    m = data()["measured"]
    minutes = build_minutes(cores)
    return (f"CUDA toolkit from PyPI ({requirement()}): {m['wheels']} wheels, "
            f"{m['download_mb']} MB to download, {m['disk_mb'] / 1000:.1f} GB on disk; "
            f"then llama.cpp's CUDA back end compiles in about {minutes} minutes on "
            f"{cores or '?'} cores (up to {m['build_peak_memory_gb']} GB of memory)")


# --------------------------------------------------------------------------- the result


def check_library(lib_dir, tree=None) -> dict:
    """Whether the engine libraries in ``lib_dir`` carry the CUDA back end.

    Returns ``ok``, ``library`` (the CUDA back end's file or None), ``cuda_symbols``,
    ``needed``, ``runpath``, ``resolves`` (every toolkit library it needs is found
    through its rpath) and ``problems`` (one line each; empty when ok). ``tree``, if
    given, is where those libraries must come from.
    """
    from . import elf as _elf

    out = {"ok": False, "library": None, "cuda_symbols": [], "needed": [], "runpath": [],
           "resolves": False, "problems": []}
    try:
        names = sorted(n for n in os.listdir(lib_dir) if re.match(CUDA_LIBRARY, n))
    except OSError as exc:
        out["problems"].append(f"cannot list {lib_dir}: {exc.strerror or exc}")
        return out
    if not names:
        out["problems"].append(f"no libggml-cuda library in {lib_dir}: the build has no CUDA back end")
        return out
    path = os.path.join(lib_dir, names[0])
    out["library"] = path
    try:
        info = _elf.read(path)
    except (OSError, ValueError) as exc:
        out["problems"].append(f"cannot read {path}: {exc}")
        return out
    out["cuda_symbols"] = sorted(s for s in info["symbols"] if s.startswith(CUDA_SYMBOL_PREFIX))
    out["needed"], out["runpath"] = info["needed"], info["runpath"]
    if not out["cuda_symbols"]:
        out["problems"].append(f"{names[0]} defines no {CUDA_SYMBOL_PREFIX}* function")
    if "libcuda.so.1" in info["needed"]:
        out["problems"].append(f"{names[0]} links the driver library libcuda.so.1: without a "
                               "driver the engine would not even import (build with GGML_CUDA_NO_VMM)")
    origin = os.path.dirname(os.path.abspath(path))
    dirs = [os.path.normpath(d.replace("$ORIGIN", origin).replace("${ORIGIN}", origin))
            for d in info["runpath"] if d]
    wanted = os.path.normpath(os.path.join(os.path.abspath(tree), "lib")) if tree else None
    toolkit = [n for n in info["needed"] if n in RUNTIME_LIBS.values()]
    unresolved = []
    for name in toolkit:
        found = next((d for d in dirs if os.path.isfile(os.path.join(d, name))), None)
        if found is None or (wanted and os.path.realpath(found) != os.path.realpath(wanted)):
            unresolved.append(name)
    out["resolves"] = not unresolved
    if unresolved:
        out["problems"].append(f"{names[0]}'s rpath ({':'.join(info['runpath']) or 'none'}) does not "
                               f"reach {', '.join(unresolved)}"
                               + (f" in {wanted}" if wanted else ""))
    out["ok"] = not out["problems"]
    return out


def engine_lib_dir(site) -> str:
    return os.path.join(site, *ENGINE_LIB_DIR)
