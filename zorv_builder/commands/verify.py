"""``zorv-autoset --verify``: the installed engine loads the home's model and generates.

0 when the engine runs the model as the machine allows, else 3. With ``--json`` one
document on standard output (``ok``, ``result``, ``error``) and the lines on standard
error. A measurement of this machine (never of a replayed report) is kept for the plan.
"""

from __future__ import annotations

import contextlib
import os
import sys

from ..detect import machine
from ..home import record
from ..install import engine_build
from ..model import verify as engine_check
from ..plan import fit as plan
from ..settings import ExitStatus
from ..ui import jsonout
from ..ui import report as reporter
from . import exit_status


def verify(run) -> int:
    """The verification of ``run``'s home: its newest model file, or the record's."""
    json_out = run.options.json
    _, problem = record.status(run.home.root)
    if problem:  # the newest model file is taken instead
        if json_out:
            jsonout.say("warning", problem)
        else:
            reporter.print_warning(problem)
    model = engine_check.find_model(run.home.root)
    if model is None:
        return _fail(run, f"no model file to verify: get one with `{run.zorv_command()} "
                          f"--download`, or put a GGUF file into {run.home.models}")
    across = None
    if run.options.workers:  # --with: the model split across the workers as --serve splits it
        from types import SimpleNamespace

        from . import across as across_workers

        name = os.path.basename(str(model))
        target = SimpleNamespace(model_id=name[:-5] if name.endswith(".gguf") else name,
                                 file=str(model), context=512)
        try:
            across = across_workers.serve_planner(run.catalog(), run.plan(),
                                                  python=run.options.python)(
                target, list(run.options.workers))
        except across_workers.WorkersError as exc:
            return _fail(run, str(exc))
        if not json_out:
            reporter.print_detail(f"across {', '.join(run.options.workers)}: {across['text']}")
    # The engine runs as the set-up left it (an override variable, a library path).
    warn = (lambda line: jsonout.say("warning", line)) if json_out else reporter.print_warning
    return check(model, run, env=engine_build.engine_env(record.read(run.home.root), warn=warn),
                 across=across)


def _fail(run, text: str) -> int:
    """One failure line (in the JSON document with --json) and the run's status."""
    if run.options.json:
        _json_result(None, text)
    else:
        reporter.print_error(text)
    run.failed(ExitStatus.FAILED, text)
    return exit_status(run)


def check(model, run, *, env=None, across=None) -> int:
    """Verify ``model`` and show the result (table, or JSON on standard output); 0 or 3."""
    json_out = run.options.json

    def fail(text: str) -> int:
        return _fail(run, text)

    # With --json nothing is drawn: the document on standard output, errors one line each.
    showing = contextlib.nullcontext() if json_out else \
        reporter.progress(f"loading {model} with llama.cpp ...")
    with showing:
        try:
            result = engine_check.run_verify(
                model, env=env, **({"gpu_layers": across["gpu_layers"],
                                    "workers": across["workers"],
                                    "tensor_split": across["tensor_split"]} if across else {}))
        except engine_check.VerifyError as exc:
            error = str(exc)
        else:
            error = None
    if error:
        return fail(error)
    hw = run.hardware()
    verdict = engine_check.judge(result, hw)
    if across:  # a speed across workers is no measurement of this machine
        kept = False
        if not result.get("offloaded_layers"):
            verdict = verdict or "llama.cpp put no layer of the model on the workers"
    else:
        kept = remember(result, hw, run)
    if json_out:
        _json_result(result, verdict)
        if verdict:
            run.failed(ExitStatus.FAILED, verdict)
        return exit_status(run)
    reporter.print_table("Engine check", engine_check.rows(result))
    if kept:
        reporter.print_detail(f"Kept as this machine's measurement of "
                              f"{os.path.basename(str(result.get('model')))}: the plan "
                              "(zorv-autoset --check) shows it, and calibrates its estimates by "
                              "it when it says enough about memory bandwidth.")
    if verdict:
        return fail(verdict)
    return exit_status(run)


def remember(result: dict, hw, run) -> bool:
    """Keep the measurement for the plan of this machine (never for a replayed report)."""
    if run.options.replay:
        return False  # the report is another machine's: its identity is not this one
    entry = machine.record_measurement(result, hw, plan.load_catalog(), home=run.home.root)
    return entry is not None


def _json_result(result, error) -> None:
    """The ``--verify --json`` document on standard output; the error also as one line on stderr."""
    jsonout.write(jsonout.plain({"schema_version": engine_check.SCHEMA_VERSION,
                                 "ok": error is None, "result": result, "error": error}),
                  sys.stdout)
    if error:
        jsonout.say("error", error)
