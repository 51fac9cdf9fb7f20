import os
import signal
import subprocess
import sys
import threading
import time
import tomllib
from pathlib import Path

import pytest
import runs
from helpers_wheels import build_wheel, write_dist_info

from zorv_builder import hardware, installer
from zorv_builder.install import pip, table

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(autouse=True)
def _env(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    for name in ("ZORV_DRY_RUN", "PIP_BREAK_SYSTEM_PACKAGES"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def no_subprocess(monkeypatch):
    """Fails the test if anything tries to start a process."""
    def refuse(*args, **kwargs):
        raise AssertionError(f"a process was started: {args[0] if args else kwargs}")
    monkeypatch.setattr(subprocess, "Popen", refuse)
    monkeypatch.setattr(subprocess, "run", refuse)


@pytest.mark.parametrize("version, ok", [((3, 8, 18), False), ((3, 9, 0), True), ((3, 13, 1), True)])
def test_python_version_gate(monkeypatch, version, ok):
    monkeypatch.setattr(sys, "version_info", version)
    assert bool(installer.check_python_version()) is ok


# --------------------------------------------------------------------------- requirements

@pytest.mark.parametrize("entries, expected", [
    (['a>=1; extra == "gui"', 'b; extra == "cli"', "base>=2"], ["a>=1"]),
    (["a; extra == 'gui'"], ["a"]),
    (['a[server]>=0.3; extra == "gui"'], ["a[server]>=0.3"]),
    # any other condition stays for pip to evaluate on the target
    (['a; sys_platform == "linux" and extra == "gui"'], ['a; sys_platform == "linux"']),
    (['a; (python_version >= "3.10") and extra == "gui"'], ['a; (python_version >= "3.10")']),
    (['a; extra == "GUI"'], ["a"]),
    (['a; extra == "gui-x"', 'b; extra == "guix"'], []),
    ([], []),
])
def test_requirements_of_one_extra(entries, expected):
    assert pip.requirements_from_metadata("gui", entries) == expected


def test_unknown_component_names_the_allowed_ones():
    with pytest.raises(ValueError) as err:
        installer.install_component("webui")
    for name in ("engine", "gui", "cli", "backend", "air"):
        assert name in str(err.value)


def test_every_component_has_one_source_of_requirements():
    """A group in pyproject.toml, or (its pins conflicting with ours) an environment of its own."""
    from zorv_builder.install import venvs

    groups = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    shared = [name for name in table.NAMES if not venvs.is_env_component(name)]
    for name in table.NAMES:
        if venvs.is_env_component(name):
            assert name not in groups and venvs.specs()[name]["requirements"], name
        else:
            assert groups.get(name), f"no requirements for component {name!r}"
    assert groups["all"] == [f"zorv_builder[{','.join(shared)}]"]


@pytest.fixture
def installed_metadata(tmp_path, monkeypatch):
    """zorv_builder's metadata as an install would leave it, first on sys.path."""
    site = tmp_path / "site"
    write_dist_info(site, "zorv_builder", "0.1.0", extras=["engine", "gui"], requires=[
        "rich>=13", 'llama-cpp-python>=0.3; extra == "engine"', 'ollama>=0.4; extra == "engine"',
        'gradio>=4; extra == "gui"'])
    monkeypatch.syspath_prepend(str(site))
    return site


def test_reads_the_group_from_installed_metadata(installed_metadata):
    assert pip.component_requirements("engine") == ["llama-cpp-python>=0.3", "ollama>=0.4"]


@pytest.mark.parametrize("dist, says", [
    ("zorv-builder-never-installed", "metadata of zorv-builder-never-installed is missing"),
    ("zorv_builder", "declares no 'backend' component"),  # stale metadata without the group
])
def test_missing_metadata_is_a_clear_error(installed_metadata, monkeypatch, dist, says):
    monkeypatch.setattr(pip, "DIST_NAME", dist)
    with pytest.raises(pip.InstallError, match=says):
        pip.component_requirements("backend")


# --------------------------------------------------------------------------- dry run

@pytest.mark.parametrize("bindings, says", [
    (runs.NO_BINDINGS, "compiles llama.cpp from source"),
    # An installed build that fits is kept: the dry run says so, and nothing about compiling.
    (runs.BINDINGS, "llama-cpp-python 0.3.0 is installed (CPU build); keeping it"),
])
def test_dry_run_lists_and_installs_nothing(installed_metadata, monkeypatch, capsys, no_subprocess,
                                            tmp_path, bindings, says):
    from zorv_builder.install import engine_build, uptodate

    monkeypatch.setenv("PIP_NO_BUILD_ISOLATION", "0")  # builds in the target need the tools
    monkeypatch.setattr(pip, "BASE_TOOLS", ("pip", "zorv_absent_tool"))
    monkeypatch.setattr(engine_build, "_pip_cache_has_build", lambda python, settings=None: False)
    # ollama's client is not installed in this stand-in world, so the engine is not up to date.
    monkeypatch.setattr(uptodate, "check", lambda python, requirements: None)
    hw = hardware.detect_all(replay=ROOT / "tests" / "fixtures" / "hw" / "platform_only")
    with runs.make_run(tmp_path / "zhome", hw=hw, bindings=bindings, dry_run=True, components=("engine",)):
        assert installer.ensure_base_tools() == ["zorv_absent_tool"]
        assert installer.install_component("engine") == ["llama-cpp-python>=0.3", "ollama>=0.4"]
    out = capsys.readouterr().out
    assert says in out and ("will compile" not in out)
    assert ("compiles" in out) == (bindings is runs.NO_BINDINGS)
    assert "would install: zorv_absent_tool (dry run)" in out
    assert "engine: would install llama-cpp-python>=0.3, ollama>=0.4 (dry run)" in out
    assert not (tmp_path / "zhome").exists()


# --------------------------------------------------------------------------- PEP 668

@pytest.fixture
def system_python(tmp_path, monkeypatch):
    """This interpreter dressed as a distribution's Python (marker present, no venv)."""
    import sysconfig

    stdlib = tmp_path / "stdlib"
    stdlib.mkdir()
    real_get_path = sysconfig.get_path
    monkeypatch.setattr(sysconfig, "get_path",
                        lambda name, *a, **k: str(stdlib) if name == "stdlib" else real_get_path(name, *a, **k))
    monkeypatch.setattr(sys, "prefix", sys.base_prefix)
    return stdlib


@pytest.mark.parametrize("marker, venv, break_ok, managed", [
    (True, False, False, True),
    (True, True, False, False),    # a venv is the user's own
    (True, False, True, False),    # PIP_BREAK_SYSTEM_PACKAGES: the user's choice
    (False, False, False, False),
])
def test_externally_managed_detection(system_python, monkeypatch, marker, venv, break_ok, managed):
    if marker:
        (system_python / "EXTERNALLY-MANAGED").write_text("[externally-managed]\n")
    if venv:
        monkeypatch.setattr(sys, "prefix", sys.base_prefix + "-venv")
    if break_ok:
        monkeypatch.setenv("PIP_BREAK_SYSTEM_PACKAGES", "1")
    assert pip.is_externally_managed() is managed


def test_externally_managed_python_is_left_alone(system_python, monkeypatch, no_subprocess, tmp_path):
    (system_python / "EXTERNALLY-MANAGED").write_text("[externally-managed]\n")
    monkeypatch.setattr(pip, "BASE_TOOLS", ("pip", "zorv_absent_tool"))
    monkeypatch.setenv("PIP_NO_BUILD_ISOLATION", "0")
    venv_cmd = f"-m venv {tmp_path / 'zhome' / 'venv'}"
    with pytest.raises(pip.ExternallyManagedError) as err:
        installer.ensure_base_tools(components=("cli",))
    assert "externally managed" in str(err.value) and venv_cmd in str(err.value)
    with pytest.raises(pip.ExternallyManagedError, match="externally managed"):
        installer.install_component("cli", requires=['gradio; extra == "cli"'])


# --------------------------------------------------------------------------- real pip

@pytest.fixture(scope="module")
def wheelhouse(tmp_path_factory):
    house = tmp_path_factory.mktemp("wheelhouse")
    build_wheel(house, "zorvtiny", requires=["zorvtinydep>=1"])
    build_wheel(house, "zorvtinydep")
    build_wheel(house, "zorvother")
    # Stand-ins for the build tools a fresh venv may lack (3.11's has no wheel).
    build_wheel(house, "wheel", "0.0.1")
    build_wheel(house, "setuptools", "0.0.1")
    return house


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    target = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(target)], check=True, capture_output=True)
    return str(target / "bin" / "python")


