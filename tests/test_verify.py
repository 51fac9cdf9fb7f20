import sys
from pathlib import Path

import pytest
from tiny_model import write_tiny_model

from zorv_builder import hardware
from zorv_builder.model import verify

FIXTURES = Path(__file__).parent / "fixtures" / "hw"

needs_engine = pytest.mark.skipif(
    __import__("importlib").util.find_spec("llama_cpp") is None,
    reason="llama-cpp-python is not installed (CI installs a CPU build)")


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    pytest.importorskip("gguf", reason="the gguf package writes the test model (CI installs it)")
    return write_tiny_model(tmp_path_factory.mktemp("model") / "tiny.gguf")


@needs_engine
def test_tiny_model_runs_on_the_cpu_build(tiny):
    result = verify.run_verify(tiny, tokens=8)
    assert result["device"] == "CPU" and result["gpu_offload"] is False
    assert (result["offloaded_layers"], result["total_layers"]) == (0, 2)
    assert result["tokens"] == 8 and result["tokens_per_second"] > 0
    assert 0 <= result["load_seconds"] < 60
    table = dict(verify.rows(result))
    assert table["Device"] == "CPU" and table["Speed"].endswith(" tokens/s")


@needs_engine
@pytest.mark.parametrize("content", [b"", b"not a model at all\n" * 100, b"GGUF\x03\x00\x00\x00" + b"\xff" * 64])
def test_unreadable_model_is_one_line(tmp_path, content):
    bad = tmp_path / "bad.gguf"
    bad.write_bytes(content)
    with pytest.raises(verify.VerifyError) as err:
        verify.run_verify(bad)
    message = str(err.value)
    assert "\n" not in message
    assert message == (f"llama.cpp cannot load {bad}: not a GGUF model it can read, "
                       "or the file is damaged (download it again)")


