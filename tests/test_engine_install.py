import json
import shutil
import sys
from pathlib import Path

import pytest

from zorv_builder import installer
from zorv_builder.install import pip
from zorv_builder.install import engine_build

LOGS = Path(__file__).parent / "fixtures" / "build_logs"

CPU = {"backend": "cpu", "cmake_args": "-DGGML_RPC=on", "env": {}, "notes": [], "source": "detected"}
CUDA = {"backend": "cuda", "cmake_args": "-DGGML_CUDA=on", "env": {}, "notes": [], "source": "detected"}
USER = {"backend": "vulkan", "cmake_args": "-DGGML_VULKAN=on", "env": {},
        "notes": ["using your CMAKE_ARGS as set: -DGGML_VULKAN=on"], "source": "user"}
ABSENT = {"installed": False}
CPU_BUILD = {"installed": True, "version": "0.3.38", "gpu_offload": False}
NO_RPC_BUILD = {**CPU_BUILD, "rpc": False}
GPU_BUILD = {"installed": True, "version": "0.3.38", "gpu_offload": True}


# settings, bindings, cached -> compiles, pip_args, rebuild, CMAKE_ARGS given to pip, a line shown
@pytest.mark.parametrize("settings, bindings, cached, compiles, pip_args, rebuild, cmake, line", [
    # pip's cache holds a build of other settings: not taken, compiled.
    (CPU, ABSENT, False, True, ["--no-cache-dir"], None, "-DGGML_RPC=on",
     "llama-cpp-python compiles llama.cpp from source for CPU: this takes roughly 7 minutes on 2 cores"),
    # An empty cache: the build made now goes into it, for the next install.
    (CPU, ABSENT, None, True, [], None, "-DGGML_RPC=on", "compiles llama.cpp from source"),
    (CPU, ABSENT, True, False, [], None, "-DGGML_RPC=on",
     "llama-cpp-python: using the build in pip's wheel cache"),
    # A cached build may have other settings: never reuse it for a GPU build.
    (CUDA, ABSENT, True, True, ["--no-cache-dir"], None, "-DGGML_CUDA=on",
     "llama.cpp back end: CUDA (CMAKE_ARGS=-DGGML_CUDA=on)"),
    (USER, ABSENT, False, True, ["--no-cache-dir"], None, "-DGGML_VULKAN=on",
     "using your CMAKE_ARGS as set: -DGGML_VULKAN=on"),
    (CPU, CPU_BUILD, False, False, [], None, None, "llama-cpp-python 0.3.38 is installed (CPU build); keeping it"),
    (CPU, NO_RPC_BUILD, False, True, [],
     ["--force-reinstall", "--no-deps", "--no-cache-dir", "llama-cpp-python==0.3.38"], "-DGGML_RPC=on",
     "was built without the RPC back end (no llama_cpp/lib/libggml-rpc.so); rebuilding it"),
    (CUDA, GPU_BUILD, False, False, [], None, None, "is installed (with GPU offload); keeping it"),
    (USER, GPU_BUILD, False, True, [],
     ["--force-reinstall", "--no-deps", "--no-cache-dir", "llama-cpp-python==0.3.38"], "-DGGML_VULKAN=on",
     "rebuilding the installed llama-cpp-python 0.3.38 with your CMAKE_ARGS"),
    (CUDA, CPU_BUILD, False, True, [],
     ["--force-reinstall", "--no-deps", "--no-cache-dir", "llama-cpp-python==0.3.38"], "-DGGML_CUDA=on",
     "the installed llama-cpp-python 0.3.38 was built for the CPU; rebuilding it for CUDA"),
])
def test_install_plan(settings, bindings, cached, compiles, pip_args, rebuild, cmake, line):
    plan = engine_build.install_plan(settings, bindings, cached, 2)
    assert plan["compiles"] is compiles
    assert plan["pip_args"] == pip_args and plan["rebuild"] == rebuild
    assert plan["env"].get("CMAKE_ARGS") == cmake
    assert any(line in text for text in plan["lines"]), plan["lines"]
    assert any("roughly" in text for text in plan["lines"]) is compiles


