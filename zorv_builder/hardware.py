"""The native set-up's hardware detection: ``detect_all()``.

An adapter. Detection is ``detect/report.py`` (the report's keys are listed there).
Inside a run (``run.bridge``) a call without arguments is the run's own detection,
made once and shared by every step; otherwise, and with arguments, the machine (or
the replay, defaulting to ``$ZORV_HW_REPLAY``) is probed now.
"""

from .detect import report as _report
from .run import bridge

__all__ = ["detect_all"]


def detect_all(*, capture=None, replay=None):
    if capture is None and replay is None:
        run = bridge.current()
        if run is not None:
            return run.hardware()
    return _report.detect_all(capture=capture, replay=replay)
