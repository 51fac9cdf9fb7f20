"""How fast ``zorv-autoset --check`` could be while rich draws what it draws.

    python benchmarks/bench_check_floor.py [--runs N] [--replay DIR]

The human check is judged against ``python -c "import rich.console, rich.table"``.
This script measures what no change to the check can go below: a minimal script
that imports rich and prints the same tables and lines with the same data (taken
from one in-process check of the replay capture, written out as literals), once
alone and once with the two standard modules the native module imports when it
loads (json, pathlib). Before timing, the minimal script's output is compared
with the command's, so the floor draws exactly what the check draws.

Each command runs as its own process, the commands taking turns within a round.
Run it with the interpreter of the environment that has zorv_builder installed.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RICH = "import rich.console, rich.table"
DEFAULT_REPLAY = Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "hw" / "nvidia_nvml"


def _record_check(replay, interpreter):
    """What a non-interactive check prints: ("table", spec) and ("text", str, soft) items.

    ``replay``: the capture to check (None: this machine, as the environment's
    ZORV_HOME finds it). ``interpreter`` stands in for sys.executable, so that the
    lines naming the command read as they do when the command runs.
    """
    import contextlib
    import io

    from zorv_builder import cli
    from zorv_builder.ui import console

    shown = []
    real_print, real_line = console.Console.print, console.Console.line

    def print_(self, *parts, style=None, **kwargs):
        for part in parts:
            if hasattr(part, "columns") and hasattr(part, "rows"):
                shown.append(("table", {
                    "title": part.title, "show_header": part.show_header,
                    "show_lines": part.show_lines, "pad_edge": part.pad_edge,
                    "title_justify": part.title_justify,
                    "columns": [(c.header, c.no_wrap) for c in part.columns],
                    "rows": [list(cells) for cells in zip(*(c._cells for c in part.columns))],
                }))
            else:
                shown.append(("text", str(part), bool(kwargs.get("soft_wrap"))))
        return real_print(self, *parts, style=style, **kwargs)

    def line(self, text, style=None):
        shown.append(("text", str(text), True))
        return real_line(self, text, style=style)

    out = io.StringIO()
    console.Console.print, console.Console.line = print_, line
    real_executable, sys.executable = sys.executable, interpreter
    try:
        with contextlib.redirect_stdout(out):
            status = cli.main(["--check", *(["--replay", str(replay)] if replay else [])])
    finally:
        console.Console.print, console.Console.line = real_print, real_line
        sys.executable = real_executable
    if status != 0:
        sys.exit(f"the check of {replay} failed ({status}): {out.getvalue()}")
    return shown


def _floor_script(shown):
    lines = [
        "from rich import box",
        "from rich.console import Console",
        "from rich.table import Table",
        "c = Console(force_terminal=False, force_interactive=False, color_system=None,",
        "            no_color=True, highlight=False, emoji=False, markup=False)",
    ]
    for item in shown:
        if item[0] == "text":
            lines.append(f"c.print({item[1]!r}, soft_wrap={item[2]!r})")
            continue
        spec = item[1]
        lines.append(f"t = Table(title={spec['title']!r}, box=box.ASCII, "
                     f"show_header={spec['show_header']!r}, show_lines={spec['show_lines']!r}, "
                     f"pad_edge={spec['pad_edge']!r}, title_justify={spec['title_justify']!r})")
        for header, no_wrap in spec["columns"]:
            lines.append(f"t.add_column({header!r}, no_wrap={no_wrap!r})")
        for row in spec["rows"]:
            lines.append(f"t.add_row(*{row!r})")
        lines.append("c.print(t)")
    return "\n".join(lines) + "\n"


def _child_cpu():
    try:
        import resource
    except ImportError:  # Windows: no CPU times
        return 0.0
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def _command(python):
    """The command line of the check and the interpreter it runs in."""
    script = Path(python).parent / ("zorv-autoset.exe" if os.name == "nt" else "zorv-autoset")
    if script.is_file() and os.name != "nt":
        with open(script, encoding="utf-8") as f:
            first = f.readline()
        if first.startswith("#!"):
            return [str(script)], first[2:].strip()
    return [python, "-m", "zorv_builder"], python


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--replay", default=str(DEFAULT_REPLAY), help="capture to check")
    args = parser.parse_args(argv)
    python = sys.executable
    env = dict(os.environ, NO_COLOR="1")
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    with tempfile.TemporaryDirectory(prefix="zorv-floor-") as tmp:
        env["ZORV_HOME"] = os.environ["ZORV_HOME"] = os.path.join(tmp, "zhome")
        floor = Path(tmp, "floor.py")
        command, interpreter = _command(python)
        floor.write_text(_floor_script(_record_check(args.replay, interpreter)), encoding="utf-8")
        with_load = Path(tmp, "floor_load.py")
        with_load.write_text("import json, pathlib\n" + floor.read_text(encoding="utf-8"),
                             encoding="utf-8")
        check = [*command, "--check", "--replay", args.replay]
        rows = [
            (f"python -c \"{RICH}\"", [python, "-c", RICH]),
            ("floor: rich + the same tables", [python, str(floor)]),
            ("floor + json, pathlib (native module's load)", [python, str(with_load)]),
            ("zorv-autoset --check --replay", check),
        ]
        outs = [subprocess.run(a, env=env, cwd=tmp, capture_output=True, text=True,
                               check=True).stdout for _, a in rows[1:]]
        if len(set(outs)) != 1:
            sys.exit("the minimal script does not draw what the check draws")
        times = {name: [] for name, _ in rows}
        cpus = {name: [] for name, _ in rows}
        for _ in range(max(1, args.runs)):
            for name, a in rows:
                cpu, start = _child_cpu(), time.perf_counter()
                subprocess.run(a, env=env, cwd=tmp, stdout=subprocess.DEVNULL, check=True)
                times[name].append(time.perf_counter() - start)
                cpus[name].append(_child_cpu() - cpu)
    base = rows[0][0]
    print(f"{args.runs} alternating runs, replay {Path(args.replay).name}, output checked identical")
    print(f"{'command':<46} {'median ms':>9} {'best ms':>8} {'cpu ms':>7} {'ratio':>6} "
          f"{'best ratio':>10} {'cpu ratio':>9}")
    for name, _ in rows:
        median, best, cpu = statistics.median(times[name]), min(times[name]), statistics.median(cpus[name])
        base_cpu = statistics.median(cpus[base])
        cpu_ratio = f"{cpu / base_cpu:5.2f}x" if base_cpu else ""
        print(f"{name:<46} {median * 1e3:9.1f} {best * 1e3:8.1f} {cpu * 1e3:7.1f} "
              f"{median / statistics.median(times[base]):5.2f}x "
              f"{best / min(times[base]):9.2f}x {cpu_ratio:>9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
