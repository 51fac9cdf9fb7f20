"""The commands: one module per command, each a function of the run that returns an exit status.

A command that fails raises ``Failed``; the command line turns it into its one line.
"""


class Failed(Exception):
    """A command failed. ``what``: the command ("check", "set-up", "serve"); ``step``: the
    step it was in, or None; ``line``: the whole reason, when it is no exception's
    (then ``__cause__`` is None); otherwise the exception that failed is the cause."""

    def __init__(self, what: str, step=None, line=None):
        super().__init__(line or what)
        self.what, self.step, self.line = what, step, line
