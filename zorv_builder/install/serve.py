"""``zorv-autoset --serve``: the recorded model behind an OpenAI-compatible server, and the chat UI.

One command instead of two terminals and a browser opened by hand:

1. the model the set-up recorded, served by llama-cpp-python's server on 127.0.0.1
   under its catalog id (``--model_alias``, not the file's path) at the plan's context
   for this machine (``--n_ctx``) and the plan's GPU layers; where Ollama serves the
   model (an Ollama tag recorded, and the server lists it) Ollama is the server;
2. waited for until it answers with the model under that id;
3. the chat UI (the ``gui`` component's Open WebUI, from its own environment) started
   against it, and waited for;
4. the addresses printed, the browser opened where there is a desktop;
5. then it waits: Ctrl-C (or SIGTERM, SIGHUP) stops both, each with its whole process
   group, and leaves no process behind; so does either of them ending by itself.

A port in use is detected and the next free one taken, and said. Every input is an
explicit parameter of ``command``; the pure functions build what it runs.
"""

from __future__ import annotations

import http.client
import importlib.util
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path

from ..home.paths import Home
from ..proc import children
from ..proc import children as _children
from ..proc.children import same_interpreter
from ..settings import SERVE_HOST as HOST
from ..settings import SERVER_PORT, UI_PORT, ExitStatus
from . import pip

PORT_TRIES = 50
SERVER_WAIT = 120.0  # seconds until the model answers: loading a large file takes a while
UI_WAIT = 600.0  # Open WebUI's first start migrates its database and builds its indexes
POLL = 0.25


class ServeError(RuntimeError):
    """Serving cannot start or stopped by itself; the message is the line to show."""


@dataclass(frozen=True)
class Target:
    """What is served: the model's id, its file or Ollama tag, and how to run it."""

    model_id: str
    file: str | None = None
    tag: str | None = None
    context: int | None = None
    gpu_layers: int | None = None
    placement: str | None = None


# --------------------------------------------------------------------------- deciding (pure)


def model_id_for(entry: dict, catalog: dict):
    """The catalog id of the recorded model ``entry``, or None when the catalog lacks it.

    By the id the set-up records, else by the GGUF file's name, else by the model's name.
    """
    models = catalog.get("models") or []
    wanted = entry.get("id")
    if wanted and any(m["id"] == wanted for m in models):
        return wanted
    file = os.path.basename(str(entry.get("file") or ""))
    for model in models:
        if file and any(os.path.basename(q["file"]) == file for q in model["quants"]):
            return model["id"]
    tag = entry.get("tag")
    for model in models:
        if entry.get("name") == model["name"] or (tag and tag == model.get("ollama")):
            return model["id"]
    return None


def target_for(entry: dict, plan_doc: dict, catalog: dict) -> Target:
    """The served model from the record's ``entry`` and the plan for this machine."""
    model_id = model_id_for(entry, catalog)
    row = next((r for r in plan_doc["rows"] if r["model"] == model_id), None) if model_id else None
    if model_id is None and entry.get("id"):  # a hub or local model: its own row, by its id
        row = next((r for r in plan_doc["rows"] if r["model"] == entry["id"]), None)
        model_id = entry["id"] if row else None
    if model_id is None:  # not from the catalog: its file's name, and the plan's context
        stem = os.path.basename(str(entry.get("file") or entry.get("tag") or "model"))
        model_id = stem[:-5] if stem.lower().endswith(".gguf") else stem
    return Target(model_id=model_id, file=entry.get("file"), tag=entry.get("tag"),
                  context=row["context"] if row else plan_doc["context"],
                  gpu_layers=row["gpu_layers"] if row else None,
                  placement=row["placement"] if row else None)


def server_argv(python: str, target: Target, port: int) -> list[str]:
    """llama-cpp-python's server for ``target`` on 127.0.0.1:``port``."""

    argv = [*children.python_argv(python), "-m", "llama_cpp.server", "--model", str(target.file),
            "--model_alias", target.model_id, "--n_ctx", str(target.context),
            "--host", HOST, "--port", str(port)]
    if target.gpu_layers is not None:
        argv += ["--n_gpu_layers", str(target.gpu_layers)]
    return argv


