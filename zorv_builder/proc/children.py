"""Every process the package starts, started here, isolated and ended as a whole.

A child gets:

- a copy of the environment built for it (``os.environ`` plus the variables the caller
  adds), never the command's own environment changed;
- a working directory of nobody's choosing (the file system's root), so nothing in the
  directory the user stands in can take part;
- for a Python child, ``python_argv``'s flags: ``-E -P`` for this interpreter, ``-I`` for
  another, so neither that directory nor ``PYTHONPATH`` can put a ``pip`` (or a
  ``llama_cpp``, an ``llm``) in place of the real one;
- its own process group, so what it starts in turn (pip's build back end, cmake, the
  compilers) can be ended with it; a Ctrl-C on the terminal reaches the command alone,
  which then ends the group;
- optionally (``private_tmp``) a temporary directory of its own, removed once the group
  is gone, so a stopped build leaves none of its temporary folders behind.

Each child stays listed until it has been waited for; ``end_all`` stops those still
running and runs when the command ends, however it ends. Stopping a child is SIGTERM
to its group, then SIGKILL to whatever of the group is left after a grace period, and
then a (bounded) wait until no process of the group is left.
"""

import _signal  # not signal, which imports enum: --help ends the children too
import _thread
import os

_lock = _thread.allocate_lock()  # threading itself costs --help an import
_live = {}  # pid -> Popen

GRACE = 5.0  # seconds between SIGTERM and SIGKILL
GONE_WAIT = 5.0  # seconds to wait for a killed group's last processes to disappear
_POSIX = os.name == "posix"
_KILL = getattr(_signal, "SIGKILL", _signal.SIGTERM)


def which(name, path=None):
    """The program ``name`` on ``path`` (a PATH's text; default ``$PATH``), or None.

    A name with a directory in it is that file, if it runs. An empty entry of the PATH
    (the current directory, to a shell) is passed over: the directory the user stands
    in does not supply programs. On Windows the ``PATHEXT`` endings are tried. With
    ``os`` alone: ``--check`` asks this, and importing shutil for it would cost that
    command a good part of its start-up time.
    """
    if not name:
        return None
    if os.sep in name or (os.altsep and os.altsep in name):
        return name if runnable(name) else None
    path = os.environ.get("PATH", os.defpath) if path is None else path
    endings = [""]
    if os.name == "nt":
        endings = [e for e in os.environ.get("PATHEXT", ".COM;.EXE;.BAT;.CMD").split(os.pathsep) if e]
    for folder in path.split(os.pathsep):
        for ending in endings:
            candidate = os.path.join(folder, name + ending)
            if folder and runnable(candidate):
                return candidate
    return None


def runnable(path) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def same_interpreter(python) -> bool:
    """Whether ``python`` (None: this one) is the interpreter running now.

    Not realpath: a venv's python is a symbolic link to the interpreter it was made from.
    """
    import sys

    return python is None or os.path.abspath(python) == os.path.abspath(sys.executable)


def isolation(python) -> list:
    """Interpreter flags that keep the working directory and ``PYTHON*`` out of a child.

    For this interpreter ``-P`` leaves the directory off ``sys.path`` and ``-E`` ignores
    ``PYTHONPATH`` and friends, user site-packages still counting. Another interpreter
    (a virtual environment, any version) gets ``-I``, which implies both and hides user
    site-packages too, which a virtual environment does anyway.
    """
    return ["-E", "-P"] if same_interpreter(python) else ["-I"]


def python_argv(python, *args) -> list:
    """The command line that runs ``python`` (None: this interpreter) isolated, with ``args``."""
    import sys

    return [python or sys.executable, *isolation(python), *args]


def child_env(extra=None) -> dict:
    """A copy of the environment for a child, with ``extra``'s variables added."""
    env = dict(os.environ)
    env.update({str(k): str(v) for k, v in (extra or {}).items()})
    return env


def safe_cwd() -> str:
    """The directory children run in: the root, where nothing of the user's is."""
    return os.path.abspath(os.sep)


