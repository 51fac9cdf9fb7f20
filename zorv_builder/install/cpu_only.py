"""A component's GPU libraries: said with their size before the install, or left out.

Open WebUI needs PyTorch (through sentence-transformers and accelerate), and the Linux
wheels of PyTorch on PyPI are CUDA builds, gigabytes of NVIDIA libraries that do
nothing without an NVIDIA GPU. The PyTorch project publishes CPU-only builds under
the local version label ``+cpu``; where pip's own configured sources (index,
find-links) offer one, the install asks for it and the NVIDIA libraries stay out.
Which package pulls them, and what each way measured, is the component's
``cpu_only`` entry in ``data/component_envs.json``.
"""

from __future__ import annotations

INDEX_TIMEOUT = 60


def wanted(hw) -> bool:
    """Whether a CPU-only build is the one to have here: no NVIDIA GPU to run CUDA on."""
    gpu = (hw or {}).get("gpu") or {}
    return not (gpu.get("detected") and gpu.get("vendor") == "nvidia")


def cpu_version(said: str):
    """The newest ``+cpu`` release in what ``pip index versions`` printed, or None."""
    for line in said.splitlines():
        if line.strip().startswith("Available versions:"):
            for version in line.split(":", 1)[1].split(","):
                if version.strip().endswith("+cpu"):
                    return version.strip()
    return None


def offered(python, package):
    """The CPU-only release of ``package`` pip's configured sources offer ``python``, or None."""
    import subprocess

    from ..proc import children as _children

    try:
        proc = _children.run([str(python), "-I", "-m", "pip", "--disable-pip-version-check",
                              "index", "versions", package], INDEX_TIMEOUT, text=True,
                             stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return None
    return cpu_version(proc.stdout) if proc.returncode == 0 else None


def said_before(name, spec, version) -> str:
    """What is said before the install: with the CPU-only build, or the GPU libraries' size."""
    from .venvs import said_before as plain

    cpu = spec["cpu_only"]
    if version is None:
        return (f"{plain(name, spec)}; {cpu['gpu_libraries_disk_gb']:g} GB of that are "
                f"{cpu['gpu_libraries']} ({cpu['package']}, which {cpu['pulled_by']} need, comes "
                "as a CUDA build: pip's configured index offers no CPU-only one)")
    m = cpu["measured"]
    return (f"{name}: {spec['title']} goes into an environment of its own with the CPU-only "
            f"{cpu['package']} {version} pip's configured index offers (it leaves out "
            f"{cpu['gpu_libraries_disk_gb']:g} GB of {cpu['gpu_libraries']}); measured on a "
            f"{m['machine']}: {m['packages']} packages, about {m['download_gb']:g} GB to download "
            f"and {m['disk_gb']:g} GB on disk, {m['minutes']:g} minutes to install")
