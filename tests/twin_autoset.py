import json
from pathlib import Path  # noqa: F401  (the module binds it too)

from . import hardware
from . import bootstrap
from . import installer
from . import reporter

def write_default_config(zorv_dir, mode="engine"):
    config_dir = zorv_dir / "config"
    config_dir.mkdir(parents=True, exist_ok=True)
    config_file = config_dir / "config.json"
    unreadable = False
    config = {}
    if config_file.exists():
        try:
            with open(config_file, "r") as f:
                config = json.load(f)
        except Exception:
            unreadable = True

    config["default_mode"] = mode

    with _safe_open(config_file, unreadable) as f:
        json.dump(config, f, indent=4)

def determine_default_runtime(hw):
    if hw["gpu"]["detected"] and hw["gpu"]["vram_gb"] >= 4:
        return "llama.cpp"
    return "ollama"

def recommend_model(hw):
    ram = hw["ram"]["total_gb"]
    vram = hw["gpu"]["vram_gb"] if hw["gpu"]["detected"] else 0

    if vram >= 16 or (ram >= 32 and vram == 0):
        return "Qwen2.5-Coder-7B or Llama3.2-8B"
    elif vram >= 8 or (ram >= 16 and vram == 0):
        return "Qwen2.5-Coder-3B or Gemma3-4B"
    else:
        return "Qwen2.5-1.5B or Llama-3.2-1B"

def run_autoset(components):
    reporter.print_header()

    reporter.print_step("Detecting Hardware...")
    hw = hardware.detect_all()
    reporter.print_hardware_report(hw)

    recommended = recommend_model(hw)
    reporter.print_step(f"Based on hardware, recommended model: {recommended}")

    reporter.print_step("Evaluating Compatibility...")
    reporter.print_compatibility_report(hw)

    reporter.print_step("Validating Python Environment...")
    if not installer.check_python_version():
        reporter.print_error("Python >= 3.9 required.")
        return False

    reporter.print_step("Ensuring core Python build tools...")
    installer.ensure_base_tools()

    reporter.print_step("Bootstrapping ~/.zorv directory structure...")
    zorv_dir = bootstrap.run_bootstrap()

    reporter.print_step("Installing requested components...")
    # Every known component, in install order; a selection names some of them
    # (or "all").

    comps_to_install = ["engine", "gui", "cli", "backend", "air"]

    for comp in comps_to_install:
        if components.get("all") or components.get(comp):
            installer.install_component(comp)

    reporter.print_step("Determining optimal runtime...")
    runtime = determine_default_runtime(hw)

    reporter.print_step("Writing configuration...")
    # The engine is the default mode until the other front ends can be chosen
    # here.
    mode = "engine"
    write_default_config(zorv_dir, mode)

    reporter.print_autoset_summary(mode, runtime)
    return True


# The native module in plain Python, statement for statement on the same lines, so
# that the differential tests can compare results, exceptions and the statement lines
# of traceback entries. Everything below serves the rewrite on lines 24-25.

import contextlib as _contextlib
import os as _os
import stat as _stat


def _temporary_name(target):
    leaf = f".{_os.path.basename(target)}.{_os.getpid()}.{_os.urandom(6).hex()}.tmp"
    return _os.path.join(_os.path.dirname(target), leaf)


def _sync_directory(directory):
    try:
        fd = _os.open(directory, _os.O_RDONLY)
    except BaseException:
        return
    try:
        _os.fsync(fd)
    except BaseException:
        pass
    try:
        _os.close(fd)
    except BaseException:
        pass


def _discard(temp):
    try:
        _os.unlink(temp)
    except BaseException:
        pass


@_contextlib.contextmanager
def _replacing(target, mode, bits):
    """Writes into a new file beside `target`, then renames it over `target`."""
    temp = _temporary_name(target)
    try:
        # open() can fail after creating the file; a name someone else took stays theirs.
        f = open(temp, mode)
    except FileExistsError:
        raise
    except BaseException:
        _discard(temp)
        raise
    try:
        with f:
            if bits is not None:
                _os.chmod(temp, bits)
            yield f
            f.flush()
            _os.fsync(f.fileno())
        _os.replace(temp, target)
    except BaseException:
        _discard(temp)
        raise
    _sync_directory(_os.path.dirname(target))


@_contextlib.contextmanager
def _safe_open(config_file, unreadable):
    """`open(config_file, "w")` that never truncates the old file in place.

    A symbolic link keeps pointing at the configuration (its target is replaced), and a
    non-empty file that could not be read as JSON is first kept as config.json.bak.
    """
    if not isinstance(config_file, (str, bytes)) and not hasattr(type(config_file), "__fspath__"):
        # Not a path: nothing to rename over.
        with open(config_file, "w") as f:
            yield f
        return
    path = _os.fspath(config_file)
    target = _os.path.realpath(path)
    try:
        st = _os.stat(target)
    except FileNotFoundError:
        st = None
    regular = st is not None and _stat.S_ISREG(st.st_mode)
    if unreadable and regular and st.st_size > 0:
        with open(target, "rb") as source:
            content = source.read()
        with _replacing(path + ".bak", "xb", None) as backup:
            backup.write(content)
    with _replacing(target, "x", _stat.S_IMODE(st.st_mode) if regular else None) as f:
        yield f
