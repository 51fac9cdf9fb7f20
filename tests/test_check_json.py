"""``--check --json``: the document against its published schema, the quiet path, the quick parser."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import runs
from support import native_missing

from zorv_builder import cli
from zorv_builder.ui import jsonout

jsonschema = pytest.importorskip("jsonschema", reason="jsonschema (the test extra) is not installed")

FIXTURES = Path(__file__).parent / "fixtures" / "hw"
REPLAYS = sorted(p.name for p in FIXTURES.iterdir() if (p / "platform.json").is_file())


@pytest.fixture(scope="module")
def validator():
    with open(jsonout.schema_path(), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


needs_native = pytest.mark.skipif(native_missing() is not None, reason=str(native_missing()))


def _errors(validator, doc):
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator.iter_errors(doc)]


def _assert_warning_lines(err: str):
    for line in err.splitlines():
        assert line.startswith("zorv-autoset: warning: "), err


@needs_native
@pytest.mark.parametrize("name", REPLAYS)
def test_every_replayed_machine_gives_a_valid_document(validator, capsys, monkeypatch, tmp_path, name):
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    assert cli.main(["--check", "--json", "--replay", str(FIXTURES / name)]) == 0
    captured = capsys.readouterr()
    doc = json.loads(captured.out)
    assert _errors(validator, doc) == []
    # What the document warns about is exactly what standard error says, line for line.
    assert captured.err.splitlines() == [f"zorv-autoset: warning: {w}" for w in doc["warnings"]]
    assert not (tmp_path / "zhome").exists()


@needs_native
def test_this_machine_quietly_in_a_fresh_process(validator, tmp_path):
    # The console script's path in a fresh interpreter: rich and argparse stay unloaded.
    probe = (
        "import sys\n"
        "from zorv_builder import cli\n"
        "status = cli.main(['--check', '--json'])\n"
        "print('MODULES', sorted(sys.modules), file=sys.stderr)\n"
        "sys.exit(status)\n"
    )
    env = {**os.environ, "ZORV_HOME": str(tmp_path / "zhome")}
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    err, _, modules = result.stderr.rpartition("MODULES ")
    loaded = set(eval(modules))
    assert not {"rich", "argparse"} & loaded
    _assert_warning_lines(err)
    doc = json.loads(result.stdout)
    assert _errors(validator, doc) == []
    assert doc["report"]["disk"]["path"].startswith(("~", "/"))


@needs_native
def test_the_human_check_loads_only_what_it_draws(tmp_path):
    probe = (
        "import sys\n"
        "from zorv_builder import cli\n"
        "status = cli.main(['--check'])\n"
        "print('MODULES', sorted(sys.modules))\n"
        "sys.exit(status)\n"
    )
    env = {**os.environ, "ZORV_HOME": str(tmp_path / "zhome"), "NO_COLOR": "1"}
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    loaded = set(eval(result.stdout.rpartition("MODULES ")[2]))
    assert "rich.table" in loaded
    # Not the parser, pip's metadata queries or the set-up's own steps (the engine's build
    # choice is drawn: its line says what the set-up would build).
    assert not {"argparse", "importlib.metadata", "zorv_builder.run.steps",
                "zorv_builder.model.download", "zorv_builder.install.components"} & loaded


@pytest.mark.parametrize("doc, where", [
    ({"renamed": 1}, ""),                                      # an undeclared field
    ({"runtime": 3}, "runtime"),
    ({"warnings": ["a", None]}, "warnings/1"),
    ({"report": {"gpu": {"vram_gb": -1}}}, "report/gpu/vram_gb"),
    ({"report": {"probes": [{"status": "exploded"}]}}, "report/probes/0/status"),
])
def test_schema_rejects_what_a_consumer_could_not_rely_on(validator, doc, where, tmp_path):
    from zorv_builder import hardware

    hw = hardware.detect_all(replay=str(FIXTURES / "nvidia_nvml"))
    base = jsonout.check_document(runs.make_run(tmp_path, hw=hw, autoset=runs.Rules("m", "ollama")))

    def merge(into, changes):
        for key, value in changes.items():
            if isinstance(value, dict) and isinstance(into.get(key), dict):
                merge(into[key], value)
            elif isinstance(value, list) and value and isinstance(value[0], dict) and into.get(key):
                merge(into[key][0], value[0])
            else:
                into[key] = value
    assert _errors(validator, base) == []
    merge(base, doc)
    errors = _errors(validator, base)
    assert errors and any(e.startswith(f"{where}:") for e in errors), errors


def test_a_failure_is_one_line_and_no_document(monkeypatch, capsys):
    def broken():
        raise ImportError("undefined symbol: PyFoo")
    monkeypatch.setattr(cli, "load_autoset", broken)
    assert cli.main(["--check", "--json"]) == 3
    captured = capsys.readouterr()
    assert captured.out == ""
    assert len(captured.err.splitlines()) == 1 and "undefined symbol" in captured.err


def test_a_python_warning_is_one_line(monkeypatch, capsys, tmp_path):
    import warnings

    from helpers_native import FakeAutoset, FakeHardware

    hardware = FakeHardware()
    detect = hardware.detect

    def chatty(**kwargs):
        warnings.warn("first line\nsecond line", RuntimeWarning, stacklevel=1)
        return detect(**kwargs)
    hardware.detect = chatty
    monkeypatch.setattr(cli, "load_autoset", FakeAutoset)
    monkeypatch.setattr(cli, "load_hardware", lambda: hardware)
    monkeypatch.setenv("ZORV_HOME", str(tmp_path))
    assert cli.main(["--check", "--json"]) == 0
    err = capsys.readouterr().err
    assert "zorv-autoset: warning: RuntimeWarning: first line second line\n" in err
    _assert_warning_lines(err)


# --------------------------------------------------------------------------- the quick parser

def test_quick_parser_defaults_are_the_parsers():
    assert vars(cli.build_parser().parse_args([])) == cli._DEFAULTS


@pytest.mark.parametrize("argv", [
    [],
    ["--check", "--json"],
    ["--check", "--json", "--replay", "cap", "--debug"],
    ["--check", "--capture=cap"],
    ["--engine", "--gui", "--home", "h", "--dry-run"],
    ["--all", "--home=", "--home", "last"],
    ["--home", "dir with spaces"],
])
def test_quick_parser_reads_what_argparse_reads(argv):
    quick = cli.quick_parse(argv)
    assert quick is not None
    assert vars(quick) == vars(cli.parse(argv))


@pytest.mark.parametrize("argv", [
    ["--chec"],                          # an abbreviation argparse accepts
    ["--home", "--check"],               # a value that looks like an option
    ["--home"],
    ["--json"],                          # usage errors: argparse words them
    ["--check", "--gui"],
    ["--capture", "a", "--replay", "b"],
    ["--version"],
    ["--", "--check"],
    ["--check=1"],
])
def test_quick_parser_leaves_the_rest_to_argparse(argv):
    assert cli.quick_parse(argv) is None
