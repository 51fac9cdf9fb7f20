"""The model server ``--serve`` starts: llama-cpp-python's app, behind a guard of ours.

Run as a script by the interpreter that has llama-cpp-python's server (it may be
another one than zorv_builder's, so this file imports nothing of ours). Everything it
needs comes from its parent, and nothing from the places anyone else can set or read:

- its settings (the model file, the id it is served under, the context, the GPU
  layers, the API key) arrive as one JSON line on standard input, a pipe that only
  the parent holds, so the key is on no command line (which every local user can
  read), in no file, and in no environment that a child of this one would inherit;
- the listening socket arrives already bound to 127.0.0.1 (its descriptor is named in
  those settings), so no other process can take the port between the choice and the
  start, and whatever answers there is this process;
- the server's own settings are built here, in code: its settings classes read any
  environment variable named like one of their fields (``HOST``, ``PORT``, ``API_KEY``,
  ``MODEL``, ``N_GPU_LAYERS`` ...) and its app reads ``CONFIG_FILE``, so all of those
  are taken out of the environment before it is imported;
- the app is wrapped in ``Guard``: a request whose ``Host`` is not this server's own
  address (a page that rebinds its name to 127.0.0.1) or that carries an ``Origin``
  other than the server's own (a foreign page, a CORS preflight) is refused before it
  reaches the app, whose CORS handling would let any origin in; a completion request
  gets the served id as its ``model``, so no reply names the model file's path.
"""

import json
import os
import sys

BODY_LIMIT = 32 << 20  # bytes of a completion request held to set its model field
MODEL_PATHS = ("/v1/completions", "/v1/chat/completions", "/v1/embeddings",
               "/v1/engines/copilot-codex/completions")
_DROPPED_ALWAYS = ("CONFIG_FILE", "HOST", "PORT", "API_KEY", "ENV_FILE")


def _refuse(status: int, text: str):
    body = json.dumps({"error": {"message": text, "code": status}}).encode()
    return [{"type": "http.response.start", "status": status,
             "headers": [(b"content-type", b"application/json"),
                         (b"content-length", str(len(body)).encode())]},
            {"type": "http.response.body", "body": body}]


class Guard:
    """ASGI middleware: only this server's own Host and Origin; the served id as model."""

    def __init__(self, app, *, port: int, model_id: str):
        self.app, self.model_id = app, model_id
        names = ("127.0.0.1", "localhost")
        self.hosts = {f"{n}:{port}".encode() for n in names} | {n.encode() for n in names}
        self.origins = {f"http://{n}:{port}".encode() for n in names}

    async def __call__(self, scope, receive, send):
        if scope["type"] not in ("http", "websocket"):
            return await self.app(scope, receive, send)
        headers = {}
        for key, value in scope.get("headers") or ():
            headers.setdefault(key.lower(), []).append(value)
        host = headers.get(b"host", [])
        why = None
        if len(host) != 1 or host[0].lower() not in self.hosts:
            why = (421, "this server answers only at its own address (127.0.0.1)")
        elif any(o.lower() not in self.origins for o in headers.get(b"origin", [])):
            why = (403, "requests from other web pages are refused")
        if why:
            if scope["type"] == "websocket":
                return await send({"type": "websocket.close", "code": 1008})
            for message in _refuse(*why):
                await send(message)
            return
        if scope["type"] == "http" and scope.get("method") == "POST" and \
                scope.get("path") in MODEL_PATHS:
            receive = await self._with_model(receive, send)
            if receive is None:
                return
        return await self.app(scope, receive, send)

    async def _with_model(self, receive, send):
        """The request's JSON body with ``model`` set to the served id, replayed to the app."""
        chunks, size = [], 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                return receive  # the client went away: the app sees it as it would
            chunks.append(message.get("body", b""))
            size += len(chunks[-1])
            if size > BODY_LIMIT:
                for part in _refuse(413, "the request is too large"):
                    await send(part)
                return None
            if not message.get("more_body"):
                break
        body = b"".join(chunks)
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None  # the app answers a body that is no JSON itself
        if isinstance(doc, dict):
            doc["model"] = self.model_id  # one model is served: the reply names its id
            body = json.dumps(doc).encode()
        sent = False

        async def replay():
            nonlocal sent
            if sent:
                return await receive()
            sent = True
            return {"type": "http.request", "body": body, "more_body": False}
        return replay


def clean_environment(environ, field_names) -> list:
    """Take the server's own settings out of ``environ``: the names removed."""
    wanted = {n.upper() for n in field_names} | set(_DROPPED_ALWAYS)
    gone = [name for name in list(environ) if name.upper() in wanted]
    for name in gone:
        del environ[name]
    return gone


def register_workers(endpoints) -> None:
    """The RPC workers added to the registry libllama reads, before the model loads: the
    engine's own RPC back end through the ctypes helper beside this file."""
    import importlib.util

    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rpc_child.py")
    spec = importlib.util.spec_from_file_location("_rpc_child", here)
    helper = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(helper)
    helper._end_with_parent()
    import llama_cpp  # noqa: F401  -- loads libllama and, with it, llama_cpp/lib's libggml

    names = helper.register(endpoints)
    print(f"zorv: workers registered: {', '.join(names)}", file=sys.stderr, flush=True)


def main() -> int:
    import socket

    config = json.loads(sys.stdin.readline())
    sys.stdin.close()
    # Before the server's modules are imported: they read some of these at import time.
    clean_environment(os.environ, ())
    from llama_cpp.server import settings as server_settings

    fields = set()
    for cls in (server_settings.Settings, server_settings.ConfigFileSettings,
                server_settings.ModelSettings, server_settings.ServerSettings):
        fields |= set(cls.model_fields)
    clean_environment(os.environ, fields)
    if config.get("workers"):
        register_workers(config["workers"])
    import uvicorn
    from llama_cpp.server.app import create_app

    model = {"model": config["model"], "model_alias": config["model_id"],
             "n_ctx": config["context"]}
    if config.get("gpu_layers") is not None:
        model["n_gpu_layers"] = config["gpu_layers"]
    if config.get("tensor_split"):
        model["tensor_split"] = config["tensor_split"]
    server = server_settings.ServerSettings(host=config["host"], port=config["port"],
                                            api_key=config["api_key"])
    app = create_app(server_settings=server,
                     model_settings=[server_settings.ModelSettings(**model)])
    sock = socket.socket(fileno=config["fd"])
    guarded = Guard(app, port=config["port"], model_id=config["model_id"])
    uv = uvicorn.Config(guarded, host=config["host"], port=config["port"], proxy_headers=False,
                        server_header=False, log_level="info")
    uvicorn.Server(uv).run(sockets=[sock])
    return 0


if __name__ == "__main__":
    sys.exit(main())
