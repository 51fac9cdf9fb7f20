"""An environment of its own for each heavy component, and the ``bin`` folder of their programs.

The chat UI (``gui``) and ``air`` pin hundreds of packages, some of them against ours
(Open WebUI pins ``openai`` and ``huggingface-hub`` releases that ``llm`` and we cannot
use), so each lives in a virtual environment under ``<zorv home>/venvs/<name>``, made
with the standard library's ``venv`` from an interpreter the component supports. A
``Venv`` owns its interpreter and its pip: everything installed into it goes through
``<venv python> -I -m pip`` (the installer runs the command lines it gives), so nothing
reaches the environment zorv_builder runs in.
Its programs are linked into ``<zorv home>/bin`` (a ``.cmd`` wrapper on Windows).

pip, not uv, even where uv is present: pip's own settings (pip.conf, ``PIP_INDEX_URL``,
``PIP_FIND_LINKS``) then decide where every component comes from, as for the others.

What each component needs (requirements, interpreter versions, programs, the sizes
measured here) is in ``data/component_envs.json``; the functions over it are pure.
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from .. import settings
from ..detect import runtimes
from ..home.paths import Home
from ..proc import children as _children

VENVS_DIR = "venvs"  # under the zorv home (``Home.venvs``), as the component table says
PROBE_TIMEOUT = 60
# The interpreters looked for on PATH, besides the one running us, newest first.
CANDIDATE_NAMES = ("python3.12", "python3.11", "python3.13", "python3.10", "python3")

# Asked of an environment's interpreter: its version, and whether its pip imports.
_PROBE = ("import sys, importlib.util as u; "
          "print(sys.version_info[0], sys.version_info[1], int(u.find_spec('pip') is not None))")


class EnvError(RuntimeError):
    """A component's environment cannot be made or used; the message says why."""


# --------------------------------------------------------------------------- the facts


DATA_FILE = "component_envs.json"
_SPECS = {}


def specs() -> dict:
    """The components that get an environment of their own, by name."""
    if not _SPECS:
        _SPECS.update(settings.load_data(DATA_FILE)["components"])
    return _SPECS


def is_env_component(name: str) -> bool:
    return name in specs()


def _version(text: str) -> tuple:
    """``3.13.0a1`` -> (3, 13, 0): the release numbers only (a pre-release counts as it)."""

    out = []
    for part in text.strip().split("."):
        match = re.match(r"\d+", part)
        if not match:
            break
        out.append(int(match.group()))
        if match.group() != part:
            break
    return tuple(out)


_OPS = {">=": lambda a, b: a >= b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b,
        "<": lambda a, b: a < b, "==": lambda a, b: a == b, "!=": lambda a, b: a != b}


def python_fits(version, requires_python) -> bool:
    """Whether an interpreter of ``version`` (major, minor) meets ``requires_python``.

    A specifier such as ``>=3.11,<3.13`` (PEP 440's comparison operators, release
    numbers only, which is what Requires-Python fields use); None or "" admits any.
    Versions compare padded with zeros, so 3.12 meets ``<3.13.0a1`` and not ``<3.12``.
    """
    if not requires_python:
        return True
    have = tuple(version)
    for clause in requires_python.split(","):
        clause = clause.strip()
        if not clause:
            continue
        for op in (">=", "<=", "==", "!=", ">", "<"):
            if clause.startswith(op):
                want = _version(clause[len(op):])
                width = max(len(have), len(want))
                a = have + (0,) * (width - len(have))
                b = want + (0,) * (width - len(want))
                if not _OPS[op](a, b):
                    return False
                break
        else:
            raise ValueError(f"cannot read the Python version specifier {clause!r}")
    return True


def said_before(name: str, spec: dict) -> str:
    """The size and time said before installing component ``name``, from what was measured."""
    m = spec.get("measured") or {}
    if not m:
        return f"{name}: installing {', '.join(spec['requirements'])} into its own environment"
    return (f"{name}: {spec['title']} goes into an environment of its own; measured on a "
            f"{m['machine']}: {m['packages']} packages, about {m['download_gb']:g} GB to download "
            f"and {m['disk_gb']:g} GB on disk, {m['minutes']:g} minutes to install")


