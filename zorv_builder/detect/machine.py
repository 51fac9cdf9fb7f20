"""What this machine measured, kept in the zorv home: RAM bandwidth and a --verify run.

The plan's estimates rest on memory bandwidth. For system RAM the report cannot say how
the memory is wired, so ``probe_bandwidth`` measures it: a few threads copy buffers far
larger than any CPU cache with ``ctypes.memmove`` (which releases the GIL, so the
threads copy at once) for about a tenth of a second, and the rate counts the bytes read
and written. The figure is the sustained copy rate, below the memory's peak; the plan
says so. It is kept in ``cache/machine.json`` of the zorv home under this machine's
identity (``identity``), so it runs once per machine; a check on a machine without a
zorv home runs it again next time rather than create the home.

``record_measurement`` keeps what ``--verify`` measured (the model file, its size, the
device, load time and tokens per second) under the same identity, and ``facts`` hands
both to the plan. A replayed report or one planned for another machine never comes
here (``for_plan``), and an entry of another machine never matches.

``--check --json`` loads this module: what only some of its calls need is imported
inside them, so that command pays for none of it.
"""

from __future__ import annotations

import json
import os
import time

CACHE_FILE = "machine.json"
SCHEMA = 1
PROBE_BUFFER = 16 << 20  # per thread and direction: 128 MiB in all, beyond CPU caches
PROBE_SECONDS = 0.08  # timed copying, after one untimed pass that maps the pages
PROBE_THREADS = 4
MACHINE_ID_FILES = ("/etc/machine-id", "/var/lib/dbus/machine-id")


def _read_machine_id() -> str:
    for path in MACHINE_ID_FILES:
        try:
            with open(path, encoding="ascii", errors="replace") as f:
                text = f.read(256).strip()
        except OSError:
            continue
        if text:
            return text
    return ""


def identity(hw, machine_id=None) -> str:
    """A short digest naming this machine: its OS machine id and the report's hardware.

    The hardware part (CPU, core count, RAM, GPUs) makes a changed machine a new one
    (more RAM, another card); the machine id tells two identical machines apart.
    """
    import zlib  # built in, where hashlib loads OpenSSL: a check pays for every import

    hw = hw if isinstance(hw, dict) else {}
    cpu, ram = hw.get("cpu") or {}, hw.get("ram") or {}
    gpus = sorted(str(g.get("name")) for g in hw.get("gpus") or [] if isinstance(g, dict))
    parts = {"id": _read_machine_id() if machine_id is None else machine_id,
             "cpu": cpu.get("model"), "cores": cpu.get("cores"),
             "ram": round(float(ram.get("host_total_gb") or ram.get("total_gb") or 0)),
             "gpus": gpus}
    blob = json.dumps(parts, sort_keys=True, default=str).encode("utf-8")
    return f"{zlib.crc32(blob):08x}{zlib.adler32(blob):08x}{zlib.crc32(blob[::-1]):08x}"


def cache_path(home) -> str:
    from ..home.paths import Home

    return str(Home.at(home).cache / CACHE_FILE)


def read_cache(home) -> dict:
    try:
        with open(cache_path(home), encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}
    if not isinstance(doc, dict) or doc.get("schema") != SCHEMA or \
            not isinstance(doc.get("machines"), dict):
        return {}
    return doc


def _write_entry(home, ident: str, key: str, value) -> bool:
    """Store ``value`` under this machine's ``key``; False when the zorv home is missing."""
    from ..home import record

    if not os.path.isdir(os.fspath(home)):
        return False  # a check changes nothing: no home is made for a cache
    os.makedirs(os.path.dirname(cache_path(home)), exist_ok=True)
    doc = read_cache(home) or {"schema": SCHEMA, "machines": {}}
    entry = doc["machines"].get(ident)
    entry = entry if isinstance(entry, dict) else {}
    entry[key] = value
    doc["machines"][ident] = entry
    record.safe_replace(cache_path(home), json.dumps(doc, indent=2, sort_keys=True) + "\n")
    return True


