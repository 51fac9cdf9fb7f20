"""The set-up, in order, in one function: ``setup(run)``.

    prepare -> native run -> model -> configure components -> verify -> record -> Next

Each step reads the run and reports its result to it (the model, the components'
outcomes); the steps themselves are in ``run/steps.py``. The
native set-up (``autoset.run_autoset``) detects the hardware, checks Python, installs
the components and writes config.json; it reaches the run through the four root
adapters and the one bridge (``run.bridge``), active for the whole set-up.
"""

from __future__ import annotations

from ..home import config_file
from ..model import download as models
from ..run import steps as step
from ..settings import ExitStatus
from . import Failed, exit_status


def setup(run) -> int:
    """Run the whole set-up for ``run``; return the exit status.

    A failure of a native step raises Failed (the command line names the step); a
    failure after it is one line and ExitStatus.FAILED.
    """
    problem = config_file.special_file_problem(config_file.path_in(run.home))
    if problem:  # the writer would wait on a FIFO for ever
        raise Failed("set-up", line=problem)
    try:
        return _steps(run)
    except KeyboardInterrupt:
        raise
    except Exception as exc:
        capturing = run.options.capture and not run.detected()
        raise Failed("capturing the hardware" if capturing else "set-up") from exc


def _steps(run) -> int:

    with run:  # the bridge: the native set-up's calls reach this run
        problem = step.prepare(run)
        if problem:  # found before anything is installed
            step.fail(run, problem)
            return exit_status(run)
        if not run.autoset.run_autoset(run.options.selection):
            run.failed(ExitStatus.ENV)  # the native set-up said why
            return exit_status(run)
        if run.options.dry_run:
            step.dry_run(run)
            return exit_status(run)
        try:
            step.get_model(run)
            step.configure_components(run)
            step.verify(run)
            step.write_record(run)
            step.show_next(run)
        except (models.DownloadError, step.PostSetupError) as exc:
            step.fail(run, str(exc))
        except OSError as exc:
            step.fail(run, f"{exc.filename or 'the zorv home'}: {exc.strerror or exc}")
        else:
            step.say_unusable(run)
        return exit_status(run)
