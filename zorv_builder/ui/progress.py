"""What a long task shows: its lines, and for a download a line per tenth in a log or
pipe, a bar on a terminal, and Ollama's pull statuses.

``Display(stream)`` is what ``model/download.py`` and ``install/serve.py`` are handed:
``say(text)`` for a line, ``bar(desc, total, initial)`` for the bytes of a file,
``pull()`` for an Ollama pull.
Every text is made visible (``text.visible``): paths and statuses come from outside.
Whether a stream is a terminal is the current environment's answer (``console.py``).
The lines are written as they are, not through a rich console: a pull's live line
rewrites itself with a carriage return on the same stream.
"""

from __future__ import annotations

import functools
import sys

from ..model.download import human_size
from . import console
from .text import visible


class Display:
    """The lines and progress of a task, on ``stream`` (default: standard output)."""

    def __init__(self, stream=None):
        self.stream = stream

    def say(self, text: str) -> None:
        print(visible(text), file=self.stream if self.stream is not None else sys.stdout,
              flush=True)

    def bar(self, desc: str, total: int, initial: int):
        return _progress(self.stream, desc, total, initial)

    def pull(self):
        return PullProgress(self.stream)


def _interactive(stream) -> bool:
    return console.current().is_terminal(stream)


class LineProgress:
    """A stand-in for tqdm that prints a plain line at every tenth, for logs and pipes."""

    def __init__(self, *, desc="", total=None, initial=0, stream=None, **_ignored):
        self.desc, self.total, self.n = desc, total, initial
        self.stream = stream if stream is not None else sys.stdout
        self._shown = -1
        if initial:
            self._say(f"{desc}: resuming at {human_size(initial)}")
        self._tick()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _say(self, text: str) -> None:
        print(visible(text), file=self.stream, flush=True)

    def _tick(self) -> None:
        if not self.total or self.total < 0:
            return
        done = max(0, min(self.n, self.total))  # a line never claims more than the whole
        tenth = done * 10 // self.total
        if tenth > self._shown:
            self._shown = tenth
            self._say(f"{self.desc}: {tenth * 10}% ({human_size(done)} of {human_size(self.total)})")

    def update(self, n=1) -> None:
        self.n += n
        self._tick()

    def close(self) -> None:
        pass


def _progress_class(stream=None):
    """None (huggingface_hub's own bar) on a terminal, plain lines elsewhere."""
    stream = stream if stream is not None else sys.stdout
    if _interactive(sys.stderr) and _interactive(stream):
        return None

    return functools.partial(LineProgress, stream=stream)


def _progress(stream, desc: str, total: int, initial: int):
    cls = _progress_class(stream)
    if cls is not None:
        return cls(desc=desc, total=total, initial=initial)
    # The bar hf_hub_download draws (on standard error).
    from huggingface_hub.utils import tqdm

    return tqdm(desc=desc, total=total, initial=initial, unit="B", unit_scale=True,
                unit_divisor=1000)  # decimal, as every size the command states (MB, GB)


class PullProgress:
    """Ollama's pull events: a line per status; a layer's bytes by tenths (a live line on a terminal)."""

    def __init__(self, stream=None):
        self.stream = stream if stream is not None else sys.stdout
        self.interactive = _interactive(self.stream)
        self.status, self.tenth, self.live = None, -1, False

    def _print(self, text: str, live: bool) -> None:
        text = visible(text)  # statuses come from the Ollama server
        if self.interactive and live:
            print("\r" + text + " " * 8, end="", file=self.stream, flush=True)
        else:
            if self.live:
                print(file=self.stream)
            print(text, file=self.stream, flush=True)
        self.live = self.interactive and live

    def show(self, event: dict) -> None:
        status = str(event.get("status", ""))
        total, done = event.get("total"), event.get("completed")
        if isinstance(total, int) and total > 0 and isinstance(done, int):
            done = min(done, total)  # a server's overshoot is not shown as more than all
            tenth = min(10, max(0, done * 10 // total))
            if status == self.status and tenth == self.tenth and not self.interactive:
                return
            self.status, self.tenth = status, tenth
            text = f"{status}: {done * 100 // total}% ({human_size(done)} of {human_size(total)})"
            self._print(text, live=True)
        elif status != self.status:
            self.status, self.tenth = status, -1
            self._print(status, live=False)

    def end(self) -> None:
        if self.live:
            print(file=self.stream, flush=True)
            self.live = False
