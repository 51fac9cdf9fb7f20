"""Getting the model: a GGUF file from the model hub, or an Ollama tag from its server.

A GGUF file is fetched from the model hub into ``models/`` of the zorv home. The hub
is asked about it through huggingface_hub, so ``HF_ENDPOINT``, ``HF_TOKEN`` and offline
mode (``HF_HUB_OFFLINE``) mean what huggingface_hub makes them mean; the bytes come
through ``fetch`` (hashed as they arrive, never past the published size, the token
kept to the hub's own origin). The file is written under a partial name beside its final
one (``<file>.<checksum prefix>.incomplete``, see ``partial`` for how that name is
opened), resumed from where it stopped with a range request, checked against the
checksum the hub publishes for it, and only then renamed into place: the final name
never holds a partial or unverified file. One run at a time downloads a file; partial
files of the file's other revisions are removed.

With the Ollama runtime and its server running, the model's tag is pulled through the
server's API instead, and its progress shown.

What only a download needs (huggingface_hub, the HTTP client, ``shutil`` and the
compressors it loads) is imported where it is used: the set-up loads this module for
its model choice, also when it downloads nothing.
"""

from __future__ import annotations

import os

from .. import settings
from .kind import Model

TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path

# Room left on the disk beyond the file itself, so the download cannot fill it.
DISK_HEADROOM = 256 * 2**20
PARTIAL_SUFFIX = ".incomplete"


class DownloadError(RuntimeError):
    """Getting the model failed; the message is the one line to show."""


class HubUnreachable(DownloadError):
    pass


class DiskFull(DownloadError):
    pass


class ChecksumMismatch(DownloadError):
    pass


# --------------------------------------------------------------------------- choosing


def close_matches(name, candidates) -> list:
    """The ids of up to three candidates whose name, id or Ollama tag is close to ``name``."""
    import difflib

    keys = {k: c.model_id or c.name for c in candidates
            for k in (c.name.lower(), (c.model_id or "").lower(), (c.ollama_tag or "").lower()) if k}
    found = difflib.get_close_matches(str(name).strip().lower(), keys, n=3, cutoff=0.6)
    return list(dict.fromkeys(keys[k] for k in found))


def select(candidates, name=None) -> Model:
    """The model to get from ``candidates`` (best first, as the plan orders them).

    Without ``name``: the first. ``name`` may be a model's name, its Ollama tag or its
    file name (the first match: its best fitting quantisation), or a quantisation
    (the best model offered at it).
    """
    candidates = list(candidates)
    if not candidates:
        raise DownloadError("the model plan has no model that fits this machine")
    if not name:
        return candidates[0]
    wanted = name.strip().lower()
    for pick in candidates:
        keys = {pick.name.lower(), pick.file_name.lower(), (pick.ollama_tag or "").lower(),
                (pick.model_id or "").lower()}
        if wanted in keys:
            return pick
    for pick in candidates:
        if pick.quantisation.lower() == wanted:
            return pick
    names = sorted({c.model_id or c.name for c in candidates})
    quants = sorted({c.quantisation for c in candidates})
    close = close_matches(name, candidates)
    hint = f"did you mean {' or '.join(close)}? " if close else ""
    raise DownloadError(f"no model {name!r} in the plan; {hint}choose a model ({', '.join(names)}) "
                        f"or a quantisation ({', '.join(quants)})")


# --------------------------------------------------------------------------- sizes


def human_size(n: float) -> str:
    for unit in ("B", "KB", "MB", "GB"):
        if abs(n) < 1000 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000
    return f"{n:.1f} GB"  # unreachable; keeps linters calm


def _free_bytes(directory) -> int:
    import shutil

    return shutil.disk_usage(directory).free


def check_room(directory, needed: int) -> None:
    """Refuse when ``directory``'s disk cannot take ``needed`` more bytes and the headroom."""
    free = _free_bytes(directory)
    if free < needed + DISK_HEADROOM:
        raise DiskFull(
            f"not enough disk space for the model in {directory}: it needs {human_size(needed)} "
            f"more (plus {human_size(DISK_HEADROOM)} to spare) and {human_size(free)} is free")


# --------------------------------------------------------------------------- checksums


