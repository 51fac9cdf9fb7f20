"""Components configured for the local model, on a temporary home and llm directory."""

import importlib.util
import shlex
import sys

import pytest
from hub_server import OllamaServer, write_small_gguf

from zorv_builder.install import components
from zorv_builder.model.kind import local

needs_llm = pytest.mark.skipif(importlib.util.find_spec("llm") is None, reason="llm is not installed")
needs_gguf_plugin = pytest.mark.skipif(
    importlib.util.find_spec("llm_gguf") is None or importlib.util.find_spec("llama_cpp") is None,
    reason="llm-gguf and llama-cpp-python are not installed")
needs_ollama_plugin = pytest.mark.skipif(importlib.util.find_spec("llm_ollama") is None,
                                         reason="llm-ollama is not installed")


@pytest.fixture(autouse=True)
def _llm_home(tmp_path, monkeypatch):
    monkeypatch.setenv("LLM_USER_PATH", str(tmp_path / "llm"))
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)


@needs_llm
@needs_gguf_plugin
def test_cli_registers_the_gguf_file_as_llms_default(tmp_path):
    path = write_small_gguf(tmp_path / "tiny-q8_0.gguf")
    model = local("Tiny", "llama.cpp", path=str(path))
    outcome = components.configure_cli(model, sys.executable)
    assert outcome.ok, outcome.detail
    assert (tmp_path / "llm" / "default_model.txt").read_text().strip() == "gguf/tiny-q8_0"
    assert shlex.split(outcome.command)[1:] == ["hi"]


@needs_llm
@needs_gguf_plugin
@pytest.mark.parametrize("name", ["-rf.gguf", "--help.gguf"])
def test_cli_registers_a_file_named_like_an_option(tmp_path, name):
    path = write_small_gguf(tmp_path / name)
    outcome = components.configure_cli(local("Tiny", "llama.cpp", path=str(path)), sys.executable)
    assert outcome.ok, outcome.detail
    assert (tmp_path / "llm" / "default_model.txt").read_text().strip() == "gguf/" + name[:-5]


@needs_llm
@needs_gguf_plugin
def test_llm_answers_from_the_model(tmp_path):
    tiny = pytest.importorskip("tiny_model", reason="the tiny runnable test model writer is not here")
    path = tiny.write_tiny_model(tmp_path / "tiny.gguf")
    assert components.configure_cli(local("Tiny", "llama.cpp", path=str(path)), sys.executable).ok
    status, said = components._run([sys.executable, "-m", "llm", "hi"])
    assert status == 0 and said.strip()


@needs_llm
@needs_ollama_plugin
def test_cli_makes_the_ollama_tag_llms_default(tmp_path):
    with OllamaServer(tags=["tiny:1b"]) as server:
        model = local("Tiny", "ollama", tag="tiny:1b", ollama_url=server.url)
        outcome = components.configure_cli(model, sys.executable)
        missing = components.configure_cli(local("X", "ollama", tag="absent:1b",
                                                      ollama_url=server.url), sys.executable)
    assert outcome.ok, outcome.detail
    assert (tmp_path / "llm" / "default_model.txt").read_text().strip() == "ollama/tiny:1b"
    assert not missing.ok and "Unknown model" in missing.detail


@needs_llm
def test_cli_failure_is_one_line(tmp_path):
    model = local("Gone", "llama.cpp", path=str(tmp_path / "missing.gguf"))
    outcome = components.configure_cli(model, sys.executable)
    assert not outcome.ok and "\n" not in outcome.detail and "failed" in outcome.detail
    assert outcome.detail.startswith("`llm gguf register-model -- missing "), outcome.detail


@pytest.mark.parametrize("model, against", [
    (local("T", "ollama", tag="t:1b", ollama_url="http://127.0.0.1:11500"), "Ollama's server"),
    (local("T", "llama.cpp", path="/models/t.gguf"), "the model's server"),
])
def test_gui_is_started_by_serve_from_its_own_environment(model, against, tmp_path):
    assert not components.configure_gui(model, sys.executable, tmp_path).ok  # no environment yet
    program = tmp_path / "venvs" / "gui" / "bin" / "open-webui"
    program.parent.mkdir(parents=True)
    program.write_text("")
    outcome = components.configure_gui(model, sys.executable, tmp_path)
    assert outcome.ok and outcome.command.endswith(" --serve") and against in outcome.detail


def test_backend_is_served_by_the_serve_command():
    tag = components.configure_backend(local("T", "ollama", tag="t:1b"), sys.executable)
    assert not tag.ok and "/v1" in tag.detail
    served = components.configure_backend(local("T", "llama.cpp", path="/m/t.gguf"), sys.executable)
    if served.ok:  # with the server extra installed (CI installs it)
        assert served.command.endswith(" --serve") and "catalog id" in served.detail
    else:
        assert "install the backend component" in served.detail


@pytest.mark.parametrize("gpu, warned", [
    ({"detected": False}, True),
    ({"detected": True, "vram_gb": 2}, True),
    ({"detected": True, "vram_gb": 12}, False),
])
def test_air_warns_without_a_usable_gpu(gpu, warned):
    text = components.air_warning({"gpu": gpu})
    assert (text is not None) == warned
    if warned:
        assert "GB on disk" in text and "PyTorch" in text
