"""Planning a model across this machine and RPC workers: pure functions over plain data.

A worker's answer (``install.rpc.probe_workers``) lists its devices with the memory they
report. What a device can really give: a figure below its total is what a zorv worker
worked out (free RAM less the plan's headroom) or a GPU's free memory, and is taken as
it is; a device that says all of its memory is free is an engine's CPU device, which
reports the whole of its RAM, and gets the plan's headroom off that total.

The split puts layers on every device in proportion to what it can give, the workers
first (the engine puts RPC devices at the front of its device list), then this
machine's GPU, then its CPU: the CPU's share of the blocks is decided first (the engine
keeps the first ``n_layer + 1 - n_gpu_layers`` blocks there), and the rest, with the
output, go over the offload devices as the engine cuts them (``split.split_layers``).
Its ``tensor_split`` and ``n_gpu_layers`` are what the engine is given. The first load sends
the workers' weights over the network; each token pays a round trip per worker.
"""

from __future__ import annotations

from . import fit
from .split import split_layers

HOPS_PER_TOKEN = 3  # per worker and token: its input sent, the graph run, its output read
ASSUMED_RTT = 0.0005  # seconds: a round trip on a wired private network, when unmeasured


def device_gives(dev: dict) -> int:
    """Bytes a worker's device can give a model (see the module's text)."""
    free, total = int(dev.get("free_bytes") or 0), int(dev.get("total_bytes") or 0)
    if total and free >= total:
        headroom = fit.ram_headroom(total)
        return int(max(0, total - headroom))
    return max(0, free)


def worker_devices(answers) -> list:
    """The workers' devices as split entries, in the engine's order."""
    out = []
    for answer in answers:
        devices = answer.get("devices") or ()
        for dev in devices:
            name = f"worker {answer['endpoint']}" + (f" ({dev['name']})" if len(devices) > 1 else "")
            out.append({"name": name,
                        "endpoint": answer["endpoint"], "kind": "worker",
                        "free_bytes": device_gives(dev), "reported_bytes": dev.get("free_bytes")})
    return out


def local_devices(budget: dict) -> list:
    """This machine's devices as split entries: its GPU (if the plan has one), its CPU."""
    out = []
    gpu = budget.get("gpu")
    if gpu and gpu.get("budget"):
        out.append({"name": gpu.get("name") or "this machine's GPU", "kind": "gpu",
                    "free_bytes": int(gpu["budget"])})
    out.append({"name": "this machine's CPU", "kind": "cpu",
                "free_bytes": int(budget["cpu"]["budget"])})
    return out


def _with_buffers(devices, buffers: dict) -> list:
    """Each device with the compute buffers and overhead it holds besides layers; the
    output (the largest buffer) sits on the last device that is not the CPU."""
    out = [dict(d) for d in devices]
    last = max((i for i, d in enumerate(out) if d["kind"] != "cpu"), default=len(out) - 1)
    for i, d in enumerate(out):
        if d["kind"] == "cpu":
            d["buffers_bytes"] = int(buffers["cpu"] + fit.CPU_OVERHEAD)
        else:
            d["buffers_bytes"] = int((buffers["gpu_full"] if i == last else buffers["gpu_layers"])
                                     + fit.GPU_OVERHEAD)
    return out


def proportional_split(devices, layer_bytes, other_bytes=0, *, output_on=None) -> dict:
    """Layers over ``devices`` in proportion to the room each has after its buffers.

    devices: [{"name", "free_bytes", "buffers_bytes"}]; layer_bytes: the bytes of each
    layer (its length is the layer count); other_bytes: what is not a layer (it goes
    on ``output_on``, default the last device). Returns ``layers`` (per device),
    ``tensor_split`` (the same as fractions), ``fits`` and ``per_device_bytes``.
    """
    n = len(layer_bytes)
    out_on = len(devices) - 1 if output_on is None else output_on
    per = (sum(layer_bytes) / n) if n else 0.0
    room = [max(0, d["free_bytes"] - d.get("buffers_bytes", 0) - (other_bytes if i == out_on else 0))
            for i, d in enumerate(devices)]
    total = sum(room)
    if not total or not n:
        counts = [0] * len(devices)
        counts[out_on] = n
    else:
        shares = [n * r / total for r in room]
        counts = [int(s) for s in shares]
        for i in sorted(range(len(devices)), key=lambda i: shares[i] - counts[i], reverse=True):
            if sum(counts) >= n:
                break
            counts[i] += 1
        # A device over its room hands layers to the one with the most room left.
        for _ in range(n):
            over = [i for i in range(len(devices)) if counts[i] * per > room[i] and counts[i]]
            spare = [i for i in range(len(devices)) if (counts[i] + 1) * per <= room[i]]
            if not over or not spare:
                break
            counts[over[0]] -= 1
            counts[max(spare, key=lambda i: room[i] - counts[i] * per)] += 1
    used = [0] * len(devices)
    start = 0
    for i, c in enumerate(counts):
        used[i] = int(sum(layer_bytes[start:start + c]) + devices[i].get("buffers_bytes", 0)
                      + (other_bytes if i == out_on else 0))
        start += c
    fits = all(u <= d["free_bytes"] for u, d in zip(used, devices))
    whole = sum(counts) or 1
    return {"layers": counts, "tensor_split": [c / whole for c in counts], "fits": fits,
            "per_device_bytes": used}