@pytest.mark.parametrize("requirements, builds", [
    (["llama-cpp-python>=0.3", "ollama>=0.4"], True), (["llama_cpp_python[server]>=0.3"], True),
    (["gradio>=4.44"], False), ([], False),
])
def test_which_components_build_llama_cpp(requirements, builds):
    assert engine_build.builds_llama_cpp(requirements) is builds


@pytest.fixture
def fake_pip(tmp_path, monkeypatch):
    """An interpreter stand-in that logs its arguments and CMAKE_ARGS; ``fail_with`` makes it fail."""
    monkeypatch.setenv("PIP_BREAK_SYSTEM_PACKAGES", "1")  # skip probing the fake interpreter
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    monkeypatch.delenv("ZORV_DRY_RUN", raising=False)
    fake = tmp_path / "python"

    def make(fail_with=None):
        # The installer first asks the target about itself (``python -E -c PROBE``).
        body = ('if [ "$2" = "-c" ]; then echo \'{"venv": true, "marker": false, "missing": [], '
                '"safe_path": true}\'; exit 0; fi\n'
                'echo "args: $*"\necho "CMAKE_ARGS=$CMAKE_ARGS"\n')
        if fail_with:
            body += f"cat '{fail_with}'\nexit 1\n"
        fake.write_text("#!/bin/sh\n" + body)
        fake.chmod(0o755)
        return str(fake)
    return make


def _plan(monkeypatch, plan):
    monkeypatch.setattr(engine_build, "prepare_install", lambda python=None, hw=None, look=True: plan)


ENGINE = ['llama-cpp-python>=0.3; extra == "engine"']


@pytest.mark.skipif(sys.platform == "win32", reason="the fake interpreter is a shell script")
def test_rebuild_gets_the_settings_and_appends_to_the_log(fake_pip, monkeypatch, tmp_path, capsys):
    plan = engine_build.install_plan(CUDA, CPU_BUILD, False, 4)
    _plan(monkeypatch, plan)
    assert installer.install_component("engine", python=fake_pip(), requires=ENGINE) == \
        ["llama-cpp-python>=0.3"]
    log = (tmp_path / "zhome" / "logs" / "install-engine.log").read_text()
    first, second = log.split("$ ")[1:]
    assert "install --disable-pip-version-check llama-cpp-python>=0.3" in first
    assert "--force-reinstall --no-deps --no-cache-dir llama-cpp-python==0.3.38" in second
    assert log.count("CMAKE_ARGS=-DGGML_CUDA=on") == 2
    out = capsys.readouterr().out
    assert "    llama.cpp back end: CUDA (CMAKE_ARGS=-DGGML_CUDA=on)" in out
    assert "this takes roughly" in out
    assert "    done (0 s)" in out  # the elapsed time of a build, also off a terminal


@pytest.mark.skipif(sys.platform == "win32", reason="the fake interpreter is a shell script")
@pytest.mark.parametrize("log, cause", [
    ("vulkan.log", "Could NOT find Vulkan (missing: Vulkan_LIBRARY Vulkan_INCLUDE_DIR glslc)"),
    ("compile.log", "error: \u2018zorv_undefined\u2019 was not declared in this scope"),
])
def test_failed_build_shows_its_cause_and_log(fake_pip, monkeypatch, tmp_path, capsys, log, cause):
    _plan(monkeypatch, engine_build.install_plan(CPU, ABSENT, False, 2))
    with pytest.raises(pip.PipFailed):
        installer.install_component("engine", python=fake_pip(LOGS / log), requires=ENGINE)
    err = capsys.readouterr().err
    path = tmp_path / "zhome" / "logs" / "install-engine.log"
    assert err.startswith("error: installing engine failed: pip exited with status 1: ")
    assert cause in err.splitlines()[0]
    assert err.splitlines()[1] == f"Full log: {path}"
    assert "Could not build wheels" not in err  # pip's closing boilerplate stays in the log


