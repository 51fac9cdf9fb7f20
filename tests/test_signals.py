"""Stopping the command: Ctrl-C, SIGTERM and SIGHUP end every child, at any moment.

Each case runs the command in its own process and signals it from outside, as a
user's terminal or a service manager would.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

FIXTURES = Path(__file__).parent / "fixtures" / "hw"

pytestmark = pytest.mark.skipif(os.name != "posix", reason="POSIX signals")

# The command with a set-up whose one step is a long pip build, a stand-in (_BUILD):
# it starts two build processes, one of which ignores SIGTERM, fills a folder in its
# temporary directory, writes the pids of all three and that folder to argv[1], then
# sleeps. argv[2] is how the command finds SIGHUP: "default", or "ignored" as under nohup.
_BUILD = textwrap.dedent("""
    import os, subprocess, sys, tempfile, time
    stubborn = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(60)"
    kids = [subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"]),
            subprocess.Popen([sys.executable, "-c", stubborn])]
    work = tempfile.mkdtemp(prefix="build-")
    open(os.path.join(work, "object.o"), "wb").write(bytes(1000))
    time.sleep(0.5)  # the stubborn one has set its handler by now
    pids = [os.getpid()] + [k.pid for k in kids]
    open(sys.argv[1], "w").write(" ".join(map(str, pids)) + "\\n" + work)
    time.sleep(60)
""")

_LONG_PIP = textwrap.dedent("""
    import signal, sys, types
    from zorv_builder import cli
    from zorv_builder.install import pip
    from zorv_builder.run import bridge
    from zorv_builder.proc import children as _children

    pidfile, hup, build = sys.argv[1:4]
    signal.signal(signal.SIGHUP, signal.SIG_IGN if hup == "ignored" else signal.SIG_DFL)
    _children.GRACE = 1.0  # the build process that ignores SIGTERM waits for the SIGKILL

    def run_autoset(components):
        pip.run_logged("engine", [sys.executable, "-c", build, pidfile], bridge.home().logs)
        return True

    cli.load_autoset = lambda: types.SimpleNamespace(run_autoset=run_autoset)
    sys.exit(cli.main(["--engine"]))
""")


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:  # a zombie that init has yet to reap is gone for our purposes
        return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return True


def _group_members(pgid):
    """The living processes of group ``pgid`` (zombies that init has yet to reap do not count)."""
    if not Path("/proc").is_dir():  # no way to tell zombies apart: any member counts
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return []
        return [pgid]
    found = []
    for entry in Path("/proc").iterdir():
        try:
            state, _, group = (entry / "stat").read_text().rpartition(")")[2].split()[:3]
        except (OSError, ValueError):
            continue
        if int(group) == pgid and state != "Z":
            found.append(int(entry.name))
    return found


def _wait_for(path, timeout=30):
    deadline = time.monotonic() + timeout
    while not (path.exists() and "\n" in path.read_text()):
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)
    pids, work = path.read_text().split("\n")
    return [int(p) for p in pids.split()], Path(work)


def _start(tmp_path, hup="default"):
    pidfile = tmp_path / "pip.pid"
    env = {**os.environ, "ZORV_HOME": str(tmp_path / "zhome")}
    # A new session: the signal reaches the command alone, not its process group.
    cmd = subprocess.Popen([sys.executable, "-c", _LONG_PIP, str(pidfile), hup, _BUILD], env=env,
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, start_new_session=True)
    return cmd, pidfile


def _clean_up(cmd, pids):
    if cmd.poll() is None:
        cmd.kill()
    for pid in pids:
        if _alive(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("signum, status, word", [
    (signal.SIGINT, 130, "interrupted"),
    (signal.SIGTERM, 143, "terminated"),
    (signal.SIGHUP, 129, "hung up"),
])
def test_signal_while_pip_runs_ends_pip_too(tmp_path, signum, status, word):
    cmd, pidfile = _start(tmp_path)
    pids = []
    try:
        pids, work = _wait_for(pidfile)
        cmd.send_signal(signum)
        _, err = cmd.communicate(timeout=30)
        assert cmd.returncode == status, err
        assert err.strip().splitlines()[-1] == f"zorv-autoset: {word}", err
        assert "Traceback" not in err
        assert [pid for pid in pids if _alive(pid)] == [], "the build outlived the command"
        assert _group_members(pids[0]) == [], "processes of pip's group outlived the command"
        assert not work.exists(), "the build's temporary folder stayed"
    finally:
        _clean_up(cmd, pids)


def test_a_sighup_ignored_by_whoever_started_the_command_stays_ignored(tmp_path):
    # Under nohup the hang-up is not for the command: it goes on, and SIGTERM still ends it.
    cmd, pidfile = _start(tmp_path, hup="ignored")
    pids = []
    try:
        pids, _ = _wait_for(pidfile)
        cmd.send_signal(signal.SIGHUP)
        with pytest.raises(subprocess.TimeoutExpired):
            cmd.wait(timeout=0.5)
        assert all(_alive(pid) for pid in pids)
        cmd.send_signal(signal.SIGTERM)
        _, err = cmd.communicate(timeout=30)
        assert cmd.returncode == 143, err
        assert [pid for pid in pids if _alive(pid)] == []
    finally:
        _clean_up(cmd, pids)


# The command, with a Ctrl-C raised at its N-th executed line (N = argv[1]; 0 counts
# the lines and prints the count). A real SIGINT lands between two lines of Python
# the same way, so every N stands for a Ctrl-C at that moment: in the imports of
# start-up, while the hardware is probed, while the report is drawn.
_CTRL_C_AT = textwrap.dedent("""
    import sys
    from zorv_builder import cli

    target, seen = int(sys.argv[1]), [0]
    # main's own few lines, and the ending (where signals are held off on purpose).
    glue, ending = cli.main.__code__, cli._end_of_run.__code__

    def ending_on(frame):
        while frame is not None:
            if frame.f_code is ending:
                return True
            frame = frame.f_back
        return False

    def tracer(frame, event, arg):
        if event == "line" and frame.f_code is not glue and not ending_on(frame):
            seen[0] += 1
            if seen[0] == target:
                raise KeyboardInterrupt
        return tracer

    sys.settrace(tracer)
    status = cli.main(sys.argv[2:])
    sys.settrace(None)
    if not target:
        print(seen[0], file=sys.stderr)
    sys.exit(status)
