"""The native set-up's bootstrap: ``run_bootstrap()`` creates the zorv home.

An adapter. The work is ``home/create.py``; the home is the current run's
(``run.bridge``), else the one ``settings.zorv_home()`` names.
"""

from __future__ import annotations

from .home.create import BootstrapError, create
from .run import bridge

__all__ = ["BootstrapError", "run_bootstrap"]


def run_bootstrap(home=None):
    """Create ``home`` (default: the run's) and its sub-directories; return its path."""
    return create(home if home is not None else bridge.home().root)
