"""The run-time environment a build needs: recorded with the set-up, applied wherever the
engine runs (the server, llm, --verify, the chat UI's backend)."""

import json
import shlex
import sys
from pathlib import Path

import pytest

from zorv_builder import hardware
from zorv_builder.home import record
from zorv_builder.install import components, engine_build
from zorv_builder.model.kind import local

FIXTURES = Path(__file__).parent / "fixtures" / "hw"
OVERRIDE = {"HSA_OVERRIDE_GFX_VERSION": "10.3.0"}
CPU_MACHINE = {"gpu": {"detected": False}, "ram": {"total_gb": 32, "available_gb": 30},
               "cpu": {}, "os": {}}

posix_only = pytest.mark.skipif(sys.platform == "win32",
                                reason="the stand-in interpreter is a shell script")


@pytest.mark.parametrize("rec, base, expected", [
    ({"engine_env": OVERRIDE}, {"PATH": "/bin"}, {"PATH": "/bin", **OVERRIDE}),
    # A library path goes in front of the one already there, never in its place.
    ({"engine_env": {"LD_LIBRARY_PATH": "/t/lib"}}, {"LD_LIBRARY_PATH": "/usr/lib"},
     {"LD_LIBRARY_PATH": "/t/lib:/usr/lib"}),
    ({"engine_env": {"LD_LIBRARY_PATH": "/t/lib"}}, {}, {"LD_LIBRARY_PATH": "/t/lib"}),
    # A record from before the field, none at all, or a hand-edited one with odd values.
    ({"runtime": "llama.cpp"}, {"A": "1"}, {"A": "1"}),
    (None, {"A": "1"}, {"A": "1"}),
    ({"engine_env": {"N": 3, "": "x", "A=B": "y", "OK": "1"}}, {}, {"OK": "1"}),
    ({"engine_env": ["HSA_OVERRIDE_GFX_VERSION=10.3.0"]}, {}, {}),
])
def test_engine_env_builds_a_childs_environment(rec, base, expected):
    before = dict(base)
    assert engine_build.engine_env(rec, base) == expected
    assert base == before  # a copy: the caller's environment is never written


def test_the_override_a_build_needs_is_what_the_set_up_records(tmp_path):
    from runs import make_run

    hw = hardware.detect_all(replay=FIXTURES / "amd_rx6700xt_gfx1031")
    settings = engine_build.choose(hw)
    assert settings["runtime_env"] == OVERRIDE
    run = make_run(tmp_path, hw=hw)
    assert run.engine_env() == {}  # nothing built, nothing recorded
    run.previous = {"engine_env": OVERRIDE}
    assert run.engine_env() == OVERRIDE  # an earlier set-up's build stays
    run.engine_build = {**settings, "runtime_env": {}}
    assert run.engine_env() == {}  # the build made in this run decides
    rec = record.build(runtime="llama.cpp", backend="gpu", engine_env=OVERRIDE)
    assert json.loads(json.dumps(rec))["engine_env"] == OVERRIDE


@pytest.fixture
def echo_python(tmp_path):
    """An interpreter stand-in: fails unless the override reached it, and says so."""
    fake = tmp_path / "python"
    fake.write_text('#!/bin/sh\n'
                    'if [ "$HSA_OVERRIDE_GFX_VERSION" != "10.3.0" ]; then\n'
                    '  echo "no override" >&2; exit 1\nfi\n'
                    'echo \'{"stage": "import", "error": "override seen"}\'\n')
    fake.chmod(0o755)
    return str(fake)


@posix_only
def test_the_server_command_and_its_check_carry_the_override(echo_python, tmp_path):
    model = local("Tiny", "llama.cpp", path=str(tmp_path / "tiny.gguf"))
    assert not components.configure_backend(model, echo_python).ok  # the check needs it
    outcome = components.configure_backend(model, echo_python, engine_vars=OVERRIDE)
    assert outcome.ok
    # The command shown is `zorv-autoset --serve`, which gives the server the recorded
    # variables itself; the outcome carries them for whoever starts the engine.
    assert shlex.split(outcome.command)[-1] == "--serve"
    assert outcome.env == OVERRIDE


@posix_only
def test_verify_runs_the_engine_with_the_recorded_override(echo_python, tmp_path):
    from zorv_builder.model import verify

    model = tmp_path / "tiny.gguf"
    model.write_bytes(b"GGUF")
    env = engine_build.engine_env({"engine_env": OVERRIDE}, {"PATH": "/usr/bin:/bin"})
    with pytest.raises(verify.VerifyError, match="override seen"):
        verify.run_verify(model, python=echo_python, env=env)


def test_verify_command_reads_the_override_from_the_record(tmp_path, monkeypatch):
    from zorv_builder.model import verify

    home = tmp_path / "zhome"
    (home / "config").mkdir(parents=True)
    model = home / "models" / "m.gguf"
    model.parent.mkdir()
    model.write_bytes(b"GGUF")
    rec = record.build(runtime="llama.cpp", backend="gpu", engine_env=OVERRIDE,
                       model={"name": "m", "quantisation": "Q8_0", "file": str(model)})
    (home / "config" / "config.json").write_text(json.dumps({"setup": rec}))
    monkeypatch.setenv("ZORV_HOME", str(home))
    seen = {}

    def run_verify(path, env=None, **kwargs):
        seen["env"] = env
        raise verify.VerifyError("stop here")
    monkeypatch.setattr(verify, "run_verify", run_verify)
    from zorv_builder.commands import verify as command
    from zorv_builder.run import state

    assert command.verify(state.Run(state.Options(home=str(home), json=True))) == 3
    assert seen["env"]["HSA_OVERRIDE_GFX_VERSION"] == "10.3.0"


def test_the_served_engine_runs_with_the_recorded_override(tmp_path, monkeypatch):
    from zorv_builder.install import serve
    from zorv_builder.plan import fit as plan

    model = tmp_path / "m.gguf"
    model.write_bytes(b"GGUF")
    seen = {}

    def start_server(target, python, port, env, *rest):
        seen["env"] = env
        raise serve.ServeError("stop here")

    monkeypatch.setattr(serve, "_start_server", start_server)
    rec = {"model": {"id": "qwen2.5-1.5b", "file": str(model)}, "engine_env": OVERRIDE}
    with pytest.raises(serve.ServeError, match="stop here"):
        serve.command(home=tmp_path, record=rec, plan_doc=plan.make_plan(CPU_MACHINE),
                      catalog=plan.load_catalog(), env={"PATH": "/usr/bin:/bin"}, say=print)
    assert seen["env"]["HSA_OVERRIDE_GFX_VERSION"] == "10.3.0"
    assert seen["env"]["PATH"] == "/usr/bin:/bin"


def test_the_record_line_says_what_the_engine_runs_with():
    rec = record.build(runtime="llama.cpp", backend="gpu", engine_env=OVERRIDE)
    assert record.describe(rec).endswith("; the engine runs with HSA_OVERRIDE_GFX_VERSION=10.3.0")
    assert "runs with" not in record.describe(record.build(runtime="llama.cpp", backend="cpu"))