""")


def test_ctrl_c_at_any_moment_is_interrupted_never_a_traceback(tmp_path):
    argv = ["--check", "--replay", str(FIXTURES / "amd_discrete")]
    env = {**os.environ, "ZORV_HOME": str(tmp_path / "zhome")}

    def run(n):
        return subprocess.run([sys.executable, "-c", _CTRL_C_AT, str(n), *argv], env=env,
                              cwd=tmp_path, capture_output=True, text=True, timeout=60,
                              check=False)

    counted = run(0)
    assert counted.returncode == 0, counted.stderr
    total = int(counted.stderr.split()[-1])
    moments = sorted({1, 2, 5, 20, 100, 500, *(total * k // 6 for k in range(1, 6)), total})
    for n in moments:
        proc = run(n)
        assert "Traceback" not in proc.stderr, (n, proc.stderr)
        assert proc.returncode == 130, (n, proc.returncode, proc.stderr)
        assert proc.stderr.strip().splitlines()[-1] == "zorv-autoset: interrupted", (n, proc.stderr)


# A Ctrl-C can land where the interpreter itself mishandles it: inside code run from
# a string (namedtuple and dataclass methods), which marks it "unhandled" and makes the
# interpreter kill itself with SIGINT at exit; inside a __del__ or weakref callback,
# where it is printed and dropped.
_WHERE_IT_LANDS = textwrap.dedent("""
    import sys, time
    from zorv_builder import cli

    class Dropped:
        def __del__(self):
            raise KeyboardInterrupt

    def in_string_code(argv, seams=None):
        exec("raise KeyboardInterrupt")

    def in_a_destructor(argv, seams=None):
        Dropped()
        time.sleep(30)  # the re-delivered Ctrl-C ends this at once
        return 0

    cli._main = {"string": in_string_code, "destructor": in_a_destructor}[sys.argv[1]]
    sys.exit(cli.main([]))
""")


@pytest.mark.parametrize("where", ["string", "destructor"])
def test_ctrl_c_where_the_interpreter_would_mishandle_it(tmp_path, where):
    # Run with -m, as `python -m zorv_builder` is: the path where the flag counts.
    (tmp_path / "landing.py").write_text(_WHERE_IT_LANDS)
    start = time.monotonic()
    proc = subprocess.run([sys.executable, "-m", "landing", where], cwd=tmp_path,
                          capture_output=True, text=True, timeout=30, check=False)
    assert proc.returncode == 130, (proc.returncode, proc.stderr)
    assert proc.stderr.strip() == "zorv-autoset: interrupted"
    assert time.monotonic() - start < 20, "the Ctrl-C waited for the sleep to end"
