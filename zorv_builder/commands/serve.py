"""``zorv-autoset --serve``: the set-up's model behind a local server, and the chat UI.

The record and the plan of the run's home and hardware go to ``install/serve.py``,
which starts, waits for and stops the processes.
"""

from __future__ import annotations

from .. import settings
from ..home import record
from ..install import serve as serving
from ..install import venvs
from ..model import local_model
from ..run import asked_model
from ..ui.progress import Display
from . import Failed, exit_status


def serve(run) -> int:
    """Serve until Ctrl-C; raises Failed when serving cannot start or stops by itself."""
    from . import across

    ui = venvs.env_for(run.home.root, "gui").program("open-webui")
    display = Display()
    try:
        rec = record.read(run.home)
        entry = (rec or {}).get("model")
        changed = local_model.change_line(entry)
        if changed:  # a model used in place that changed or went since
            display.say(f"warning: {changed}")
        workers = run.options.workers or across.recorded(rec)  # --with, else the set-up's
        plan_doc = asked_model.recorded_rows(run, entry)
        status = serving.command(
            workers=workers, split_for=across.serve_planner(run.catalog(), plan_doc,
                                                            python=run.options.python),
            home=run.home.root, record=rec, plan_doc=plan_doc,
            catalog=run.catalog(), ui_program=str(ui) if ui.exists() else None,
            open_browser=not run.options.no_browser,
            port=run.options.port or settings.SERVER_PORT, ollama_url=run.options.ollama_url,
            say=display.say)
    except serving.ServeError as exc:
        raise Failed("serve", line=str(exc)) from None
    except KeyboardInterrupt:
        raise
    except Exception as exc:
        raise Failed("serve") from exc
    if status:  # the line is said: serving stopped by itself, or could not start
        run.failed(status)
    return exit_status(run)
