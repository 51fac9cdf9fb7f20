import signal

import pytest

# Fixtures of the download tests (the tiny GGUF file, loopback hubs).
pytest_plugins = ["hub_fixtures"]

# A suite started in the background (`pytest &` in a script) or under nohup inherits
# SIGINT ignored, and so would every command a test starts: the Ctrl-C tests would then
# wait out their sleepers. Python's own Ctrl-C, as an interactive run has it.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(autouse=True)
def _fresh_console():
    """Each test starts without a current environment: its terminal facts (TERM,
    NO_COLOR) are read when the test first prints, after its own settings."""
    from zorv_builder.ui import console

    console.use(None)
    yield
    console.use(None)


@pytest.fixture
def autoset():
    """The native module, with its namespace put back after the test."""
    import zorv_builder.autoset as module

    saved = dict(vars(module))
    yield module
    namespace = vars(module)
    for name in list(namespace):
        if name not in saved:
            del namespace[name]
    namespace.update(saved)
