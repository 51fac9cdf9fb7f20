"""Loopback servers that answer like the model hub (one repository) and like Ollama's pull API.

The hub side answers what huggingface_hub asks when it fetches one file: a HEAD on
``/<repo>/resolve/<revision>/<file>`` whose headers carry the commit
(``X-Repo-Commit``), the content's SHA-256 (``X-Linked-Etag``, ``ETag``) and size
(``X-Linked-Size``), then a GET of the same path, with ``Range: bytes=N-`` to resume.
"""

from __future__ import annotations

import hashlib
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMMIT = "0123456789abcdef0123456789abcdef01234567"


def write_small_gguf(path, *, tensor_floats: int = 64 * 1024):
    """A valid GGUF file of a few hundred KB (metadata and one tensor); not a runnable model."""
    import numpy as np
    from gguf import GGUFWriter

    writer = GGUFWriter(str(path), "llama")
    writer.add_name("zorv-download-test")
    writer.add_context_length(128)
    writer.add_tensor("token_embd.weight",
                      np.arange(tensor_floats, dtype=np.float32).reshape(-1, 64))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Running:
    """A server on 127.0.0.1 with a free port, served from a thread until closed."""

    def __init__(self, handler):
        self.requests: list[tuple[str, str, dict]] = []
        self.server = _Server(("127.0.0.1", 0), handler)
        self.server.owner = self
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        # A short poll interval: closing waits for the serving loop's next look.
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class HubServer(_Running):
    """Serves ``files`` ({path in repo: bytes or another buffer}) of repository ``repo``.

    ``cut_after``: the first full GET sends this many bytes, then drops the connection.
    ``published_sha``: the SHA-256 announced, in place of the real one.
    ``published_size``: the size announced (``X-Linked-Size``), in place of the real one.
    ``status``: answer every request with this HTTP status instead.
    ``redirect_to``: a server (a CDN) the file's requests are sent on to with a 302, as
    the hub does for large files; the 302 carries the file's checksum and size.
    ``overrun``: a GET sends the file, then this many more bytes (chunked, no length).
    ``ignore_range``: a GET always sends the whole file with status 200.
    ``gate``: a threading.Event a GET waits on after its first ``gate_after`` bytes.
    """

    def __init__(self, repo, files, *, cut_after=None, published_sha=None, published_size=None,
                 status=None, redirect_to=None, overrun=0, ignore_range=False, gate=None,
                 gate_after=0, digests=None, api_status=None):
        self.repo, self.files = repo, dict(files)
        self.api_status = api_status  # the file-list API's status instead of its answer
        self.sent = 0  # body bytes sent for the files, all GETs together
        self.cut_after, self.published_sha, self.status = cut_after, published_sha, status
        self.published_size, self.redirect_to = published_size, redirect_to
        self.overrun, self.ignore_range = overrun, ignore_range
        self.gate, self.gate_after = gate, gate_after
        self.cuts = 0
        # Digests given for large (sparse) files, whose hashing would slow every answer.
        self._digests = dict(digests or {})
        super().__init__(_HubHandler)

    def digest(self, name):
        # Computed once per file: a large file's hash would otherwise delay every answer.
        if name not in self._digests:
            self._digests[name] = hashlib.sha256(self.files[name]).hexdigest()
        return self._digests[name]

    def ranges(self):
        return [h.get("Range") for m, _, h in self.requests if m == "GET"]

    def sent_authorization(self):
        return [h.get("Authorization") for _, _, h in self.requests]