def ui_argv(program: str, port: int) -> list[str]:
    return [program, "serve", "--host", HOST, "--port", str(port)]


def ui_env(base: dict, *, data_dir, api_url=None, ollama_url=None, embedding_dir=None) -> dict:
    """The chat UI's environment: a copy of ``base`` pointed at one server.

    ``api_url``: an OpenAI-compatible API (our server); ``ollama_url``: Ollama's server
    instead; ``embedding_dir``: the local copy of its embedding model the set-up fetched
    (offline, it could not fetch one itself). Open WebUI keeps some settings in its
    database after a first start; with ENABLE_PERSISTENT_CONFIG off it reads them from
    here each time, so the address of this run (its port can change) is the one it uses.
    """
    import json

    env = dict(base)
    env.update({
        "DATA_DIR": str(data_dir),
        "WEBUI_AUTH": "False",  # one local user: no sign-up page first
        "ENABLE_PERSISTENT_CONFIG": "False",
        "OFFLINE_MODE": "True",  # nothing fetched from model hubs at start-up
        "ENABLE_SIGNUP": "False",
        "DO_NOT_TRACK": "True", "SCARF_NO_ANALYTICS": "True", "ANONYMIZED_TELEMETRY": "False",
        # Every user's interface defaults: no release-notes dialog over the first chat,
        # no toast about newer releases (offline, it could not look).
        "DEFAULT_INTERFACE_SETTINGS": json.dumps({"showChangelog": False,
                                                  "showUpdateToast": False}),
    })
    if embedding_dir:
        env["RAG_EMBEDDING_MODEL"] = str(embedding_dir)
    if ollama_url:
        env.update({"ENABLE_OLLAMA_API": "True", "OLLAMA_BASE_URL": ollama_url,
                    "ENABLE_OPENAI_API": "False"})
    else:
        env.update({"ENABLE_OLLAMA_API": "False", "ENABLE_OPENAI_API": "True",
                    "OPENAI_API_BASE_URL": api_url, "OPENAI_API_KEY": "none"})
    return env


def has_display(env: dict, platform: str) -> bool:
    """Whether a browser window can open: macOS and Windows always, elsewhere with X or Wayland."""
    if platform in ("darwin", "win32", "cygwin"):
        return True
    return bool(env.get("DISPLAY") or env.get("WAYLAND_DISPLAY"))


def api_url(port: int) -> str:
    return f"http://{HOST}:{port}/v1"


def ui_url(port: int) -> str:
    return f"http://{HOST}:{port}"


# --------------------------------------------------------------------------- ports


def port_free(port: int, host: str = HOST) -> bool:
    """Whether a server can listen on ``host:port`` now (nothing else listens there)."""

    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        # As the servers will bind: a port left in TIME_WAIT by a server just stopped is free.
        if os.name == "posix":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
        except OSError:
            return False
    return True


def pick_port(wanted: int, taken=(), tries: int = PORT_TRIES, free=port_free) -> int:
    """``wanted`` when free, else the next free port after it (not one of ``taken``)."""
    for port in range(wanted, min(wanted + tries, 65536)):
        if port not in taken and free(port):
            return port
    raise ServeError(f"ports {wanted} to {min(wanted + tries, 65536) - 1} on {HOST} are all in use")


# --------------------------------------------------------------------------- asking servers


def _get_json(url: str, timeout: float = 2.0, limit: int = 1 << 20):

    with urllib.request.urlopen(url, timeout=timeout) as resp:
        return json.loads(resp.read(limit).decode("utf-8"))


def _no_answer():
    """What a poll that finds no server (yet) meets: a refused or reset connection, a reply
    that is not HTTP, or no JSON. A client polling a free port of the ephemeral range can
    even connect to itself (a TCP self-connect) and read its own request back as the reply."""

    return (OSError, ValueError, http.client.HTTPException)


def served_ids(url: str):
    """The model ids an OpenAI-compatible server at ``url`` lists, or None when it does not answer."""
    try:
        doc = _get_json(url.rstrip("/") + "/models")
    except _no_answer():
        return None
    data = doc.get("data") if isinstance(doc, dict) else None
    return [m.get("id") for m in data if isinstance(m, dict)] if isinstance(data, list) else []


