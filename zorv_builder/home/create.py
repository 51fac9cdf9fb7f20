"""Creating the zorv home: the folder and its sub-folders, each checked.

Imported by the native set-up at load time (through the root adapter ``bootstrap``),
so it keeps to the standard library's cheapest modules.
"""

from __future__ import annotations

import os

from .paths import Home

TYPE_CHECKING = False  # avoids importing typing just for annotations
if TYPE_CHECKING:
    from pathlib import Path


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


def create(home) -> Path:
    """Create the zorv home ``home`` and its sub-directories (idempotent); return it."""
    home = Home.at(home).root
    _ensure_dir(home)
    for path in Home(home).subdirs():
        _ensure_dir(path)
    # A directory we cannot write to fails later in a confusing place (pip's log,
    # config.json); say so now, next to the path.
    if not os.access(home, os.W_OK | os.X_OK):
        raise BootstrapError(f"cannot use {home}: permission denied (not writable)")
    return home
