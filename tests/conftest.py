import pytest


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
