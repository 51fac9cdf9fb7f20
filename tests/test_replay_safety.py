"""A capture is untrusted input: what replaying a hostile one may and may not do."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from zorv_builder.detect import report as detection
from zorv_builder import hardware
from zorv_builder.detect import probe as _probe

FIXTURES = Path(__file__).parent / "fixtures" / "hw"
LINUX = '{"system": "Linux", "release": "6.8.0", "machine": "x86_64"}'


@pytest.fixture
def capture(tmp_path):
    """A copy of a fixture capture to spoil."""
    def make(case="amd_discrete"):
        root = tmp_path / "cap"
        shutil.copytree(FIXTURES / case, root)
        return root
    return make


def _failed(report):
    out = {}
    for p in report["probes"]:
        if p["status"] == "failed":
            out[p["source"]] = " | ".join(filter(None, [out.get(p["source"]), p["detail"]]))
    return out


# --- paths stay inside the capture ---------------------------------------------------

def test_link_out_of_fs_is_refused_not_followed(capture, tmp_path):
    secret = tmp_path / "secret"
    secret.write_text('PRETTY_NAME="secret content"\n')
    root = capture()
    (root / "fs" / "etc").mkdir()
    (root / "fs" / "etc" / "os-release").symlink_to(secret)
    report = hardware.detect_all(replay=root)
    assert "secret content" not in json.dumps(report)
    assert report["os"]["name"] is None
    assert "fs/etc/os-release: links outside the replay directory" in _failed(report)["os"]


def test_link_that_stays_inside_is_followed(capture):
    root = capture()
    meminfo = root / "fs" / "proc" / "meminfo"
    meminfo.rename(root / "fs" / "meminfo.real")
    meminfo.symlink_to("../meminfo.real")
    assert hardware.detect_all(replay=root) == hardware.detect_all(replay=FIXTURES / "amd_discrete")


@pytest.mark.parametrize("name", [_probe.FS_DIR, _probe.PLATFORM])
def test_fs_or_a_json_file_linking_out_is_refused(capture, tmp_path, name):
    root = capture()
    outside = tmp_path / "outside"
    shutil.move(root / name, outside)
    (root / name).symlink_to(outside)
    with pytest.raises(detection.ReplayError, match=f"{name}.*links outside"):
        hardware.detect_all(replay=root)


def test_fs_linking_to_the_root_of_the_machine_is_refused(capture):
    root = capture()
    shutil.rmtree(root / "fs")
    (root / "fs").symlink_to("/")
    with pytest.raises(detection.ReplayError, match="fs links outside"):
        _probe.ReplayProbe(root)


def test_reads_stop_at_the_live_probes_cap(capture):
    root = capture()
    with open(root / "fs" / "proc" / "cpuinfo", "wb") as f:  # sparse: costs no disk
        f.truncate(3 << 30)
    text = _probe.ReplayProbe(root).read_file("/proc/cpuinfo")
    assert len(text) == _probe._MAX_READ


# A FIFO would block the reader until somebody writes to it: run in a child with a
# deadline, so a regression fails instead of hanging the suite.
_FIFO_CHILD = textwrap.dedent("""
    import json, sys
    from zorv_builder import hardware
    from zorv_builder.detect.probe import ReplayError
    try:
        report = hardware.detect_all(replay=sys.argv[1])
    except ReplayError as e:
        print(json.dumps({"error": str(e)}))
    else:
        print(json.dumps({"failed": {p["source"]: p["detail"] for p in report["probes"]
                                     if p["status"] == "failed"}}))
