"""Replacing a file safely: the one way the Python side rewrites a file it keeps.

The same steps as the native configuration writer (``autoset/safe_replace.cpp``): a new
temporary file beside the old one, private until it has the old file's owner and bits,
written, flushed to disk and renamed over it; the directory synced. Used for the set-up
record in config.json; the native writer writes the rest of that file itself.
"""

from __future__ import annotations

import os


def _temporary_name(target: str) -> str:
    directory, base = os.path.split(target)
    return os.path.join(directory, f".{base}.{os.getpid()}.{os.urandom(6).hex()}.tmp")


def _remove_stale(target: str) -> None:
    """Remove temporary files of ``target``'s name left by writers that no longer run."""
    import re

    if os.name != "posix":
        return
    directory, base = os.path.split(target)
    pattern = re.compile(r"\." + re.escape(base) + r"\.([1-9][0-9]{0,9})\.[0-9a-f]{12}\.tmp")
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return
    for name in names:
        match = pattern.fullmatch(name)
        if not match:
            continue
        pid = int(match.group(1))
        if pid == os.getpid() or pid >= 2**31:
            continue
        try:
            os.kill(pid, 0)
            continue  # alive
        except PermissionError:
            continue  # alive, someone else's
        except ProcessLookupError:
            pass
        except OSError:
            continue
        try:
            os.unlink(os.path.join(directory, name))
        except OSError:
            pass


def safe_replace(path, text: str) -> None:
    """Replace the file ``path`` (or a symbolic link's target) with ``text``, atomically.

    The same steps as the native configuration writer: the link's target is replaced;
    an existing file that could not be written in place is not replaced either; stale
    temporary files of dead writers go; the new file is created 0600 beside the old
    one, given its owner (as far as this process may: root both, the owner the group)
    and bits, written as UTF-8, fsynced and renamed over it.
    """
    import stat

    target = os.path.realpath(os.fspath(path))
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        st = None
    if st is not None:
        # Writing in place would open the file for writing: fail where that fails.
        os.close(os.open(target, os.O_WRONLY))
    _remove_stale(target)
    temp = _temporary_name(target)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600 if st else 0o666)

    def like_the_old(f):
        if st is not None:
            if hasattr(os, "geteuid") and os.geteuid() == 0:
                os.chown(temp, st.st_uid, st.st_gid)
            elif hasattr(os, "geteuid") and os.geteuid() == st.st_uid:
                os.chown(temp, -1, st.st_gid)
            os.chmod(temp, stat.S_IMODE(st.st_mode))

    _fill_and_rename(fd, temp, target, text, like_the_old)
    try:
        dir_fd = os.open(os.path.dirname(target), os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


def replace_at(path, text: str, mode: int = 0o600) -> None:
    """Put a new regular file holding ``text`` at ``path``, whatever stands there now.

    For the files that are ours alone (the machine cache, the server's key): a link at
    the name is replaced, never followed, and so is a FIFO or a device; the new file is
    made ``mode`` (0600: readable by the user alone) before anything is written to it,
    fsynced and renamed into place.
    """
    path = os.fspath(path)
    _remove_stale(path)
    temp = _temporary_name(path)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), mode)

    def with_mode(f):
        if hasattr(os, "fchmod"):
            os.fchmod(f.fileno(), mode)  # the umask may have taken bits the caller wants

    _fill_and_rename(fd, temp, path, text, with_mode)


def _fill_and_rename(fd: int, temp: str, final: str, text: str, prepare) -> None:
    """Write ``text`` through ``fd`` (the new file ``temp``) after ``prepare(f)``, fsync it
    and rename it to ``final``; on any failure the temporary file goes."""
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            prepare(f)
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, final)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
