"""``zorv-autoset --serve``: what it decides, and the server, the chat UI and their stop, for real."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
from hub_server import OllamaServer

from zorv_builder.detect import report as detection
from zorv_builder.install import embedding, serve, venvs
from zorv_builder.plan import fit as plan

CATALOG = plan.load_catalog()
MODEL_ID = "qwen2.5-1.5b"  # the catalog model the tiny test model stands in for


# --------------------------------------------------------------------------- deciding


@pytest.mark.parametrize("entry, expected", [
    ({"id": MODEL_ID, "file": "/m/anything.gguf"}, MODEL_ID),
    ({"file": "/m/qwen2.5-coder-3b-instruct-q8_0.gguf"}, "qwen2.5-coder-3b"),  # by the file's name
    ({"name": "Qwen2.5 1.5B Instruct", "file": "/m/renamed.gguf"}, MODEL_ID),
    ({"tag": "qwen2.5:1.5b"}, MODEL_ID),
    ({"id": "not-in-the-catalog", "file": "/m/mine.gguf"}, None),
])
def test_the_recorded_model_is_found_in_the_catalog(entry, expected):
    assert serve.model_id_for(entry, CATALOG) == expected


@pytest.mark.parametrize("runtime", ["llama.cpp", "ollama"])
def test_the_record_keeps_the_id_the_model_is_served_under(runtime, tmp_path):
    from zorv_builder.model.kind import Model

    row = next(r for r in plan.make_plan(HW)["rows"] if r["model"] == "qwen2.5-coder-3b")
    quant = CATALOG["models"][[m["id"] for m in CATALOG["models"]].index("qwen2.5-coder-3b")]["quants"][0]
    path = tmp_path / "renamed.gguf"  # a file name the catalog does not know
    path.write_bytes(b"GGUF")
    chosen = Model.from_plan(row, quant)
    model = chosen.on_disk(path) if runtime == "llama.cpp" else chosen.pulled("http://127.0.0.1:1")
    entry = model.record_entry()
    assert serve.model_id_for(entry, CATALOG) == "qwen2.5-coder-3b"
    assert Model.from_record(entry).model_id == "qwen2.5-coder-3b"


HW = {"gpu": {"detected": False}, "ram": {"total_gb": 32, "available_gb": 30}, "cpu": {}, "os": {}}


@pytest.mark.parametrize("context, expected", [(None, 8192), (4096, 4096), (100000, 32768)])
def test_the_served_context_is_the_plans(context, expected):
    doc = plan.make_plan(HW, context=context)
    target = serve.target_for({"id": MODEL_ID, "file": "/m/t.gguf"}, doc, CATALOG)
    assert (target.model_id, target.context, target.placement) == (MODEL_ID, expected, "cpu")
    argv = serve.server_argv("/py", target, 8123)
    assert argv[argv.index("--model_alias") + 1] == MODEL_ID
    assert argv[argv.index("--n_ctx") + 1] == str(expected)
    assert argv[argv.index("--host") + 1] == "127.0.0.1" and argv[argv.index("--port") + 1] == "8123"


def test_a_model_outside_the_catalog_is_served_under_its_file_name():
    target = serve.target_for({"file": "/m/my-model.gguf"}, plan.make_plan(HW), CATALOG)
    assert (target.model_id, target.context) == ("my-model", 8192)


@pytest.mark.parametrize("kind, wanted, unwanted", [
    ("api", {"OPENAI_API_BASE_URL": "http://127.0.0.1:8001/v1", "ENABLE_OLLAMA_API": "False",
             "ENABLE_OPENAI_API": "True"}, "OLLAMA_BASE_URL"),
    ("ollama", {"OLLAMA_BASE_URL": "http://127.0.0.1:11500", "ENABLE_OLLAMA_API": "True",
                "ENABLE_OPENAI_API": "False"}, "OPENAI_API_BASE_URL"),
])
def test_the_chat_ui_is_pointed_at_one_server(kind, wanted, unwanted):
    base = {"PATH": "/bin", "OLLAMA_BASE_URL": "left over"} if kind == "api" else {"PATH": "/bin"}
    kwargs = {"api_url": "http://127.0.0.1:8001/v1"} if kind == "api" else \
        {"ollama_url": "http://127.0.0.1:11500"}
    env = serve.ui_env(base, data_dir="/h/data/open-webui", **kwargs)
    assert wanted.items() <= env.items() and env["DATA_DIR"] == "/h/data/open-webui"
    assert env["ENABLE_PERSISTENT_CONFIG"] == "False" and env["WEBUI_AUTH"] == "False"
    assert env["PATH"] == "/bin" and base.get("OLLAMA_BASE_URL") in (None, "left over")
    if kind == "ollama":
        assert unwanted not in env


@pytest.mark.parametrize("env, platform, shown", [
    ({}, "linux", False), ({"DISPLAY": ":0"}, "linux", True), ({"WAYLAND_DISPLAY": "w"}, "linux", True),
    ({}, "darwin", True), ({}, "win32", True),
])
def test_a_browser_opens_only_where_there_is_a_desktop(env, platform, shown):
    assert serve.has_display(env, platform) is shown


def test_ports_in_use_are_skipped():
    busy = {8000, 8001}
    assert serve.pick_port(8000, free=lambda p: p not in busy) == 8002
    assert serve.pick_port(8080, taken={8080}, free=lambda p: True) == 8081
    with pytest.raises(serve.ServeError, match="ports 8000 to 8002 on 127.0.0.1 are all in use"):
        serve.pick_port(8000, tries=3, free=lambda p: False)


@pytest.mark.parametrize("reply", [b"SSH-2.0-OpenSSH_9.2\r\n", b"GET /v1/models HTTP/1.1\r\n\r\n"])
def test_a_poll_that_meets_no_http_is_no_answer_yet(reply):
    # The second reply is what a poll reads when it has connected to itself.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()

        def answer():
            conn, _ = listener.accept()
            with conn:
                conn.recv(4096)
                conn.sendall(reply)

        threading.Thread(target=answer, daemon=True).start()
        url = f"http://127.0.0.1:{listener.getsockname()[1]}"
        assert serve.served_ids(url + "/v1") is None


def test_the_embedding_model_is_fetched_once_into_the_uis_data_folder(tmp_path, monkeypatch):
    """From the hub, by name, as the UI is configured; a second set-up fetches nothing."""
    spec = venvs.specs()["gui"]
    monkeypatch.delenv("RAG_EMBEDDING_MODEL", raising=False)
    said = []
    folder = embedding.ensure(tmp_path, spec, say=said.append)
    assert folder == str(tmp_path / "data" / "open-webui" / "embedding"
                         / "sentence-transformers--all-MiniLM-L6-v2")
    assert embedding.present(folder) and not any(Path(folder).rglob("*.onnx"))
    assert said[-1].startswith("gui: fetched the embedding model sentence-transformers/all-MiniLM")

    def refuse(**kwargs):
        raise AssertionError("fetched again")

    assert embedding.ensure(tmp_path, spec, say=said.append, download=refuse) == folder
    assert said[-1] == f"gui: embedding model sentence-transformers/all-MiniLM-L6-v2: up to date in {folder}"
    assert embedding.for_ui(tmp_path, spec, {}) == folder
    # A model of the user's choosing is the one fetched; a folder of theirs is left alone.
    assert embedding.repo_for(spec, {"RAG_EMBEDDING_MODEL": "all-mpnet-base-v2"}) == \
        "sentence-transformers/all-mpnet-base-v2"
    assert embedding.repo_for(spec, {"RAG_EMBEDDING_MODEL": "/models/mine"}) is None


def test_a_missing_server_is_said_before_anything_starts(tmp_path, monkeypatch):
    missing = {"uvicorn", "sse_starlette"}
    monkeypatch.setattr("importlib.util.find_spec", lambda name: None if name in missing else object())
    model = tmp_path / "m.gguf"
    model.write_bytes(b"GGUF")
    with pytest.raises(serve.ServeError, match=r"not installed here \(uvicorn, sse_starlette missing\): "
                                               "run zorv-autoset --backend"):
        serve.command(home=tmp_path, record={"model": {"id": MODEL_ID, "file": str(model)}},
                      plan_doc=plan.make_plan(HW), catalog=CATALOG, python=sys.executable,
                      say=print)
    assert not (tmp_path / "logs").exists()


def test_no_recorded_model_is_one_line(tmp_path):
    with pytest.raises(serve.ServeError, match="no model is set up yet: run zorv-autoset --download"):
        serve.command(home=tmp_path, record=None, plan_doc=plan.make_plan(HW), catalog=CATALOG,
                      say=print)


# --------------------------------------------------------------------------- for real

needs_server = pytest.mark.skipif(
    __import__("importlib").util.find_spec("llama_cpp") is None
    or __import__("importlib").util.find_spec("sse_starlette") is None,
    reason="llama-cpp-python with its server extra is not installed (CI installs it)")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _record(home: Path, entry: dict) -> None:
    (home / "config").mkdir(parents=True, exist_ok=True)
    (home / "config" / "config.json").write_text(json.dumps({"setup": {
        "runtime": "llama.cpp", "engine_backend": "cpu", "components": ["backend"],
        "when": "2026-01-01T00:00:00+00:00", "model": entry}}))


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    pytest.importorskip("gguf", reason="the gguf package writes the test model (CI installs it)")
    from tiny_model import write_tiny_model

    return write_tiny_model(tmp_path_factory.mktemp("model") / "tiny.gguf")


@pytest.fixture
def home(tmp_path, tiny):
    home = tmp_path / "home"
    _record(home, {"id": MODEL_ID, "name": "Qwen2.5 1.5B Instruct", "quantisation": "Q4_K_M",
                   "file": str(tiny)})
    return home


class Serving:
    """``zorv-autoset --serve`` in a process group of its own, its output read line by line."""

    def __init__(self, home, *args, env=None, ready="Ctrl-C stops"):
        self.lines = []
        run_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run_env.update(env or {})
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zorv_builder", "--serve", "--home", str(home), *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=run_env,
            cwd=home.parent, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + 90
        while not any(ready in line for line in self.lines):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self._reader.join(5)
                self.stop(signal.SIGKILL)
                raise AssertionError("serve did not come up:\n" + "".join(self.lines))
            time.sleep(0.05)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    @property
    def text(self):
        return "".join(self.lines)

    def descendants(self):
        import psutil

        return psutil.Process(self.proc.pid).children(recursive=True)

    def stop(self, signum=signal.SIGINT):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signum)  # as a terminal sends Ctrl-C: to the foreground group
        status = self.proc.wait(timeout=60)
        self._reader.join(5)
        return status


def _post(url, doc, timeout=60):
    request = urllib.request.Request(url, data=json.dumps(doc).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as resp:
        return json.load(resp)


def _get(url):
    with urllib.request.urlopen(url, timeout=10) as resp:
        return json.load(resp)


def _api(text):
    return next(line.split("API: ", 1)[1].split()[0] for line in text.splitlines() if "API: " in line)


@needs_server
def test_serve_answers_under_the_catalog_id_at_the_plans_context(home):

    hw = detection.detect(replay="")  # this machine, as the command detects it
    expected = next(r for r in plan.make_plan(hw)["rows"] if r["model"] == MODEL_ID)
    port = _free_port()
    serving = Serving(home, "--no-browser", "--port", str(port))
    try:
        url = _api(serving.text)
        assert url == f"http://127.0.0.1:{port}/v1"
        assert [m["id"] for m in _get(url + "/models")["data"]] == [MODEL_ID]
        # A prompt longer than llama-cpp-python's default 2048 tokens fits only at the plan's context.
        long_prompt = "hello world " * 230  # about 2,300 of the tiny model's tokens
        answer = _post(url + "/chat/completions", {
            "model": MODEL_ID, "max_tokens": 4,
            "messages": [{"role": "user", "content": long_prompt}]})
        assert answer["model"] == MODEL_ID and answer["choices"][0]["message"]["content"]
        assert 2048 < answer["usage"]["prompt_tokens"] < expected["context"]
        log = (home / "logs" / "serve-server.log").read_text()
        assert f"n_ctx                 = {expected['context']}" in log
        assert f"with a context of {expected['context']} tokens, the plan's" in serving.text
    finally:
        status = serving.stop()
    assert status == 0 and "stopped the server" in serving.text


@needs_server
@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 0), (signal.SIGTERM, 143)])
def test_stopping_leaves_no_process_behind(home, signum, status):
    serving = Serving(home, "--no-browser", "--port", str(_free_port()))
    children = serving.descendants()
    assert children, "the server runs as a child of the command"
    assert serving.stop(signum) == status
    import psutil

    _, alive = psutil.wait_procs(children, timeout=10)
    assert not alive, alive
    with pytest.raises(OSError):
        _get(_api(serving.text) + "/models")


@needs_server
def test_a_port_in_use_is_said_and_another_taken(home):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        serving = Serving(home, "--no-browser", "--port", str(port))
        try:
            url = _api(serving.text)
            assert f"port {port} is in use; the server takes" in serving.text
            assert url != f"http://127.0.0.1:{port}/v1"
            assert [m["id"] for m in _get(url + "/models")["data"]] == [MODEL_ID]
        finally:
            assert serving.stop() == 0


# --------------------------------------------------------------------------- the chat UI

# Stands in for Open WebUI: checks its command line and environment, asks the server it
# was pointed at, reports all that, starts a helper of its own (which must be stopped
# with it), then answers /health until it is told to stop.
STAND_IN = '''\
import json, os, subprocess, sys, urllib.request
from http.server import BaseHTTPRequestHandler, HTTPServer
args = sys.argv[1:]
report = {"args": args, "env": {k: v for k, v in os.environ.items()
          if k.startswith(("OPENAI_", "OLLAMA_", "ENABLE_", "WEBUI_", "DATA_DIR", "OFFLINE",
                           "RAG_", "DEFAULT_INTERFACE"))}}
base = os.environ.get("OPENAI_API_BASE_URL") or os.environ.get("OLLAMA_BASE_URL")
path = "/models" if os.environ.get("OPENAI_API_BASE_URL") else "/api/tags"
with urllib.request.urlopen(base + path, timeout=10) as resp:
    report["upstream"] = json.load(resp)
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
report["helper"] = helper.pid
with open(os.environ["ZORV_TEST_UI_REPORT"], "w") as f:
    json.dump(report, f)
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/health" else 404)
        self.end_headers()
    def log_message(self, *a):
        pass
HTTPServer(("127.0.0.1", int(args[args.index("--port") + 1])), H).serve_forever()
'''


def _stand_in_ui(home: Path) -> Path:
    program = home / "venvs" / "gui" / "bin" / "open-webui"
    program.parent.mkdir(parents=True)
    program.write_text(f"#!{sys.executable}\n" + STAND_IN)
    program.chmod(0o755)
    return program


def _browser(tmp_path):
    """A stand-in for the user's browser ($BROWSER): notes the address it was asked to open."""
    opened = tmp_path / "opened.txt"
    program = tmp_path / "browser"
    program.write_text(f"#!/bin/sh\necho \"$1\" >> {opened}\n")
    program.chmod(0o755)
    return f"{program} %s", opened


