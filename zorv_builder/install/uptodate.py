"""Whether a component is already installed as asked: then a rerun says "up to date".

A requirement is met when its distribution is installed at a version its specifier
admits, and, for each extra it names, the extra's own requirements are met one level
down (what ``pip install`` would otherwise add). Markers are evaluated for the
interpreter asked. The check for an environment of its own runs in that environment's
interpreter (``ENV_CHECK``), with the copy of ``packaging`` pip carries, so it needs
nothing installed there but pip.
"""

from __future__ import annotations

# The check, as text: run in this interpreter (``exec``) or in an environment's own
# (``<venv python> -I -c``), where it prints the met requirements' "name version" lines
# and exits 0 when every one is met, 1 when one is not.
_MET = r"""
import importlib.metadata as md
try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement

def met(text, depth=0):
    req = Requirement(text)
    if req.marker is not None and not req.marker.evaluate({"extra": ""}):
        return []
    try:
        version = md.version(req.name)
    except md.PackageNotFoundError:
        return None
    if not req.specifier.contains(version, prereleases=True):
        return None
    found = [f"{req.name} {version}"] if depth == 0 else []
    for extra in req.extras:
        for sub in md.requires(req.name) or ():
            inner = Requirement(sub)
            if inner.marker is None or not inner.marker.evaluate({"extra": extra}):
                continue
            inner.marker = None
            if met(str(inner), depth + 1) is None:
                return None
    return found

def met_all(requirements):
    out = []
    for text in requirements:
        got = met(text)
        if got is None:
            return None
        out += got
    return out
"""
ENV_CHECK = _MET + r"""
import sys
found = met_all(sys.argv[1:])
if found is None:
    sys.exit(1)
print("\n".join(found))
"""


def check(python, requirements, timeout=60):
    """The "name version" of each requirement when ``python`` has them all, else None.

    This interpreter is asked in this process (a dry run starts nothing); another one
    in a child process of its own.
    """
    import os
    import subprocess
    import sys

    from ..proc import children as _children

    if not requirements:
        return []
    # Not resolved: an environment's interpreter is a link to the one it was made from.
    if os.path.abspath(str(python)) == os.path.abspath(sys.executable):
        space = {}
        exec(compile(_MET, "<up to date>", "exec"), space)  # our own text, above
        return space["met_all"](list(requirements))
    try:
        proc = _children.run([str(python), "-I", "-c", ENV_CHECK, *requirements], timeout,
                             text=True, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return None
    if proc.returncode != 0:
        return None
    return [line for line in proc.stdout.splitlines() if line.strip()]


def up_to_date_line(name, found, where=None) -> str:
    """The line a rerun says for a component installed as asked."""
    versions = ", ".join(found)
    return f"{name}: up to date ({versions}{' in ' + str(where) if where else ''}); nothing to install"
