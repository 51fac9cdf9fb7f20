"""Installs the set-up's optional components into a Python environment with pip.

A component's requirements are the optional-dependency group of the same name in
zorv_builder's own package metadata, so ``pyproject.toml`` is the one list to edit.
pip is always run as ``<python> -E -P -m pip install ...`` with the caller's
environment untouched, so pip's own configuration (config files, ``PIP_INDEX_URL``,
``PIP_FIND_LINKS``, ``PIP_NO_INDEX`` and the rest) decides where packages come from,
while neither the current directory nor ``PYTHONPATH`` can put another ``pip`` in
its place (``-P`` keeps the directory off ``sys.path``, ``-E`` ignores ``PYTHON*``).
pip's output goes to ``<zorv home>/logs/install-<component>.log``, a file created
anew for each run: a link or another file planted under that name is removed, never
written through, and a ``logs`` that is itself a link is refused.

``dry_run`` makes every function here report what it would install and install
nothing. Every fact comes in as an argument (the zorv home, the selection, the dry-run
option) and every line goes out through ``out``, an object with the reporter's calls
(``print_detail``, ``print_warning``, ``print_error``, ``progress``): the root module
``installer`` is the native set-up's adapter that takes them from the run.

The native set-up imports this module (through the adapter) when it loads: keep the
top level cheap.
"""

from __future__ import annotations

import os
import sys

from ..home.paths import Home
from ..proc.children import same_interpreter
from ..settings import venv_command
from . import table as _table

TYPE_CHECKING = False  # avoids importing typing just for annotations
if TYPE_CHECKING:
    from pathlib import Path

DIST_NAME = "zorv_builder"
COMPONENTS = _table.NAMES  # the component table's names, in install order

BASE_TOOLS = ("pip", "setuptools", "wheel")
TAIL_LINES = 12


class InstallError(RuntimeError):
    """Installing failed; the message says what, and where the full log is."""


class PipFailed(InstallError):
    """pip (or ensurepip) exited with an error."""

    def __init__(self, label: str, status: int, log):
        super().__init__(f"installing {label} failed: pip exited with status {status}; see {log}")
        self.label, self.status, self.log = label, status, log

    def report(self, out) -> None:
        from . import engine_build

        cause = engine_build.first_error("\n".join(_tail(self.log, None)))
        if cause:  # the cause, not the tail: a build's last lines are boilerplate
            out.print_error(f"installing {self.label} failed: pip exited with status "
                                 f"{self.status}: {cause}\nFull log: {self.log}")
            return
        lines = "\n".join("    " + line for line in _tail(self.log)) or "    (no output)"
        out.print_error(
            f"installing {self.label} failed: pip exited with status {self.status}. "
            f"Last lines of its output:\n{lines}\nFull log: {self.log}")


class ExternallyManagedError(InstallError):
    """This interpreter's packages belong to the system's package manager (PEP 668)."""


def check_python_version() -> bool:
    return sys.version_info >= (3, 9)


# --------------------------------------------------------------------------- the target


def _local_state(tools=True) -> dict:
    from .. import settings

    state = {"venv": settings.in_venv(), "marker": os.path.isfile(settings.externally_managed_marker())}
    if tools:  # finding setuptools runs its import hooks: only when the tools matter
        from importlib.machinery import PathFinder

        # As pip will run: without the current directory on the path (see _isolation).
        here = {"", os.curdir, os.getcwd()}
        path = [p for p in sys.path if p not in here]
        state["missing"] = [m for m in BASE_TOOLS if PathFinder.find_spec(m, path) is None]
    return state


# Run in another interpreter, isolated (-I) as pip will be there, to learn the same
# facts as _local_state.
_PROBE = (
    "import importlib.util as u, json, os, sys, sysconfig\n"
    "print(json.dumps({'venv': sys.prefix != sys.base_prefix,"
    " 'marker': os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')),"
    " 'missing': [m for m in %r if u.find_spec(m) is None]}))\n" % (BASE_TOOLS,)
)


def _target_state(python) -> dict:
    if same_interpreter(python):
        return _local_state()
    import json
    import subprocess

    from ..proc import children as _children

    try:
        proc = _children.run(_children.python_argv(python, "-c", _PROBE), 60, text=True)
    except (OSError, subprocess.SubprocessError) as exc:
        raise InstallError(f"cannot run the target Python {python}: {exc}") from exc
    if proc.returncode != 0:
        raise InstallError(f"cannot inspect the target Python {python}: {proc.stderr.strip()[-300:]}")
    return json.loads(proc.stdout)


