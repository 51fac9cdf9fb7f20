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

from ..detect import runtimes
from ..home import record
from ..install import components, engine_build, table
from ..model import download as models
from ..model import local_model
from ..model import verify as check
from ..model.kind import Model
from ..plan import fit as plan
from ..settings import ExitStatus
from ..ui import console, next_steps
from ..ui import report as reporter
from ..ui.progress import Display
from . import asked_model


class PostSetupError(RuntimeError):
    """A step after the native set-up failed; the message is the line to show."""


# --------------------------------------------------------------------------- 1. prepare


def prepare(run):
    """Note what only the old state tells; return why the set-up must not start, or None.

    ``--model`` must name a model that fits this machine: found out here, before
    anything is installed, not after.
    """

    run.read_previous(replacing=True)
    if run.previous_problem:
        reporter.print_warning(run.previous_problem)
    _say_change(run, reporter.print_warning)
    if run.options.model:
        problem = _model_problem(run, run.options.model)
        if problem:
            return problem
    run.leave_out(components.left_out(run.options.components, everything=run.options.everything,
                                      asked=run.options.asked,
                                      hw=run.hardware() if run.options.everything else None))
    if "air" in run.options.components:
        text = components.air_warning(run.hardware())
        if text:
            reporter.print_warning(text)
            run.add_warning(text)  # repeated in the summary, where it stays in sight
    return None


def _model_problem(run, name):
    """Why ``--model name`` cannot be fetched for this machine, or None."""

    if asked_model.name_of(run):
        return asked_model.problem(run)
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
    """The plan's models for this machine as Model, best first.

    The plan's own order (``Run.plan``: what ``--download`` gets first, then the other
    fitting rows), each model's chosen quantisation first, then its others.
    """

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


def _say_change(run, warn) -> None:
    """One line when the model an earlier set-up used in place has changed or gone."""
    line = local_model.change_line((run.previous or {}).get("model"))
    if line:
        warn(line)
        run.add_warning(line)


def _previous_model(previous, ollama_url):
    """The model an earlier set-up left, when it is still there, and its record entry."""

    entry = (previous or {}).get("model")
    model = Model.from_record(entry, ollama_url=ollama_url)
    return (model, entry) if model is not None else (None, None)


def get_model(run, *, stream=None) -> None:
    """The model of this run: downloaded or pulled when asked for, else the earlier one."""

    if not (run.options.download or run.options.model):
        run.set_model(*_previous_model(run.previous, run.options.ollama_url))
        return
    if asked_model.name_of(run):
        asked_model.get(run, stream=stream)
        return
    choice = models.select(candidates(run), run.options.model)
    if run.rule_runtime() == "ollama" and choice.ollama_tag:
        # The run's one Ollama probe: the runtime report reads the same verdict.
        server = run.ollama()
        base = server.get("url") or run.options.ollama_url
        if server.get("status") == "present":
            reporter.print_step(f"Pulling {choice.ollama_tag} through Ollama...")
            models.pull_ollama(choice.ollama_tag, base=base, display=Display(stream))
            model = choice.pulled(base)
            run.set_model(model, model.record_entry())
            return
        # Said the same whether Ollama is missing or only stopped: either way nothing answers.
        why = server.get("detail") if server.get("misconfigured") else \
            f"no Ollama server answers at {base}"
        reporter.print_detail(f"{why}: getting the GGUF file, which the llama.cpp bindings run")
    reporter.print_step(f"Downloading {choice.name} {choice.quantisation} ({choice.file_name})...")
    path = models.download_gguf(choice, run.home.models, display=Display(stream))
    model = choice.on_disk(path)
    run.set_model(model, model.record_entry())


# --------------------------------------------------------------------------- 3. components


def configured_components(run) -> list:
    """The components to set up for the model: installed in this run or an earlier one."""

    kept = (run.previous or {}).get("components") or []
    return [n for n in table.in_order(list(run.options.components) + list(kept))
            if table.BY_NAME[n].configured]


def configure_components(run) -> None:

    names = configured_components(run)
    if not names:
        return
    reporter.print_step("Configuring components for the local model...")
    run.components_configured(components.configure(names, run.model, run.options.python,
                                                   run.home.root, run.engine_env()))
    for o in run.outcomes:
        text = f"{o.name}: {o.detail}" + (f"; start it with: {o.command}" if o.command else "")
        (reporter.print_detail if o.ok else reporter.print_warning)(text)


# --------------------------------------------------------------------------- 4. verify


def verify(run) -> None:
    """Load the model with the engine installed just now and generate a few tokens."""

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
    # The workers of --with, else those an earlier set-up recorded: a later --serve uses them.
    workers = list(run.options.workers) or list((run.previous or {}).get("workers") or ())
    if workers:
        rec["workers"] = workers
    rule = run.rule_runtime()
    if rule and rule != serving:
        rec["default_runtime"] = rule
    # The record joins the file the native writer has just written; without one
    # (a stand-in set-up) there is nothing to join.
    if os.path.isfile(run.home.config_file):
        record.merge(run.home, rec)
        reporter.print_detail(record.describe(rec))


# --------------------------------------------------------------------------- 6. Next


def show_next(run) -> None:

    found = run.runtimes()
    if run.serving()[0] == "llama.cpp":  # what to do about Ollama is no step to take then
        found = {**found, "ollama": {**found["ollama"], "todo": None}}
    for line in runtimes.describe(found):
        reporter.print_detail(line)
    for line in next_steps.build(run):
        reporter.print_detail(f"Next: {line}")


# --------------------------------------------------------------------------- the end


def dry_run(run) -> None:
    """What the real run would do after the native steps; nothing is changed."""

    try:
        if run.options.model and asked_model.name_of(run):
            row = asked_model.chosen_row(run)
            if row is None:
                return fail(run, asked_model.problem(run))
            local = row["repo"] == "local"
            where = row["file"] if local else f"{row['repo']}/{row['file']}"
            reporter.print_detail(f"{'would use in place' if local else 'would download'} "
                                  f"{row['name']} {row['quant']} ({where}) (dry run)")
        elif run.options.download or run.options.model:
            choice = models.select(candidates(run), run.options.model)
            reporter.print_detail(f"would download {choice.name} {choice.quantisation} "
                                  f"({choice.repo}/{choice.file}) (dry run)")
    except (models.DownloadError, asked_model.AskedModelError) as exc:
        return fail(run, str(exc))
    for name in configured_components(run):
        reporter.print_detail(f"{name}: would be configured for the local model (dry run)")


def say_unusable(run) -> None:
    """The line of the first component of this run that does not work with the model (the
    exit status says FAILED for it)."""
    failed = run.unusable()
    if failed:
        console.current().say(f"{failed[0].name} is installed but not usable with the model: "
                              f"{failed[0].detail}")


def fail(run, text: str) -> None:
    """A step failed: its one line, and the failure kept on the run."""
    console.current().say(text)
    run.failed(ExitStatus.FAILED, text)