def _is_hex(text: str, length: int) -> bool:
    return len(text) == length and all(c in "0123456789abcdef" for c in text)


def _valid_etag(etag: str) -> bool:
    return _is_hex(etag, 64) or _is_hex(etag, 40)


def content_hash(etag: str, size: int):
    """The one hash that proves a file is the content ``etag`` names.

    A large (LFS) file's etag is the SHA-256 of its content (64 hex digits); a small
    file's is its git blob id: the SHA-1 of ``b"blob <size>\\0"`` and the content.
    """
    import hashlib

    if _is_hex(etag, 64):
        return hashlib.sha256()
    return hashlib.new("sha1", b"blob %d\0" % size, usedforsecurity=False)


def _hash_name(etag: str) -> str:
    return "SHA-256" if _is_hex(etag, 64) else "git blob id"


def file_matches(path, etag: str, size: int) -> bool:
    """Whether ``path`` holds the ``size`` bytes whose hub checksum is ``etag``."""
    import stat

    from .partial import hash_fd

    etag = etag.lower()
    if not _valid_etag(etag):
        return False
    digest = content_hash(etag, size)
    # Not blocking: a FIFO put at the name after a look at it must not hang the run.
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size != size:
            return False
        hash_fd(digest, fd, size)
    finally:
        os.close(fd)
    return digest.hexdigest() == etag


# --------------------------------------------------------------------------- the hub


def _endpoint(endpoint=None):
    # huggingface_hub reads HF_ENDPOINT once, when it is imported; read it at the call
    # too, the same way, so a value set after that import is honoured alike.
    if endpoint:
        return endpoint.rstrip("/")
    return os.environ.get("HF_ENDPOINT", "").strip().rstrip("/") or None


def _transport_errors() -> tuple:
    # huggingface_hub talks HTTP through httpx2 (earlier releases: httpx).
    found = []
    for name in ("httpx2", "httpx"):
        try:
            found.append(__import__(name).TransportError)
        except (ImportError, AttributeError):
            pass
    return tuple(found)


def _where(endpoint) -> str:
    from huggingface_hub import constants

    from .fetch import shown_url

    return shown_url(endpoint or constants.ENDPOINT)


def _hub_error(exc: BaseException, choice: Model, endpoint) -> DownloadError:
    """One line for a failure of huggingface_hub or of the connection to the hub."""
    from huggingface_hub import errors

    where = _where(endpoint)
    what = f"{choice.repo}/{choice.file}"
    if isinstance(exc, errors.OfflineModeIsEnabled):
        return DownloadError(f"cannot download {what}: offline mode is on (HF_HUB_OFFLINE) "
                             f"and the file is not in the models directory yet")
    if isinstance(exc, errors.GatedRepoError):
        return DownloadError(f"cannot download {what}: the repository is gated; accept its terms "
                             "on the hub and set HF_TOKEN to a token of yours")
    if isinstance(exc, errors.RepositoryNotFoundError):
        return DownloadError(f"cannot download {what}: the hub at {where} has no such repository "
                             "(or it is private: set HF_TOKEN)")
    if isinstance(exc, errors.RemoteEntryNotFoundError):
        return DownloadError(f"cannot download {what}: the repository has no such file")
    if isinstance(exc, errors.HfHubHTTPError):
        status = getattr(getattr(exc, "response", None), "status_code", "?")
        hint = " (check HF_TOKEN)" if status in (401, 403) else ""
        return HubUnreachable(f"cannot download {what}: the hub at {where} answered HTTP {status}{hint}")
    if isinstance(exc, (*_transport_errors(), ConnectionError, TimeoutError)):
        reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        return HubUnreachable(f"cannot reach the model hub at {where}: {reason}")
    return DownloadError(f"cannot download {what}: {type(exc).__name__}: {exc}")


def _partial_path(models_dir: Path, choice: Model, etag: str) -> Path:
    # Keyed by the content's checksum: a partial file of another revision is never resumed.
    return models_dir / f"{choice.file_name}.{etag[:16]}{PARTIAL_SUFFIX}"