def _isolation(python) -> list[str]:
    """Interpreter flags that keep the current directory and PYTHON* out of pip's way."""
    from ..proc import children as _children

    return _children.isolation(python)


def is_externally_managed(python=None) -> bool:
    """True when pip must not install here: PEP 668 marker present and not in a venv.

    ``PIP_BREAK_SYSTEM_PACKAGES`` set by the user counts as their informed choice.
    """
    from .. import settings

    if settings.break_system_packages():
        return False
    state = _local_state(tools=False) if same_interpreter(python) else _target_state(python)
    return bool(state["marker"]) and not state["venv"]


def _refuse_externally_managed(python, what: str, venv) -> None:
    if is_externally_managed(python):
        raise ExternallyManagedError(
            f"not installing {what}: this Python ({python or sys.executable}) is externally "
            "managed by the system's package manager (PEP 668), and installing into it could "
            f"break the system; create a virtual environment with `{venv_command(venv)}`, "
            "install zorv_builder into it and run zorv-autoset from there")


# --------------------------------------------------------------------------- requirements


def _check_name(name) -> None:
    if name not in COMPONENTS:
        raise ValueError(f"unknown component {name!r}; choose one of: {', '.join(COMPONENTS)}")


def _norm(extra: str) -> str:
    import re

    return re.sub(r"[-_.]+", "-", extra).lower()


def requirements_from_metadata(name: str, entries) -> list[str]:
    """The requirement strings of extra ``name`` among Requires-Dist ``entries``.

    The ``extra == "..."`` clause is dropped (pip would never match it outside an
    extras install); any other marker stays for pip to evaluate. Markers that tie
    the extra into an ``or`` are not produced by our build and are not handled.
    """
    import re

    clause = re.compile(r"""^\(?\s*extra\s*==\s*(['"])(?P<extra>[^'"]+)\1\s*\)?$""")
    wanted, found = _norm(name), []
    for entry in entries or ():
        requirement, _, marker = str(entry).partition(";")
        parts = [p.strip() for p in re.split(r"\s+and\s+", marker.strip())] if marker.strip() else []
        extras = [m.group("extra") for m in map(clause.match, parts) if m]
        if not any(_norm(e) == wanted for e in extras):
            continue
        rest = [p for p in parts if not clause.match(p)]
        found.append(requirement.strip() + ("; " + " and ".join(rest) if rest else ""))
    return found


def component_requirements(name: str, requires=None) -> list[str]:
    """What component ``name`` installs: injected Requires-Dist entries, or ours.

    A component with an environment of its own is no extra of ours (its pins would
    conflict with our environment's): its requirements are in ``venvs``' data file.
    """
    _check_name(name)
    if requires is None:
        from . import venvs

        if venvs.is_env_component(name):
            return list(venvs.specs()[name]["requirements"])
        from importlib import metadata

        try:
            requires = metadata.requires(DIST_NAME) or []
            extras = {_norm(e) for e in metadata.metadata(DIST_NAME).get_all("Provides-Extra") or []}
        except metadata.PackageNotFoundError:
            raise InstallError(
                f"the package metadata of {DIST_NAME} is missing, so the components' requirements "
                f"are unknown; install {DIST_NAME} with pip (e.g. `pip install .` in its source "
                "tree) and run again") from None
        if _norm(name) not in extras:
            raise InstallError(
                f"the installed {DIST_NAME} metadata declares no {name!r} component; "
                f"reinstall {DIST_NAME} to refresh it")
    return requirements_from_metadata(name, requires)


# --------------------------------------------------------------------------- running pip


def _log_path(label: str, log_dir) -> Path:
    from pathlib import Path

    directory = Path(log_dir)
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise InstallError(f"cannot create the log directory {directory}: {exc.strerror or exc}") from exc
    return directory / f"install-{label}.log"


def _tail(path, lines: int = TAIL_LINES) -> list[str]:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    kept = [line for line in text.splitlines() if line.strip()]
    return kept if lines is None else kept[-lines:]