def probe_bandwidth(*, buffer: int = PROBE_BUFFER, seconds: float = PROBE_SECONDS,
                    threads=None) -> dict:
    """Measure RAM copy bandwidth on this machine: {"gbps", "threads", "seconds", ...}."""
    import ctypes
    import threading

    threads = threads or max(1, min(PROBE_THREADS, os.cpu_count() or 1))
    pairs = [(bytearray(buffer), bytearray(buffer)) for _ in range(threads)]
    addrs = [(ctypes.addressof((ctypes.c_char * buffer).from_buffer(d)),
              ctypes.addressof((ctypes.c_char * buffer).from_buffer(s))) for d, s in pairs]
    for dst, src in addrs:  # map every page before timing
        ctypes.memmove(dst, src, buffer)
    copied = [0] * threads
    start_gate = threading.Barrier(threads + 1)
    stop = time.perf_counter

    def copy(i, dst, src, until_box):
        start_gate.wait()
        n = 0
        while stop() < until_box[0]:
            ctypes.memmove(dst, src, buffer)
            n += 1
        copied[i] = n

    until = [0.0]
    workers = [threading.Thread(target=copy, args=(i, d, s, until), daemon=True)
               for i, (d, s) in enumerate(addrs)]
    for w in workers:
        w.start()
    begin = stop()
    until[0] = begin + seconds
    start_gate.wait()
    for w in workers:
        w.join()
    took = stop() - begin
    moved = 2 * buffer * sum(copied)  # each copy reads and writes the buffer
    del pairs
    return {"gbps": round(moved / took / 1e9, 1), "basis": "probe", "threads": threads,
            "seconds": round(took, 3), "entry": f"copy rate of {threads} threads"}


def facts(hw, *, home=None, probe: bool = True, probe_fn=None) -> dict:
    """This machine's cached measurements for the plan: {"cpu_bandwidth", "measurement"}.

    Without a cached bandwidth the probe runs (``probe``) and its figure is kept. A
    probe that fails leaves the plan on its stated default.
    """
    from .. import settings

    home = settings.zorv_home() if home is None else home
    ident = identity(hw)
    entry = (read_cache(home).get("machines") or {}).get(ident) or {}
    out = {"identity": ident, "cpu_bandwidth": entry.get("cpu_bandwidth"),
           "measurement": entry.get("measurement")}
    if out["cpu_bandwidth"] is None and probe:
        try:
            measured = (probe_fn or probe_bandwidth)()
        except Exception:  # noqa: BLE001 -- a best-effort figure: the plan has its default
            return out
        out["cpu_bandwidth"] = measured
        try:
            _write_entry(home, ident, "cpu_bandwidth", measured)
        except OSError:
            pass  # a read-only home: the figure still serves this run
    return out


def for_plan(hw, *, home, replay=False, overrides=None) -> dict:
    """What the plan of this run may take of this machine's measurements.

    Nothing for a replayed report or a plan for another machine (--vram, --ram); the
    cached figures but no probe when any option changes the plan (--context); else
    everything, the probe run when no figure is cached yet.
    """
    overrides = overrides or {}
    if replay or "vram_gb" in overrides or "ram_gb" in overrides:
        return {}
    return facts(hw, home=home, probe=not overrides)


def measurement_from(result: dict, catalog: dict) -> dict:
    """What the plan keeps of a --verify result: model file, bytes per token, device, speed.

    ``catalog`` (the plan's) tells a catalog model's file, whose active share of the
    weights a mixture of experts reads per token.
    """
    import datetime as dt

    path = str(result.get("model") or "")
    try:
        size = os.path.getsize(path)
    except OSError:
        size = 0
    name = os.path.basename(path)
    share, moe, model_id = 1.0, False, None
    for model in catalog["models"]:
        if any(os.path.basename(q["file"]) == name for q in model["quants"]):
            share = model["active_params"] / model["params"]
            moe, model_id = share < 1, model["id"]
    total, done = result.get("total_layers"), result.get("offloaded_layers") or 0
    device = "cpu" if not done else "gpu" if total and done >= total else "partial"
    return {"file": name, "model": model_id, "size_bytes": size,
            "bytes_per_token": int(size * share), "moe": moe, "device": device,
            "tokens": result.get("tokens"), "tokens_per_s": result.get("tokens_per_second"),
            "load_seconds": result.get("load_seconds"),
            "when": dt.datetime.now(dt.UTC).isoformat(timespec="seconds")}


def record_measurement(result: dict, hw, catalog: dict, *, home=None) -> dict | None:
    """Keep a --verify result as this machine's measurement; the stored entry, or None
    when there is no zorv home to keep it in."""
    from .. import settings

    home = settings.zorv_home() if home is None else home
    entry = measurement_from(result, catalog)
    try:
        return entry if _write_entry(home, identity(hw), "measurement", entry) else None
    except OSError:
        return None