""")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs (POSIX)")
@pytest.mark.parametrize("name, expect", [
    ("platform.json", {"error": "platform.json: is a FIFO, not a regular file"}),
    ("fs/proc/meminfo", {"ram": "fs/proc/meminfo: is a FIFO, not a regular file"}),
])
def test_fifo_is_refused_never_waited_on(capture, name, expect):
    root = capture()
    (root / name).unlink()
    os.mkfifo(root / name)
    proc = subprocess.run([sys.executable, "-c", _FIFO_CHILD, str(root)], check=False,
                          capture_output=True, text=True, timeout=30, cwd=root.parent)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    [(key, text)] = expect.items()
    got = out.get("error") if key == "error" else out["failed"].get(key)
    assert got is not None and text in got, out


def test_device_in_fs_is_refused(capture):
    root = capture()
    target = root / "fs" / "proc" / "meminfo"
    target.unlink()
    try:
        os.mknod(target, 0o600 | __import__("stat").S_IFCHR, os.makedev(1, 3))  # /dev/null
    except (OSError, AttributeError) as e:
        pytest.skip(reason=f"cannot create a device node here: {e}")
    report = hardware.detect_all(replay=root)
    assert "fs/proc/meminfo: is a character device, not a regular file" in _failed(report)["ram"]


# --- each file has its documented shape -------------------------------------------------

@pytest.mark.parametrize("name, content, field", [
    ("platform.json", {"system": 5}, "system: expected a string, not 5"),
    ("platform.json", ["Linux"], "the file: expected an object"),
    ("commands.json", [{"argv": "nvidia-smi"}], "[0].argv: expected a non-empty list"),
    ("commands.json", [{"argv": ["lspci"], "stdout": 7}], "[0].stdout: expected a string"),
    ("commands.json", [{"argv": ["lspci"], "returncode": "0"}], "[0].returncode: expected a whole"),
    ("nvml.json", {"devices": [{"name": "x", "memory_total": -5 * 10**12}]},
     "devices[0].memory_total: expected a whole number of bytes from 0 to 256 TiB"),
    ("nvml.json", {"devices": [{"name": "x", "memory_total": 10**300}]},
     "devices[0].memory_total: expected a whole number of bytes"),
    ("nvml.json", {"devices": [{"name": "x", "memory_free": 2.5e9}]}, "devices[0].memory_free"),
    ("nvml.json", {"devices": {"name": "x"}}, "devices: expected a list"),
    ("memory.json", {"total": "lots"}, "total: expected a whole number of bytes"),
    ("memory.json", {"total": True}, "total: expected a whole number of bytes"),
    ("cpu.json", {"features": "avx2"}, "features: expected a list"),
    ("disk.json", {"free": -1}, "free: expected a whole number of bytes"),
    ("registry.json", {"HKLM\\X": {"HardwareInformation.qwMemorySize": -1}},
     "HKLM\\X.HardwareInformation.qwMemorySize: expected a whole number of bytes"),
    ("registry.json", {"HKLM\\X": "value"}, "HKLM\\X: expected an object"),
    ("nvml.json", {"devices": [], "cuda_driver_version": "12.8"},
     "cuda_driver_version: expected a whole number"),
    ("toolchain.json", {"nvcc": ["/usr/bin/nvcc"]}, "nvcc: expected a string"),
    ("exists.json", {"/dev/kfd": "no"}, "/dev/kfd: expected true or false"),
    ("toolchain.json", {"cuda_toolkit": "yes"}, "cuda_toolkit: expected true or false"),
    ("toolchain.json", {"oneapi_lib_dirs": "/opt/intel/lib"}, "oneapi_lib_dirs: expected a list"),
])
def test_malformed_file_is_refused_naming_file_and_field(tmp_path, name, content, field):
    if name != "platform.json":
        (tmp_path / "platform.json").write_text(LINUX)
    (tmp_path / name).write_text(json.dumps(content))
    with pytest.raises(detection.ReplayError) as info:
        hardware.detect_all(replay=tmp_path)
    message = str(info.value)
    assert message.startswith(f"replay directory {tmp_path}: {name}: ")
    assert field in message


def test_every_fixture_and_a_fresh_capture_have_the_documented_shape(tmp_path):
    for case in sorted(p for p in FIXTURES.iterdir() if p.is_dir()):
        _probe.ReplayProbe(case)
    hardware.detect_all(capture=tmp_path / "cap")
    _probe.ReplayProbe(tmp_path / "cap")


# --- sizes no hardware has are a failed probe, live or replayed --------------------------

@pytest.mark.parametrize("path, value, source", [
    ("fs/sys/class/drm/card0/device/mem_info_vram_total", str(10**300), "gpu"),
    ("fs/sys/class/drm/card0/device/mem_info_vram_total", str(1 << 50), "gpu"),
    ("fs/proc/meminfo", f"MemTotal: {10**20} kB\nMemAvailable: 1000 kB\n", "ram"),
])
def test_absurd_size_from_a_file_is_a_failed_probe(capture, path, value, source):
    root = capture()
    (root / path).write_text(value)
    report = hardware.detect_all(replay=root)
    assert ("no GPU has" if source == "gpu" else "no machine's") in _failed(report)[source]
    if source == "gpu":
        assert report["gpu"]["detected"] is False
        assert all(g["memory_total_gb"] is None for g in report["gpus"])
    else:
        assert report["ram"]["total_gb"] == 0


def test_absurd_free_disk_space_is_a_failed_probe(monkeypatch):
    probe = _probe.ReplayProbe(FIXTURES / "amd_discrete")
    monkeypatch.setattr(probe, "disk", lambda path: {"path": "x", "measured_path": "x",
                                                     "free": 1 << 62})
    report = detection._detect(probe)
    assert report["disk"]["free_gb"] is None and "no disk's" in _failed(report)["disk"]
