"""The set-up's steps around the native run; ``setup.setup`` calls them in order:

1. ``prepare``: what only the old state can tell (the record an earlier set-up left,
   an unreadable config.json, which the native writer keeps as config.json.bak), and
   warnings for components that need them (air without a usable GPU);
2. ``get_model``: downloaded (``--download``, ``--model NAME``) or the one an earlier
   set-up left, if its file or tag is still there;
3. ``configure_components``: every component installed in this run or an earlier one
   set up for that model;
4. ``verify``: the engine loads the model (when the engine was installed just now);
5. ``write_record``: what was set up merged into config.json;
6. ``show_next``: the runtimes and the "Next" lines.

Each step reads the run and writes its result into it. Failures are one line and exit
status 3 (the command maps Ctrl-C to 130).
"""

from __future__ import annotations

import os
import sys

from ..install.table import NAMES as COMPONENTS  # noqa: F401 (part of this module's API)
from ..settings import PROG, ExitStatus

EXIT_OK, EXIT_FAILED = ExitStatus.OK, ExitStatus.FAILED


class PostSetupError(RuntimeError):
    """A step after the native set-up failed; the message is the line to show."""


def installed(selection: dict) -> list[str]:
    """The components a selection installs, in installation order."""
    from ..install import table

    return table.selected(selection)


# --------------------------------------------------------------------------- 1. prepare


def prepare(run):
    """Note what only the old state tells; return why the set-up must not start, or None.

    ``--model`` must name a model that fits this machine: found out here, before
    anything is installed, not after.
    """
    from ..home import record
    from ..install import components
    from ..ui import report as reporter

    run.read_previous(replacing=True)
    if run.previous_problem:
        reporter.print_warning(run.previous_problem)
    run.config_unreadable = record.unreadable(run.home)
    if run.options.model:
        problem = _model_problem(run, run.options.model)
        if problem:
            return problem
    run.left_out = components.left_out(run.options.components, everything=run.options.everything,
                                       asked=run.options.asked,
                                       hw=run.hardware() if run.options.everything else None)
    if run.left_out:
        gone = {name for name, _ in run.left_out}
        run.options = run.options.replace(
            components=tuple(n for n in run.options.components if n not in gone))
    if "air" in run.options.components:
        text = components.air_warning(run.hardware())
        if text:
            reporter.print_warning(text)
            run.warnings.append(text)
    return None


def _model_problem(run, name):
    """Why ``--model name`` cannot be fetched for this machine, or None."""
    from ..model import download as models

    found = candidates(run)
    try:
        models.select(found, name)
    except models.DownloadError:
        fitting = sorted({c.model_id or c.name for c in found})
        close = [] if _in_catalog(run, name) else models.close_matches(name, found)
        return (f"--model {name!r} names a model that does not fit this machine"
                + (f" (did you mean {' or '.join(close)}?)" if close else "")
                + (f"; models that fit: {', '.join(fitting)}" if fitting else
                   "; no model of the catalog fits it")
                + " (`zorv-autoset --check` shows the plan and its figures)")
    return None


def _in_catalog(run, name) -> bool:
    """Whether ``name`` is a catalog model's id, name, Ollama tag or file name (fitting or not)."""
    from ..plan import fit as plan

    catalog = run.catalog() if hasattr(run, "catalog") else plan.load_catalog()
    wanted = str(name).strip().lower()
    return any(wanted in {m["id"].lower(), m["name"].lower(), str(m.get("ollama") or "").lower(),
                          *(q["file"].lower() for q in m["quants"])} for m in catalog["models"])


# --------------------------------------------------------------------------- 2. the model


def candidates(run):
    """The plan's models for this machine as ModelChoice, best first.

    The plan's own order (``Run.plan``: what ``--download`` gets first, then the other
    fitting rows), each model's chosen quantisation first, then its others.
    """
    from ..model.kind import Model
    from ..plan import fit as plan

    doc = run.plan()
    rows = [r for r in doc["rows"] if r["placement"] != "none"]
    catalog = run.catalog() if hasattr(run, "catalog") else plan.load_catalog()
    by_id = {m["id"]: m for m in catalog["models"]}
    out = []
    for row in rows:
        model = by_id.get(row["model"], {"quants": []})
        quants = sorted(model["quants"], key=lambda q: q["quant"] != row["quant"])
        out += [Model.from_plan(row, quant) for quant in quants]
    return out


def _previous_model(previous):
    """The model an earlier set-up left, when it is still there, and its record entry."""
    from ..model import download as models
    from ..model.kind import Model

    entry = (previous or {}).get("model")
    model = Model.from_record(entry, ollama_url=models.ollama_base())
    return (model, entry) if model is not None else (None, None)


