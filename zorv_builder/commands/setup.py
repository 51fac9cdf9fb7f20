"""The set-up, in order, in one function: ``setup(run)``.

    prepare -> native run -> model -> configure components -> verify -> record -> Next

Each step reads the run and writes its result into it (``run.model``, ``run.outcomes``,
``run.record``, ``run.next_lines``); the steps themselves are in ``postsetup``. The
native set-up (``autoset.run_autoset``) detects the hardware, checks Python, installs
the components and writes config.json; it reaches the run through the four sibling
modules and the one bridge (``state.current()``), active for the whole set-up.
"""

from __future__ import annotations

from ..settings import ExitStatus


def setup(run) -> int:
    """Run the whole set-up for ``run``; return the exit status.

    A failure of a native step propagates (the command names the step); a failure
    after it is one line and ExitStatus.FAILED.
    """
    from ..model import download as models
    from . import postsetup as step

    with run:  # the bridge: the native set-up's calls reach this run
        problem = step.prepare(run)
        if problem:  # found before anything is installed
            return step.fail(problem)
        if not run.autoset.run_autoset(run.options.selection):
            return ExitStatus.ENV
        if run.options.dry_run:
            return step.dry_run(run)
        try:
            step.get_model(run)
            step.configure_components(run)
            step.verify(run)
            step.write_record(run)
            step.show_next(run)
        except (models.DownloadError, step.PostSetupError) as exc:
            return step.fail(str(exc))
        except OSError as exc:
            return step.fail(f"{exc.filename or 'the zorv home'}: {exc.strerror or exc}")
        return step.status(run)