def _open_log(log: Path, append: bool = False):
    """A new, empty log file at ``log``, which nothing planted there can redirect.

    Whatever has the name (a symbolic link to another file, a hard link) is removed
    first and the file is created exclusively, relative to its directory opened
    without following links, so pip's output lands in the logs directory and only there.
    ``append`` instead adds to the log that an earlier command of the same step just
    created (still never through a symbolic link).
    """
    flags = os.O_WRONLY | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    flags |= os.O_APPEND if append else os.O_EXCL
    at_dir = os.open in os.supports_dir_fd and hasattr(os, "O_DIRECTORY")
    try:
        dir_fd = None
        if at_dir:
            dir_fd = os.open(log.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        name = log.name if at_dir else str(log)
        try:
            try:
                if not append:
                    os.unlink(name, dir_fd=dir_fd)
            except FileNotFoundError:
                pass
            fd = os.open(name, flags, 0o600, dir_fd=dir_fd)
        finally:
            if dir_fd is not None:
                os.close(dir_fd)
    except OSError as exc:
        import errno

        why = exc.strerror or str(exc)
        if exc.errno in (errno.ELOOP, errno.ENOTDIR):
            why = "it is a symbolic link, not the directory itself"
            raise InstallError(f"cannot write the log in {log.parent}: {why}") from exc
        raise InstallError(f"cannot write the log {log}: {why}") from exc
    return open(fd, "w", encoding="utf-8")


def run_logged(label: str, cmd: list[str], log_dir, *, env=None, append=False) -> Path:
    """Run ``cmd`` with its output in the component's log; raise InstallError on failure.

    ``append`` adds to the log a previous command of the same step started, instead
    of replacing it. ``env`` adds variables to pip's environment (build settings).
    The command runs in a temporary directory of its own, removed after it (a stopped
    build leaves no temporary folders behind).
    """
    import subprocess

    from ..proc import children as _children

    log = _log_path(label, log_dir)
    with _open_log(log, append) as f:
        f.write("$ " + " ".join(cmd) + "\n")
        f.flush()
        try:
            proc = _children.popen(cmd, stdout=f, stderr=subprocess.STDOUT, env=env,
                                   private_tmp=True)
        except OSError as exc:
            raise InstallError(f"{label}: cannot start {cmd[0]}: {exc.strerror or exc}") from exc
        try:
            status = proc.wait()
        except BaseException:  # Ctrl-C, SIGTERM, SIGHUP: don't leave pip or its build behind
            _children.stop(proc)
            raise
        _children.done(proc)
    if status != 0:
        raise PipFailed(label, status, log)
    return log


def _pip_install(label: str, requirements: list[str], python, log_dir, **run) -> Path:
    cmd = [python or sys.executable, *_isolation(python), "-m", "pip", "install",
           "--disable-pip-version-check", *requirements]
    return run_logged(label, cmd, log_dir, **run)


# --------------------------------------------------------------------------- the calls


def tools_needed(components, isolation_off=None) -> tuple[str, ...]:
    """The base tools the selected ``components`` need, in BASE_TOOLS order.

    Every component is installed with pip. pip builds a source package in an isolated
    environment that brings its own build requirements, so setuptools and wheel are
    needed here only when the user turned build isolation off.
    """
    if components:  # a component with its own environment brings its own pip
        from . import venvs

        components = [c for c in components if not venvs.is_env_component(c)]
    if not components:
        return ()
    if isolation_off is None:  # not said: this process's setting
        isolation_off = os.environ.get("PIP_NO_BUILD_ISOLATION", "").strip() != ""
    return tuple(BASE_TOOLS) if isolation_off else ("pip",)


def ensure_base_tools(*, out, home, components=(), dry_run=False, python=None,
                      log_dir=None, isolation_off=None) -> list[str]:
    """Install the missing base tools that the selected components need; return those.

    ``components``: the names selected; home: the zorv home (a ``Home``: its logs, the
    environment it suggests); isolation_off: pip's build isolation is off (None: as
    ``PIP_NO_BUILD_ISOLATION`` says). Missing tools nobody needs are named, not installed.
    """
    log_dir = home.logs if log_dir is None else log_dir
    state = _target_state(python)["missing"]
    needed = tools_needed(components, isolation_off)
    missing = [m for m in BASE_TOOLS if m in state and m in needed]
    idle = [m for m in BASE_TOOLS if m in state and m not in needed]
    present = [m for m in BASE_TOOLS if m not in state]
    if present:
        out.print_detail(f"{', '.join(present)}: present")
    if idle:
        why = "no component is selected" if not components else "the selected components do not need it"
        out.print_detail(f"{', '.join(idle)}: not installed; nothing installed, as {why}")
    if not missing:
        return []
    if dry_run:
        out.print_detail(f"would install: {', '.join(missing)} (dry run)")
        return missing
    _refuse_externally_managed(python, ", ".join(missing), home.venv)
    target = python or sys.executable
    log = None
    try:
        with out.progress(f"installing {', '.join(missing)} ...", done=f"installed {', '.join(missing)}"):
            if "pip" in missing:  # pip cannot install itself; the interpreter ships a copy
                log = run_logged("base-tools", [target, *_isolation(python), "-m", "ensurepip",
                                                 "--upgrade"], log_dir)
            rest = [m for m in missing if m != "pip"]
            if rest:
                log = _pip_install("base-tools", rest, python, log_dir, append=log is not None)
    except PipFailed as exc:  # reported once the spinner is gone
        exc.report(out)
        raise
    how = "pip with ensurepip" if "pip" in missing else ""
    rest = [m for m in missing if m != "pip"]
    what = "; ".join(p for p in (how, f"{', '.join(rest)} with pip" if rest else "") if p)
    out.print_detail(f"installed {what} (log: {log})")
    return missing


def install_component(name, *, out, home, dry_run=False, python=None, requires=None,
                      log_dir=None, engine_facts=dict, built=None,
                      changed=None, hw=None) -> tuple[list[str], str | None]:
    """Install component ``name``; return the requirements it asked pip for, and where it
    went: "target" (into ``python``), "own" (an environment of its own), or None when
    nothing was installed (a dry run, nothing to install).

    ``python`` is the interpreter to install into (default: this one) and
    ``requires`` stands in for the package's Requires-Dist entries. llama-cpp-python
    is built for the machine's best usable back end (``engine_build``): ``engine_facts()``
    gives ``engine_build.prepare_install`` what is known of the machine already (the
    report, the bindings), ``built(settings)`` hears the build settings chosen, and
    ``changed()`` that pip ran (what the runtime probes saw may have changed); ``hw``: the
    hardware report, for a component's GPU libraries (``install_env_component``). A component
    installed as asked is said to be up to date, and pip is not run.
    """
    from . import engine_build, uptodate, venvs

    log_dir = home.logs if log_dir is None else log_dir
    if requires is None and venvs.is_env_component(name):
        done = install_env_component(name, out=out, dry_run=dry_run, log_dir=log_dir,
                                     home=home.root, hw=hw)
        return done, None if dry_run else "own"
    requirements = component_requirements(name, requires)
    listing = ", ".join(requirements)
    if not requirements:
        out.print_detail(f"{name}: nothing to install")
        return [], None
    build = None
    if engine_build.builds_llama_cpp(requirements):
        # A dry run looks too (the probes only read), so it says what the real run does:
        # an installed build that fits is kept.
        build = engine_build.prepare_install(python, **engine_facts())
    if build and built is not None:
        built(build["settings"])  # its run-time variables go into the record
    for line in build["lines"] if build else ():
        out.print_detail(line)
    due = bool(build and (build["compiles"] or build["rebuild"]))
    found = None if due else uptodate.check(python or sys.executable, requirements)
    if found is not None:  # installed as asked: pip would fetch nothing
        out.print_detail(uptodate.up_to_date_line(name, found))
        return requirements, None if dry_run else "target"
    if dry_run:
        out.print_detail(f"{name}: would install {listing} (dry run)")
        return requirements, None
    _refuse_externally_managed(python, f"the {name} component", home.venv)
    env = build["env"] if build else None
    # NVIDIA's toolkit from PyPI, where the build settings chose it and a build is due.
    pypi = bool(build and build["compiles"]) and (build.get("settings") or {}).get("toolkit") == "pypi"
    try:
        with out.progress(f"{name}: installing {listing} ...", done=f"{name}: installed {listing}",
                               elapsed=bool(build and build["compiles"])):
            if pypi:
                cuda = _build_with_cuda_wheels(name, requirements, python, build, log_dir)
                env = None
                _pip_install(name, requirements, python, log_dir, append=True)
            else:
                _pip_install(name, [*(build["pip_args"] if build else ()), *requirements], python,
                             log_dir, env=env)
                if build and build["rebuild"]:
                    _pip_install(name, build["rebuild"], python, log_dir, env=env, append=True)
    except PipFailed as exc:  # reported once the spinner is gone
        exc.report(out)
        raise
    finally:
        if changed is not None:
            changed()
    if pypi:
        _check_cuda_build(name, cuda, out)
    return requirements, "target"


def _build_with_cuda_wheels(name, requirements, python, build, log_dir) -> dict:
    """NVIDIA's CUDA toolkit wheels into the target environment, then llama-cpp-python
    built against them there (the wheels stay: the engine runs with their libraries).

    Returns what the check after the component's install needs: ``sites``, ``tree``.
    """
    import shlex

    from . import cuda_wheels, engine_build

    try:
        sites = cuda_wheels.site_dirs(python or sys.executable)
    except OSError as exc:
        raise InstallError(f"{name}: {exc}") from exc
    _pip_install(name, [cuda_wheels.requirement(), *cuda_wheels.build_requirements()], python,
                 log_dir)
    tree = cuda_wheels.tree_in(sites)
    if tree is None:
        where = os.path.join(sites[0], "nvidia", "cu13")
        raise InstallError(f"{name}: the CUDA toolkit from PyPI is incomplete in {where} (missing: "
                           f"{', '.join(cuda_wheels.tree_problems(where))})")
    args = shlex.split(build["settings"].get("cmake_args") or "")
    archs = next((a.split("=", 1)[1] for a in args
                  if a.startswith("-DCMAKE_CUDA_ARCHITECTURES=")), "")
    try:
        cmake = cuda_wheels.cmake_args(tree, archs)
    except ValueError as exc:
        raise InstallError(f"{name}: {exc}") from exc
    env = {**cuda_wheels.build_env(tree), "CMAKE_ARGS": cuda_wheels.cmake_args_text(cmake)}
    llama = [r for r in requirements if engine_build.builds_llama_cpp([r])]
    # An installed build (CPU-only) is replaced in place, its dependencies kept.
    again = ["--force-reinstall", "--no-deps", *build["rebuild"][-1:]] if build["rebuild"] else llama
    _pip_install(name, [*cuda_wheels.pip_options(), *again], python, log_dir, env=env, append=True)
    return {"sites": sites, "tree": tree}


def _check_cuda_build(name, cuda, out) -> dict:
    """The CUDA back end is in the installed engine library; raise InstallError if not."""
    from . import cuda_wheels

    lib_dirs = [cuda_wheels.engine_lib_dir(s) for s in cuda["sites"]]
    lib_dir = next((d for d in lib_dirs if os.path.isdir(d)), lib_dirs[0])
    check = cuda_wheels.check_library(lib_dir, cuda["tree"])
    if not check["ok"]:
        raise InstallError(f"{name}: llama-cpp-python was built without a working CUDA back end: "
                           f"{check['problems'][0]}")
    out.print_detail(
        f"CUDA back end checked: {os.path.basename(check['library'])} has "
        f"{len(check['cuda_symbols'])} ggml_backend_cuda functions and finds the toolkit's "
        "libraries through its rpath")
    return check


def _make_env(venv, base, label, log_dir, *, clear, append=False) -> None:
    from . import venvs

    venv.root.parent.mkdir(parents=True, exist_ok=True)
    try:
        run_logged(label, venv.create_argv(base, clear=clear), log_dir, append=append)
        venvs.mark(venv)
    except PipFailed as exc:
        raise InstallError(
            f"cannot create the environment {venv.root} with {base}: venv exited with status "
            f"{exc.status} (on Debian and Ubuntu the venv module comes in the python3.X-venv "
            f"package); see {exc.log}") from None


def install_env_component(name, *, out, home, dry_run=False, spec=None, log_dir=None,
                          base_python=None, hw=None) -> list[str]:
    """Install component ``name`` into its own environment under the zorv home.

    ``spec``: its entry of ``venvs``' data file (default: the shipped one); ``home``: the
    zorv home; ``base_python``: the interpreter to make the environment with (default:
    the first one here that the component supports). Run again, it repairs: an
    environment whose interpreter no longer runs (or is no longer one the component
    supports) is made anew, missing packages are installed again, and one that ``pip
    check`` still finds broken is made anew once; one whose requirements are met and that
    ``pip check`` finds whole is up to date, and pip is not run. Its programs are linked
    into ``<zorv home>/bin``; links whose environment was removed are taken out. ``hw``:
    the hardware report, which decides whether a CPU-only build of what pulls GPU
    libraries in is asked for (``cpu_only``).
    """
    from pathlib import Path

    from . import uptodate, venvs

    spec = spec if spec is not None else venvs.specs()[name]
    home = Path(home)
    log_dir = log_dir if log_dir is not None else Home.at(home).logs
    venv = venvs.env_for(home, name)
    requirements = list(spec["requirements"])
    wanted = spec.get("requires_python")
    found = _env_up_to_date(venv, requirements, wanted)
    if found is not None:  # installed and healthy: said as such, nothing fetched
        out.print_detail(uptodate.up_to_date_line(name, found, venv.root))
        if not dry_run:
            _finish_env(name, venv, spec, home)
        _fetch_models(spec, home, out, dry_run)
        return requirements
    requirements = _gpu_libraries(name, spec, requirements, out, hw)
    if dry_run:
        out.print_detail(f"{name}: would install {', '.join(requirements)} into {venv.root} "
                         "(dry run)")
        _fetch_models(spec, home, out, dry_run)
        return requirements
    base = base_python or venvs.find_python(wanted)
    if base is None:
        raise InstallError(
            f"{name} needs Python {wanted}, and no such interpreter was found (this one is "
            f"{sys.version_info[0]}.{sys.version_info[1]}; looked on PATH for "
            f"{', '.join(venvs.CANDIDATE_NAMES)}): install one and run again")
    refused = venvs.foreign(venv)  # only an environment of ours is repaired or cleared
    if refused:
        raise InstallError(f"{name}: {refused}")
    state = venv.state()
    usable = state is not None and state[2] and venvs.python_fits(state[:2], wanted)
    how = "repairing" if venv.exists() else "creating"  # up to date was answered above
    try:
        with out.progress(f"{name}: {how} its environment {venv.root} and installing "
                               f"{', '.join(requirements)} ...",
                               done=f"{name}: installed {', '.join(requirements)} in {venv.root}",
                               elapsed=True):
            fresh = not usable
            if fresh:
                _make_env(venv, base, name, log_dir, clear=venv.exists())
            run_logged(name, venv.pip_argv(["install", *requirements]), log_dir, append=fresh)
            clean, said = venv.pip_check()
            if not clean and not fresh:  # still broken after a repair: start it afresh, once
                _make_env(venv, base, name, log_dir, clear=True, append=True)
                run_logged(name, venv.pip_argv(["install", *requirements]), log_dir, append=True)
                clean, said = venv.pip_check()
    except PipFailed as exc:  # reported once the spinner is gone
        exc.report(out)
        raise
    if not clean:
        first = next((line for line in said.splitlines() if line.strip()), said)
        out.print_warning(f"{name}: pip check in {venv.root} is not clean: {first}")
    links, bin_dir = _finish_env(name, venv, spec, home)
    size = venv.size_bytes() / 1e9
    names = ", ".join(link.name for link in links)
    out.print_detail(f"{name}: environment {venv.root} ({size:.1f} GB)"
                     + (f"; programs in {bin_dir}: {names}" if names else ""))
    _fetch_models(spec, home, out, dry_run)
    return requirements


def _gpu_libraries(name, spec, requirements, out, hw) -> list:
    """Say the sizes before the install; ask for a CPU-only build of what pulls GPU
    libraries in, where there is no NVIDIA GPU and pip's sources offer one."""
    from . import cpu_only, venvs

    cpu = spec.get("cpu_only")
    if not cpu or not cpu_only.wanted(hw):
        out.print_detail(venvs.said_before(name, spec))
        return requirements
    version = cpu_only.offered(sys.executable, cpu["package"])
    out.print_detail(cpu_only.said_before(name, spec, version))
    return [*requirements, f"{cpu['package']}=={version}"] if version else requirements


def _env_up_to_date(venv, requirements, wanted):
    """The installed "name version"s when the environment runs, is one the component
    supports, has what is asked and ``pip check`` finds it whole; else None."""
    from . import uptodate, venvs

    state = venv.state()
    if state is None or not state[2] or not venvs.python_fits(state[:2], wanted):
        return None
    found = uptodate.check(venv.python, requirements)
    if found is None or not venv.pip_check()[0]:
        return None
    return found


def _finish_env(name, venv, spec, home):
    """Link the environment's programs into the zorv home's bin folder; (links, folder)."""
    from . import venvs

    bin_dir = venvs.bin_dir(home)
    try:
        links = venvs.link_programs(venv, spec, bin_dir)
    except (OSError, venvs.EnvError) as exc:
        raise InstallError(f"{name}: cannot link its programs into {bin_dir}: {exc}") from None
    venvs.prune_links(bin_dir)
    return links, bin_dir


def _fetch_models(spec, home, out, dry_run) -> None:
    """The models a component runs with, fetched at its set-up (the chat UI's embedding model)."""
    from . import embedding

    if spec.get("embedding_model"):
        embedding.ensure(home, spec, say=out.print_detail, dry_run=dry_run)