@pytest.fixture
def offline_pip(wheelhouse, monkeypatch):
    # Through pip's own environment variables: the installer must pass them on.
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(wheelhouse))
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")


def _imports(python, module):
    return subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode == 0


def test_installs_a_component_into_the_target_python(venv_python, offline_pip, tmp_path, capsys):
    requires = ['zorvtiny>=1; extra == "cli"', 'zorvother; extra == "backend"']
    assert installer.install_component("cli", python=venv_python, requires=requires) == ["zorvtiny>=1"]
    assert _imports(venv_python, "zorvtiny") and _imports(venv_python, "zorvtinydep")
    assert not _imports(venv_python, "zorvother")
    log = tmp_path / "zhome" / "logs" / "install-cli.log"
    assert "zorvtiny" in log.read_text()
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if "cli" in line] == ["    cli: installing zorvtiny>=1 ..."]


def test_pip_failure_names_component_status_output_and_log(venv_python, offline_pip, tmp_path, capsys):
    with pytest.raises(pip.InstallError) as err:
        installer.install_component("backend", python=venv_python,
                                    requires=['zorvmissing; extra == "backend"'])
    log = tmp_path / "zhome" / "logs" / "install-backend.log"
    assert str(err.value) == f"installing backend failed: pip exited with status 1; see {log}"
    stderr = capsys.readouterr().err
    assert "ERROR: Could not find a version that satisfies the requirement zorvmissing" in stderr
    assert f"Full log: {log}" in stderr