# --------------------------------------------------------------------------- interpreters


def _probe(python) -> tuple | None:
    """(major, minor, pip present) of the interpreter ``python``, or None when it does not run."""


    try:
        proc = _children.run([str(python), "-I", "-c", _PROBE], PROBE_TIMEOUT, text=True,
                             stdin=subprocess.DEVNULL, cwd=os.path.dirname(str(python)) or None)
    except (OSError, subprocess.SubprocessError):
        return None
    parts = proc.stdout.split()
    if proc.returncode != 0 or len(parts) != 3 or not all(p.isdigit() for p in parts):
        return None
    return int(parts[0]), int(parts[1]), parts[2] == "1"


def candidate_pythons(path=None) -> list[str]:
    """Interpreters that could make a component's environment: this one first, then PATH's."""

    seen, out = set(), []
    for python in (sys.executable, *(runtimes.which(n, path) for n in CANDIDATE_NAMES)):
        if not python:
            continue
        key = os.path.realpath(python)
        if key not in seen:
            seen.add(key)
            out.append(python)
    return out


def choose_python(requires_python, candidates) -> str | None:
    """The first of ``candidates`` ((python, (major, minor) or None)) meeting the specifier."""
    for python, version in candidates:
        if version is not None and python_fits(version, requires_python):
            return python
    return None


def _versions(pythons):
    for python in pythons:
        if python == sys.executable:
            yield python, tuple(sys.version_info[:2])
        else:
            found = _probe(python)
            yield python, found[:2] if found else None


def find_python(requires_python, path=None) -> str | None:
    """An interpreter on this machine that meets ``requires_python``, or None.

    Asked one by one (lazily), so the common case, this interpreter fitting, runs nothing.
    """
    return choose_python(requires_python, _versions(candidate_pythons(path)))


# --------------------------------------------------------------------------- the environment


@dataclass(frozen=True)
class Venv:
    """One component's virtual environment: its folder, interpreter, pip and programs."""

    root: Path

    @property
    def bin_dir(self) -> Path:
        return self.root / ("Scripts" if os.name == "nt" else "bin")

    @property
    def python(self) -> Path:
        return self.bin_dir / ("python.exe" if os.name == "nt" else "python")

    def program(self, name: str) -> Path:
        return self.bin_dir / (f"{name}.exe" if os.name == "nt" else name)

    def exists(self) -> bool:
        return self.root.exists()

    def state(self):
        """(major, minor, pip present) when its interpreter runs, else None (missing or broken)."""
        if not self.python.exists():
            return None
        return _probe(self.python)

    def create_argv(self, base_python, *, clear=False) -> list[str]:
        """``base_python -m venv`` for this environment (``clear``: empty it first)."""
        return [str(base_python), "-I", "-m", "venv", *(["--clear"] if clear else []), str(self.root)]

    def pip_argv(self, args) -> list[str]:
        """This environment's pip, isolated (``-I``: no current directory, no PYTHON*)."""
        return [str(self.python), "-I", "-m", "pip", "--disable-pip-version-check", *args]

    def pip_check(self) -> tuple[bool, str]:
        """``pip check`` in this environment: (clean, what it said)."""


        try:
            proc = _children.run([str(self.python), "-I", "-m", "pip", "check"], 300, text=True,
                                 stdin=subprocess.DEVNULL, cwd=str(self.root))
        except (OSError, subprocess.SubprocessError) as exc:
            return False, str(exc)
        return proc.returncode == 0, (proc.stdout + proc.stderr).strip()

    def size_bytes(self) -> int:
        total = 0
        for top, dirs, files in os.walk(self.root):
            for name in files:
                try:
                    total += os.lstat(os.path.join(top, name)).st_size
                except OSError:
                    pass
        return total


def env_for(home, name: str) -> Venv:
    return Venv(Home.at(home).venvs / name)


def bin_dir(home) -> Path:
    return Home.at(home).bin


