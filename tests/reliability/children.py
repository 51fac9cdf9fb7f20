"""Child interpreters: the debug-build switch, running a child, reading its report."""

import json
import os
import subprocess
import sys

import pytest

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")

needs_debug_build = pytest.mark.skipif(
    not DEBUG_BUILD,
    reason="reference counts are only kept by a debug build of the interpreter "
           "(sys.gettotalrefcount); .ci/debug-interpreter runs these")


def run_child(args, child_path, cwd, timeout=600):
    env = dict(os.environ, PYTHONPATH=child_path)
    return subprocess.run([sys.executable, *args], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def report_of(proc):
    """The JSON report on a child's last line; a crash or an error fails the test."""
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.splitlines()[-25:])
        pytest.fail(f"the child exited with {proc.returncode}:\n{tail}", pytrace=False)
    return json.loads(proc.stdout.strip().splitlines()[-1])
