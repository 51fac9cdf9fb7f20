import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from zorv_builder.detect import runtimes
from zorv_builder.install import components
from zorv_builder.ui import next_steps

OLLAMA_UP = {"status": "present", "version": "0.5.7"}
OLLAMA_DOWN = {"status": "not running"}
OLLAMA_ABSENT = {"status": "absent"}
BINDINGS_SERVER = {"status": "present", "server": True}
BINDINGS_ONLY = {"status": "present", "server": False}
NO_BINDINGS = {"status": "absent"}
PY = "/env/bin/python"  # not run: only shown


def _lines(ollama, bindings, **kw):
    kw.setdefault("python", PY)
    kw.setdefault("zorv_autoset", "zorv-autoset")
    return next_steps.lines({"ollama": ollama, "llama_cpp": bindings}, **kw)


@pytest.mark.parametrize("ollama, bindings, kw, commands", [
    # An Ollama tag: Ollama serves it, so no llama.cpp line; the chat line comes last.
    (OLLAMA_UP, NO_BINDINGS, {"ollama_tag": "qwen2.5-coder:3b"}, ["ollama run qwen2.5-coder:3b"]),
    (OLLAMA_DOWN, NO_BINDINGS, {"ollama_tag": "qwen2.5:1.5b"}, ["ollama serve"]),
    # llama.cpp serves the file: nothing about getting Ollama, and the last line is the one
    # command that gives a way to talk to the model.
    (OLLAMA_ABSENT, BINDINGS_SERVER, {"model_file": "m.gguf"},
     ["zorv-autoset --serve", "zorv-autoset --verify",
      "zorv-autoset --cli"]),
    # The server needs the backend extra: without it, say how to get it instead.
    (OLLAMA_ABSENT, BINDINGS_SERVER, {"model_file": "m.gguf", "port": 8001},
     ["zorv-autoset --serve --port 8001", "zorv-autoset --verify", "zorv-autoset --cli"]),
    # A configured backend or chat UI says the same command: said once, in its own words.
    (OLLAMA_ABSENT, BINDINGS_SERVER, {"model_file": "m.gguf",
                                      "talk": [("chat: zorv-autoset --serve", "zorv-autoset --serve")]},
     ["zorv-autoset --verify", "zorv-autoset --serve"]),
    (OLLAMA_ABSENT, BINDINGS_ONLY, {"model_file": "m.gguf"},
     ["zorv-autoset --backend", "zorv-autoset --verify", "zorv-autoset --cli"]),
    (OLLAMA_ABSENT, BINDINGS_SERVER, {}, ["zorv-autoset --download --cli"]),
    (OLLAMA_ABSENT, BINDINGS_SERVER, {"talkers": ["cli"]}, ["zorv-autoset --download"]),
    (OLLAMA_ABSENT, NO_BINDINGS, {"zorv_autoset": None}, []),
    (OLLAMA_ABSENT, NO_BINDINGS, {}, ["zorv-autoset --engine", "zorv-autoset --download --cli"]),
    (OLLAMA_UP, NO_BINDINGS, {"ollama_tag": "t:1b", "llm": "llm"}, ["ollama run t:1b", "llm chat -m t:1b"]),
    # llm's Ollama plug-in needs the server: no chat command while it is down.
    (OLLAMA_DOWN, NO_BINDINGS, {"ollama_tag": "t:1b", "llm": "llm"}, ["ollama serve"]),
    # Configured components' lines end the list, the terminal's last.
    (OLLAMA_ABSENT, BINDINGS_SERVER, {"model_file": "m.gguf", "talk": [("gui: g", "g"), ("cli: c", "c")]},
     ["zorv-autoset --serve", "zorv-autoset --verify",
      "g", "c"]),
])
def test_commands_follow_what_is_there(ollama, bindings, kw, commands):
    assert [line["command"] for line in _lines(ollama, bindings, **kw) if line["command"]] == commands