def split_across(devices, layer_bytes, other_bytes=0) -> dict:
    """The blocks over ``devices`` (offload devices, then the CPU last, if any) and the
    engine's arguments for it: ``layers`` and ``per_device_bytes`` in ``devices``'
    order, ``fits``, ``n_gpu_layers`` and ``tensor_split``."""
    n = len(layer_bytes)
    offload = [d for d in devices if d["kind"] != "cpu"]
    cpu = [d for d in devices if d["kind"] == "cpu"]
    if not offload:
        share = proportional_split(devices, layer_bytes, other_bytes)
        return {**share, "n_gpu_layers": 0, "tensor_split": []}
    on_cpu = proportional_split(devices, layer_bytes, other_bytes)["layers"][-1] if cpu else 0
    on_cpu = min(on_cpu, n - 1)  # at least one block goes to the workers: they were asked for
    shared = split_layers(offload, list(layer_bytes[on_cpu:]), other_bytes)
    layers, used = list(shared["layers"]), list(shared["per_device_bytes"])
    fits = shared["fits"]
    if cpu:
        need = int(sum(layer_bytes[:on_cpu]) + cpu[0].get("buffers_bytes", 0))
        layers.append(on_cpu)
        used.append(need)
        fits = fits and need <= cpu[0]["free_bytes"]
    return {"layers": layers, "per_device_bytes": used, "fits": fits,
            "n_gpu_layers": n - on_cpu + 1, "tensor_split": list(shared["tensor_split"])}


def plan_model(model: dict, quant: dict, context: int, devices, *, kv_type="f16") -> dict:
    """One model at one quantisation across ``devices``: the split and its terms."""
    terms = fit.memory_terms(model, quant, context, kv_type)
    n = model["layers"]
    per = (terms["weights"] + terms["kv_cache"]) / n
    placed = _with_buffers(devices, terms["buffers"])
    split = split_across(placed, [per] * n, terms["projector"])
    weights_per_layer = terms["weights"] / n
    sent = sum(c for d, c in zip(placed, split["layers"]) if d["kind"] == "worker") * weights_per_layer
    return {"model": model["id"], "name": model["name"], "quant": quant["quant"],
            "context": context, "weights_bytes": terms["weights"], "devices": placed,
            "split": split, "sent_bytes": int(sent), "n_gpu_layers": split["n_gpu_layers"],
            "tensor_split": split["tensor_split"]}


def best_across(model: dict, context: int, devices, *, kv_type="f16"):
    """The largest quantisation of ``model`` that fits across ``devices``, or None."""
    ctx = min(int(context), model["max_context"])
    for quant in sorted(model["quants"], key=lambda q: -q["size_bytes"]):
        planned = plan_model(model, quant, ctx, devices, kv_type=kv_type)
        if planned["split"]["fits"]:
            return planned, quant
    return None


def fits_alone(model: dict, context: int, room: int) -> bool:
    """Whether the smallest quantisation fits one device of ``room`` bytes by itself."""
    quant = min(model["quants"], key=lambda q: q["size_bytes"])
    ctx = min(int(context), model["max_context"])
    terms = fit.memory_terms(model, quant, ctx)
    need = terms["weights"] + terms["kv_cache"] + terms["projector"] + terms["buffers"]["cpu"] \
        + fit.CPU_OVERHEAD
    return need <= room


def link_of(answers) -> dict:
    """The slowest measured link among the workers: bytes/s and round trip, with basis."""
    speeds, trips = [], []
    for answer in answers:
        link = answer.get("link") or {}
        if link.get("seconds") and link.get("bytes"):
            speeds.append(link["bytes"] / link["seconds"])
        if link.get("rtt"):
            trips.append(link["rtt"])
    return {"bytes_per_s": min(speeds) if speeds else None,
            "rtt": max(trips) if trips else None, "measured": bool(speeds)}


def speed_across(model, quant, planned, bw: dict, link: dict) -> dict:
    """Tokens/s across the split: the weights each device reads (a worker's memory taken
    as fast as this machine's RAM), plus the hops of each worker."""
    read = fit.bytes_per_token(model, quant)
    n = sum(planned["split"]["layers"]) or 1
    parts = []
    for dev, count in zip(planned["devices"], planned["split"]["layers"]):
        if count:
            parts.append((read * count / n, bw["gpu"] if dev["kind"] == "gpu" and bw.get("gpu")
                          else bw["cpu"]))
    compute = fit.seconds_per_token(parts, moe=model["active_params"] < model["params"])
    workers = len({d.get("endpoint") for d, c in zip(planned["devices"], planned["split"]["layers"])
                   if d["kind"] == "worker" and c})
    rtt = link.get("rtt") or ASSUMED_RTT
    hop = workers * HOPS_PER_TOKEN * rtt
    if link.get("bytes_per_s"):
        hop += workers * 2 * model["embd"] * 4 / link["bytes_per_s"]
    seconds = compute + hop
    return {"tokens_per_s": 1 / seconds if seconds else None, "hop_seconds": hop,
            "rtt_measured": bool(link.get("rtt"))}


def load_seconds(planned, link: dict):
    """Seconds the first load spends sending the workers their weights, or None."""
    if not link.get("bytes_per_s"):
        return None
    return planned["sent_bytes"] / link["bytes_per_s"]
