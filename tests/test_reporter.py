import io
import re
from pathlib import Path

import pytest
import runs

import zorv_builder
from zorv_builder import hardware, reporter, settings
from zorv_builder.ui import compatibility, report

ANSI = re.compile(r"\x1b\[")
COLOUR = re.compile(r"\x1b\[[0-9;]*(3[0-7]|9[0-7]|38;)")

FIXTURES = Path(__file__).parent / "fixtures" / "hw"
CASES = sorted(p.name for p in FIXTURES.iterdir() if p.is_dir())


def replayed(case):
    return hardware.detect_all(replay=FIXTURES / case)


def table_rows(out):
    """{first cell: second cell} of an ASCII table's body rows."""
    return {cells[1].strip(): cells[2].strip() for cells in
            (line.split("|") for line in out.splitlines() if line.startswith("| "))
            if cells[1].strip()}


class Tty(io.StringIO):
    def isatty(self):
        return True


@pytest.fixture(autouse=True)
def _clean(monkeypatch, tmp_path):
    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.delenv("ZORV_DRY_RUN", raising=False)
    monkeypatch.setenv("TERM", "xterm-256color")
    monkeypatch.setenv("COLUMNS", "400")  # no wrapping inside table cells
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    monkeypatch.setattr(settings, "externally_managed", lambda: False)
    yield
    report.configure(None)


def test_header_and_steps(capsys):
    reporter.print_header()
    reporter.print_step("Detecting Hardware...")
    out = capsys.readouterr().out
    assert f"zorv_builder {zorv_builder.__version__}" in out
    assert "==> Detecting Hardware..." in out


@pytest.mark.parametrize("case", CASES)
def test_replayed_reports_render_every_device_and_failure(capsys, case):
    hw = replayed(case)
    reporter.print_hardware_report(hw)
    reporter.print_compatibility_report(hw)
    out = capsys.readouterr().out
    for part in ("OS", "CPU", "RAM", "GPU", "Disk"):
        assert f"| {part}" in out, part
    for gpu in hw["gpus"]:
        assert gpu["name"] in out
    failed = [p for p in hw["probes"] if p["status"] in ("failed", "timeout")]
    warned = [line.strip() for line in out.splitlines() if line.strip().startswith("warning:")]
    for probe in failed:
        assert f"warning: {probe['source']}: {probe['detail']}" in warned


def test_hardware_report_shows_figures_and_their_sources(capsys):
    reporter.print_hardware_report(replayed("join_by_pci_id"))
    out = capsys.readouterr().out
    for text in ("memory: 8.6 GB", "memory: 25.8 GB", "memory: 12.9 GB", "compute: gfx1100",
                 "memory_total=sysfs mem_info_vram_total", "memory_total=nvml", "/proc/meminfo", "/proc/cpuinfo"):
        assert text in out, text


def test_a_section_whose_probe_failed_is_shown_as_unknown(capsys):
    hw = {**replayed("amd_discrete"), "cpu": None, "disk": None}
    reporter.print_hardware_report(hw)
    rows = table_rows(capsys.readouterr().out)
    assert rows["CPU"] == rows["Disk"] == "unknown"


@pytest.mark.parametrize("case, usable", [
    ("platform_only", {"cpu": []}),
    ("nvidia_nvml", {"cuda": ["NVIDIA GeForce RTX 4090"], "cpu": []}),
    ("intel_discrete", {"sycl": ["Intel DG2 [Arc A770]"], "vulkan": ["Intel AlderLake-S GT1"],
                        "cpu": []}),
    ("apple_silicon_default", {"metal": ["Apple M2 Pro GPU"], "cpu": []}),
])
def test_usable_backends_of_replayed_machines(case, usable):
    assert report.usable_backends(replayed(case)) == usable


def test_compatibility_table_marks_usable_backends(capsys):
    reporter.print_compatibility_report(replayed("join_by_pci_id"))
    out = capsys.readouterr().out
    rows = {k: v for k, v in table_rows(out).items() if k != "Back end"}
    assert rows == {"CUDA": "yes", "ROCm": "yes", "Metal": "no", "SYCL": "no", "Vulkan": "no",
                    "CPU": "yes"}
    assert "WARNING" not in out


def _set(hw, section, **fields):
    return {**hw, section: {**hw[section], **fields}}


@pytest.mark.parametrize("case, edit, says", [
    ("nvidia_nvml", lambda hw: _set(hw, "ram", total_gb=4.0, available_gb=3.0), "Low RAM: 4.0 GB"),
    ("nvidia_nvml", lambda hw: _set(hw, "ram", available_gb=1.5), "Only 1.5 GB of RAM is free"),
    ("nvidia_nvml", lambda hw: _set(hw, "disk", free_gb=7.5), "Low disk space: 7.5 GB free"),
    ("cgroup_v1_limit", None, "Memory is limited to 4.3 GB of the machine's 33.6 GB by a cgroup"),
    ("cgroup_v2_limit", None, "Memory is limited to 8.6 GB of the machine's"),
    ("wsl_nvidia_smi", None, "WSL caps the memory Linux sees at"),
])
def test_compatibility_warnings(capsys, case, edit, says):
    hw = replayed(case)
    reporter.print_compatibility_report(edit(hw) if edit else hw)
    assert says in capsys.readouterr().out


@pytest.mark.parametrize("case", ["cgroup_limit_above_host", "nvidia_nvml", "amd_integrated"])
def test_no_warning_without_cause(capsys, case):
    hw = _set(replayed(case), "disk", free_gb=500.0)
    reporter.print_compatibility_report(hw)
    assert "WARNING" not in capsys.readouterr().out