def _lock_path(models_dir: Path, choice: Model) -> Path:
    # One lock per file name, whatever the revision: it also guards removing the
    # partial files other revisions left.
    return models_dir / f".{choice.file_name}.lock"


def _remove_other_partials(models_dir: Path, choice: Model, keep: str | None) -> None:
    """Partial files of ``choice``'s file for other revisions: they can never be resumed."""
    prefix = choice.file_name + "."
    for name in os.listdir(models_dir):
        middle = name[len(prefix):-len(PARTIAL_SUFFIX)]
        if (name != keep and name.startswith(prefix) and name.endswith(PARTIAL_SUFFIX)
                and _is_hex(middle, 16)):
            try:
                os.unlink(models_dir / name)  # a name only: a link there is not followed
            except (FileNotFoundError, IsADirectoryError, PermissionError):
                pass


def download_gguf(choice: Model, models_dir, *, display, endpoint=None) -> Path:
    """Fetch ``choice`` into ``models_dir`` and return the final path.

    ``display``: where the lines and the progress go (``say(text)``, ``bar(desc, total,
    initial)``; ``ui.progress.Display``).

    A file already there that matches the hub's checksum is kept; offline, a file
    already there is used as it is. One run downloads a given file at a time: another
    one waits for it, then finds the file in place. Raises DownloadError (or a
    subclass) with the line to show, a password in the hub's address never in it;
    KeyboardInterrupt passes through, leaving the partial file to resume.
    """
    from huggingface_hub import constants

    from .fetch import scrub

    endpoint = _endpoint(endpoint)
    try:
        return _download_gguf(choice, models_dir, endpoint, display)
    except DownloadError as exc:
        clean = scrub(str(exc), endpoint, constants.ENDPOINT)
        if clean != str(exc):
            raise type(exc)(clean) from exc.__cause__
        raise


def _download_gguf(choice: Model, models_dir, endpoint, display) -> Path:
    from pathlib import Path

    from huggingface_hub import constants, get_hf_file_metadata, hf_hub_url

    from . import partial as _partial

    say = display.say
    models_dir = Path(models_dir)
    models_dir.mkdir(parents=True, exist_ok=True)
    final = models_dir / choice.file_name
    what = f"{choice.repo}/{choice.file}"
    if final.is_dir() and not final.is_symlink():
        raise DownloadError(f"cannot download {what}: {final} is a directory; move it away "
                            "and run again")

    if constants.is_offline_mode():
        if final.is_file():
            say(f"offline mode: using {final} as it is (not checked against the hub)")
            return final
        raise DownloadError(
            f"cannot download {what}: offline mode is on (HF_HUB_OFFLINE) and {final} is not there")

    url = hf_hub_url(choice.repo, choice.file, revision=choice.revision, endpoint=endpoint)
    try:
        meta = get_hf_file_metadata(url, endpoint=endpoint)
    except Exception as exc:
        raise _hub_error(exc, choice, endpoint) from exc
    etag, size = (meta.etag or "").lower(), meta.size
    if not _valid_etag(etag) or size is None:
        raise DownloadError(
            f"cannot download {what}: the hub at {_where(endpoint)} published no checksum or size "
            "for it, so the download could not be verified")
    if size < 0:
        raise DownloadError(f"cannot download {what}: the hub at {_where(endpoint)} published an "
                            f"impossible size for it ({size} bytes)")

    def removed(path, thing):
        say(f"removed {thing} found at {path} (nothing was written through it)")

    def waiting():
        say(f"{choice.file_name}: another download of it is under way; waiting for it to end")

    partial = _partial_path(models_dir, choice, etag)
    try:
        with _partial.DownloadLock(_lock_path(models_dir, choice), waiting, removed) as lock:
            if final.is_file() and final.stat().st_size == size and file_matches(final, etag, size):
                if lock.unwritable is None:
                    _remove_other_partials(models_dir, choice, keep=None)
                say(f"{final.name}: already downloaded and verified")
                return final
            if lock.unwritable is not None:
                raise DownloadError(f"cannot download {what}: {models_dir} cannot be written "
                                    f"({lock.unwritable.strerror})")
            _remove_other_partials(models_dir, choice, keep=partial.name)
            fd = _partial.open_private(partial, removed)
            try:
                _fill(fd, meta.location or url, url, choice, partial, etag, size, display)
                _partial.move_into_place(fd, partial, final)
            finally:
                os.close(fd)
    except _partial.UnsafePath as exc:
        raise DownloadError(f"cannot download {what}: {exc.filename}: {exc.strerror}") from exc
    say(f"{final.name}: downloaded and verified ({human_size(size)})")
    return final


