"""What the command prints when the machine, the capture or the terminal is hostile.

Each case runs the command in its own process, as a user would: escape sequences in
probed strings, a terminal whose encoding lacks the report's characters, a standard
output that is closed or whose reader goes away.
"""

import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from zorv_builder import reporter
from zorv_builder.ui import report
from zorv_builder.ui import text as _text

FIXTURES = Path(__file__).parent / "fixtures" / "hw"
EVIL_OS = "\x1b]0;pwned\x07\x1b[2J\x1b[31mEvil OS\u202e"
EVIL_GPU = "Radeon\x1b[5m RX 7900\x9b31m \udcff XTX\u2122 with a rather long marketing name\u2026"


@pytest.fixture
def evil_capture(tmp_path):
    root = tmp_path / "evil"
    shutil.copytree(FIXTURES / "amd_discrete", root)
    (root / "fs" / "etc").mkdir()
    (root / "fs" / "etc" / "os-release").write_text(f'PRETTY_NAME="{EVIL_OS}"\n')
    (root / "fs" / "sys" / "class" / "drm" / "card0" / "device" / "product_name").write_bytes(
        EVIL_GPU.encode("utf-8", "surrogateescape"))
    return root


def command(args, tmp_path, env=None, close_stdout=False, stdout=subprocess.PIPE):
    full = {**os.environ, "ZORV_HOME": str(tmp_path / "zhome"), **(env or {})}
    full.pop("ZORV_HW_REPLAY", None)
    argv = [sys.executable, "-m", "zorv_builder", *args]
    if close_stdout:  # `>&-`, as a shell does it
        argv = ["sh", "-c", 'exec "$@" >&-', "sh", *argv]
    return subprocess.Popen(argv, env=full, cwd=tmp_path,
                            stdout=None if close_stdout else stdout, stderr=subprocess.PIPE)


def finish(proc, timeout=60):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return proc.returncode, out or b"", err.decode("utf-8", "replace")


# --- escape sequences from the machine ----------------------------------------------------

@pytest.mark.parametrize("args", [["--check"], ["--check", "--json"], []])
def test_escape_sequences_from_a_capture_never_reach_the_output(evil_capture, tmp_path, args):
    wide = {"COLUMNS": "1000"}  # one table row per line, to find the texts in
    status, out, err = finish(command([*args, "--replay", str(evil_capture)], tmp_path, wide))
    assert status == 0, err
    for stream in (out, err.encode()):
        assert b"\x1b" not in stream and b"\x9b" not in stream.replace(b"\xc2\x9b", b"")
        assert b"\x07" not in stream and "\u202e".encode() not in stream
    if "--json" in args:
        doc = json.loads(out)
        assert doc["report"]["os"]["name"] == EVIL_OS  # the data itself is kept, escaped by JSON
    else:
        text = out.decode()
        assert "\\x1b]0;pwned\\x07\\x1b[2J\\x1b[31mEvil OS\\u202e" in text
        assert "\\x9b31m \\xff XTX" in text


def test_escape_sequences_in_an_error_are_made_visible(tmp_path):
    bad = tmp_path / "cap\x1b]0;pwned\x07"
    bad.mkdir()
    status, _, err = finish(command(["--check", "--replay", str(bad)], tmp_path))
    assert status == 3
    assert "\x1b" not in err and "\x07" not in err
    assert "cap\\x1b]0;pwned\\x07" in err