def test_absent_ollama_is_pointed_to_not_run():
    [line] = _lines(OLLAMA_ABSENT, NO_BINDINGS, zorv_autoset=None, ollama_tag="qwen2.5:1.5b")
    assert line == {"text": f"Ollama is a separate application: get it from {runtimes.OLLAMA_DOWNLOAD}, "
                            "then `ollama run qwen2.5:1.5b`", "command": None}


@pytest.mark.parametrize("ollama", [OLLAMA_ABSENT, OLLAMA_DOWN, OLLAMA_UP])
def test_the_route_this_command_finishes_comes_first_and_ollama_after(ollama):
    """A fresh set-up (no engine, no model): first the engine, Ollama as the other way, and
    last the one command that gets a model to talk to."""
    texts = [line["text"] for line in _lines(ollama, NO_BINDINGS)]
    assert texts[0].startswith("for llama.cpp (GGUF files, no separate application): ")
    assert texts[1].startswith("instead of llama.cpp: Ollama ")
    assert texts[-1].startswith("zorv-autoset --download --cli   (gets ")
    assert len(texts) == 3


def test_the_server_and_the_chat_ui_share_one_line():
    outcomes = [components.Outcome(n, True, command="zorv-autoset --serve") for n in ("backend", "gui")]
    outcomes.append(components.Outcome("cli", True, command="llm 'hi'"))
    talk = next_steps.talk_lines(outcomes)
    assert [c for _, c in talk] == ["zorv-autoset --serve", "llm 'hi'"]
    assert "8000/v1" in talk[0][0] and "Open WebUI on http://127.0.0.1:8080" in talk[0][0]
    texts = [line["text"] for line in _lines(OLLAMA_ABSENT, BINDINGS_SERVER, model_file="m.gguf",
                                             talk=talk)]
    assert sum("--serve" in t for t in texts) == 1
    assert texts[-1].startswith("talk to the model in the terminal: llm")


def test_the_serve_line_says_what_it_serves():
    [serve] = [line["text"] for line in _lines(OLLAMA_ABSENT, BINDINGS_SERVER, model_file="m.gguf")
               if "--serve" in line["text"]]
    assert "catalog id" in serve and "plan's context" in serve


@pytest.mark.parametrize("on_path, entries, hinted", [(False, ["open-webui"], True),
                                                      (True, ["open-webui"], False),
                                                      (False, [], False)])
def test_a_bin_folder_off_path_gets_its_hint(tmp_path, on_path, entries, hinted):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in entries:
        (bin_dir / name).write_text("")
    environ = {"PATH": f"/usr/bin:{bin_dir}" if on_path else "/usr/bin", "SHELL": "/bin/zsh"}
    hint = next_steps.bin_hint(tmp_path, environ)
    assert (hint is not None) == hinted
    if hinted:
        line = _lines(OLLAMA_ABSENT, NO_BINDINGS, bin_hint=hint)[-3]  # before Ollama's and the download
        assert line["command"] is None and line["text"].startswith(
            f"the components' programs are in {bin_dir}, which PATH lacks; add it for zsh: printf ")


def test_talk_lines_come_from_configured_components_in_order():
    outcomes = [components.Outcome("cli", True, command="llm 'hi'"),
                components.Outcome("gui", False, detail="not installed"),
                components.Outcome("backend", True, command="serve")]
    assert [c for _, c in next_steps.talk_lines(outcomes)] == ["serve", "llm 'hi'"]


# --- every command a Next line prints here, run for real ----------------------------------

needs_server = pytest.mark.skipif(
    __import__("importlib").util.find_spec("llama_cpp") is None
    or __import__("importlib").util.find_spec("sse_starlette") is None,
    reason="llama-cpp-python with its server extra is not installed (CI installs it)")


