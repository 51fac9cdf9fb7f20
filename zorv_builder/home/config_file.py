"""What the command can tell the user about ``config.json`` when the set-up cannot use it.

The native writer's own behaviour is its contract: a ``config.json`` holding valid JSON
that is not an object fails with the interpreter's TypeError at the writer's line, naming
no file. The command keeps that failure and explains it from here: which file, what it
holds, what to do. A ``config.json`` that is no regular file (a FIFO would block the
writer's read forever) is found before the set-up starts.

``--check --json`` loads this module: what only some of its calls need is imported
inside them, so that command pays for none of it.
"""

import os

from .paths import CONFIG_NAME, Home  # noqa: F401 (CONFIG_NAME: part of this module's API)

_READ_LIMIT = 16 << 20

_JSON_KINDS = ((list, "an array"), (str, "a string"), (bool, "a boolean"), (int, "a number"),
               (float, "a number"), (type(None), "null"))


def path_in(home) -> str:
    return str(Home.at(home).config_file)


def _kind(mode) -> str:
    import stat

    for test, what in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return what
    return "not a regular file"


def special_file_problem(path):
    """Why ``path`` (followed if a link) cannot be read and replaced as a file, or None."""
    import stat

    try:
        st = os.stat(path)
    except OSError:  # absent (it will be created) or unreadable (the writer says so)
        return None
    if stat.S_ISREG(st.st_mode):
        return None
    return (f"{path} is {_kind(st.st_mode)}, not a regular file; remove it (the set-up writes "
            "a new one) and run again")


def content_problem(path):
    """Why the valid JSON in ``path`` cannot be the settings, or None.

    Read without blocking and only from a regular file, so a FIFO put there since the
    set-up started cannot hang the explanation either.
    """
    import json
    import stat

    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return special_file_problem(path)
        data = f.read(_READ_LIMIT)
    try:
        value = json.loads(data.decode("utf-8"))
    except ValueError:
        return None  # unparsable: the writer keeps a backup and starts afresh
    if isinstance(value, dict):
        return None
    what = next((name for kind, name in _JSON_KINDS if isinstance(value, kind)), "a value")
    return (f"{path} holds {what}, not an object of settings; make it an object "
            "(`{}` at the least) or move it away, and run again")