class _HubHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _file(self):
        hub = self.server.owner
        prefix = f"/{hub.repo}/resolve/"
        if not self.path.startswith(prefix):
            return None, None
        _revision, _, name = self.path[len(prefix):].partition("/")
        return name, hub.files.get(name)

    def _headers_for(self, name, data):
        hub = self.server.owner
        sha = hub.published_sha or hub.digest(name)
        size = len(data) if hub.published_size is None else hub.published_size
        self.send_header("X-Repo-Commit", COMMIT)
        self.send_header("X-Linked-Etag", f'"{sha}"')
        self.send_header("ETag", f'"{sha}"')
        self.send_header("X-Linked-Size", str(size))
        self.send_header("Accept-Ranges", "bytes")

    def _redirect(self, name, data):
        self.send_response(302)
        self._headers_for(name, data)
        self.send_header("Location", self.server.owner.redirect_to + self.path)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _fail(self, status, message):
        body = json.dumps({"error": message}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if status == 404:
            self.send_header("X-Error-Code", "EntryNotFound")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _api(self):
        """The file list with sizes and LFS SHA-256 (``HfApi.model_info(files_metadata=True)``)."""
        hub = self.server.owner
        if hub.api_status:
            return self._fail(hub.api_status, "failing on purpose")
        siblings = [{"rfilename": name, "size": len(data),
                     "lfs": {"size": len(data), "sha256": hub.digest(name), "pointerSize": 134}}
                    for name, data in hub.files.items()]
        body = json.dumps({"id": hub.repo, "modelId": hub.repo, "sha": COMMIT,
                           "siblings": siblings}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_HEAD(self):
        hub = self.server.owner
        hub.requests.append(("HEAD", self.path, self.headers))
        if hub.status:
            return self._fail(hub.status, "failing on purpose")
        name, data = self._file()
        if data is None:
            return self._fail(404, "Entry not found")
        if hub.redirect_to:
            return self._redirect(name, data)
        self.send_response(200)
        self._headers_for(name, data)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()

    def do_GET(self):
        hub = self.server.owner
        hub.requests.append(("GET", self.path, self.headers))
        if self.path.split("?")[0] in (f"/api/models/{hub.repo}",) or \
                self.path.startswith(f"/api/models/{hub.repo}/revision/"):
            return self._api()
        if hub.status:
            return self._fail(hub.status, "failing on purpose")
        name, data = self._file()
        if data is None:
            return self._fail(404, "Entry not found")
        if hub.redirect_to:
            return self._redirect(name, data)
        start, end = 0, None
        wanted = self.headers.get("Range")
        if wanted and wanted.startswith("bytes=") and not hub.ignore_range:
            first, _, last = wanted[len("bytes="):].partition("-")
            start = int(first)
            end = min(int(last), len(data) - 1) if last.strip() else None
        body = memoryview(data)[start:None if end is None else end + 1]  # no copy
        ranged = start or end is not None
        self.send_response(206 if ranged else 200)
        self._headers_for(name, data)
        if ranged:
            self.send_header("Content-Range",
                             f"bytes {start}-{start + len(body) - 1}/{len(data)}")
        hub.sent += len(body)
        if hub.overrun:
            return self._send_overrun(body, hub.overrun)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if hub.gate is not None:
            self.wfile.write(body[:hub.gate_after])
            self.wfile.flush()
            hub.gate.wait(30)
            body = body[hub.gate_after:]
        if hub.cut_after is not None and hub.cuts == 0 and not start:
            hub.cuts += 1
            self.wfile.write(body[:hub.cut_after])
            self.wfile.flush()
            self.close_connection = True
            import socket

            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)

    def _send_overrun(self, body, extra):
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            self.wfile.write(b"%x\r\n" % len(body) + bytes(body) + b"\r\n")
            filler = b"x" * 65536
            for _ in range(0, extra, len(filler)):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(filler), filler))
            self.wfile.write(b"0\r\n\r\n")
        except OSError:  # the client hung up, as it should
            pass
        self.close_connection = True


class OllamaServer(_Running):
    """Answers ``/api/version`` and ``/api/pull`` like an Ollama server.

    ``events``: the NDJSON lines a pull streams; ``status``: an HTTP error status for the pull.
    """

    def __init__(self, events=None, *, status=None, error="pull model manifest: file does not exist",
                 tags=()):
        self.events, self.status, self.error, self.tags = events, status, error, list(tags)
        super().__init__(_OllamaHandler)


