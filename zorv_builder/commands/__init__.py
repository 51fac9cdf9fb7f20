"""The commands: one module per command, each a function of the run that returns an exit status."""