@needs_server
@pytest.mark.parametrize("no_browser", [False, True])
def test_the_chat_ui_starts_against_the_server_and_stops_with_it(home, tmp_path, no_browser):
    import psutil

    _stand_in_ui(home)
    vectors = home / "data" / "open-webui" / "embedding" / "sentence-transformers--all-MiniLM-L6-v2"
    vectors.mkdir(parents=True)
    for name in embedding.NEEDED:  # as the set-up left it
        (vectors / name).write_text("{}")
    report = tmp_path / "ui.json"
    browser, opened = _browser(tmp_path)
    env = {"ZORV_TEST_UI_REPORT": str(report), "DISPLAY": ":99", "BROWSER": browser}
    args = ["--port", str(_free_port())] + (["--no-browser"] if no_browser else [])
    serving = Serving(home, *args, env=env)
    try:
        seen = json.loads(report.read_text())
        url = _api(serving.text)
        ui = next(line.split("chat UI: ", 1)[1].strip() for line in serving.lines if "chat UI: " in line)
        assert seen["args"][:3] == ["serve", "--host", "127.0.0.1"]
        assert ui == f"http://127.0.0.1:{seen['args'][4]}"  # the port it was given is the one said
        assert seen["env"]["OPENAI_API_BASE_URL"] == url and seen["env"]["ENABLE_OLLAMA_API"] == "False"
        assert seen["env"]["DATA_DIR"] == str(home / "data" / "open-webui")
        # Offline, on the local copy of its embedding model; no release notes over the chat.
        assert seen["env"]["OFFLINE_MODE"] == "True"
        assert seen["env"]["RAG_EMBEDDING_MODEL"] == str(vectors)
        assert json.loads(seen["env"]["DEFAULT_INTERFACE_SETTINGS"])["showChangelog"] is False
        assert [m["id"] for m in seen["upstream"]["data"]] == [MODEL_ID]
        assert (opened.read_text().split() if opened.exists() else []) == ([] if no_browser else [ui])
        helper = psutil.Process(seen["helper"])
    finally:
        assert serving.stop() == 0
    assert "stopped the chat UI and the server" in serving.text
    psutil.wait_procs([helper], timeout=10)
    assert not helper.is_running() or helper.status() == psutil.STATUS_ZOMBIE