def test_unknown_ram_size_is_no_low_ram_warning():
    hw = _set(replayed("platform_only"), "ram", total_gb=0, available_gb=None, source=None)
    assert not any("Low RAM" in w for w in compatibility.compatibility_warnings(hw))


def test_externally_managed_python_is_warned_about(capsys, monkeypatch):
    monkeypatch.setattr(settings, "externally_managed", lambda: True)
    reporter.print_compatibility_report(replayed("nvidia_nvml"))
    out = capsys.readouterr().out
    assert "externally managed" in out and "-m venv" in out


def test_errors_go_to_standard_error(capsys):
    reporter.print_error("Python >= 3.9 required.")
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "error: Python >= 3.9 required." in captured.err


STARRED = "Gemma 3 4B Q4_K_M (what --download gets); also starred: Qwen2.5-Coder 3B Q4_K_M"


@pytest.mark.parametrize("runtime, model, bindings, serving, recommended", [
    # A tier the catalog has no model of: its own text.
    ("ollama", "llama3.2:3b", runs.NO_BINDINGS, "ollama", "llama3.2:3b"),
    # The tier's models: named as the table stars them, what --download gets first.
    ("ollama", "Qwen2.5-Coder-3B or Gemma3-4B", runs.BINDINGS, "llama.cpp", STARRED),
    ("llama.cpp", "llama3.2:3b", runs.BINDINGS, "llama.cpp", "llama3.2:3b"),
])
def test_summary_shows_the_runs_tier_and_the_runtime_that_serves(capsys, tmp_path, runtime, model,
                                                                   bindings, serving, recommended):
    run = runs.make_run(tmp_path, autoset=runs.Rules(model, runtime), bindings=bindings)
    with run:
        reporter.print_autoset_summary("engine", runtime)
    out = capsys.readouterr().out
    rows = table_rows(out)
    starred = [line.split("*", 1)[1].split("|")[0].strip() for line in out.splitlines()
               if line.startswith("| * ")]
    assert all(name in rows["Recommended model"] for name in starred)  # the row names the stars
    assert bool(starred) == (recommended == STARRED)
    # Nothing installed: no mode to explain.
    assert "Mode" not in rows and rows["Recommended model"] == recommended
    assert rows["Runtime"].startswith(f"{serving}: ") and "(" not in rows["Runtime"]
    # The rule's answer is said once, in the why, never again in a row of its own.
    assert "Rule's runtime" not in rows and f"the rule says {runtime}" in rows["Runtime"]
    assert rows["Configuration"] == str(tmp_path / "config" / "config.json")
    # The Next lines follow the set-up, built from what is really there (next_steps).
    assert "Next" not in rows and "Dry run" not in rows


def test_summary_takes_an_explicit_model_and_flags_a_dry_run(capsys, tmp_path):
    with runs.make_run(tmp_path, autoset=runs.Rules("from-the-rule"), dry_run=True):
        reporter.print_autoset_summary("engine", "ollama", "given-model")
    rows = table_rows(capsys.readouterr().out)
    assert rows["Recommended model"] == "given-model"
    assert rows["Dry run"] == "nothing was installed"


def _render(stream):
    report.configure(stream)
    reporter.print_header()
    reporter.print_step("Evaluating Compatibility...")
    reporter.print_compatibility_report(replayed("nvidia_nvml"))
    with report.progress("gui: installing gradio ...", done="gui: installed gradio"):
        pass
    return stream.getvalue()


def test_terminal_output_is_coloured():
    out = _render(Tty())
    assert COLOUR.search(out)
    assert "✓ gui: installed gradio" in out


@pytest.mark.parametrize("stream, env", [
    (io.StringIO, {}),              # a pipe or a file
    (Tty, {"TERM": "dumb"}),
])
def test_plain_output_has_no_escapes_or_animation(monkeypatch, stream, env):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    out = _render(stream())
    assert not ANSI.search(out)
    assert "+--" in out  # ASCII table borders
    assert [line for line in out.splitlines() if "gui" in line] == ["    gui: installing gradio ..."]


def test_no_color_drops_colour_on_a_terminal(monkeypatch):
    monkeypatch.setenv("NO_COLOR", "1")
    assert not COLOUR.search(_render(Tty()))


def test_failed_progress_is_marked_on_a_terminal():
    stream = Tty()
    report.configure(stream)
    with pytest.raises(RuntimeError):
        with report.progress("air: installing airllm ..."):
            raise RuntimeError("pip failed")
    assert "✗ air: installing airllm ..." in stream.getvalue()


def test_spinner_shows_the_time_the_task_has_run():
    import time

    from rich.console import Console

    console = Console(file=io.StringIO(), force_terminal=True, width=80, color_system=None)
    console.print(report._Ticking("building llama.cpp", time.monotonic() - 65))
    assert "building llama.cpp (1 min 05 s)" in console.file.getvalue()
    assert [report.elapsed_text(s) for s in (0, 59.9, 60, 3725)] == ["0 s", "59 s", "1 min 00 s",
                                                                        "62 min 05 s"]


@pytest.mark.parametrize("tty", [True, False])
def test_a_warning_says_the_same_word_on_a_terminal_and_in_a_pipe(tty, monkeypatch):
    import io

    class Stream(io.StringIO):
        encoding = "utf-8"

        def isatty(self):
            return tty

    monkeypatch.setenv("TERM", "xterm")
    stream = Stream()
    report.configure(stream)
    try:
        report.print_warning("the disk is nearly full")
    finally:
        report.configure(None)
    assert "warning: the disk is nearly full" in stream.getvalue()
