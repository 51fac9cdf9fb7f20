"""Start-up cost of the zorv-autoset command, next to a bare interpreter.

    python benchmarks/bench_cli.py [--runs N] [--python PATH]

Times ``python -c pass``, ``zorv-autoset --help`` and ``zorv-autoset --dry-run``
(in a throw-away ZORV_HOME; nothing is installed) as separate processes and
prints the best of N runs with the ratio to the bare interpreter. Without the
console script on PATH (or with ``--python``) the command is run as
``python -m zorv_builder``. The target for ``--help`` is at most 2x the bare
interpreter. Byte-code caching is left on, as it is for an installed package.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HELP_TARGET = 2.0


def _command(python):
    script = shutil.which("zorv-autoset") if python == sys.executable else None
    if script:
        return [script], "zorv-autoset"
    return [python, "-m", "zorv_builder"], "python -m zorv_builder"


def _time(cmd, env, runs):
    times, status, tail = [], None, ""
    for _ in range(runs):
        start = time.perf_counter()
        # Run from the home so `-m` never picks up a package in the current directory.
        proc = subprocess.run(cmd, env=env, cwd=env["ZORV_HOME"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        times.append(time.perf_counter() - start)
        status = proc.returncode
        tail = proc.stderr.strip().splitlines()[-1:] or [""]
    return min(times), statistics.median(times), status, tail[0]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15, help="runs per command (best is reported)")
    parser.add_argument("--python", default=sys.executable,
                        help="interpreter to measure (default: this one), e.g. a clean venv's")
    args = parser.parse_args(argv)

    env = dict(os.environ, NO_COLOR="1")
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    # An installed package is measured as installed; otherwise the source tree's.
    root = Path(__file__).resolve().parents[1]
    installed = subprocess.run(
        [args.python, "-c", "import importlib.util, sys; sys.exit(not importlib.util.find_spec('zorv_builder'))"],
        env=env, cwd=tempfile.gettempdir()).returncode == 0
    if not installed and (root / "zorv_builder" / "__init__.py").is_file():
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root), env.get("PYTHONPATH")]))
    base, label = _command(args.python)

    with tempfile.TemporaryDirectory(prefix="zorv-bench-") as home:
        env["ZORV_HOME"] = home
        rows = [
            ("python -c pass", [args.python, "-c", "pass"]),
            (f"{label} --help", [*base, "--help"]),
            (f"{label} --dry-run", [*base, "--dry-run"]),
        ]
        # One untimed round warms the file cache and byte-code caches.
        for _, cmd in rows:
            subprocess.run(cmd, env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = [(name, *_time(cmd, env, args.runs)) for name, cmd in rows]

    baseline = results[0][1]
    print(f"best of {args.runs} runs, {args.python}")
    print(f"{'command':<34} {'best ms':>9} {'median ms':>10} {'x pass':>7}  exit")
    for name, best, median, status, tail in results:
        note = "" if status == 0 else f"  ({tail})"
        print(f"{name:<34} {best * 1e3:9.1f} {median * 1e3:10.1f} {best / baseline:7.2f}  {status}{note}")
    ratio = results[1][1] / baseline
    verdict = "within" if ratio <= HELP_TARGET else "OVER"
    print(f"--help: {ratio:.2f}x python -c pass ({verdict} the {HELP_TARGET:.0f}x target)")
    return 0 if ratio <= HELP_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