def get_model(run, *, stream=None) -> None:
    """The model of this run: downloaded or pulled when asked for, else the earlier one."""
    from ..model import download as models
    from ..ui import report as reporter
    from ..ui.progress import Display

    if not (run.options.download or run.options.model):
        run.model, run.model_entry = _previous_model(run.previous)
        return
    choice = models.select(candidates(run), run.options.model)
    if run.rule_runtime() == "ollama" and choice.ollama_tag:
        # The run's one Ollama probe: the runtime report reads the same verdict.
        server = run.ollama()
        base = server.get("url") or models.ollama_base()
        if server.get("status") == "present":
            reporter.print_step(f"Pulling {choice.ollama_tag} through Ollama...")
            models.pull_ollama(choice.ollama_tag, base=base, display=Display(stream))
            run.model = choice.pulled(base)
            run.model_entry = run.model.record_entry()
            run.forget("serving")
            return
        # Said the same whether Ollama is missing or only stopped: either way nothing answers.
        why = server.get("detail") if server.get("misconfigured") else \
            f"no Ollama server answers at {base}"
        reporter.print_detail(f"{why}: getting the GGUF file, which the llama.cpp bindings run")
    reporter.print_step(f"Downloading {choice.name} {choice.quantisation} ({choice.file_name})...")
    path = models.download_gguf(choice, run.home.models, display=Display(stream))
    run.model = choice.on_disk(path)
    run.model_entry = run.model.record_entry()
    run.forget("serving")


# --------------------------------------------------------------------------- 3. components


def configured_components(run) -> list:
    """The components to set up for the model: installed in this run or an earlier one."""
    from ..install import table

    kept = (run.previous or {}).get("components") or []
    return [n for n in table.in_order(list(run.options.components) + list(kept))
            if table.BY_NAME[n].configured]


def configure_components(run) -> None:
    from ..install import components
    from ..ui import report as reporter

    names = configured_components(run)
    if not names:
        return
    reporter.print_step("Configuring components for the local model...")
    run.outcomes = components.configure(names, run.model, run.options.python, run.home.root,
                                        run.engine_env())
    for o in run.outcomes:
        text = f"{o.name}: {o.detail}" + (f"; start it with: {o.command}" if o.command else "")
        (reporter.print_detail if o.ok else reporter.print_warning)(text)


# --------------------------------------------------------------------------- 4. verify


def verify(run) -> None:
    """Load the model with the engine installed just now and generate a few tokens."""
    from ..install import engine_build
    from ..model import verify as check
    from ..ui import report as reporter

    model = run.model
    if model is None or not model.path or "engine" not in run.options.components:
        return
    reporter.print_step("Verifying the engine with the model...")
    try:
        # The engine runs as its build needs (an override variable, a library path).
        result = check.run_verify(model.path, python=run.options.python,
                                  env=engine_build.engine_env({"engine_env": run.engine_env()}))
    except check.VerifyError as exc:
        raise PostSetupError(str(exc)) from None
    problem = check.judge(result, run.hardware())
    if problem:
        raise PostSetupError(problem)
    speed = result.get("tokens_per_second")
    reporter.print_detail(f"engine verified: {os.path.basename(model.path)} loads on {result['device']}"
                          + (f" and generates {speed:g} tokens/s" if speed else ""))


# --------------------------------------------------------------------------- 5. the record


def write_record(run) -> None:
    from ..home import record
    from ..install import table
    from ..ui import report as reporter

    if run.config_unreadable and os.path.exists(run.home.config_backup):
        reporter.print_warning(f"config.json could not be read; its content was kept as "
                               f"{run.home.config_backup} and a new one written")
    kept = (run.previous or {}).get("components") or []
    done = table.in_order(list(run.options.components) + list(kept))
    backend = run.engine_backend() if {"engine", "backend", "cli"} & set(done) else None
    serving, why = run.serving()
    rec = record.build(runtime=serving, backend=backend, model=run.model_entry, components=done,
                       engine_env=run.engine_env() if backend else None)
    rec["runtime_reason"] = why
    rule = run.rule_runtime()
    if rule and rule != serving:
        rec["default_runtime"] = rule
    run.record = rec
    # The record joins the file the native writer has just written; without one
    # (a stand-in set-up) there is nothing to join.
    if os.path.isfile(run.home.config_file):
        record.merge(run.home, rec)
        reporter.print_detail(record.describe(rec))


# --------------------------------------------------------------------------- 6. Next


def show_next(run) -> None:
    from ..detect import runtimes
    from ..ui import next_steps
    from ..ui import report as reporter

    found = run.runtimes()
    if run.serving()[0] == "llama.cpp":  # what to do about Ollama is no step to take then
        found = {**found, "ollama": {**found["ollama"], "todo": None}}
    for line in runtimes.describe(found):
        reporter.print_detail(line)
    run.next_lines = next_steps.build(run)
    for line in run.next_lines:
        reporter.print_detail(f"Next: {line}")


# --------------------------------------------------------------------------- the end


def dry_run(run) -> int:
    """What the real run would do after the native steps; nothing is changed."""
    from ..model import download as models
    from ..ui import report as reporter

    try:
        if run.options.download or run.options.model:
            choice = models.select(candidates(run), run.options.model)
            reporter.print_detail(f"would download {choice.name} {choice.quantisation} "
                                  f"({choice.repo}/{choice.file}) (dry run)")
    except models.DownloadError as exc:
        return fail(str(exc))
    for name in configured_components(run):
        reporter.print_detail(f"{name}: would be configured for the local model (dry run)")
    return EXIT_OK


def status(run) -> int:
    # A component of this run that does not work with the model fails the run; one from an
    # earlier run has had its warning line.
    failed = [o for o in run.outcomes if not o.ok and run.model is not None
              and o.name in run.options.components]
    if failed:
        return fail(f"{failed[0].name} is installed but not usable with the model: {failed[0].detail}")
    return EXIT_OK


def fail(text: str) -> int:
    from ..ui.text import visible_lines

    print(f"{PROG}: {visible_lines(text)}", file=sys.stderr)
    return EXIT_FAILED