def popen(argv, *, env=None, cwd=None, private_tmp=False, **kwargs):
    """Start ``argv`` isolated (see the module's text) and list it until ``done``.

    ``env``: variables to add to the copy of the environment; ``cwd``: another working
    directory than the root; ``private_tmp``: a temporary directory of its own
    (``TMPDIR``, ``TEMP``, ``TMP``). Other keyword arguments go to ``subprocess.Popen``.
    """
    import subprocess

    extra = dict(env or {})
    tmp = None
    if private_tmp:
        import tempfile

        tmp = tempfile.mkdtemp(prefix="zorv-child-")
        extra.update(TMPDIR=tmp, TEMP=tmp, TMP=tmp)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    if _POSIX:
        kwargs["process_group"] = 0
    else:
        kwargs["creationflags"] = kwargs.get("creationflags", 0) | getattr(
            subprocess, "CREATE_NEW_PROCESS_GROUP", 0)
    try:
        proc = subprocess.Popen([str(a) for a in argv], env=child_env(extra),
                                cwd=cwd or safe_cwd(), **kwargs)
    except BaseException:
        _remove_tmp(tmp)
        raise
    proc.zorv_tmp = tmp
    with _lock:
        _live[proc.pid] = proc
    return proc


def _remove_tmp(tmp) -> None:
    if tmp:
        import shutil

        shutil.rmtree(tmp, ignore_errors=True)


def done(proc) -> None:
    """``proc`` has been waited for: unlist it and remove its temporary directory."""
    with _lock:
        _live.pop(proc.pid, None)
    _remove_tmp(getattr(proc, "zorv_tmp", None))


def _signal_group(proc, signum) -> None:
    try:
        if _POSIX:
            os.killpg(proc.pid, signum)
        elif proc.poll() is None:
            proc.send_signal(signum)
    except OSError:  # the group is gone already
        pass


def group_alive(pgid) -> bool:
    """Whether a process of group ``pgid`` is still there (zombies do not count)."""
    if not _POSIX:
        return False
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # there, but not ours to signal
    return _living_members(pgid)


def _living_members(pgid) -> bool:
    # An exited process counts for kill() until its parent reaps it; ask /proc where
    # there is one, so a group of zombies awaiting init reads as gone.
    try:
        names = os.listdir("/proc")
    except OSError:
        return True
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rpartition(b")")[2].split()
        except OSError:
            continue
        if len(fields) > 2 and fields[2] == str(pgid).encode() and fields[0] != b"Z":
            return True
    return False


def _wait_group(proc, seconds) -> bool:
    """Wait up to ``seconds`` for ``proc`` and every process of its group; True when gone."""
    import time

    deadline = time.monotonic() + seconds
    while True:
        leader_done = proc.poll() is not None
        if leader_done and not group_alive(proc.pid):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)


def stop(proc, grace=None) -> None:
    """End ``proc`` and its group: SIGTERM, then SIGKILL after ``grace`` seconds; wait."""
    grace = GRACE if grace is None else grace
    _signal_group(proc, _signal.SIGTERM)
    if not _wait_group(proc, grace):
        _signal_group(proc, _KILL)
        try:
            proc.wait()
        except OSError:
            pass
        _wait_group(proc, GONE_WAIT)
    # Interrupted above, it stays listed: end_all() finishes the job.
    done(proc)


def kill(proc) -> None:
    """End ``proc`` and its group at once (a child that ran out of time)."""
    _signal_group(proc, _KILL)


def run(argv, timeout, *, env=None, cwd=None, **kwargs):
    """Like ``subprocess.run(argv, capture_output=True, timeout=timeout)``, through ``popen``.

    On the timeout (``subprocess.TimeoutExpired``) or an interruption the whole group
    is killed before the exception goes on.
    """
    import subprocess

    proc = popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    try:
        try:
            out, err = proc.communicate(timeout=timeout)
        except BaseException:  # the timeout, or the command being interrupted
            kill(proc)
            proc.communicate()
            _wait_group(proc, GONE_WAIT)
            raise
    finally:
        done(proc)
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


def end_all(grace=None) -> None:
    """Stop every listed child that is still running, and its group."""
    with _lock:
        children = list(_live.values())
    for proc in children:  # all told first, so their grace periods run together
        _signal_group(proc, _signal.SIGTERM)
    for proc in children:
        stop(proc, grace)