def pull_events(total=4_000_000, steps=8):
    digest = "sha256:" + "ab" * 32
    yield {"status": "pulling manifest"}
    for i in range(steps + 1):
        yield {"status": f"pulling {digest[7:19]}", "digest": digest, "total": total,
               "completed": total * i // steps}
    yield {"status": "verifying sha256 digest"}
    yield {"status": "writing manifest"}
    yield {"status": "success"}


class _OllamaHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _json(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        owner = self.server.owner
        owner.requests.append(("GET", self.path, dict(self.headers)))
        if self.path == "/api/version":
            return self._json(200, {"version": "0.9.0"})
        if self.path == "/api/tags":
            return self._json(200, {"models": [
                {"name": tag, "model": tag, "digest": hashlib.sha256(tag.encode()).hexdigest(),
                 "size": 1000, "modified_at": "2026-01-01T00:00:00Z", "details": {}}
                for tag in owner.tags]})
        self._json(404, {"error": "not found"})

    def do_POST(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length", 0))
        body = json.loads(self.rfile.read(length) or b"{}")
        owner.requests.append(("POST", self.path, body))
        if self.path == "/api/show" and body.get("model") in owner.tags:
            return self._json(200, {"capabilities": ["completion"], "details": {}, "model_info": {}})
        if self.path != "/api/pull":
            return self._json(404, {"error": "not found"})
        if owner.status:
            return self._json(owner.status, {"error": owner.error})
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for event in owner.events if owner.events is not None else pull_events():
            line = json.dumps(event).encode() + b"\n"
            self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")


def main(argv=None) -> int:
    """Serve one GGUF file like the hub: ``python tests/hub_server.py REPO FILE PATH [PORT]``."""
    import mmap
    import sys
    import time

    repo, name, path, *port = argv if argv is not None else sys.argv[1:]
    with open(path, "rb") as f:  # mapped, not read: the benchmark serves gigabytes
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    hub = HubServer(repo, {name: data})
    hub.digest(name)
    if port:  # the ephemeral port was only a placeholder; rebind on the one asked for
        hub.close()
        hub.server = _Server(("127.0.0.1", int(port[0])), _HubHandler)
        hub.server.owner = hub
        hub.url = f"http://127.0.0.1:{port[0]}"
        hub.thread = threading.Thread(target=hub.server.serve_forever, daemon=True)
        hub.thread.start()
    print(f"HF_ENDPOINT={hub.url}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        hub.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())


class RawServer:
    """A TCP server on 127.0.0.1 that answers each connection with ``reply(sock, request)``.

    For servers that do not behave: another protocol, an answer sent a byte at a time,
    a stream cut short or without end. ``request`` is what the client sent up to the end
    of its headers (and the body its Content-Length announced). ``requests`` keeps
    the request lines.
    """

    def __init__(self, reply):
        import socket

        self.reply, self.requests = reply, []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.05)  # so that close() need not wait for a connection
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.sock.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            try:
                conn.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                while len(body) < length:
                    body += conn.recv(65536)
                self.requests.append(head.split(b"\r\n")[0].decode())
                self.reply(conn, data)
            except OSError:  # the client went away: what a bounded reader does
                pass

    def close(self):
        self.closing.set()
        self.thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# What a RawServer's connections get: answers that are HTTP, nearly, or not at all.


def http(body: bytes, *, status=b"200 OK", length=True) -> bytes:
    head = b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\n"
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


def answer(data: bytes):
    return lambda sock, request: sock.sendall(data)


def drip(data: bytes, pause=0.05):
    def reply(sock, request):
        for i in range(len(data)):
            sock.sendall(data[i:i + 1])
            time.sleep(pause)
    return reply


def endless(head: bytes, piece: bytes):
    def reply(sock, request):
        sock.sendall(head)
        while True:
            sock.sendall(piece)
    return reply


def chunked(lines, *, end=True):
    """A pull's answer: each line a chunk; ``end=False`` cuts the stream before its last chunk."""
    def reply(sock, request):
        sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        for line in lines:
            line += b"\n"
            sock.sendall(b"%x\r\n%s\r\n" % (len(line), line))
        if end:
            sock.sendall(b"0\r\n\r\n")
    return reply
