import gc
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest
from helpers_native import (
    FakeAutoset,
    FakeHardware,
    python_driver,
    raise_at_native_line,
)
from helpers_wheels import write_dist_info

import zorv_builder
from zorv_builder import cli, settings
from zorv_builder.home import create
from zorv_builder.install import cpu_only, pip, table

PACKAGE_PARENT = str(Path(zorv_builder.__file__).parents[1])


@pytest.fixture(autouse=True)
def _env(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    for name in ("ZORV_DRY_RUN", "ZORV_HW_REPLAY", "NO_COLOR"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def fake(monkeypatch):
    native, hardware = FakeAutoset(), FakeHardware()
    monkeypatch.setattr(cli, "load_autoset", lambda: native)
    monkeypatch.setattr(cli, "load_hardware", lambda: hardware)
    native.hardware = hardware
    return native


ALL = ("engine", "gui", "cli", "backend", "air")
GPU_8GB = {"detected": True, "vram_gb": 8.0, "name": "Test GPU"}


@pytest.mark.parametrize("argv, gpu, selected", [
    ([], None, {}),
    # --all leaves out air where there is no GPU of 4 GB or more; named, it is installed.
    (["--all"], None, dict.fromkeys(ALL[:-1], True)),
    (["--all"], {"detected": True, "vram_gb": 2.0}, dict.fromkeys(ALL[:-1], True)),
    (["--all"], GPU_8GB, dict.fromkeys(ALL, True)),
    (["--all", "--air"], None, dict.fromkeys(ALL, True)),
    (["--engine"], None, {"engine": True}),
    (["--gui", "--cli", "--backend", "--air"], None,
     {"gui": True, "cli": True, "backend": True, "air": True}),
    (["--all", "--gui"], None, dict.fromkeys(ALL[:-1], True)),
])
def test_flags_select_components(fake, argv, gpu, selected):
    if gpu is not None:
        fake.hardware.report = {**fake.hardware.report, "gpu": gpu}
    assert cli.main(argv) == 0
    assert fake.calls[0]["components"] == selected


@pytest.mark.parametrize("outcome, status", [
    (True, 0),
    (False, 1),                       # the Python check failed
    (KeyboardInterrupt(), 130),
    (RuntimeError("probe crashed"), 3),
])
def test_exit_status_follows_the_run(fake, capsys, outcome, status):
    fake.outcome = outcome
    assert cli.main(["--engine"]) == status
    assert "Traceback" not in capsys.readouterr().err


@pytest.mark.parametrize("argv", [
    ["--bogus"],
    ["--json"],                                # only with --check
    ["--check", "--gui"],                      # a check installs nothing
    ["--check", "--capture", "a", "--replay", "b"],
    ["--home"],
])
def test_usage_errors_exit_2_before_anything_runs(fake, capsys, argv):
    assert cli.main(argv) == 2
    assert fake.calls == [] and fake.hardware.calls == []
    assert "usage:" in capsys.readouterr().err


def test_help_explains_every_component(fake, capsys):
    assert cli.main(["--help"]) == 0
    out = capsys.readouterr().out
    for name in table.NAMES:
        line = next(line for line in out.splitlines() if line.strip().startswith(f"--{name} "))
        assert len(line.split(None, 1)[1]) > 10, line
    assert fake.calls == []


def test_fixed_help_is_the_parsers_own(monkeypatch, capsys):
    monkeypatch.setenv("COLUMNS", "80")
    assert cli.HELP == cli.build_parser().format_help()
    assert cli.main(["-h"]) == 0
    assert capsys.readouterr().out == cli.HELP


def test_help_imports_nothing():
    probe = (
        "import sys\n"
        "before = set(sys.modules)\n"
        "from zorv_builder import cli\n"
        "cli.main(['--help'])\n"
        "print(sorted(set(sys.modules) - before))\n"
    )
    result = _run("-c", probe)
    assert result.returncode == 0, result.stderr
    loaded = eval(result.stdout.strip().splitlines()[-1])
    # The two tiny modules that let Ctrl-C and SIGTERM end the command cleanly.
    # With the leaf of shared facts and the component table the flags come from.
    assert set(loaded) <= {"zorv_builder", "zorv_builder.cli", "zorv_builder.proc",
                           "zorv_builder.proc.signals", "zorv_builder.proc.children",
                           "zorv_builder.settings", "zorv_builder.install",
                           "zorv_builder.install.table"}, loaded


@pytest.mark.parametrize("argv, env, expected", [
    (["--home", "h", "--dry-run", "--replay", "cap"], {},
     {"home": "h", "dry_run": True, "replay": "cap"}),
    ([], {"ZORV_HOME": "e", "ZORV_DRY_RUN": "yes", "ZORV_HW_REPLAY": "r"},
     {"home": "e", "dry_run": True, "replay": "r"}),
    (["--home", "h", "--replay", "cap"], {"ZORV_HOME": "e", "ZORV_HW_REPLAY": "r"},
     {"home": "h", "dry_run": False, "replay": "cap"}),  # the command line wins
])
def test_options_and_settings_reach_the_run_as_its_options(fake, tmp_path, monkeypatch, argv, env,
                                                            expected):
    monkeypatch.chdir(tmp_path)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    before = dict(os.environ)
    assert cli.main(argv) == 0
    options = fake.calls[0]["options"]
    assert (options.home, options.dry_run, options.replay) == (
        str(tmp_path / expected["home"]), expected["dry_run"], str(tmp_path / expected["replay"]))
    assert dict(os.environ) == before  # nothing written into the environment


def test_capture_in_a_full_run_probes_once_into_the_capture(fake, tmp_path, monkeypatch):
    monkeypatch.setenv("ZORV_HW_REPLAY", "stale")  # a capture probes this machine
    fake.outcome = python_driver
    assert cli.main(["--capture", str(tmp_path / "cap")]) == 0
    assert fake.hardware.calls == [{"capture": str(tmp_path / "cap")}]
    assert fake.calls[0]["options"].replay is None


@pytest.mark.parametrize("line, exc, step, reason", [
    (47, RuntimeError("no probe answered"), "detecting hardware", "RuntimeError: no probe answered"),
    (57, TypeError("bad"), "validating the Python environment", "TypeError: bad"),
    (65, create.BootstrapError("cannot create /x/zhome: Permission denied"),
     "bootstrapping the zorv home", "cannot create /x/zhome: Permission denied"),
    (75, pip.InstallError("installing gui failed: pip exited with status 1; see /l\nmore"),
     "installing components", "installing gui failed: pip exited with status 1; see /l"),
    (84, PermissionError(13, "Permission denied"), "writing the configuration", "PermissionError:"),
    (999, ValueError("x"), "step at line 999", "ValueError: x"),
])
def test_failure_names_the_step_in_one_line(fake, capsys, line, exc, step, reason):
    fake.outcome = lambda components: raise_at_native_line(line, exc)
    assert cli.main(["--gui"]) == 3
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1, err
    assert f"set-up failed while {step}: {reason}" in err
    assert "--debug" in err and "Traceback" not in err


def test_debug_shows_the_traceback(fake, capsys):
    fake.outcome = lambda components: raise_at_native_line(47, RuntimeError("no probe answered"))
    assert cli.main(["--debug"]) == 3
    err = capsys.readouterr().err
    assert "Traceback" in err and 'File "zorv_builder/autoset", line 47' in err
    assert "set-up failed while detecting hardware" in err


@pytest.mark.parametrize("argv", [[], ["--check"]])
@pytest.mark.parametrize("exc", [ImportError("No module named 'zorv_builder.autoset'"),
                                 SyntaxError("invalid syntax")])  # a sibling it loads is broken
def test_unloadable_native_module_is_reported_not_raised(monkeypatch, capsys, argv, exc):
    def broken():
        raise exc
    monkeypatch.setattr(cli, "load_autoset", broken)
    assert cli.main(argv) == 3
    err = capsys.readouterr().err
    assert "cannot load the native set-up module" in err and str(exc) in err
    assert "Traceback" not in err


@pytest.fixture
def installed_metadata(tmp_path, monkeypatch):
    site = tmp_path / "site"
    write_dist_info(site, "zorv_builder", "0.1.0", extras=table.NAMES,
                    requires=[f'zorv-{n}-pkg; extra == "{n}"' for n in table.NAMES])
    monkeypatch.syspath_prepend(str(site))


def test_dry_run_installs_nothing(fake, installed_metadata, tmp_path, monkeypatch, capsys):
    def refuse(*args, **kwargs):
        raise AssertionError("a process was started")
    monkeypatch.setattr(subprocess, "Popen", refuse)
    monkeypatch.setattr(subprocess, "run", refuse)
    monkeypatch.setattr(pip, "BASE_TOOLS", ("pip", "zorv_absent_tool"))
    monkeypatch.setenv("PIP_NO_BUILD_ISOLATION", "0")  # the selected components need the tool
    # What pip's sources offer (a read, which a dry run does too) is not asked here.
    monkeypatch.setattr(cpu_only, "offered", lambda python, package: None)
    fake.outcome = python_driver
    home = tmp_path / "dry"
    assert cli.main(["--all", "--dry-run", "--home", str(home)]) == 0
    out = capsys.readouterr().out
    for name in ("engine", "cli", "backend"):
        assert f"{name}: would install zorv-{name}-pkg (dry run)" in out
    assert f"gui: would install open-webui>=0.6 into {home / 'venvs' / 'gui'} (dry run)" in out
    # No GPU here: --all leaves air out, and the summary says so and how to have it anyway.
    assert "air:" not in out.split("Set-up complete")[0]
    left = [line for line in out.splitlines() if "Left out" in line]
    assert len(left) == 1 and "air: it runs models on a GPU" in left[0]
    assert "would install: zorv_absent_tool (dry run)" in out
    assert "nothing was installed" in out
    assert (home / "config" / "config.json").is_file()  # the rest ran for real
    assert list((home / "logs").iterdir()) == []


def test_air_asked_for_without_a_gpu_is_warned_about_again_in_the_summary(
        fake, installed_metadata, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(subprocess, "Popen", None)  # a dry run starts nothing
    fake.outcome = python_driver
    assert cli.main(["--air", "--dry-run", "--home", str(tmp_path / "dry")]) == 0
    out = capsys.readouterr().out
    before, summary = out.split("Set-up complete")
    assert "warning: air runs models layer by layer on a GPU" in before
    rows = [line for line in summary.splitlines() if line.startswith("| Warning")]
    assert len(rows) == 1 and "air runs models layer by layer" in rows[0]
    assert "Left out" not in summary  # named, it is installed


# --------------------------------------------------------------------------- --check

def test_check_reports_and_changes_nothing(fake, capsys, tmp_path):
    assert cli.main(["--check"]) == 0
    out = capsys.readouterr().out
    assert "Test CPU" in out and "tiny-model:1b" in out and "llama.cpp" in out
    assert out.startswith(f"zorv_builder {zorv_builder.__version__} - check (changes nothing)\n")
    assert "set-up" not in out.splitlines()[0]
    assert fake.calls == [] and fake.hardware.calls == [{}]
    assert not (tmp_path / "zhome").exists()


@pytest.mark.parametrize("argv, kwargs", [
    (["--capture", "cap"], {"capture": "cap"}),
    (["--replay", "cap"], {"replay": "cap"}),
])
def test_check_passes_capture_and_replay_to_detection(fake, argv, kwargs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--check", *argv]) == 0
    assert fake.hardware.calls == [{k: str(tmp_path / v) for k, v in kwargs.items()}]


@pytest.mark.parametrize("argv", [["--check"], ["--check", "--json"]])
@pytest.mark.parametrize("was_on", [True, False])
def test_check_in_process_leaves_the_collector_as_it_found_it(fake, argv, was_on):
    (gc.enable if was_on else gc.disable)()
    try:
        assert cli.main(argv) == 0
        assert gc.isenabled() is was_on
    finally:
        gc.enable()


def test_check_json_is_the_only_thing_on_standard_output(fake, capsys):
    fake.hardware.noise = "probe chatter"
    fake.hardware.report = {**fake.hardware.report, "odd": {"path": Path("/p"), "ratio": math.nan}}
    assert cli.main(["--check", "--json"]) == 0
    captured = capsys.readouterr()

    def reject(constant):
        raise ValueError(f"not JSON: {constant}")
    doc = json.loads(captured.out, parse_constant=reject)
    assert doc["schema_version"] == settings.JSON_SCHEMA_VERSION
    assert doc["recommendation"] == "tiny-model:1b" and doc["runtime"] == "llama.cpp"
    assert doc["report"]["cpu"] == {"name": "Test CPU"}
    assert doc["report"]["odd"] == {"path": "/p", "ratio": None}
    # A stray print goes to standard error; the human report is not drawn at all.
    assert captured.err == "probe chatter\n"


def test_check_failure_names_the_step(fake, capsys):
    def broken(hw):
        raise KeyError("gpu")
    fake.recommend_model = broken
    assert cli.main(["--check", "--json"]) == 3
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "check failed while recommending a model: KeyError: 'gpu'" in captured.err


# --------------------------------------------------------------------------- the process

def _run(*args, env=None):
    full_env = {**os.environ, "PYTHONPATH": PACKAGE_PARENT, **(env or {})}
    # From the package's own parent, so `-m` cannot pick up a source checkout instead.
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=full_env,
                          timeout=120, cwd=PACKAGE_PARENT)


def test_module_entry_point_and_its_statuses():
    ok = _run("-m", "zorv_builder", "--help")
    assert ok.returncode == 0 and "zorv-autoset" in ok.stdout
    bad = _run("-m", "zorv_builder", "--no-such-flag")
    assert bad.returncode == 2 and "Traceback" not in bad.stderr


def test_help_and_sibling_imports_stay_light():
    # --help must not load rich or the native module; the modules the native module
    # imports at load must not pull in anything heavy.
    probe = (
        "import sys\n"
        "before = set(sys.modules)\n"
        "from zorv_builder import cli\n"
        "try:\n"
        "    cli.parse(['--help'])\n"
        "except SystemExit:\n"
        "    pass\n"
        "after_help = set(sys.modules) - before\n"
        "import zorv_builder.bootstrap, zorv_builder.installer, zorv_builder.reporter\n"
        "after_load = set(sys.modules) - before\n"
        "print(sorted(after_help)); print(sorted(after_load))\n"
    )
    result = _run("-c", probe)
    assert result.returncode == 0, result.stderr
    after_help, after_load = (eval(line) for line in result.stdout.strip().splitlines()[-2:])
    heavy = {"rich", "psutil", "subprocess", "importlib.metadata", "zorv_builder.autoset",
             "zorv_builder.hardware"}
    assert not heavy & set(after_help)
    assert not heavy & set(after_load)


def _native_available():
    try:
        import zorv_builder.autoset  # noqa: F401
    except Exception as exc:  # not built yet, or a sibling it loads is missing
        return f"zorv_builder.autoset cannot be imported here: {exc}"
    return None


@pytest.mark.skipif(_native_available() is not None, reason=str(_native_available()))
def test_end_to_end_writes_a_real_config(tmp_path):
    home = tmp_path / "zhome"
    result = _run("-m", "zorv_builder", "--dry-run", "--home", str(home), env={"NO_COLOR": "1"})
    assert result.returncode == 0, result.stdout + result.stderr
    config = json.loads((home / "config" / "config.json").read_text())
    assert config
    for name in ("models", "logs", "cache"):
        assert (home / name).is_dir()
    assert "Set-up complete" in result.stdout


# --------------------------------------------------------------------------- hostile command lines

@pytest.mark.parametrize("argv", [["--chec"], ["--eng"], ["--hom", "h"], ["--dry"], ["--json", "--che"]])
def test_abbreviated_options_are_refused(fake, capsys, argv, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # were one accepted, its home would land where we stand
    assert cli.main(argv) == 2
    assert fake.calls == [] and fake.hardware.calls == []
    assert "unrecognized arguments" in capsys.readouterr().err


@pytest.mark.parametrize("argv, env, says", [
    (["--home", "/"], None, "--home '/' cannot be the zorv home: it is the root"),
    (["--home", "//"], None, "it is the root of the file system"),
    (["--home", "/a/../.."], None, "it is the root of the file system"),
    (["--home", ""], None, "an empty or blank name"),
    (["--home", " "], None, "an empty or blank name"),
    ([], "/", "$ZORV_HOME '/' cannot be the zorv home: it is the root"),
    ([], "", "$ZORV_HOME '' cannot be the zorv home: an empty or blank name"),
    ([], "  ", "an empty or blank name"),
    (["--capture", ""], None, "--capture needs a directory, not an empty name"),
    (["--replay", " "], None, "--replay needs a directory, not an empty name"),
    (["--check", "--replay", ""], None, "--replay needs a directory"),
])
def test_root_and_blank_homes_and_directories_are_usage_errors(fake, capsys, monkeypatch,
                                                                 argv, env, says, tmp_path):
    monkeypatch.chdir(tmp_path)  # a blank home accepted would be the current directory
    if env is not None:
        monkeypatch.setenv("ZORV_HOME", env)
    assert cli.main(argv) == 2
    assert fake.calls == [] and fake.hardware.calls == []
    assert says in capsys.readouterr().err


def test_link_to_the_root_is_refused_as_home(fake, capsys, tmp_path):
    (tmp_path / "root").symlink_to("/")
    assert cli.main(["--home", str(tmp_path / "root")]) == 2
    assert "it is the root of the file system" in capsys.readouterr().err


def test_relative_home_from_the_environment_is_made_absolute(fake, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("ZORV_HOME", "rel/home")
    assert cli.main([]) == 0
    assert fake.calls[0]["options"].home == str(tmp_path / "rel" / "home")


def test_an_unknown_model_is_a_usage_error_before_anything_runs(fake, capsys):
    # Found after the set-up, a typo would cost the whole run, component installs included.
    assert cli.main(["--cli", "--model", "gemma-4b"]) == 2
    assert fake.calls == [] and fake.hardware.calls == []
    err = capsys.readouterr().err
    assert "--model 'gemma-4b' is none of the names it takes" in err
    assert "USER/REPO" in err and "closest catalog names: gemma3-4b" in err


@pytest.mark.parametrize("name", ["gemma3:4b", "Gemma 3 4B IT", "gemma3-4b", "q8_0",
                                  "gemma-3-4b-it-Q4_K_M.gguf"])
def test_catalog_names_tags_files_and_quantisations_are_models(name):
    assert cli.parse(["--model", name]).model == name


def test_installed_description_holds_no_unresolved_merge():
    # The installed package's description is README.md: what `pip show` and an index show.
    import importlib.metadata

    meta = importlib.metadata.metadata("zorv_builder")
    text = meta.get_payload() or meta.get("Description") or ""
    assert "## The command" in text
    markers = [line for line in text.splitlines()
               if line.startswith(("<<<<<<< ", ">>>>>>> ")) or line == "======="]
    assert markers == []