@needs_engine
def test_truncated_model_is_one_line(tmp_path, tiny):
    cut = tmp_path / "cut.gguf"
    cut.write_bytes(tiny.read_bytes()[: tiny.stat().st_size // 2])
    with pytest.raises(verify.VerifyError, match="cannot load .* the file is damaged"):
        verify.run_verify(cut)


def test_missing_model(tmp_path):
    with pytest.raises(verify.VerifyError, match=r"^model file not found: .*nothing\.gguf$"):
        verify.run_verify(tmp_path / "nothing.gguf")


def test_engine_not_installed(tmp_path):
    import venv

    venv.create(tmp_path / "env", with_pip=False)
    model = tmp_path / "m.gguf"
    model.write_bytes(b"GGUF")
    with pytest.raises(verify.VerifyError) as err:
        verify.run_verify(model, python=str(tmp_path / "env" / "bin" / "python"))
    assert str(err.value).startswith("llama.cpp's Python bindings are not installed in ")
    assert str(err.value).endswith("install them with `zorv-autoset --engine`")


CPU_RESULT = {"gpu_offload": False, "offloaded_layers": 0, "device": "CPU"}
GPU_RESULT = {"gpu_offload": True, "offloaded_layers": 2, "device": "CUDA0 (RTX)"}


@pytest.mark.parametrize("case, result, expected", [
    ("nvidia_nvml", CPU_RESULT, "llama.cpp was built for the CPU: this machine has NVIDIA GeForce RTX 4090"),
    ("apple_silicon_default", CPU_RESULT, "llama.cpp was built for the CPU: this machine has Apple M2 Pro GPU"),
    ("amd_discrete", {**GPU_RESULT, "offloaded_layers": 0},
     "llama.cpp can offload to a GPU, but put no layer of the model on AMD Navi 31"),
    ("nvidia_nvml", GPU_RESULT, None),
    ("platform_only", CPU_RESULT, None),
    ("amd_integrated", CPU_RESULT, None),
])
def test_judge(case, result, expected):
    line = verify.judge(result, hardware.detect_all(replay=FIXTURES / case))
    if expected is None:
        assert line is None
    else:
        assert line.startswith(expected) and "\n" not in line


def test_log_parsing():
    log = ("llama_model_load_from_file_impl: using device CUDA0 (NVIDIA GeForce RTX 3060) - 11800 MiB free\n"
           "load_tensors: offloaded 29/29 layers to GPU\n")
    assert verify.parse_log(log) == {"offloaded_layers": 29, "log_total_layers": 29,
                                     "devices": ["CUDA0 (NVIDIA GeForce RTX 3060)"]}
    assert verify.parse_log("nothing here") == {}


# --- zorv-autoset --verify ---------------------------------------------------------------

@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    monkeypatch.delenv("ZORV_HW_REPLAY", raising=False)
    return tmp_path / "zhome"


@needs_engine
def test_verify_command_json(home, tiny, capsys):
    import json
    import shutil

    from zorv_builder import cli

    (home / "models").mkdir(parents=True)
    shutil.copy(tiny, home / "models" / "tiny.gguf")
    assert cli.main(["--verify", "--json", "--replay", str(FIXTURES / "platform_only")]) == 0
    captured = capsys.readouterr()
    doc = json.loads(captured.out)
    assert doc["ok"] is True and doc["error"] is None
    assert doc["result"]["device"] == "CPU" and doc["result"]["tokens_per_second"] > 0
    assert doc["result"]["model"] == str(home / "models" / "tiny.gguf")
    assert captured.err == ""  # with --json nothing is drawn, on either stream


@needs_engine
def test_verify_on_a_gpu_machine_with_a_cpu_build_fails_in_one_line(home, tiny, capsys):
    import shutil

    from zorv_builder import cli

    (home / "models").mkdir(parents=True)
    shutil.copy(tiny, home / "models" / "tiny.gguf")
    assert cli.main(["--verify", "--replay", str(FIXTURES / "nvidia_nvml")]) == 3
    captured = capsys.readouterr()
    [line] = captured.err.strip().splitlines()
    assert line.startswith("error: llama.cpp was built for the CPU: this machine has NVIDIA GeForce RTX 4090")
    assert "tokens/s" in captured.out  # the measurement is still shown


def _no_model(home):
    from zorv_builder.detect import runtimes

    zorv = runtimes.zorv_autoset_command(sys.executable, home)
    return (f"no model file to verify: get one with `{zorv} --download`, or put a GGUF file "
            f"into {home / 'models'}")


def test_verify_without_a_model(home, capsys):
    from zorv_builder import cli

    assert cli.main(["--verify"]) == 3
    # Names the command that gets a model, for this home.
    assert capsys.readouterr().err == f"error: {_no_model(home)}\n"


def test_verify_json_without_a_model_is_a_document_and_one_line(home, capsys):
    import json

    from zorv_builder import cli

    assert cli.main(["--verify", "--json"]) == 3
    captured = capsys.readouterr()
    assert json.loads(captured.out) == {"schema_version": 1, "ok": False, "result": None,
                                        "error": _no_model(home)}
    assert captured.err == f"zorv-autoset: error: {_no_model(home)}\n"


def test_recorded_model_is_preferred(home, tmp_path):
    from zorv_builder.home import record

    (home / "config").mkdir(parents=True)
    (home / "models").mkdir()
    (home / "models" / "other.gguf").write_bytes(b"GGUF")
    chosen = tmp_path / "chosen.gguf"
    # Recorded as the set-up records it, beside the native writer's keys.
    (home / "config" / "config.json").write_text('{"default_mode": "engine"}')
    record.merge(home, record.build(runtime="llama.cpp", model={
        "name": "Chosen", "quantisation": "Q8_0", "file": str(chosen)}))
    assert verify.find_model(home) == str(chosen)
    (home / "config" / "config.json").write_text("{broken")
    assert verify.find_model(home) == str(home / "models" / "other.gguf")


@pytest.mark.parametrize("argv, says", [
    (["--verify", "--engine"], "--verify runs alone"),
    (["--verify", "--check"], "--verify runs alone"),
    (["--verify", "--download"], "--verify runs alone"),
    (["--verify", "--model", "Q8_0"], "--verify runs alone"),
    (["--json"], "--json works with --check or --verify"),
])
def test_verify_usage_errors(argv, says, capsys):
    from zorv_builder import cli

    assert cli.main(argv) == 2
    assert says in capsys.readouterr().err