def ollama_has(url: str, tag: str) -> bool:
    """Whether the Ollama server at ``url`` answers and has ``tag``."""
    try:
        doc = _get_json(url.rstrip("/") + "/api/tags")
    except _no_answer():
        return False
    names = {m.get("name") for m in (doc.get("models") or []) if isinstance(m, dict)} \
        if isinstance(doc, dict) else set()
    return tag in names or (":" not in tag and f"{tag}:latest" in names)


def answers(url: str) -> bool:
    """Whether anything answers HTTP at ``url`` with a status below 500."""

    try:
        with urllib.request.urlopen(url, timeout=2.0) as resp:
            return resp.status < 500
    except urllib.error.HTTPError as exc:
        return exc.code < 500
    except _no_answer():
        return False


def _last_lines(log, count: int = 3) -> str:
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = [line.strip() for line in f.read().splitlines() if line.strip()]
    except OSError:
        return ""
    return " / ".join(lines[-count:])


def wait_for(ready, children, what: str, timeout: float, *, sleep=time.sleep,
             clock=time.monotonic) -> None:
    """Poll ``ready()`` until it is true; ServeError when a child ends or ``timeout`` passes.

    ``children``: (name, Popen, log, port) of the children that must stay running meanwhile.
    """
    end = clock() + timeout
    while True:
        for name, proc, log, _port in children:
            status = proc.poll()
            if status is not None:
                said = _last_lines(log)
                raise ServeError(f"{name} stopped with status {status} before {what} answered"
                                 + (f": {said}" if said else "") + f" (log: {log})")
        if ready():
            return
        if clock() >= end:
            raise ServeError(f"{what} did not answer within {timeout:g} s")
        sleep(POLL)


# --------------------------------------------------------------------------- the command


def _start(argv, log, *, env, cwd):


    os.makedirs(os.path.dirname(log), exist_ok=True)
    f = pip._open_log(Path(log))
    try:
        f.write("$ " + " ".join(argv) + "\n")
        f.flush()
        # A process group of its own (the helper's way), so stopping it stops all it started.
        return _children.popen(argv, stdout=f, stderr=f, stdin=_devnull(), env=env, cwd=str(cwd))
    except OSError as exc:
        raise ServeError(f"cannot start {argv[0]}: {exc.strerror or exc}") from None
    finally:
        f.close()  # the child holds its own copy


def _devnull():

    return subprocess.DEVNULL


def _stop(children) -> None:

    for _name, proc, _log, _port in reversed(children):  # the UI first: it talks to the server
        _children.stop(proc)