def test_where_ollama_serves_the_model_the_chat_ui_is_pointed_at_it(tmp_path):
    home = tmp_path / "home"
    _record(home, {"id": MODEL_ID, "name": "Qwen2.5 1.5B Instruct", "quantisation": "Q4_K_M",
                   "tag": "qwen2.5:1.5b"})
    _stand_in_ui(home)
    report = tmp_path / "ui.json"
    with OllamaServer(tags=["qwen2.5:1.5b"]) as ollama:
        serving = Serving(home, "--no-browser",
                          env={"ZORV_TEST_UI_REPORT": str(report), "OLLAMA_HOST": ollama.url})
        try:
            seen = json.loads(report.read_text())
        finally:
            assert serving.stop() == 0
    assert seen["env"]["OLLAMA_BASE_URL"] == ollama.url and seen["env"]["ENABLE_OLLAMA_API"] == "True"
    assert "OPENAI_API_BASE_URL" not in seen["env"]
    assert f"Ollama serves qwen2.5:1.5b at {ollama.url}" in serving.text
    assert "Ctrl-C stops the chat UI\n" in serving.lines
    assert not (home / "logs" / "serve-server.log").exists()  # no server of ours


# --------------------------------------------------------------------------- a real browser

PAGE = """<!doctype html><title>chat</title><pre id="out">waiting</pre><script>
fetch(%(api)s + "/chat/completions", {method: "POST", headers: {"Content-Type": "application/json"},
  body: JSON.stringify({model: %(model)s, max_tokens: 6, messages: [{role: "user", content: "hello"}]})})
  .then(r => r.json())
  .then(d => { document.getElementById("out").textContent = "ANSWER[" + d.model + "]:" +
                                                            d.choices[0].message.content; })
  .catch(e => { document.getElementById("out").textContent = "FAILED:" + e; });
</script>"""


