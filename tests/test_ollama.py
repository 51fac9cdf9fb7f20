"""Talking to Ollama servers that do not behave: every answer bounded in time and size, one line."""

import io
import json
import time

import pytest
from hub_server import OllamaServer, RawServer, answer, chunked, drip, endless, http

from zorv_builder.detect import ollama, runtimes
from zorv_builder.model import download as models
from zorv_builder.ui.progress import Display

VERSION = http(b'{"version": "0.5.7"}')


# --------------------------------------------------------------------------- the probe


@pytest.mark.parametrize("reply, why", [
    (answer(VERSION), None),
    (answer(http(b'{"version": "0.1.32-rc1"}', length=False)), None),  # to the end of the stream
    (answer(b"SSH-2.0-OpenSSH_9.6\r\n"), "not in HTTP"),
    (answer(b"\x00\x01\x02garbage\r\n\r\n"), "not in HTTP"),
    (answer(http(b"1")), "not like an Ollama server"),
    (answer(http(b"null")), "not like an Ollama server"),
    (answer(http(b'"this is no version"')), "not like an Ollama server"),
    (answer(http(b'{"version": "this is no version"}')), "not like an Ollama server"),
    (answer(http(b'{"version": 5}')), "not like an Ollama server"),
    (answer(http(b"[" * 30000 + b"]" * 30000)), "not like an Ollama server"),
    (answer(http(b'{"version": "0.5.7"}', status=b"404 Not Found")), "answered HTTP 404"),
    (answer(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}"), "ended its answer early"),
    (answer(b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"), "more than 64 KiB"),
    (endless(b"HTTP/1.1 200 OK\r\n\r\n", b"x" * 65536), "more than 64 KiB"),
    (endless(b"HTTP/1.1 200 OK\r\nX-Long: ", b"y" * 65536), "longer than"),
    (drip(VERSION), "no answer from"),  # a byte every 50 ms: slow, and never done in time
    (answer(b""), "closed the connection without answering"),
])
def test_probe_gives_one_verdict_within_its_deadline(reply, why):
    with RawServer(reply) as server:
        started = time.monotonic()
        verdict = ollama.probe(server.url, deadline=0.5)
        took = time.monotonic() - started
    assert took < 1.5, "the probe outlived its deadline"
    assert verdict.running is (why is None), verdict
    if why:
        assert why in verdict.error and "\n" not in verdict.error
        assert verdict.version is None
    else:
        assert verdict.version in ("0.5.7", "0.1.32-rc1") and verdict.url == server.url


def test_probe_of_nothing_listening_and_of_an_address_that_is_none(monkeypatch):
    assert "nothing answers on" in ollama.probe(_closed_port(), deadline=0.5).error
    for value in ("http://127.0.0.1 1:11434", "127.0.0.1\x1b[2J", "http://me:s3cret@127.0.0.1 x"):
        monkeypatch.setenv("OLLAMA_HOST", value)
        verdict = ollama.probe()
        assert not verdict.running and verdict.misconfigured
        assert verdict.error.startswith("OLLAMA_HOST=") and "s3cret" not in verdict.error


def test_user_info_is_neither_sent_in_the_host_nor_shown(monkeypatch):
    with RawServer(answer(VERSION)) as server:
        port = server.url.rsplit(":", 1)[1]
        monkeypatch.setenv("OLLAMA_HOST", f"http://me:s3cret@127.0.0.1:{port}")
        verdict = ollama.probe()
    assert verdict.running and verdict.url == server.url
    assert server.requests == ["GET /api/version HTTP/1.1"]


def _closed_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.mark.parametrize("version, looks", [
    ("0.5.7", True), ("0.0.0", True), ("0.1.32-rc1", True), ("v0.6.0", True),
    ("5", False), ("", False), ("this is no version", False), ("0.5.7 ", False), ("0..1", False),
    ("1.2-", False), ("1.2-\u00e9", False), (5, False), (None, False), ("9" * 65, False),
])
def test_what_counts_as_a_version(version, looks):
    assert ollama.looks_like_version(version) is looks


# --------------------------------------------------------------------------- the pull


def _events(*events):
    return [json.dumps(e).encode() if not isinstance(e, bytes) else e for e in events]


SUCCESS = _events({"status": "pulling manifest"}, {"status": "success"})


@pytest.mark.parametrize("reply, why", [
    (chunked(_events([])), "not its pull progress"),
    (chunked(_events("success")), "not its pull progress"),
    (chunked(_events(5)), "not its pull progress"),
    (chunked(_events(None)), "not its pull progress"),
    (chunked(_events({"status": 5})), "not its pull progress"),
    (chunked(_events({"status": "pulling x", "total": 10**400, "completed": 1})), "not its pull progress"),
    (chunked(_events({"status": "pulling x", "total": 1e400, "completed": 1})), "not its pull progress"),
    (chunked(_events({"status": "pulling x", "total": -1, "completed": 1})), "not its pull progress"),
    (chunked(_events({"status": "pulling x", "total": True, "completed": 1})), "not its pull progress"),
    (chunked([b"[" * 100000]), "not its pull progress"),
    (chunked([b"{not json"]), "not its pull progress"),
    (chunked(_events({"error": "max retries exceeded"})), "says: max retries exceeded"),
    (chunked(_events({"error": {"nested": ["x"]}})), "says: an error without a message"),
    (chunked(_events({"status": "pulling manifest"}), end=False), "before the pull was done"),
    (chunked(_events({"status": "pulling manifest"})), "without reporting success"),
    (answer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), "broken chunked stream"),
    (endless(b"HTTP/1.1 200 OK\r\n\r\n", b"z" * 65536), "a line longer than 1 MiB"),
    (endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n", b"z" * 65536),
     "a line longer than 1 MiB"),  # a chunk of 2**60 bytes is passed on, not gathered
    (answer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"1" * 100 + b"\r\n"),
     "a chunk size longer than 64 bytes"),
    (answer(http(b'{"error": "pull model manifest: file does not exist"}', status=b"404 NF")),
     "HTTP 404: pull model manifest: file does not exist"),
    (answer(b"SSH-2.0-OpenSSH_9.6\r\n"), "not in HTTP"),
])
def test_a_pull_that_goes_wrong_is_one_line(reply, why):
    with RawServer(reply) as server, pytest.raises(models.DownloadError) as info:
        models.pull_ollama("tiny:1b", base=server.url, display=Display(io.StringIO()), timeout=2)
    text = str(info.value)
    assert why in text and "\n" not in text and text.startswith(("pulling tiny:1b", server.url))


def test_a_pull_that_stalls_ends_at_its_line_deadline():
    with RawServer(drip(b"HTTP/1.1 200 OK\r\n\r\n" + b"x" * 1000, pause=0.1)) as server, \
            pytest.raises(models.HubUnreachable, match="no answer from"):
        started = time.monotonic()
        models.pull_ollama("tiny:1b", base=server.url, display=Display(io.StringIO()), timeout=0.5)
    assert time.monotonic() - started < 2


def test_a_pull_shows_progress_never_past_all_and_succeeds():
    lines = _events({"status": "pulling ab", "total": 1000, "completed": 400},
                    {"status": "pulling ab", "total": 1000, "completed": 10500}, *SUCCESS)
    out = io.StringIO()
    with RawServer(chunked(lines, end=False)) as server:  # cut after success: the pull is done
        assert models.pull_ollama("tiny:1b", base=server.url, display=Display(out)) == "tiny:1b"
    shown = out.getvalue().splitlines()
    assert "pulling ab: 40% (400 B of 1.0 KB)" in shown
    assert "pulling ab: 100% (1.0 KB of 1.0 KB)" in shown and shown[-1] == "success"


# --------------------------------------------------------------------------- one verdict


def test_the_runtime_report_reads_the_verdict_it_is_given(monkeypatch):
    monkeypatch.setattr(ollama, "probe", lambda **kw: pytest.fail("probed a second time"))
    down = ollama.Verdict("http://127.0.0.1:1", False, error="http://127.0.0.1:1 answered, but not "
                                                           "like an Ollama server")
    found = runtimes.detect_ollama({"PATH": ""}, server=down)
    assert found["status"] == "absent" and found["url"] == "http://127.0.0.1:1"
    up = ollama.Verdict("http://127.0.0.1:1", True, version="0.5.7")
    assert runtimes.detect_ollama({"PATH": ""}, server=up)["status"] == "present"


def test_the_real_pull_stand_in_still_pulls():
    with OllamaServer() as server:
        assert ollama.probe(server.url).running
        assert models.pull_ollama("tiny:1b", base=server.url, display=Display(io.StringIO())) == "tiny:1b"