# --------------------------------------------------------------------------- the bin folder


_WRAPPER_MARK = "# zorv_builder runs: "


def link_program(target: Path, directory: Path, name: str, *, wrap=False) -> Path:
    """Make ``directory/name`` run ``target``: a symbolic link, or with ``wrap`` a small script.

    An environment's interpreter needs the script (``exec``): started through a link
    in another folder it would not find its environment. On Windows every program
    gets a ``.cmd`` wrapper. Whatever had the name is replaced in one rename, so a
    half-made entry is never seen.
    """
    directory.mkdir(parents=True, exist_ok=True)
    temporary = directory / f".{name}.{os.getpid()}.tmp"
    try:
        os.unlink(temporary)
    except FileNotFoundError:
        pass
    if os.name == "nt":
        final = directory / f"{name}.cmd"
        temporary.write_text(f'@"{target}" %*\r\n', encoding="utf-8")
    elif wrap:
        import shlex

        final = directory / name
        temporary.write_text(f"#!/bin/sh\n{_WRAPPER_MARK}{target}\nexec {shlex.quote(str(target))} "
                             '"$@"\n', encoding="utf-8")
        os.chmod(temporary, 0o755)
    else:
        final = directory / name
        os.symlink(target, temporary)
    os.replace(temporary, final)
    return final


def _wrapped(path: str):
    """The program a wrapper of ours runs, or None for anything else."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            head = f.read(4096)
    except OSError:
        return None
    if path.endswith(".cmd") and head.startswith('@"'):
        return head[2:].partition('"')[0]
    for line in head.splitlines()[:3]:
        if line.startswith(_WRAPPER_MARK):
            return line[len(_WRAPPER_MARK):]
    return None


def prune_links(directory: Path) -> list[str]:
    """Remove the links and wrappers in ``directory`` whose environment is gone; their names."""
    removed = []
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return removed
    for entry in entries:
        if entry.is_symlink():
            gone = not os.path.exists(entry.path)
        else:
            target = _wrapped(entry.path) if entry.is_file() else None
            gone = target is not None and not os.path.exists(target)
        if gone:
            try:
                os.unlink(entry.path)
                removed.append(entry.name)
            except OSError:
                pass
    return removed


def link_programs(venv: Venv, spec: dict, directory: Path) -> list[Path]:
    """Link the component's programs (and its interpreter, where it has a name) into ``directory``."""
    made = []
    for program in spec.get("programs") or ():
        target = venv.program(program)
        if not target.exists():
            raise EnvError(f"the environment {venv.root} has no program {program} after the install")
        made.append(link_program(target, directory, program))
    if spec.get("python_link"):
        made.append(link_program(venv.python, directory, spec["python_link"], wrap=True))
    return made


def on_path(directory, path=None) -> bool:
    """Whether ``directory`` is one of PATH's entries."""
    path = os.environ.get("PATH", "") if path is None else path
    want = os.path.normcase(os.path.abspath(os.fspath(directory)))
    return any(os.path.normcase(os.path.abspath(p)) == want for p in path.split(os.pathsep) if p)


def path_hint(directory, *, shell=None, system=None) -> str:
    """The line that puts ``directory`` on PATH for good, in the user's shell.

    ``shell``: ``$SHELL`` (its last part names it); ``system``: ``os.name``.
    """

    if (system or os.name) == "nt":
        where = str(directory).replace("'", "''")
        return ("add it in PowerShell: [Environment]::SetEnvironmentVariable('Path', "
                f"[Environment]::GetEnvironmentVariable('Path', 'User') + ';{where}', 'User')")
    quoted = shlex.quote(str(directory))
    kind = os.path.basename(shell or "")
    if kind == "fish":
        return f"add it in fish: fish_add_path {quoted}"
    line = f'export PATH={quoted}:"$PATH"'
    rc = {"bash": "~/.bashrc", "zsh": "~/.zshrc"}.get(kind, "~/.profile")
    return f"add it for {kind or 'your shell'}: echo {shlex.quote(line)} >> {rc}"