def _chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


def _browser_env():
    """The browser's environment without the sanitizer run's preloads: the browser is not
    ours, and with the ASan runtime preloaded it never gets to load the page."""
    drop = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"}
    return {k: v for k, v in os.environ.items() if k not in drop}


@needs_server
@pytest.mark.skipif(_chromium() is None,
                    reason="headless Chromium is not installed (CI installs Debian's chromium)")
def test_a_browser_page_gets_an_answer_through_the_servers_api(home, tmp_path):
    serving = Serving(home, "--no-browser", "--port", str(_free_port()))
    try:
        api = _api(serving.text)
        page = (PAGE % {"api": json.dumps(api), "model": json.dumps(MODEL_ID)}).encode()

        class Page(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        with ThreadingHTTPServer(("127.0.0.1", 0), Page) as site:
            threading.Thread(target=site.serve_forever, daemon=True).start()
            dom = subprocess.run(
                [_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=20000",
                 "--dump-dom", f"http://127.0.0.1:{site.server_address[1]}/"],
                capture_output=True, text=True, timeout=120, env=_browser_env()).stdout
            site.shutdown()
    finally:
        serving.stop()
    assert f"ANSWER[{MODEL_ID}]:" in dom, dom[-2000:]
    assert dom.split(f"ANSWER[{MODEL_ID}]:", 1)[1].split("</pre>")[0].strip()