def command(*, home, record, plan_doc, catalog, python=None, ui_program=None, env=None,
            open_browser=True, port=SERVER_PORT, ui_port=UI_PORT, ollama_url=None,
            platform=None, browser=None, say) -> int:
    """Serve the recorded model (and the chat UI when ``ui_program`` is given); the exit status.

    home: the zorv home (logs, the UI's data); record: the set-up's record (``"setup"``
    of config.json) or None; plan_doc: the plan for this machine; catalog: the model
    catalog; python: the interpreter with llama-cpp-python's server; ui_program: Open
    WebUI's program, or None when the gui component is not installed; env: the
    environment the children's copies are made from; ollama_url: Ollama's address;
    platform: ``sys.platform``; browser: ``webbrowser.open``; say: where each line goes.
    """
    env = dict(os.environ if env is None else env)
    python = python or sys.executable
    logs = os.fspath(Home.at(home).logs)
    entry = (record or {}).get("model") if isinstance(record, dict) else None
    if not isinstance(entry, dict) or not (entry.get("file") or entry.get("tag")):
        raise ServeError("no model is set up yet: run zorv-autoset --download first")
    target = target_for(entry, plan_doc, catalog)
    children = []
    try:
        if target.tag and ollama_url and ollama_has(ollama_url, target.tag):
            say(f"Ollama serves {target.tag} at {ollama_url} (OpenAI-compatible API: {ollama_url}/v1)")
            base, ollama = None, ollama_url
        elif target.file and os.path.isfile(target.file):
            # The engine runs in the server: it gets the variables its build needs (an
            # override, a library path) that the set-up recorded.
            from . import engine_build

            base, ollama = _start_server(target, python, port, engine_build.engine_env(record, env),
                                         home, logs, children, say), None
        elif target.file:
            raise ServeError(f"the recorded model file {target.file} is not there: run "
                             "zorv-autoset --download again")
        else:
            raise ServeError(f"the recorded model is the Ollama tag {target.tag}, and no Ollama "
                             f"server with it answers at {ollama_url}: start it with `ollama serve`")
        opened = None
        if ui_program:
            chosen = pick_port(ui_port, {children[0][3]} if children else ())
            if chosen != ui_port:
                say(f"port {ui_port} is in use; the chat UI takes {chosen}")
            from . import embedding, venvs

            data_dir = os.fspath(Home.at(home).data / "open-webui")
            os.makedirs(data_dir, exist_ok=True)
            log = os.path.join(logs, "serve-gui.log")
            vectors = embedding.for_ui(home, venvs.specs()["gui"], env)
            proc = _start(ui_argv(ui_program, chosen), log, cwd=home,
                          env=ui_env(env, data_dir=data_dir, api_url=base, ollama_url=ollama,
                                     embedding_dir=vectors))
            children.append(("the chat UI", proc, log, chosen))
            say(f"starting the chat UI (Open WebUI; its first start takes a minute or more; log: {log})")
            wait_for(lambda: answers(ui_url(chosen) + "/health"), children, "the chat UI", UI_WAIT)
            opened = ui_url(chosen)
            say(f"chat UI: {opened}")
        else:
            say("the chat UI is not installed (zorv-autoset --gui installs Open WebUI into an "
                "environment of its own)")
        if not children:
            return ExitStatus.OK  # Ollama serves and there is no UI: nothing of ours to run
        if opened and open_browser and has_display(env, platform or sys.platform):
            import webbrowser

            (browser or webbrowser.open)(opened)
            say(f"opened {opened} in the browser")
        say("Ctrl-C stops " + ("both" if len(children) > 1 else children[0][0]))
        while True:
            for name, proc, log, _port in children:
                if proc.poll() is not None:
                    said = _last_lines(log)
                    raise ServeError(f"{name} stopped by itself with status {proc.returncode}"
                                     + (f": {said}" if said else "") + f" (log: {log})")
            time.sleep(POLL)
    except KeyboardInterrupt as exc:
        _stop(children)
        from ..proc import signals as _signals

        if _signals.signum_of(exc) != _signals.SIGINT:
            raise
        _signals.forget_unhandled()
        say("stopped " + " and ".join(c[0] for c in reversed(children)) if children else "stopped")
        return ExitStatus.OK
    finally:
        _stop(children)


SERVER_MODULES = ("llama_cpp", "uvicorn", "sse_starlette")  # the bindings and their server extra


def server_missing(python, find_spec=None):
    """What of llama-cpp-python's server this interpreter lacks (asked without importing it)."""


    if not same_interpreter(python):
        return []  # another interpreter: its own start says so
    find_spec = find_spec or importlib.util.find_spec
    return [name for name in SERVER_MODULES if find_spec(name) is None]


def _start_server(target: Target, python, port, env, home, logs, children, say) -> str:
    missing = server_missing(python)
    if missing:
        raise ServeError(f"llama-cpp-python's server is not installed here ({', '.join(missing)} "
                         "missing): run zorv-autoset --backend first")
    chosen = pick_port(port)
    if chosen != port:
        say(f"port {port} is in use; the server takes {chosen}")
    where = {"gpu": "on the GPU", "cpu": "on the CPU",
             "partial": f"{target.gpu_layers} layers on the GPU"}.get(target.placement, "")
    say(f"serving {target.model_id} ({os.path.basename(target.file)}) with a context of "
        f"{target.context} tokens, the plan's for this machine" + (f", {where}" if where else ""))
    log = os.path.join(logs, "serve-server.log")
    server_env = dict(env)
    proc = _start(server_argv(python, target, chosen), log, env=server_env, cwd=home)
    children.append(("the server", proc, log, chosen))
    url = api_url(chosen)
    wait_for(lambda: target.model_id in (served_ids(url) or ()), children,
             "the server", SERVER_WAIT)
    say(f"OpenAI-compatible API: {url} (model {target.model_id!r})")
    return url

