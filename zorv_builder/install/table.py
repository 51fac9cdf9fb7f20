"""The components, the one table: names, order, what each is for, what follows its install.

The native set-up walks its own fixed list (engine, gui, cli, backend, air) and the
package metadata's optional-dependency groups of the same names say what pip installs;
everything on the Python side (the command's flags, the installer, the record, the
configuration step) reads this table. A test keeps the three in step.
"""


class Component:
    """One installable component."""

    __slots__ = ("name", "help", "configured", "talks", "environment")

    def __init__(self, name, help, *, configured=False, talks=False, environment=None):
        self.name = name
        self.help = help  # the flag's help text
        self.configured = configured  # set up for the local model when one is there
        self.talks = talks  # a way to talk to the model once configured
        # Where the component lives: None for this interpreter's environment; the path
        # under the zorv home of its own environment (install/venvs.py makes it).
        self.environment = environment

    def __repr__(self):
        return f"Component({self.name!r})"


COMPONENTS = (
    Component("engine", "inference runtimes: llama.cpp bindings, Ollama client"),
    Component("gui", "a chat interface in the web browser", configured=True, talks=True,
              environment="venvs/gui"),
    Component("cli", "a chat front end in the terminal", configured=True, talks=True),
    Component("backend", "a local OpenAI-compatible HTTP API server", configured=True, talks=True),
    Component("air", "models larger than GPU memory, run layer by layer", environment="venvs/air"),
)
NAMES = tuple(c.name for c in COMPONENTS)  # install order, as the native set-up walks it
BY_NAME = {c.name: c for c in COMPONENTS}


def selected(selection) -> list:
    """The names a selection (``{"all": True}`` or ``{"cli": True, ...}``) installs, in order."""
    if selection.get("all"):
        return list(NAMES)
    return [name for name in NAMES if selection.get(name)]


def in_order(names) -> list:
    """``names`` (any iterable, repeats allowed) as known names in install order."""
    wanted = set(names or ())
    return [name for name in NAMES if name in wanted]
