"""What each GPU back end builds and runs: the support table and the questions it answers.

The table is ``data/gpu_support.json`` (each row names its public source): per CUDA
toolkit the compute capabilities its nvcc builds and the oldest driver that runs it;
the Jetson SoCs' compute capabilities and the CUDA of each L4T release; the gfx targets
ROCm's packaged libraries carry, those that run another target's kernels through
``HSA_OVERRIDE_GFX_VERSION``, and those ROCm dropped. Pure functions over plain data;
the file is read once per process.
"""

import re

_TABLE = None


def load() -> dict:
    """The support table (read on first use)."""
    global _TABLE
    if _TABLE is None:
        from .. import settings

        _TABLE = settings.load_data("gpu_support.json")
    return _TABLE


def version(text):
    """(major, minor) of "12.8", "12.8.1", "515.48.07" or "8.9"; None when it is no version."""
    m = re.fullmatch(r"\s*(\d{1,4})(?:\.(\d{1,4}))?(?:\.[0-9.]*)?\s*", str(text or ""))
    if not m:
        return None
    return int(m.group(1)), int(m.group(2) or 0)


def shown(v) -> str:
    return f"{v[0]}.{v[1]}"


def _driver(text):
    """(branch, minor) of a Linux driver version ("515.48.07"); None for a Windows one."""
    v = version(text)
    return v if v and 100 <= v[0] < 1000 else None


def toolkits(table=None):
    """The CUDA toolkit rows, oldest first, with versions parsed."""
    table = table or load()
    return [{**row, "v": version(row["version"]), "lo": version(row["min_cc"]),
             "hi": version(row["max_cc"]), "driver": _driver(row["min_driver"])}
            for row in table["cuda"]["toolkits"]]


def toolkit_row(nvcc_version, table=None):
    """The table's row for a toolkit version (the newest row not newer than it), or None."""
    v = version(nvcc_version)
    if v is None:
        return None
    rows = [r for r in toolkits(table) if r["v"] <= v]
    return rows[-1] if rows else None


def driver_cuda(device: dict, table=None):
    """The highest CUDA version the device's driver runs, as (major, minor), or None.

    The driver's own answer (NVML, nvidia-smi's header, the L4T release) when the report
    has it, else the newest toolkit whose minimum driver the driver version meets.
    """
    own = version(device.get("cuda_driver_version"))
    if own:
        return own
    drv = _driver(device.get("driver"))
    if drv is None:
        return None
    met = [r["v"] for r in toolkits(table) if r["driver"] and r["driver"] <= drv]
    return met[-1] if met else None


def min_driver(cuda, table=None):
    """The oldest driver that runs CUDA ``cuda`` ((major, minor)), as its text, or None."""
    rows = [r for r in toolkits(table) if r["v"] >= cuda]
    return rows[0]["min_driver"] if rows else None


def fitting_toolkits(ccs, cuda_max=None, table=None):
    """The toolkit rows that build every compute capability in ``ccs`` and the driver runs."""
    return [r for r in toolkits(table)
            if all(r["lo"] <= cc <= r["hi"] for cc in ccs) and (cuda_max is None or r["v"] <= cuda_max)]


def llama_min_cc(table=None):
    return version((table or load())["cuda"]["llama_min_cc"]["value"])


def rocm_target(target, table=None):
    """What ROCm does with a gfx target: a dict with ``status`` and its facts.

    ``packaged`` (the libraries carry it), ``override`` (``build``: the target to build
    for, ``env``: what the engine then runs with), ``dropped`` (``since``: the ROCm
    release) or ``unknown`` (not in the table: built as it is).
    """
    rocm = (table or load())["rocm"]
    for row in rocm["dropped"]:
        if target in row["targets"]:
            return {"status": "dropped", "since": row["since"]}
    for row in rocm["override"]:
        if target in row["targets"]:
            return {"status": "override", "build": row["build"], "env": dict(row["env"])}
    if target in rocm["packaged"]["targets"]:
        return {"status": "packaged"}
    return {"status": "unknown"}
