"""The zorv home: where configuration, models, logs and caches live.

``~/.zorv`` by default; ``$ZORV_HOME`` moves it (``settings.zorv_home`` is the one
rule). Imported by the native set-up at load time, so it keeps to the standard
library's cheapest modules.
"""

from __future__ import annotations

import os

from .home.paths import SUBDIRS, Home
from .settings import zorv_home

TYPE_CHECKING = False  # avoids importing typing just for annotations
if TYPE_CHECKING:
    from pathlib import Path

__all__ = ["SUBDIRS", "BootstrapError", "run_bootstrap", "zorv_home"]

class BootstrapError(RuntimeError):
    """The zorv home could not be made ready; the message names the path and why."""


def _ensure_dir(path: Path) -> None:
    if path.exists() and not path.is_dir():
        raise BootstrapError(f"cannot use {path}: it exists and is not a directory")
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        cause = exc.strerror or str(exc)
        raise BootstrapError(f"cannot create {path}: {cause}") from exc


def run_bootstrap(home=None) -> Path:
    """Create the zorv home and its sub-directories (idempotent); return the home.

    ``home``: the home to create. The native set-up calls this without one: then it is
    the current run's home (``run.bridge``, the one bridge), else ``settings.zorv_home()``.
    """
    if home is None:
        from .run import bridge

        run = bridge.current()
        home = run.home.root if run is not None else zorv_home()
    home = Home.at(home).root
    _ensure_dir(home)
    for path in Home(home).subdirs():
        _ensure_dir(path)
    # A directory we cannot write to fails later in a confusing place (pip's log,
    # config.json); say so now, next to the path.
    if not os.access(home, os.W_OK | os.X_OK):
        raise BootstrapError(f"cannot use {home}: permission denied (not writable)")
    return home
