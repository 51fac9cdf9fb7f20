"""Getting the model: GGUF download from a loopback hub, Ollama pull from a loopback server."""

import io
import os
import socket

import pytest

pytest.importorskip("huggingface_hub", reason="huggingface_hub is not installed")
pytest.importorskip("gguf", reason="the gguf package is not installed")

from hub_fixtures import FILE
from hub_server import OllamaServer, pull_events
from huggingface_hub import constants

from zorv_builder.model import download as models
from zorv_builder.model.kind import Model
from zorv_builder.ui.progress import Display, _progress, _progress_class

pytestmark = pytest.mark.usefixtures("hub_env")


def closed_port() -> str:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def listing(directory):
    return sorted(os.listdir(directory)) if os.path.isdir(directory) else []


# --------------------------------------------------------------------------- GGUF download


def test_download_verifies_and_moves_into_place_then_keeps_it(hub, choice, gguf_bytes, tmp_path, monkeypatch):
    server = hub()
    monkeypatch.setenv("HF_ENDPOINT", server.url)  # read at the call, as the hub client defines it
    monkeypatch.setenv("HF_TOKEN", "hf_zorvtesttoken")
    out = io.StringIO()
    path = models.download_gguf(choice, tmp_path / "models", display=Display(out))
    assert path == tmp_path / "models" / FILE and path.read_bytes() == gguf_bytes
    assert listing(tmp_path / "models") == [FILE]
    assert all(h.get("Authorization") == "Bearer hf_zorvtesttoken" for _, _, h in server.requests)
    # Not a terminal: plain progress lines, ending at 100%.
    assert "100%" in out.getvalue() and "\r" not in out.getvalue()
    # A second run checks the file against the hub's checksum and downloads nothing.
    gets = len(server.ranges())
    models.download_gguf(choice, tmp_path / "models", display=Display(out))
    assert len(server.ranges()) == gets and "already downloaded" in out.getvalue()


def test_cut_connection_is_resumed_with_a_range_request(hub, choice, gguf_bytes, tmp_path):
    half = len(gguf_bytes) // 2
    server = hub(cut_after=half)
    path = models.download_gguf(choice, tmp_path / "models", endpoint=server.url, display=Display(io.StringIO()))
    assert path.read_bytes() == gguf_bytes
    first, *rest = server.ranges()
    assert first is None and rest and rest[0].startswith("bytes=")
    assert 0 < int(rest[0][6:].split("-")[0]) <= half
    assert listing(tmp_path / "models") == [FILE]


def test_partial_file_of_an_earlier_run_is_reused(hub, choice, gguf_bytes, tmp_path):
    server = hub()
    models_dir = tmp_path / "models"
    import hashlib

    # The partial file's name is keyed by the checksum the hub publishes.
    partial = models._partial_path(models_dir, choice, hashlib.sha256(gguf_bytes).hexdigest())
    models_dir.mkdir()
    partial.write_bytes(gguf_bytes[:1000])
    out = io.StringIO()
    path = models.download_gguf(choice, models_dir, endpoint=server.url, display=Display(out))
    assert path.read_bytes() == gguf_bytes and not partial.exists()
    assert server.ranges() == ["bytes=1000-"] and "resuming" in out.getvalue()


@pytest.mark.parametrize("case", ["checksum", "disk", "unreachable", "http-error"])
def test_failures_leave_nothing_under_the_final_name(case, hub, choice, tmp_path, monkeypatch):
    models_dir = tmp_path / "models"
    if case == "checksum":
        endpoint, expected = hub(published_sha="5" * 64).url, models.ChecksumMismatch
    elif case == "disk":
        monkeypatch.setattr(models, "_free_bytes", lambda d: 1000)
        endpoint, expected = hub().url, models.DiskFull
    elif case == "unreachable":
        endpoint, expected = closed_port(), models.HubUnreachable
    else:
        endpoint, expected = hub(status=503).url, models.HubUnreachable
    with pytest.raises(expected) as info:
        models.download_gguf(choice, models_dir, endpoint=endpoint, display=Display(io.StringIO()))
    message = str(info.value)
    assert "\n" not in message
    assert not (models_dir / FILE).exists()
    if case == "checksum":
        assert "SHA-256" in message and listing(models_dir) == []  # a wrong file is not resumed
    elif case == "disk":
        assert "not enough disk space" in message and "1.0 KB is free" in message
    else:
        assert endpoint in message