def test_dry_run_shows_the_plan_and_starts_nothing(monkeypatch, capsys, tmp_path):
    import subprocess

    def refuse(*args, **kwargs):
        raise AssertionError("a process was started")
    monkeypatch.setattr(subprocess, "run", refuse)
    monkeypatch.setattr(subprocess, "Popen", refuse)
    monkeypatch.setenv("ZORV_DRY_RUN", "1")
    # The capture's toolchain decides, as on the machine it came from: CUDA's is there.
    machine = tmp_path / "machine"
    shutil.copytree(Path(__file__).parent / "fixtures" / "hw" / "nvidia_nvml", machine)
    (machine / "toolchain.json").write_text(json.dumps(
        {"compiler": True, "nvcc": "nvcc", "nvcc_on_path": True, "cuda_toolkit": True}))
    monkeypatch.setenv("ZORV_HW_REPLAY", str(machine))
    installer.install_component("engine", requires=ENGINE)
    out = capsys.readouterr().out
    assert "llama.cpp back end: CUDA (CMAKE_ARGS=-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=89 -DGGML_RPC=on)" in out
    assert "engine: would install llama-cpp-python>=0.3 (dry run)" in out


def test_a_real_install_builds_with_this_machines_toolchain_not_a_captures(monkeypatch):
    from zorv_builder import hardware
    from zorv_builder.detect import runtimes

    hw = hardware.detect_all(replay=Path(__file__).parent / "fixtures" / "hw" / "nvidia_nvml")
    # A capture from elsewhere names the compiler the build would run.
    hw["toolchain"] = {"compiler": True, "nvcc": "/srv/elsewhere/planted/nvcc", "nvcc_on_path": False,
                       "cuda_toolkit": True}
    here = {"compiler": True, "nvcc": "/usr/local/cuda/bin/nvcc", "nvcc_on_path": False,
            "cuda_toolkit": True}
    monkeypatch.setattr(engine_build, "probe_toolchain", lambda env=None, system=None: here)
    monkeypatch.setattr(runtimes, "probe_bindings", lambda python=None: {"installed": False})
    monkeypatch.setattr(engine_build, "_pip_cache_has_build", lambda python, settings=None: False)
    real = engine_build.prepare_install(hw=hw, look=True)["settings"]["cmake_args"]
    assert "-DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc" in real and "planted" not in real
    # A dry run only shows what the report says, and starts nothing.
    shown = engine_build.prepare_install(hw=hw, look=False)["settings"]["cmake_args"]
    assert "-DCMAKE_CUDA_COMPILER=/srv/elsewhere/planted/nvcc" in shown


@pytest.mark.parametrize("dry", [False, True])
def test_the_run_chooses_the_engine_build_once_and_a_capture_never_names_the_compiler(
        monkeypatch, tmp_path, dry):
    import runs

    from zorv_builder import hardware

    hw = hardware.detect_all(replay=Path(__file__).parent / "fixtures" / "hw" / "nvidia_nvml")
    hw["toolchain"] = {"compiler": True, "nvcc": "/srv/elsewhere/planted/nvcc", "nvcc_on_path": False,
                       "cuda_toolkit": True}
    here = {"compiler": True, "nvcc": "/usr/local/cuda/bin/nvcc", "nvcc_on_path": False,
            "cuda_toolkit": True}
    chosen, probed = [], []
    real_choose = engine_build.choose

    def choose(*args):
        chosen.append(args[1])
        return real_choose(*args)

    monkeypatch.setattr(engine_build, "choose", choose)
    monkeypatch.setattr(engine_build, "probe_toolchain", lambda: probed.append(1) or here)
    monkeypatch.setattr(engine_build, "_pip_cache_has_build", lambda python, settings=None: False)
    facts = []
    monkeypatch.setattr(pip, "install_component",
                        lambda name, **kw: (facts.append(kw["engine_facts"]()), ([], None))[1])
    run = runs.make_run(tmp_path, hw=hw, dry_run=dry)
    shown = run.engine()["cmake_args"]  # the check's line, from the report
    assert "planted" in shown
    with run:
        for _ in range(2):  # the engine into two interpreters: one choice
            installer.install_component("engine")
            installer.install_component("engine", python=sys.executable)
    plans = [engine_build.prepare_install(**f) for f in facts]
    built = {plan["settings"]["cmake_args"] for plan in plans}
    if dry:  # what the check showed, the report's toolchain: nothing is probed
        assert built == {shown} and probed == [] and chosen == [None]
    else:  # a real build asks this machine's toolchain, once
        assert built == {run.engine(here=True)["cmake_args"]}
        assert "-DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc" in built.pop()
        assert len(probed) == 1 and chosen == [None, here]