def test_terminal_output_keeps_its_own_colours_but_not_the_captures(monkeypatch):
    class Tty(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("TERM", "xterm-256color")
    stream = Tty()
    report.configure(stream)
    try:
        reporter.print_step(f"Detecting {EVIL_OS}")
        report.print_detail(EVIL_GPU)
        reporter.print_hardware_report({"os": {"name": EVIL_OS}, "gpus": [{"name": EVIL_GPU}]})
        with report.progress(f"installing {EVIL_GPU}"):
            pass
    finally:
        report.configure(None)
    shown = stream.getvalue()
    assert "\x1b[" in shown  # rich's styling is still there
    for raw in ("\x1b]0;", "\x07", "\x1b[2J", "\x1b[5m", "\x9b", "\u202e", "\udcff"):
        assert raw not in shown


@pytest.mark.parametrize("value, shown", [
    ("plain", "plain"),
    ("a\x1b[2Jb", "a\\x1b[2Jb"),
    ("tab\there\nnext", "tab\\there\\nnext"),
    ("\udcff\udc80", "\\xff\\x80"),
    ("\u202eevil\u200b", "\\u202eevil\\u200b"),
    ("caf\u00e9 \u2122 \u2026", "caf\u00e9 \u2122 \u2026"),  # printable text stays as it is
])
def test_visible(value, shown):
    assert _text.visible(value) == shown


# --- a terminal that cannot show everything --------------------------------------------------

@pytest.mark.parametrize("encoding", ["latin-1", "ascii"])
@pytest.mark.parametrize("args", [["--check"], []])
def test_narrow_encodings_degrade_instead_of_failing(evil_capture, tmp_path, encoding, args):
    env = {"PYTHONIOENCODING": encoding, "COLUMNS": "60"}
    status, out, err = finish(command([*args, "--replay", str(evil_capture)], tmp_path, env))
    assert status == 0, err
    assert "Traceback" not in err and "UnicodeEncodeError" not in err
    text = out.decode(encoding)  # everything written is in the terminal's encoding
    assert "..." in text  # the ellipsis of a cut-off table cell, spelt in ASCII
    if not args:
        assert (tmp_path / "zhome" / "config" / "config.json").is_file()


@pytest.mark.parametrize("text, encoding, fitted", [
    ("a \u2026 b", "latin-1", "a ... b"),
    ("\u2713 done \u2717", "ascii", "ok done x"),
    ("\u256d\u2500\u256e caf\u00e9", "latin-1", "+-+ caf\u00e9"),
    ("\u4e2d", "ascii", "?"),
    ("same", "utf-8", "same"),
])
def test_fit(text, encoding, fitted):
    assert _text.fit(text, encoding) == fitted


# --- standard output closed, or its reader gone --------------------------------------------

@pytest.mark.parametrize("args", [["--help"], ["--version"], ["--check", "--json"], ["--check"]])
def test_closed_standard_output_is_one_line_and_status_3(tmp_path, args):
    replay = ["--replay", str(FIXTURES / "amd_discrete")] if "--check" in args else []
    status, _, err = finish(command([*args, *replay], tmp_path, close_stdout=True))
    assert status == 3, err
    assert "Traceback" not in err
    assert err.strip() == "zorv-autoset: standard output is closed, so there is nowhere to print to"


def test_closed_standard_output_still_sets_up(tmp_path):
    args = ["--replay", str(FIXTURES / "amd_discrete")]
    status, _, err = finish(command(args, tmp_path, close_stdout=True))
    assert status == 0, err
    assert json.loads((tmp_path / "zhome" / "config" / "config.json").read_text())


@pytest.mark.parametrize("args", [["--check"], ["--check", "--json"], [], ["--help"]])
def test_reader_gone_finishes_silently(tmp_path, args):
    replay = ["--replay", str(FIXTURES / "amd_discrete")] if args != ["--help"] else []
    proc = command([*args, *replay], tmp_path)
    proc.stdout.close()  # `| head -0`: the reader is gone before the first line
    err = proc.stderr.read().decode()
    proc.wait(timeout=120)
    assert proc.returncode == 0, err
    assert "Traceback" not in err and "Exception ignored" not in err
    if not args:  # the set-up went on to the end, configuration included
        assert json.loads((tmp_path / "zhome" / "config" / "config.json").read_text())


# --- a config.json the set-up cannot use ------------------------------------------------------

@pytest.mark.parametrize("content, holds", [
    ("[1, 2]", "holds an array"),
    ('"text"', "holds a string"),
    ("7", "holds a number"),
    ("null", "holds null"),
])
def test_non_object_config_names_file_content_and_fix(tmp_path, content, holds):
    config = tmp_path / "zhome" / "config" / "config.json"
    config.parent.mkdir(parents=True)
    config.write_text(content)
    status, _, err = finish(command(["--replay", str(FIXTURES / "amd_discrete")], tmp_path))
    assert status == 3
    [line] = err.strip().splitlines()
    assert line.startswith(f"zorv-autoset: set-up failed while writing the configuration: "
                           f"{config} {holds}, not an object of settings; make it an object")
    assert "(TypeError: " in line  # the writer's own failure, kept
    assert config.read_text() == content  # nothing was replaced


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs (POSIX)")
@pytest.mark.parametrize("link", [False, True])
def test_fifo_config_is_an_error_never_waited_on(tmp_path, link):
    config = tmp_path / "zhome" / "config" / "config.json"
    config.parent.mkdir(parents=True)
    if link:  # a link keeps pointing where it did: what it points at counts
        os.mkfifo(tmp_path / "fifo")
        config.symlink_to(tmp_path / "fifo")
    else:
        os.mkfifo(config)
    status, _, err = finish(command(["--replay", str(FIXTURES / "amd_discrete")], tmp_path))
    assert status == 3
    assert err.strip() == (f"zorv-autoset: set-up failed: {config} is a FIFO, not a regular "
                           "file; remove it (the set-up writes a new one) and run again")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs (POSIX)")
@pytest.mark.parametrize("args, status", [
    (["--check"], 0), (["--check", "--json"], 0), (["--verify"], 3), (["--verify", "--json"], 3),
])
def test_fifo_config_never_blocks_a_check_or_a_verify(tmp_path, args, status):
    config = tmp_path / "zhome" / "config" / "config.json"
    config.parent.mkdir(parents=True)
    os.mkfifo(config)
    code, out, err = finish(command([*args, "--replay", str(FIXTURES / "amd_discrete")]
                                    if "--check" in args else args, tmp_path), timeout=60)
    assert code == status, err
    said = f"{config} is a FIFO, not a regular file; remove it (the set-up writes a new one)"
    shown = err if "--json" in args else out.decode() + err  # the human report warns on stdout
    assert said in " ".join(shown.split()), shown  # (rich may wrap the line)
    assert "Traceback" not in err
    if "--json" in args:
        json.loads(out)  # the one document, still


def test_ollama_pull_statuses_are_shown_inert():
    from zorv_builder.ui.progress import PullProgress

    stream = io.StringIO()
    progress = PullProgress(stream)
    progress.show({"status": "pulling \x1b]0;pwned\x07manifest"})
    progress.show({"status": "downloading \x1b[2J", "total": 10, "completed": 5})
    progress.end()
    assert "\x1b" not in stream.getvalue() and "\x07" not in stream.getvalue()
    assert "pulling \\x1b]0;pwned\\x07manifest" in stream.getvalue()


def test_a_failure_line_with_standard_error_closed_never_lands_in_standard_output(monkeypatch,
                                                                                   capsys, tmp_path):
    # print(file=None) writes to standard output: a set-up step's failure line did, once
    # standard error was closed, into what a script reads as the command's output.
    import sys

    from zorv_builder.commands import exit_status
    from zorv_builder.run import state, steps

    run = state.Run(state.Options(home=str(tmp_path)))
    monkeypatch.setattr(sys, "stderr", None)
    steps.fail(run, "the download failed \x1b[2J")
    assert exit_status(run) == 3
    assert capsys.readouterr().out == ""
