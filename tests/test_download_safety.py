"""The GGUF download against a hostile world: lying servers, planted files, a second run."""

import hashlib
import io
import os
import re
import socket
import stat
import threading
import time

import pytest

pytest.importorskip("huggingface_hub", reason="huggingface_hub is not installed")
pytest.importorskip("gguf", reason="the gguf package is not installed")

from hub_fixtures import FILE, REPO

from zorv_builder.model import download as models
from zorv_builder.ui.progress import Display, LineProgress

pytestmark = pytest.mark.usefixtures("hub_env")

TOKEN = "hf_zorvtesttoken"


@pytest.fixture(scope="module")
def data(gguf_bytes):
    return gguf_bytes


def listing(directory):
    return sorted(os.listdir(directory)) if os.path.isdir(directory) else []


def in_thread(fn, *args, **kwargs):
    """Run ``fn`` in a thread; the thread, and a dict that gets its result or exception."""
    outcome = {}

    def run():
        try:
            outcome["result"] = fn(*args, **kwargs)
        except BaseException as exc:  # noqa: BLE001 - handed to the test to assert on
            outcome["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def new_file_mode() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


PROGRESS = re.compile(r"(\d+)% \(([\d.]+) (B|KB|MB|GB) of ([\d.]+) (B|KB|MB|GB)\)")
UNIT = {"B": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9}


def progress_overshoots(text: str) -> list[str]:
    """Progress lines that claim more than 100% or more bytes than the whole."""
    bad = []
    for match in PROGRESS.finditer(text):
        pct, done, done_unit, total, total_unit = match.groups()
        if int(pct) > 100 or float(done) * UNIT[done_unit] > float(total) * UNIT[total_unit]:
            bad.append(match.group())
    return bad


# --------------------------------------------------------------------------- the token


def test_token_goes_to_the_hub_and_not_to_the_host_it_redirects_to(hub, choice, data, tmp_path,
                                                                    monkeypatch):
    cdn = hub()
    server = hub(redirect_to=cdn.url)
    monkeypatch.setenv("HF_ENDPOINT", server.url)
    monkeypatch.setenv("HF_TOKEN", TOKEN)
    path = models.download_gguf(choice, tmp_path / "models", display=Display(io.StringIO()))
    assert path.read_bytes() == data
    assert server.sent_authorization() and all(a == f"Bearer {TOKEN}" for a in server.sent_authorization())
    assert cdn.ranges() and cdn.sent_authorization() == [None] * len(cdn.requests)


def test_redirect_to_a_local_file_is_refused(hub, choice, tmp_path):
    server = hub(redirect_to="file://")
    with pytest.raises(models.DownloadError, match="not an http") as info:
        models.download_gguf(choice, tmp_path / "models", endpoint=server.url, display=Display(io.StringIO()))
    assert "\n" not in str(info.value) and listing(tmp_path / "models") == []


@pytest.mark.parametrize("a, b, same", [
    ("http://hub.invalid/x", "http://HUB.invalid:80/y", True),
    ("https://hub.invalid/x", "https://hub.invalid:443/y?q", True),
    ("https://hub.invalid/x", "http://hub.invalid/x", False),  # a downgrade is another origin
    ("http://hub.invalid/x", "http://hub.invalid:8080/x", False),
    ("http://hub.invalid/x", "http://cdn.hub.invalid/x", False),
    ("http://user:pw@hub.invalid/x", "http://hub.invalid/x", True),
])
def test_origins(a, b, same):
    from zorv_builder.model import fetch as _fetch

    assert (_fetch.origin(a) == _fetch.origin(b)) is same


# --------------------------------------------------------------------------- planted files


def _plant(kind, path, victim):
    if kind == "symlink":
        os.symlink(victim, path)
    elif kind == "hardlink":
        os.link(victim, path)
    elif kind == "fifo":
        os.mkfifo(path)


@pytest.mark.parametrize("where, kind, ignore_range", [
    ("partial", "symlink", False),  # would be appended to
    ("partial", "symlink", True),   # would be truncated, filled and renamed: a link as the model
    ("partial", "hardlink", False),
    ("partial", "hardlink", True),
    ("partial", "fifo", False),     # would block the download
    ("lock", "symlink", False),
    ("lock", "fifo", False),
])
def test_planted_name_is_removed_never_written_through(where, kind, ignore_range, hub, choice,
                                                       data, tmp_path):
    if kind == "fifo" and not hasattr(os, "mkfifo"):
        pytest.skip("this system has no FIFOs")
    models_dir = tmp_path / "models"
    models_dir.mkdir()
    victim = tmp_path / "victim"
    victim.write_bytes(b"secret\n")
    victim.chmod(0o600)
    sha = hashlib.sha256(data).hexdigest()
    planted = (models._partial_path(models_dir, choice, sha) if where == "partial"
               else models_dir / f".{FILE}.lock")
    _plant(kind, planted, victim)
    server = hub(ignore_range=ignore_range)
    out = io.StringIO()
    thread, outcome = in_thread(models.download_gguf, choice, models_dir, endpoint=server.url,
                                display=Display(out))
    thread.join(10)
    if thread.is_alive():  # unblock a writer stuck on the FIFO before failing
        os.close(os.open(planted, os.O_RDONLY | os.O_NONBLOCK))
        thread.join(5)
        pytest.fail("the download hung on what was planted")
    assert "error" not in outcome, outcome.get("error")
    final = models_dir / FILE
    assert victim.read_bytes() == b"secret\n" and stat.S_IMODE(victim.stat().st_mode) == 0o600
    assert not final.is_symlink() and final.stat().st_nlink == 1 and final.read_bytes() == data
    assert stat.S_IMODE(final.stat().st_mode) == new_file_mode()
    assert listing(models_dir) == [FILE]
    said = {"symlink": "a symbolic link", "hardlink": "a hard link", "fifo": "a FIFO"}[kind]
    assert f"removed {said} found at {planted}" in out.getvalue()


def test_directory_at_the_partial_name_is_refused_by_name(hub, choice, data, tmp_path):
    models_dir = tmp_path / "models"
    partial = models._partial_path(models_dir, choice, hashlib.sha256(data).hexdigest())
    partial.mkdir(parents=True)
    with pytest.raises(models.DownloadError) as info:
        models.download_gguf(choice, models_dir, endpoint=hub().url, display=Display(io.StringIO()))
    assert str(partial) in str(info.value) and "directory" in str(info.value)
    assert not (models_dir / FILE).exists()


# --------------------------------------------------------------------------- two runs at once


def test_second_run_waits_for_the_first_and_downloads_nothing(hub, choice, data, tmp_path):
    gate = threading.Event()
    server = hub(gate=gate, gate_after=len(data) // 2)
    models_dir = tmp_path / "models"
    partial = models._partial_path(models_dir, choice, hashlib.sha256(data).hexdigest())
    first_out, second_out = io.StringIO(), io.StringIO()
    try:
        first, first_result = in_thread(models.download_gguf, choice, models_dir,
                                        endpoint=server.url, display=Display(first_out))
        assert wait_for(lambda: partial.exists() and server.ranges())  # under way, lock held
        second, second_result = in_thread(models.download_gguf, choice, models_dir,
                                          endpoint=server.url, display=Display(second_out))
        said = wait_for(lambda: "another download" in second_out.getvalue(), 5)
    finally:
        gate.set()
    first.join(10)
    second.join(10)
    assert said, second_out.getvalue()
    assert first_result.get("result") == second_result.get("result") == models_dir / FILE
    assert (models_dir / FILE).read_bytes() == data and listing(models_dir) == [FILE]
    assert len(server.ranges()) == 1  # the second run found the file in place and verified
    assert "already downloaded and verified" in second_out.getvalue()


# --------------------------------------------------------------------------- the announced size


@pytest.mark.parametrize("options, expected, says", [
    ({"overrun": 8 * 2**20}, models.ChecksumMismatch, "sent more than the {size} bytes"),
    ({"published_size": 1000}, models.DownloadError, "announced {real} bytes where the hub publishes 1000"),
], ids=["streams past it", "announces more"])
def test_server_sending_past_the_announced_size_fails_and_keeps_nothing(options, expected, says, hub,
                                                                        choice, data, tmp_path,
                                                                        monkeypatch):
    from zorv_builder.model import fetch as _fetch

    largest = []
    write_all = _fetch._write_all

    def recording(fd, view):
        write_all(fd, view)
        largest.append(os.fstat(fd).st_size)

    monkeypatch.setattr(_fetch, "_write_all", recording)
    size = options.get("published_size", len(data))
    out = io.StringIO()
    with pytest.raises(expected) as info:
        models.download_gguf(choice, tmp_path / "models", endpoint=hub(**options).url, display=Display(out))
    message = str(info.value)
    assert says.format(size=size, real=len(data)) in message and "\n" not in message
    assert "kept to resume" not in message
    assert max(largest, default=0) <= size
    assert listing(tmp_path / "models") == []
    assert progress_overshoots(out.getvalue()) == []


def test_progress_lines_never_claim_more_than_the_whole():
    out = io.StringIO()
    line = LineProgress(desc="f", total=1000, stream=out)
    line.update(10_500_000)
    line.update(-10_500_000)  # a server that ignored the range: the file starts over
    line.update(500)
    assert progress_overshoots(out.getvalue()) == []
    assert out.getvalue().splitlines() == ["f: 0% (0 B of 1.0 KB)", "f: 100% (1.0 KB of 1.0 KB)"]


# --------------------------------------------------------------------------- checksums and resuming


def _git_blob_sha1(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


@pytest.mark.parametrize("published, ok", [
    ("blob", True),          # a small file: the etag is its git blob id
    ("5" * 40, False),
    ("sha256", True),        # a large (LFS) file: the etag is the content's SHA-256
    ("5" * 64, False),
], ids=["git blob id", "wrong git blob id", "sha256", "wrong sha256"])
def test_the_etag_decides_the_hash(published, ok, hub, choice, data, tmp_path):
    sha = {"blob": _git_blob_sha1(data), "sha256": hashlib.sha256(data).hexdigest()}.get(published, published)
    server = hub(published_sha=sha)
    if ok:
        path = models.download_gguf(choice, tmp_path, endpoint=server.url, display=Display(io.StringIO()))
        assert path.read_bytes() == data
        assert models.file_matches(path, sha, len(data))
    else:
        name = "git blob id" if len(sha) == 40 else "SHA-256"
        with pytest.raises(models.ChecksumMismatch, match=f"its {name} differs"):
            models.download_gguf(choice, tmp_path, endpoint=server.url, display=Display(io.StringIO()))
        assert listing(tmp_path) == []


@pytest.mark.parametrize("ignore_range", [False, True])
@pytest.mark.parametrize("on_disk", ["right", "wrong"])
def test_resume_hashes_the_bytes_already_on_disk(on_disk, ignore_range, hub, choice, data, tmp_path):
    models_dir = tmp_path / "models"
    models_dir.mkdir()
    partial = models._partial_path(models_dir, choice, hashlib.sha256(data).hexdigest())
    partial.write_bytes(data[:1000] if on_disk == "right" else b"\0" * 1000)
    server = hub(ignore_range=ignore_range)
    out = io.StringIO()
    if on_disk == "wrong" and not ignore_range:
        # Only the rest is fetched, so only hashing what was on disk can catch it.
        with pytest.raises(models.ChecksumMismatch):
            models.download_gguf(choice, models_dir, endpoint=server.url, display=Display(out))
        assert listing(models_dir) == []
    else:
        path = models.download_gguf(choice, models_dir, endpoint=server.url, display=Display(out))
        assert path.read_bytes() == data and listing(models_dir) == [FILE]
    assert server.ranges() == ["bytes=1000-"]
    assert progress_overshoots(out.getvalue()) == []


# --------------------------------------------------------------------------- smaller findings


@pytest.mark.parametrize("case", ["negative size", "directory at the final name"])
def test_failure_names_the_right_file(case, hub, choice, tmp_path):
    models_dir = tmp_path / "models"
    final = models_dir / FILE
    if case == "negative size":
        server = hub(published_size=-5)
    else:
        server = hub()
        final.mkdir(parents=True)
    with pytest.raises(models.DownloadError) as info:
        models.download_gguf(choice, models_dir, endpoint=server.url, display=Display(io.StringIO()))
    message = str(info.value)
    assert models.PARTIAL_SUFFIX not in message and "\n" not in message
    if case == "negative size":
        assert f"{REPO}/{FILE}" in message and "impossible size" in message and "-5 bytes" in message
    else:
        assert f"{final} is a directory" in message and final.is_dir()


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("server", ["none", "failing", "broken transfer"])
def test_password_in_the_endpoint_never_shows(server, hub, choice, tmp_path, monkeypatch):
    if server == "none":
        port = _closed_port()
    elif server == "failing":
        port = int(hub(status=503).url.rsplit(":", 1)[1])
    else:
        cdn = f"http://127.0.0.1:{_closed_port()}"
        port = int(hub(redirect_to=cdn).url.rsplit(":", 1)[1])
        monkeypatch.setattr("zorv_builder.model.fetch.RETRIES", 1)
    monkeypatch.setenv("HF_ENDPOINT", f"http://zorv:s3cr%65t@127.0.0.1:{port}")
    with pytest.raises(models.DownloadError) as info:
        models.download_gguf(choice, tmp_path, display=Display(io.StringIO()))
    message = str(info.value)
    assert "s3cr" not in message and "\n" not in message
    assert "127.0.0.1" in message


def test_partial_files_of_other_revisions_are_removed(hub, choice, data, tmp_path):
    models_dir = tmp_path / "models"
    models_dir.mkdir()
    stale = [f"{FILE}.{'a' * 16}{models.PARTIAL_SUFFIX}", f"{FILE}.{'b' * 16}{models.PARTIAL_SUFFIX}"]
    kept = [f"other.gguf.{'a' * 16}{models.PARTIAL_SUFFIX}", f"{FILE}.notes", "other.gguf"]
    for name in stale + kept:
        (models_dir / name).write_bytes(b"x")
    server = hub()
    models.download_gguf(choice, models_dir, endpoint=server.url, display=Display(io.StringIO()))
    assert listing(models_dir) == sorted([FILE, *kept])
    # A run that finds the file in place tidies up too.
    (models_dir / stale[0]).write_bytes(b"x")
    models.download_gguf(choice, models_dir, endpoint=server.url, display=Display(io.StringIO()))
    assert listing(models_dir) == sorted([FILE, *kept])


def test_read_only_models_directory_still_uses_a_verified_file(hub, choice, data, tmp_path,
                                                               monkeypatch):
    models_dir = tmp_path / "models"
    models_dir.mkdir()
    (models_dir / FILE).write_bytes(data)
    if os.name == "posix" and os.geteuid() == 0:
        # Root writes into a read-only directory: refuse the lock file as the system
        # would refuse anyone else.
        from zorv_builder.model import partial

        def refused(path, on_removed=None):
            raise PermissionError(13, "Permission denied", os.fspath(path))

        monkeypatch.setattr(partial, "open_private", refused)
    models_dir.chmod(0o555)
    try:
        server = hub()
        out = io.StringIO()
        assert models.download_gguf(choice, models_dir, endpoint=server.url, display=Display(out)) == models_dir / FILE
        assert "already downloaded and verified" in out.getvalue()
        models_dir.chmod(0o755)
        (models_dir / FILE).write_bytes(data[:10])
        models_dir.chmod(0o555)
        with pytest.raises(models.DownloadError, match="cannot be written"):
            models.download_gguf(choice, models_dir, endpoint=server.url, display=Display(io.StringIO()))
    finally:
        models_dir.chmod(0o755)
