"""The zorv home: where configuration, models, logs and caches live.

``~/.zorv`` by default; ``$ZORV_HOME`` moves it. Imported by the native set-up at
load time, so it keeps to the standard library's cheapest modules.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False  # avoids importing typing just for annotations
if TYPE_CHECKING:
    from pathlib import Path

SUBDIRS = ("config", "models", "logs", "cache")


class BootstrapError(RuntimeError):
    """The zorv home could not be made ready; the message names the path and why."""


def zorv_home() -> Path:
    """The zorv home as an absolute path, read from the environment on every call."""
    from pathlib import Path

    configured = os.environ.get("ZORV_HOME", "").strip()
    home = Path(configured).expanduser() if configured else Path.home() / ".zorv"
    return home.absolute()


def _ensure_dir(path: Path) -> None:
    if path.exists() and not path.is_dir():
        raise BootstrapError(f"cannot use {path}: it exists and is not a directory")
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        cause = exc.strerror or str(exc)
        raise BootstrapError(f"cannot create {path}: {cause}") from exc


def run_bootstrap() -> Path:
    """Create the zorv home and its sub-directories (idempotent); return the home."""
    home = zorv_home()
    _ensure_dir(home)
    for name in SUBDIRS:
        _ensure_dir(home / name)
    # A directory we cannot write to fails later in a confusing place (pip's log,
    # config.json); say so now, next to the path.
    if not os.access(home, os.W_OK | os.X_OK):
        raise BootstrapError(f"cannot use {home}: permission denied (not writable)")
    return home