@pytest.fixture(scope="module")
def home_with_model(tmp_path_factory):
    pytest.importorskip("gguf", reason="the gguf package writes the test model (CI installs it)")
    from tiny_model import write_tiny_model

    home = tmp_path_factory.mktemp("home")
    model = write_tiny_model(home / "models" / "tiny.gguf")
    (home / "config").mkdir()
    record = {"setup": {"runtime": "llama.cpp", "engine_backend": "cpu", "components": ["backend"],
                        "when": "2026-01-01T00:00:00+00:00",
                        "model": {"id": "qwen2.5-1.5b", "name": "Qwen2.5 1.5B Instruct",
                                  "quantisation": "Q4_K_M", "file": str(model)}}}
    (home / "config" / "config.json").write_text(json.dumps(record))
    return home


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@needs_server
def test_printed_commands_work(home_with_model, tmp_path):
    model = home_with_model / "models" / "tiny.gguf"
    port = _free_port()
    found = runtimes.detect(sys.executable, env={"PATH": str(tmp_path), "HOME": str(tmp_path),
                                                 "OLLAMA_HOST": f"http://127.0.0.1:{_free_port()}"})
    zorv = f"{shlex.quote(sys.executable)} -m zorv_builder --home {shlex.quote(str(home_with_model))}"
    key_file = home_with_model / "config" / "serve-api-key"
    lines = next_steps.lines(found, python=sys.executable, model_file=str(model), zorv_autoset=zorv,
                             port=port, key_file=key_file)
    commands = [line["command"] for line in lines if line["command"]]
    # The serve line names where scripts and llm find the server's key.
    assert any("--serve" in line["text"] and f"in {key_file}, readable by you alone" in line["text"]
               for line in lines)
    # llama.cpp serves the file: no line sends the user to get Ollama.
    assert not any("ollama" in line["text"].lower() for line in lines)
    server, check, talk = commands
    assert talk == f"{zorv} --cli"

    env = {**os.environ, "OLLAMA_HOST": f"http://127.0.0.1:{_free_port()}"}
    proc = subprocess.Popen(shlex.split(server), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env, cwd=tmp_path, start_new_session=True)
    try:
        deadline, models = time.monotonic() + 60, None
        while time.monotonic() < deadline and models is None:
            try:
                key = key_file.read_text().strip()
                request = urllib.request.Request(f"http://127.0.0.1:{port}/v1/models",
                                                 headers={"Authorization": f"Bearer {key}"})
                with urllib.request.urlopen(request, timeout=2) as resp:
                    models = json.load(resp)
            except OSError:
                assert proc.poll() is None, "the server stopped"
                time.sleep(0.3)
        assert models and [m["id"] for m in models["data"]] == ["qwen2.5-1.5b"]
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0

    done = subprocess.run(shlex.split(check), capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert "CPU" in done.stdout and "tokens/s" in done.stdout


@pytest.mark.skipif(sys.platform == "win32", reason="the fake program is a shell script")
def test_ollama_commands_reach_the_program(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ollama").write_text('#!/bin/sh\necho "ran: $*"\n')
    (bin_dir / "ollama").chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"}
    for ollama in (OLLAMA_UP, OLLAMA_DOWN):
        [line, *_] = _lines(ollama, NO_BINDINGS, ollama_tag="qwen2.5:1.5b")
        done = subprocess.run(line["command"], shell=True, capture_output=True, text=True, env=env)
        assert done.returncode == 0 and done.stdout.startswith("ran: ")



@pytest.mark.parametrize("custom", [False, True])
def test_commands_to_run_again_keep_the_zorv_home(custom, tmp_path, monkeypatch):
    # A set-up run with --home: `zorv-autoset --download` alone would use ~/.zorv.
    monkeypatch.setenv("HOME", str(tmp_path))
    home = tmp_path / "other home"
    if custom:
        monkeypatch.setenv("ZORV_HOME", str(home))
    else:
        monkeypatch.delenv("ZORV_HOME", raising=False)
    command = runtimes.zorv_autoset_command(PY)
    assert command.endswith(f" --home {shlex.quote(str(home))}") == custom, command
    assert ("--home" in command) == custom
