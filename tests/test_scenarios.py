"""A new user's paths through the command, on a fresh home, with the real native set-up.

Components are installed with real pip (their packages are already in the test
environment, and PIP_NO_INDEX keeps pip off the network), `llm` is configured for real
on a temporary LLM_USER_PATH, and the model is the tiny GGUF from the loopback hub. What
a test chooses is given to the run explicitly: a catalog whose tier pick is that tiny
model, and no Ollama.
"""

import importlib.util
import json
import os
import subprocess
import sys

import pytest
import runs

from zorv_builder import cli

NEEDED = ("gguf", "llm", "llm_gguf", "llama_cpp", "huggingface_hub")
missing = [name for name in NEEDED if importlib.util.find_spec(name) is None]
pytestmark = pytest.mark.skipif(bool(missing), reason=f"not installed here: {', '.join(missing)} "
                                "(the test extra brings them)")

REPO, FILE = "zorv-test/Tiny-GGUF", "tiny-q8_0.gguf"


def _native_problem():
    try:
        import zorv_builder.autoset  # noqa: F401
    except Exception as exc:  # not built
        return f"zorv_builder.autoset cannot be imported here: {exc}"
    return None


class User:
    """Runs the command as a new user on this machine would, following what it prints."""

    def __init__(self, home, seams, capsys, llm_home):
        self.home, self.seams, self.capsys, self.llm_home = home, seams, capsys, llm_home

    def run(self, *argv):
        status = cli.main(["--home", str(self.home), *argv], seams=self.seams)
        out = self.out = self.capsys.readouterr().out
        assert status == 0, out
        return [line.strip()[len("Next: "):] for line in out.splitlines() if line.strip().startswith("Next: ")]

    def llm(self, *args):
        done = subprocess.run([sys.executable, "-m", "llm", *args], capture_output=True, text=True,
                              timeout=120, env={**os.environ, "LLM_USER_PATH": str(self.llm_home)})
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def record(self):
        return json.loads((self.home / "config" / "config.json").read_text())["setup"]


@pytest.fixture
def user(tmp_path, monkeypatch, capsys):
    problem = _native_problem()
    if problem:
        pytest.skip(problem)
    from hub_server import HubServer
    from tiny_model import write_tiny_model

    data = write_tiny_model(tmp_path / "src.gguf").read_bytes()
    server = HubServer(REPO, {FILE: data})
    for name in ("ZORV_HOME", "ZORV_DRY_RUN", "ZORV_HW_REPLAY", "HF_TOKEN", "HF_HUB_OFFLINE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HF_ENDPOINT", server.url)
    monkeypatch.setenv("OLLAMA_HOST", "127.0.0.1:9")  # nothing answers there
    monkeypatch.setenv("LLM_USER_PATH", str(tmp_path / "llm"))
    monkeypatch.setenv("PIP_NO_INDEX", "1")  # everything a component needs is installed
    catalog = runs.tiny_catalog(REPO, FILE, len(data), every_tier=True)
    yield User(tmp_path / "zhome", runs.seams(catalog=catalog, ollama=runs.OLLAMA_ABSENT), capsys,
               tmp_path / "llm")
    server.close()


def test_cli_then_download_makes_the_model_llms_default(user):
    first = user.run("--cli")
    # No model yet: the one command that gets there, and the terminal is already set up.
    assert first[-1].startswith(f"{_zorv(user)} --download ") and "--cli" not in first[-1]
    nxt = user.run("--download")
    # The cli component, installed by the first run, is configured for the model that arrived.
    assert user.llm("models", "default") == "gguf/tiny-q8_0"
    assert nxt[-1].startswith('talk to the model in the terminal: ') and '"hi"' in nxt[-1]
    assert user.record()["components"] == ["cli"]


def test_engine_then_download_ends_with_a_way_to_talk_to_the_model(user):
    user.run("--engine")
    nxt = user.run("--download")
    assert nxt[-1] == (f"talk to the model in the terminal: {_zorv(user)} --cli   (makes it llm's "
                       'default model; then `llm "hi"`)')
    # llama.cpp serves the file here and Ollama is absent: no line sends the user to get it.
    assert "ollama.com" not in user.out
    assert any(line.startswith("| Runtime ") and "| llama.cpp: " in line for line in user.out.splitlines())
    assert user.record()["runtime"] == "llama.cpp"


def test_a_later_backend_run_keeps_the_earlier_components_lines(user):
    first = user.run("--cli", "--download")
    assert first[-1].startswith("talk to the model in the terminal: ")
    later = user.run("--backend")
    assert later[-1] == first[-1]  # the terminal's line, still last
    assert any(line.startswith("serve the model on http://127.0.0.1:8000/v1") for line in later)
    assert user.record()["components"] == ["cli", "backend"]
    assert user.llm("models", "default") == "gguf/tiny-q8_0"


def _zorv(user):
    from zorv_builder.detect import runtimes

    return runtimes.zorv_autoset_command(sys.executable, user.home)


def test_the_json_plans_first_row_is_what_download_gets(tmp_path, capsys, monkeypatch):
    # The package's own catalog on a 16 GB machine without a GPU: the tier names
    # Qwen2.5-Coder 3B first, but the best fitting of its models is another one.
    problem = _native_problem()
    if problem:
        pytest.skip(problem)
    monkeypatch.delenv("ZORV_DRY_RUN", raising=False)
    seams = runs.seams(hw=runs.CPU_MACHINE, ollama=runs.OLLAMA_ABSENT, bindings=runs.NO_BINDINGS)
    home = ["--home", str(tmp_path / "zhome")]
    assert cli.main(["--check", "--json", *home], seams=seams) == 0
    first = json.loads(capsys.readouterr().out)["plan"][0]
    assert cli.main(["--dry-run", "--download", *home], seams=seams) == 0
    out = capsys.readouterr().out
    assert f"would download {first['name']} {first['quant']} ({first['repo']}/{first['file']}) (dry run)" in out
    # The table's first row and the closing line say the same model.
    assert cli.main(["--check", *home], seams=seams) == 0
    table = capsys.readouterr().out
    short = first["name"].replace(" Instruct", "").replace(" IT", "")
    assert f"{short}, what --download gets:" in table
