import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from zorv_builder.detect import ollama, runtimes


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        mode = self.server.mode
        if mode == "slow":
            time.sleep(1.0)
        if self.path != "/api/version" or mode == "404":
            self.send_response(404)
            self.end_headers()
            return
        body = {"ollama": b'{"version":"0.5.7"}', "slow": b'{"version":"0.5.7"}',
                "html": b"<html>hello</html>", "noversion": b'{"name":"x"}'}[mode]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def server():
    """A loopback server answering like Ollama's; ``mode`` picks how."""
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    httpd.mode = "ollama"
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    httpd.url = f"http://127.0.0.1:{httpd.server_address[1]}"
    yield httpd
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def fake_ollama(tmp_path):
    """A directory holding an executable ``ollama``, to put on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "ollama"
    program.write_text("#!/bin/sh\necho 'ollama version is 0.5.7'\n")
    program.chmod(0o755)
    return bin_dir


def _closed_port_url():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.mark.parametrize("mode, running, why", [
    ("ollama", True, None),
    ("html", False, "not like an Ollama server"),
    ("noversion", False, "not like an Ollama server"),
    ("404", False, "answered HTTP 404"),
    ("slow", False, "no answer from"),
])
def test_server_answers(server, mode, running, why):
    server.mode = mode
    started = time.monotonic()
    answer = ollama.probe(server.url, deadline=0.3)
    assert answer.running is running
    assert (answer.version == "0.5.7") is running
    if why:
        assert why in answer.error
    assert time.monotonic() - started < 0.9  # the timeout holds even when the server stalls


def test_nothing_listening():
    answer = ollama.probe(_closed_port_url(), deadline=0.5)
    assert not answer.running and "nothing answers on" in answer.error


@pytest.mark.skipif(sys.platform == "win32", reason="the fake program is a shell script")
@pytest.mark.parametrize("on_path, mode, status", [
    (True, "ollama", "present"),
    (True, "down", "not running"),
    (True, "html", "not running"),
    (True, "slow", "not running"),
    (False, "down", "absent"),
])
def test_ollama_status(server, fake_ollama, tmp_path, on_path, mode, status):
    url = _closed_port_url() if mode == "down" else server.url
    server.mode = "ollama" if mode == "down" else mode
    env = {"PATH": str(fake_ollama) if on_path else str(tmp_path / "empty"),
           "HOME": str(tmp_path), "OLLAMA_HOST": url}
    found = runtimes.detect_ollama(env, timeout=0.3)
    assert found["status"] == status
    if status == "present":
        assert found["version"] == "0.5.7" and found["todo"] is None
        assert found["program"] == str(fake_ollama / "ollama")
    elif status == "not running":
        assert found["todo"] == "start the Ollama server with `ollama serve` (or open the Ollama app)"
    else:
        assert found["todo"] == ("Ollama is a separate application: get it from "
                                 f"{runtimes.OLLAMA_DOWNLOAD}, then start its server with `ollama serve`")


def test_usual_install_location_is_searched(tmp_path):
    home_bin = tmp_path / ".local" / "bin"
    home_bin.mkdir(parents=True)
    (home_bin / "ollama").write_text("#!/bin/sh\n")
    (home_bin / "ollama").chmod(0o755)
    env = {"PATH": str(tmp_path / "empty"), "HOME": str(tmp_path)}
    assert runtimes.find_ollama(env, system="Linux") == str(home_bin / "ollama")
    windows = runtimes.ollama_locations("Windows", {"LOCALAPPDATA": "L", "HOME": "H"})
    assert windows == [os.path.join("L", "Programs", "Ollama", "ollama.exe")]


def test_bindings_absent_in_an_interpreter_without_them(tmp_path):
    import venv

    venv.create(tmp_path / "env", with_pip=False)
    python = tmp_path / "env" / "bin" / "python"
    state = runtimes.bindings_status(runtimes.probe_bindings(str(python)))
    assert state["status"] == "absent"
    assert "ModuleNotFoundError" in state["detail"]
    assert "zorv-autoset --engine" in state["todo"]


def test_bindings_probe_of_a_missing_interpreter(tmp_path):
    facts = runtimes.probe_bindings(str(tmp_path / "no-python"))
    assert facts["installed"] is False and "cannot run" in facts["error"]


def test_bindings_present_here():
    pytest.importorskip("llama_cpp", reason="llama-cpp-python is not installed (CI installs it)")
    state = runtimes.bindings_status(runtimes.probe_bindings())
    assert state["status"] == "present" and state["version"]
    assert isinstance(state["gpu_offload"], bool)
    json.dumps(state)


@pytest.mark.parametrize("ollama, bindings, expected", [
    ({"status": "present", "version": "0.5.7", "url": "http://127.0.0.1:11434", "todo": None},
     {"status": "present", "version": "0.3.38", "gpu_offload": False, "server": True, "todo": None},
     ["Ollama: present (server 0.5.7 at http://127.0.0.1:11434)",
      "llama.cpp bindings: present (0.3.38, CPU build, with the server)"]),
    (runtimes.ollama_status("/usr/bin/ollama", ollama.Verdict("u", False, error="nothing answers")),
     runtimes.bindings_status({"installed": False, "error": "ModuleNotFoundError"}),
     ["Ollama: not running (/usr/bin/ollama; nothing answers); start the Ollama server with "
      "`ollama serve` (or open the Ollama app)",
      "llama.cpp bindings: absent; install them with `zorv-autoset --engine` (add --backend for the server)"]),
    (runtimes.ollama_status(None, ollama.Verdict("u", False)), {"status": "present", "version": "0.3.38",
                                                        "gpu_offload": True, "server": False,
                                                        "todo": "for the OpenAI-compatible server, run "
                                                                "`zorv-autoset --backend`"},
     [f"Ollama: absent; Ollama is a separate application: get it from {runtimes.OLLAMA_DOWNLOAD}, "
      "then start its server with `ollama serve`",
      "llama.cpp bindings: present (0.3.38, GPU offload, without the server); for the OpenAI-compatible "
      "server, run `zorv-autoset --backend`"]),
])
def test_presence_lines(ollama, bindings, expected):
    assert runtimes.describe({"ollama": ollama, "llama_cpp": bindings}) == expected