def test_missing_build_tool_is_installed_only_when_needed(venv_python, offline_pip, monkeypatch, capsys):
    # A 3.11 venv has no wheel. With build isolation (pip's default) no component needs it.
    assert installer.ensure_base_tools(python=venv_python, components=("engine",)) == []
    assert not _imports(venv_python, "wheel")
    assert "wheel: not installed; nothing installed, as the selected components do not need it" \
        in capsys.readouterr().out
    monkeypatch.setenv("PIP_NO_BUILD_ISOLATION", "0")
    assert installer.ensure_base_tools(python=venv_python) == []  # nothing selected
    assert "as no component is selected" in capsys.readouterr().out
    # A component with an environment of its own brings its own pip and tools there.
    assert installer.ensure_base_tools(python=venv_python, components=("gui", "air")) == []
    assert installer.ensure_base_tools(python=venv_python, components=("cli",)) == ["wheel"]
    assert _imports(venv_python, "wheel")
    assert installer.ensure_base_tools(python=venv_python, components=("cli",)) == []


def test_environment_without_pip_gets_it_logged(tmp_path, offline_pip, capsys):
    # What uv makes: a virtual environment with no pip inside.
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "uv")], check=True)
    python = str(tmp_path / "uv" / "bin" / "python")
    assert not _imports(python, "pip")
    with runs.make_run(tmp_path / "zhome", components=("cli",)):  # the run's selection
        assert installer.ensure_base_tools(python=python) == ["pip"]
    assert _imports(python, "pip")
    log = tmp_path / "zhome" / "logs" / "install-base-tools.log"
    assert f"installed pip with ensurepip (log: {log})" in capsys.readouterr().out
    assert "-m ensurepip --upgrade" in log.read_text()


def test_later_command_of_a_step_keeps_the_earlier_output(tmp_path):
    pip.run_logged("base-tools", [sys.executable, "-c", "print('first')"], tmp_path)
    pip.run_logged("base-tools", [sys.executable, "-c", "print('second')"], tmp_path, append=True)
    text = (tmp_path / "install-base-tools.log").read_text()
    assert "first" in text and "second" in text


@pytest.mark.parametrize("argv, expected", [
    ([], ()), (["--all"], table.NAMES), (["--gui", "--air"], ("gui", "air")),
    (["--air", "--engine"], ("engine", "air")),  # install order, whatever the command line's
])
def test_the_runs_selection_comes_from_the_command_line(argv, expected, tmp_path):
    from zorv_builder import cli
    from zorv_builder.run import state

    options = state.Options.from_args(cli.parse(argv), {"ZORV_HOME": str(tmp_path)})
    assert options.components == expected and options.home == str(tmp_path)


