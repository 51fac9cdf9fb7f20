"""The commands: one module per command, each a function of the run that returns an exit status.

A command that fails raises ``Failed``; the command line turns it into its one line. A
command that ends returns ``exit_status(run)``: what the run collected decides it, here only.
"""

from ..settings import ExitStatus


def exit_status(run) -> int:
    """The exit status of a command that ended, from what its run collected: the first
    failure reported decides; else a component of this run unusable with the model gives
    FAILED; else OK."""
    if run.failures:
        return run.failures[0][0]
    if run.unusable():
        return ExitStatus.FAILED
    return ExitStatus.OK


class Failed(Exception):
    """A command failed. ``what``: the command ("check", "set-up", "serve"); ``step``: the
    step it was in, or None; ``line``: the whole reason, when it is no exception's
    (then ``__cause__`` is None); otherwise the exception that failed is the cause."""

    def __init__(self, what: str, step=None, line=None):
        super().__init__(line or what)
        self.what, self.step, self.line = what, step, line
