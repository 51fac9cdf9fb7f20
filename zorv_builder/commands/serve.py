"""``zorv-autoset --serve``: the set-up's model behind a local server, and the chat UI.

The record and the plan of the run's home and hardware go to ``install/serve.py``,
which starts, waits for and stops the processes.
"""

from __future__ import annotations

from .. import settings
from ..home import record
from ..install import serve as serving
from ..install import venvs
from ..ui.progress import Display
from . import Failed


def serve(run) -> int:
    """Serve until Ctrl-C; raises Failed when serving cannot start or stops by itself."""
    ui = venvs.env_for(run.home.root, "gui").program("open-webui")
    try:
        return serving.command(
            home=run.home.root, record=record.read(run.home), plan_doc=run.plan(),
            catalog=run.catalog(), ui_program=str(ui) if ui.exists() else None,
            open_browser=not run.options.no_browser,
            port=run.options.port or settings.SERVER_PORT, ollama_url=run.options.ollama_url,
            say=Display().say)
    except serving.ServeError as exc:
        raise Failed("serve", line=str(exc)) from None
    except KeyboardInterrupt:
        raise
    except Exception as exc:
        raise Failed("serve") from exc
