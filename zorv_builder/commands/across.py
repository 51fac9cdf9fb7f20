"""``--with HOST:PORT,...``: a check, a serve or a verification that puts layers on workers.

Before anything loads, each worker is asked (through the engine's RPC library, in a
child) for its devices, memory and protocol; a worker that does not answer or speaks
another version is one line, and nothing starts. Then the plan treats the workers'
memory as more room: the check shows which models now fit, the split, the first
load's network time and the speed with the hops; a serve loads with that split.
"""

from __future__ import annotations

GB = 1_000_000_000


class WorkersError(RuntimeError):
    """The workers cannot be used; the message is the one line to show."""


def ask(endpoints, *, python=None, measure=True) -> list:
    """Every worker's answer, or WorkersError naming the first that cannot serve."""
    from ..install import rpc

    engine = rpc.engine_rpc()
    if engine["problem"]:
        raise WorkersError(engine["problem"])
    answers = rpc.probe_workers(endpoints, python=python, measure=measure,
                                protocol=engine["protocol"])
    problem = rpc.first_problem(answers)
    if problem:
        raise WorkersError(problem + "; nothing was started")
    return answers


def _gb(n) -> str:
    return f"{n / GB:.1f} GB"


def link_text(link: dict) -> str:
    if not link["measured"]:
        return "link speed unmeasured"
    return (f"link measured at {link['bytes_per_s'] / GB:.2f} GB/s, "
            f"{link['rtt'] * 1000:.2f} ms per round trip")


def split_text(planned) -> str:
    parts = [f"{c} on {d['name']}" for d, c in zip(planned["devices"], planned["split"]["layers"])]
    return ", ".join(parts)


def model_lines(planned, quant, model, plan_doc, link) -> list:
    from ..plan import workers as plan_workers

    speed = plan_workers.speed_across(model, quant, planned, plan_doc["bandwidth"], link)
    load = plan_workers.load_seconds(planned, link)
    sent = _gb(planned["sent_bytes"])
    load_text = (f"the first load sends {sent} to the workers, about {load:.0f} s at the "
                 "measured link speed" if load is not None else
                 f"the first load sends {sent} to the workers (time unknown: link unmeasured)")
    hop = speed["hop_seconds"] * 1000
    tps = speed["tokens_per_s"]
    return [f"layers: {split_text(planned)} (tensor split "
            f"{', '.join(str(x) for x in planned['tensor_split'])}; "
            f"{planned['n_gpu_layers']} layers offloaded, the output among them)",
            load_text,
            f"about {tps:.1f} tokens/s with the hops ({hop:.2f} ms a token, "
            + ("measured round trips" if speed["rtt_measured"] else "round trips assumed")
            + "; a worker's memory taken as fast as this machine's)"]


def check_lines(plan_doc: dict, catalog: dict, answers, *, only=None) -> list:
    """The check's lines for the workers: who gives what, which models now fit, how."""
    from ..plan import workers as plan_workers

    devices = plan_workers.worker_devices(answers) + \
        plan_workers.local_devices(plan_doc["budgets"])
    link = plan_workers.link_of(answers)
    lines = ["workers: " + "; ".join(
        f"{d['name']} gives {_gb(d['free_bytes'])}" for d in devices if d["kind"] == "worker")
        + f" ({link_text(link)})",
        "this machine gives " + ", ".join(f"{_gb(d['free_bytes'])} ({d['name']})"
                                          for d in devices if d["kind"] != "worker")]
    rows = {r["model"]: r for r in plan_doc["rows"]}
    largest_alone = max(d["free_bytes"] for d in devices)
    found = []
    for model in catalog["models"]:
        if only and model["id"] != only:
            continue
        best = plan_workers.best_across(model, plan_doc["context"], devices)
        if best is None:
            continue
        planned, quant = best
        here = rows.get(model["id"], {}).get("placement") not in (None, "none")
        alone = plan_workers.fits_alone(model, plan_doc["context"], largest_alone)
        found.append((model, planned, quant, here, alone))
    found.sort(key=lambda f: (f[3], -f[0]["params"]))
    now = [f for f in found if not f[3]]
    if only is None:
        lines.append(f"with the workers {len(now)} more model{'s' if len(now) != 1 else ''} "
                     "fit than here alone" if now else
                     "with the workers no model fits that does not fit here alone")
    for model, planned, quant, here, alone in (found if only else (now or found)[:3]):
        why = ("fits here alone too" if here else
               "fits no single machine alone" if not alone else "does not fit here alone")
        lines.append(f"{model['name']} {quant['quant']} ({_gb(quant['size_bytes'])}, context "
                     f"{planned['context']}): fits across them; {why}")
        lines += ["  " + line for line in model_lines(planned, quant, model, plan_doc, link)]
    if only and not found:
        lines.append(f"{only} does not fit even across the workers")
    return lines


def show_check(run, report) -> bool:
    """The check's part for ``--with``; False once a worker problem was said."""
    try:
        answers = ask(run.options.workers, python=run.options.python)
    except WorkersError as exc:
        report.print_warning(str(exc))
        return False
    report.print_step("Planning Across Workers...")
    asked = None
    if run.options.model:
        from ..plan import fit

        hit = fit.find_model(run.options.model, run.catalog())
        asked = hit[0] if hit else None
    for line in check_lines(run.plan(), run.catalog(), answers, only=asked):
        report.print_detail(line)
    return True