def test_interrupt_stops_pip(tmp_path, monkeypatch):
    monkeypatch.setenv("PIP_BREAK_SYSTEM_PACKAGES", "1")  # skip probing the fake interpreter
    pidfile = tmp_path / "pid"
    fake = tmp_path / "python"
    fake.write_text(f"#!/bin/sh\necho $$ > {pidfile}\nexec sleep 60\n")
    fake.chmod(0o755)
    timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            installer.install_component("cli", python=str(fake), requires=['x; extra == "cli"'])
    finally:
        timer.cancel()
    pid = int(pidfile.read_text())
    time.sleep(0.1)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


# --------------------------------------------------------------------------- hostile surroundings

_PLANTED_PIP = "import pathlib, sys\npathlib.Path(sys.argv[0]).with_name('RAN').write_text('planted')\n"


@pytest.mark.parametrize("where", ["current directory", "PYTHONPATH"])
def test_a_planted_pip_is_never_run(tmp_path, where):
    planted = tmp_path / "planted"
    (planted / "pip").mkdir(parents=True)
    (planted / "pip" / "__init__.py").write_text("")
    (planted / "pip" / "__main__.py").write_text(_PLANTED_PIP)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", ZORV_HOME=str(tmp_path / "zhome"))
    if where == "PYTHONPATH":
        env["PYTHONPATH"] = str(planted)
    code = ("import os\n"
            "from zorv_builder.install import pip\n"
            "try:\n"
            "    pip._pip_install('engine', ['zorv-no-such-package'], None,\n"
            "                     os.path.join(os.environ['ZORV_HOME'], 'logs'))\n"
            "except pip.PipFailed as exc:\n"
            "    print('pip failed', exc.status)\n")
    # In its own process, as a user would run it: from the planted directory.
    proc = subprocess.run([sys.executable, "-c", code], cwd=planted if where != "PYTHONPATH"
                          else elsewhere, env=env, capture_output=True, text=True, timeout=120,
                          check=False)
    assert not (planted / "pip" / "RAN").exists(), "the planted pip ran"
    assert "pip failed 1" in proc.stdout, proc.stdout + proc.stderr
    log = (tmp_path / "zhome" / "logs" / "install-engine.log").read_text()
    assert "No matching distribution found for zorv-no-such-package" in log


@pytest.mark.parametrize("plant", ["symlink", "hardlink"])
def test_log_planted_as_a_link_is_replaced_not_written_through(tmp_path, plant):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    logs = tmp_path / "zhome" / "logs"
    logs.mkdir(parents=True)
    log = logs / "install-engine.log"
    (log.symlink_to if plant == "symlink" else log.hardlink_to)(victim)
    pip.run_logged("engine", [sys.executable, "-c", "print('pip output')"], logs)
    assert victim.read_text() == "precious\n"
    assert not log.is_symlink() and "pip output" in log.read_text()
    assert os.stat(log).st_nlink == 1


def test_logs_directory_that_links_elsewhere_is_refused(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (tmp_path / "zhome").mkdir()
    (tmp_path / "zhome" / "logs").symlink_to(elsewhere)
    with pytest.raises(pip.InstallError, match="symbolic link"):
        pip.run_logged("engine", [sys.executable, "-c", "print('pip output')"],
                       tmp_path / "zhome" / "logs")
    assert list(elsewhere.iterdir()) == []


@pytest.mark.parametrize("dry", ["1", ""])
def test_a_component_already_installed_here_is_up_to_date(dry, monkeypatch, capsys, tmp_path):
    """A rerun of an installed component says so, in a dry run and for real, and runs no pip."""
    import importlib.metadata

    def refuse(*args, **kwargs):
        raise AssertionError("pip was run")

    monkeypatch.setenv("ZORV_DRY_RUN", dry)
    monkeypatch.setattr(pip, "_pip_install", refuse)
    version = importlib.metadata.version("pytest")
    installer.install_component("cli", requires=['pytest>=1; extra == "cli"'], log_dir=tmp_path)
    assert capsys.readouterr().out.splitlines() == [
        f"    cli: up to date (pytest {version}); nothing to install"]
    # A release that is not there is not up to date.
    monkeypatch.setenv("ZORV_DRY_RUN", "1")
    installer.install_component("cli", requires=['pytest>=999; extra == "cli"'], log_dir=tmp_path)
    assert "cli: would install pytest>=999 (dry run)" in capsys.readouterr().out