def _fill(fd: int, location: str, url: str, choice: Model, partial: Path, etag: str,
          size: int, display) -> None:
    """Complete the partial file open as ``fd`` and check it against ``etag``."""
    import errno

    from huggingface_hub import constants
    from huggingface_hub.utils import build_hf_headers

    from . import fetch as _fetch

    have = os.fstat(fd).st_size
    if have > size:  # not ours to resume
        os.ftruncate(fd, 0)
        have = 0
    check_room(partial.parent, size - have)
    if have:
        display.say(f"{choice.file_name}: resuming the partial download at {human_size(have)}")
    progress = display.bar(choice.file_name, size, have)
    try:
        digest = _fetch.fetch(
            location, fd, size=size, new_digest=lambda: content_hash(etag, size),
            headers=build_hf_headers(), token_origin=_fetch.origin(url), progress=progress,
            timeout=constants.HF_HUB_DOWNLOAD_TIMEOUT)
    except _fetch.WriteFailed as exc:
        if exc.errno in (errno.ENOSPC, errno.EDQUOT):
            raise DiskFull(f"the disk filled up while downloading {choice.file_name} into "
                           f"{partial.parent}; {_kept(fd, partial)}") from exc
        raise DownloadError(f"writing {partial} failed: {exc.strerror}; {_kept(fd, partial)}") from exc
    except _fetch.Overrun as exc:
        raise _reject(partial, choice, f"{exc.where}: {exc.reason}") from exc
    except _fetch.BadAnswer as exc:
        raise DownloadError(f"cannot download {choice.repo}/{choice.file} from {exc.where}: "
                            f"{exc.reason}; {_kept(fd, partial)}") from exc
    except _fetch.TransferFailed as exc:
        raise HubUnreachable(f"downloading {choice.file_name} from {exc.where} failed: "
                             f"{exc.reason}; {_kept(fd, partial)}, run again") from exc
    finally:
        progress.close()
    if digest.hexdigest() != etag:
        raise _reject(partial, choice, f"its {_hash_name(etag)} differs from the one the hub publishes")


def _kept(fd: int, partial: Path) -> str:
    """What a failed download leaves: its partial file to resume, unless it is empty."""
    if os.fstat(fd).st_size:
        return f"the partial file {partial.name} is kept to resume"
    partial.unlink(missing_ok=True)
    return "nothing was kept"


def _reject(partial: Path, choice: Model, why: str) -> ChecksumMismatch:
    # A file whose content is wrong cannot be resumed into a right one.
    partial.unlink(missing_ok=True)
    return ChecksumMismatch(f"the downloaded {choice.file_name} was rejected: {why}; "
                            "nothing was kept, run again to download it anew")


# --------------------------------------------------------------------------- Ollama


def ollama_base(base=None) -> str:
    """The Ollama server's address: ``base``, else ``OLLAMA_HOST`` as Ollama reads it."""
    return base.rstrip("/") if base else settings.ollama_url()


def pull_ollama(tag: str, *, display, base=None, timeout=None) -> str:
    """Pull ``tag`` through the Ollama server's API, showing its progress; return the tag.

    ``display``: where the progress goes (``pull()``: an object with ``show(event)`` and
    ``end()``; ``ui.progress.Display``); ``timeout``: the seconds each progress line may
    take to come (default: the pull's own).
    """
    from ..detect import ollama

    progress = display.pull()
    kwargs = {"line_deadline": timeout} if timeout is not None else {}
    try:
        ollama.pull(tag, ollama_base(base), progress.show, **kwargs)
    except ollama.Unreachable as exc:
        raise HubUnreachable(f"cannot reach the Ollama server: {exc}") from None
    except ollama.OllamaError as exc:
        raise DownloadError(str(exc)) from None
    finally:
        progress.end()
    return tag