def test_ctrl_c_keeps_the_partial_file_to_resume(hub, choice, gguf_bytes, tmp_path, monkeypatch):
    from zorv_builder.model import fetch as _fetch

    def interrupted(url, fd, **kwargs):
        os.write(fd, gguf_bytes[:500])
        raise KeyboardInterrupt

    monkeypatch.setattr(_fetch, "fetch", interrupted)
    with pytest.raises(KeyboardInterrupt):
        models.download_gguf(choice, tmp_path / "m", endpoint=hub().url, display=Display(io.StringIO()))
    [left] = listing(tmp_path / "m")  # the lock file went with the run
    assert left.startswith(FILE + ".") and left.endswith(models.PARTIAL_SUFFIX)
    assert (tmp_path / "m" / left).read_bytes() == gguf_bytes[:500]


def test_offline_mode_uses_only_what_is_there(hub, choice, gguf_bytes, tmp_path, monkeypatch):
    server = hub()
    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", True)
    with pytest.raises(models.DownloadError, match="offline mode"):
        models.download_gguf(choice, tmp_path, endpoint=server.url, display=Display(io.StringIO()))
    (tmp_path / FILE).write_bytes(gguf_bytes)
    assert models.download_gguf(choice, tmp_path, endpoint=server.url, display=Display(io.StringIO())) == tmp_path / FILE
    assert server.requests == []


@pytest.mark.parametrize("name, expected", [
    (None, ("Big", "Q4_K_M")),
    ("small", ("Small", "Q4_K_M")),
    ("big:8b", ("Big", "Q4_K_M")),
    ("small-q8_0.gguf", ("Small", "Q8_0")),
    ("q8_0", ("Big", "Q8_0")),
])
def test_select_by_name_tag_file_or_quantisation(name, expected):
    plan = [Model("Big", "Q4_K_M", "r/big", "big-q4_k_m.gguf", 1, "big:8b"),
            Model("Big", "Q8_0", "r/big", "big-q8_0.gguf", 2, "big:8b-q8_0"),
            Model("Small", "Q4_K_M", "r/small", "small-q4_k_m.gguf", 1, "small:1b"),
            Model("Small", "Q8_0", "r/small", "small-q8_0.gguf", 1, "small:1b-q8_0")]
    pick = models.select(plan, name)
    assert (pick.name, pick.quantisation) == expected
    with pytest.raises(models.DownloadError, match="no model 'nope'") as caught:
        models.select(plan, "nope")
    assert "did you mean" not in str(caught.value)
    # A name a letter off, or the tag's family: the close matches are named.
    with pytest.raises(models.DownloadError, match=r"no model 'smal' in the plan; did you mean Small\?"):
        models.select(plan, "smal")
    assert models.close_matches("big:8", plan) == ["Big"]


# --------------------------------------------------------------------------- Ollama pull


def test_ollama_pull_shows_progress():
    with OllamaServer() as server:
        out = io.StringIO()
        assert models.pull_ollama("tiny:1b", base=server.url, display=Display(out)) == "tiny:1b"
    lines = out.getvalue().splitlines()
    assert lines[0] == "pulling manifest" and lines[-1] == "success"
    percents = [line for line in lines if "%" in line]
    assert percents[0].endswith("0% (0 B of 4.0 MB)") and "100%" in percents[-1]
    assert ("POST", "/api/pull", {"model": "tiny:1b", "stream": True}) in server.requests


@pytest.mark.parametrize("server_kwargs, text", [
    ({"status": 404}, "HTTP 404: pull model manifest: file does not exist"),
    ({"events": [{"status": "pulling manifest"}, {"error": "max retries exceeded"}]},
     "says: max retries exceeded"),
    ({"events": list(pull_events())[:-1]}, "without reporting success"),
])
def test_ollama_pull_failures(server_kwargs, text):
    with OllamaServer(**server_kwargs) as server, pytest.raises(models.DownloadError) as info:
        models.pull_ollama("tiny:1b", base=server.url, display=Display(io.StringIO()))
    assert text in str(info.value) and server.url in str(info.value)


def test_ollama_unreachable():
    base = closed_port()
    with pytest.raises(models.HubUnreachable, match="cannot reach the Ollama server"):
        models.pull_ollama("tiny:1b", base=base, display=Display(io.StringIO()))


class _Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.mark.parametrize("out_tty, err_tty, term, bar", [
    (True, True, "xterm", True),
    (False, True, "xterm", False),
    (True, False, "xterm", False),
    (True, True, "dumb", False),
])
def test_progress_is_a_bar_on_a_terminal_and_lines_elsewhere(out_tty, err_tty, term, bar, monkeypatch):
    import sys

    monkeypatch.setenv("TERM", term)
    monkeypatch.setattr(sys, "stderr", _Stream(err_tty))
    cls = _progress_class(_Stream(out_tty))
    assert (cls is None) is bar  # None: huggingface_hub's own tqdm bar
    if bar:  # in decimal units, as the sizes said beside it (MB, not MiB)
        shown = _progress(_Stream(out_tty), "m.gguf", 2_500_000_000, 1_250_000_000)
        try:
            assert "1.25G/2.50G" in str(shown)
        finally:
            shown.close()
