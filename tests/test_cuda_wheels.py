import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pytest

from zorv_builder.install import cuda_wheels, pip
from zorv_builder.install import elf as _elf

SPACED = "/home/a user/env with space/lib/python3.11/site-packages/nvidia/cu13"


def _defines(args):
    return dict(a[2:].split("=", 1) for a in args)


# archs as the caller gives them -> CMAKE_CUDA_ARCHITECTURES
@pytest.mark.parametrize("archs, expected", [
    (["8.9"], "89"), (["89"], "89"), ("89;120", "89;120"), (["7.5", "75", "12.0"], "75;120"),
])
def test_cmake_args_survive_cmake_args_splitting(archs, expected):
    args = cuda_wheels.cmake_args(SPACED, archs)
    # scikit-build-core splits CMAKE_ARGS as a shell would: a path with spaces stays whole.
    assert shlex.split(cuda_wheels.cmake_args_text(args)) == args
    d = _defines(args)
    lib = SPACED + "/lib/"
    assert d["GGML_CUDA"] == "on" and d["GGML_CUDA_NO_VMM"] == "ON"
    assert d["CMAKE_CUDA_ARCHITECTURES"] == expected
    assert d["CUDAToolkit_ROOT"] == SPACED and d["CMAKE_CUDA_COMPILER"] == SPACED + "/bin/nvcc"
    assert d["CUDA_CUDART"] == d["CUDA_cudart_LIBRARY"] == lib + "libcudart.so.13"
    assert d["CUDA_cublas_LIBRARY"] == lib + "libcublas.so.13"
    assert d["CUDA_cublasLt_LIBRARY"] == lib + "libcublasLt.so.13"
    assert d["CMAKE_SHARED_LINKER_FLAGS"] == r"-Wl,-rpath,\$ORIGIN/../../nvidia/cu13/lib"


@pytest.mark.parametrize("archs", [[], ["sm_89"], "", ["8.x"]])
def test_cmake_args_refuse_what_is_no_architecture(archs):
    with pytest.raises(ValueError, match="architecture|compute capability"):
        cuda_wheels.cmake_args(SPACED, archs)


def test_envs_point_at_the_tree():
    assert cuda_wheels.build_env(SPACED) == {"CUDACXX": SPACED + "/bin/nvcc", "CUDA_PATH": SPACED}
    for check in (None, {"resolves": True}):  # the rpath does it
        assert cuda_wheels.runtime_env(SPACED, check) == {}
    assert cuda_wheels.runtime_env(SPACED, {"resolves": False}) == {"LD_LIBRARY_PATH": SPACED + "/lib"}


def test_version_is_the_pinned_toolkits():
    assert cuda_wheels.VERSION == "13.5" and "==13.5." in cuda_wheels.requirement()
    with pytest.raises(AttributeError):
        cuda_wheels.no_such_fact  # noqa: B018


def test_pip_options_and_requirements():
    assert cuda_wheels.requirement() == "cuda-toolkit[nvcc,cudart,cublas,cccl,nvml]==13.5.0"
    opts = cuda_wheels.pip_options()
    assert "--no-build-isolation" in opts and "--no-cache-dir" in opts
    assert opts[opts.index("--no-binary") + 1] == "llama-cpp-python"
    assert any(r.startswith("scikit-build-core") for r in cuda_wheels.build_requirements())


def test_build_time_fits_its_measurement():
    m = cuda_wheels.data()["measured"]
    # The measured wall time was stretched by other work on the machine, never shortened.
    assert m["build_cpu_minutes"] / m["build_cores"] <= cuda_wheels.build_minutes(m["build_cores"]) \
        <= m["build_minutes"]
    assert cuda_wheels.build_minutes(2) > cuda_wheels.build_minutes(m["build_cores"])
    line = cuda_wheels.cost_line(2)
    assert f"{m['download_mb']} MB" in line and f"{cuda_wheels.build_minutes(2)} minutes on 2 cores" in line


def test_the_support_table_has_the_toolkits_row():
    # The build choice reads CUDA 13's limits from the support table's row for this version.
    from zorv_builder.plan import gpu_support

    row = gpu_support.toolkit_row(cuda_wheels.VERSION)
    assert row and row["version"].startswith("13.") and row["min_cc"] == "7.5"


# --------------------------------------------------------------------------- the tree


def _tree(root, skip=(), executable=True):
    for rel in cuda_wheels.TREE_FILES:
        if rel in skip:
            continue
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    nvcc = root / "bin" / "nvcc"
    if nvcc.exists():
        nvcc.chmod(0o755 if executable else 0o644)
    return root


def test_complete_tree_is_found_in_any_site_dir(tmp_path):
    empty, site = tmp_path / "purelib", tmp_path / "plat lib"
    empty.mkdir()
    _tree(site / "nvidia" / "cu13")
    assert cuda_wheels.tree_problems(site / "nvidia" / "cu13") == []
    assert cuda_wheels.tree_in([str(empty), str(site)]) == str(site / "nvidia" / "cu13")


@pytest.mark.parametrize("skip, executable, problem", [
    (["bin/nvcc"], True, "bin/nvcc"),
    (["lib/libcublasLt.so.13"], True, "lib/libcublasLt.so.13"),
    (["include/cublas_v2.h"], True, "include/cublas_v2.h"),
    (["nvvm/bin/cicc"], True, "nvvm/bin/cicc"),
    ([], False, "bin/nvcc (not executable)"),
])
def test_incomplete_tree_is_refused(tmp_path, skip, executable, problem):
    tree = _tree(tmp_path / "nvidia" / "cu13", skip, executable)
    assert cuda_wheels.tree_problems(tree) == [problem]
    assert cuda_wheels.tree_in([str(tmp_path)]) is None


def test_site_dirs_of_an_interpreter():
    assert sysconfig.get_path("platlib") in cuda_wheels.site_dirs(sys.executable)
    with pytest.raises(OSError, match="cannot run"):
        cuda_wheels.site_dirs("/nonexistent/python3")


# --------------------------------------------------------------------------- the built library


CC = shutil.which("cc") or shutil.which("gcc")


def _so(path, source, soname=None, needed=(), rpath=None):
    """A small shared library: ``source`` compiled, linked against ``needed`` libraries."""
    src = path.with_suffix(".c")
    src.write_text(source)
    cmd = [CC, "-shared", "-fPIC", "-o", str(path), str(src)]
    if soname:
        cmd.append(f"-Wl,-soname,{soname}")
    if needed:  # by full path, so each soname lands in NEEDED even where nothing is called
        cmd += ["-Wl,--no-as-needed", *map(str, needed)]
    if rpath:
        cmd.append(f"-Wl,-rpath,{rpath}")
    subprocess.run(cmd, check=True, capture_output=True)
    return path


@pytest.fixture
def site(tmp_path):
    """A site-packages with a toolkit tree of stand-in run-time libraries and an engine lib dir."""
    if CC is None:
        pytest.skip("no C compiler to build the stand-in libraries")
    lib = tmp_path / "site packages" / "nvidia" / "cu13" / "lib"
    lib.mkdir(parents=True)
    for name in cuda_wheels.RUNTIME_LIBS.values():
        _so(lib / name, f"int {name.split('.')[0]}_stub(void) {{ return 0; }}\n", soname=name)
    driver = _so(tmp_path / "libcuda.so.1", "int cuInit(int f) { return f; }\n", soname="libcuda.so.1")
    engine = tmp_path / "site packages" / "llama_cpp" / "lib"
    engine.mkdir(parents=True)
    return {"site": tmp_path / "site packages", "tree": lib.parent, "engine": engine,
            "toolkit": [lib / n for n in cuda_wheels.RUNTIME_LIBS.values()], "driver": driver}


CUDA_SRC = "int ggml_backend_cuda_init(int d) { return d; }\nint ggml_backend_cuda_reg(void) { return 1; }\n"


# variant -> ok, resolves, a word of the problem
@pytest.mark.parametrize("variant, ok, resolves, problem", [
    ("good", True, True, None),
    ("no_symbols", False, True, "defines no ggml_backend_cuda_"),
    ("links_driver", False, True, "libcuda.so.1"),
    ("no_rpath", False, False, "does not reach libcudart.so.13"),
    ("absolute_elsewhere", False, False, "does not reach"),
    ("missing", False, False, "no libggml-cuda library"),
    ("not_elf", False, False, "not an ELF file"),
])
def test_check_library(site, tmp_path, variant, ok, resolves, problem):
    target = site["engine"] / "libggml-cuda.so"
    needed, rpath, src = site["toolkit"], cuda_wheels.RPATH, CUDA_SRC
    if variant == "no_symbols":
        src = "int ggml_backend_cpu_init(void) { return 0; }\n"
    elif variant == "links_driver":
        needed = [*needed, site["driver"]]
    elif variant == "no_rpath":
        rpath = None
    elif variant == "absolute_elsewhere":  # another environment's copy of the libraries
        other = tmp_path / "other"
        other.mkdir()
        for lib in site["toolkit"]:
            shutil.copy(lib, other / lib.name)
        rpath = str(other)
    if variant == "not_elf":
        target.write_bytes(b"#!/bin/sh\n" + b"\0" * 100)
    elif variant != "missing":
        _so(target, src, needed=needed, rpath=rpath)
    check = cuda_wheels.check_library(site["engine"], site["tree"])
    assert check["ok"] is ok and check["resolves"] is resolves, check
    if problem is None:
        assert check["problems"] == []
        assert check["cuda_symbols"] == ["ggml_backend_cuda_init", "ggml_backend_cuda_reg"]
        assert "libcublasLt.so.13" in check["needed"] and cuda_wheels.RPATH in check["runpath"]
        assert cuda_wheels.runtime_env(site["tree"], check) == {}
    else:
        assert len(check["problems"]) == 1 and problem in check["problems"][0], check["problems"]


def test_elf_reader_refuses_a_cut_library(site, tmp_path):
    whole = _so(site["engine"] / "libggml-cuda.so", CUDA_SRC)
    assert "ggml_backend_cuda_init" in _elf.read(whole)["symbols"]
    cut = tmp_path / "cut.so"
    cut.write_bytes(whole.read_bytes()[:200])
    with pytest.raises(ValueError, match="truncated|past the end"):
        _elf.read(cut)


@pytest.mark.parametrize("field, value", [
    ("shoff", 2**63 + 12345),  # a section table beyond any file: the offset overflows C's size
    ("shoff", 2**64 - 1),
    ("shnum", 0xFFFF),
    ("section_offset", 2**64 - 64),  # one section's own offset
])
def test_elf_reader_refuses_huge_offsets(site, tmp_path, field, value):
    # The bytes of a real library with one offset mutated: the one error callers catch.
    data = bytearray(_so(site["engine"] / "libggml-cuda.so", CUDA_SRC).read_bytes())
    assert data[4] == 2 and data[5] == 1, "a 64-bit little-endian library"
    shoff = int.from_bytes(data[0x28:0x30], "little")
    shnum = int.from_bytes(data[0x3C:0x3E], "little")
    dynsym = next(i for i in range(shnum)  # the symbol table's header: its offset at 0x18
                  if int.from_bytes(data[shoff + 64 * i + 4:shoff + 64 * i + 8], "little") == 11)
    where = {"shoff": (0x28, 8), "shnum": (0x3C, 2),
             "section_offset": (shoff + 64 * dynsym + 0x18, 8)}
    at, width = where[field]
    data[at:at + width] = value.to_bytes(width, "little")
    bad = tmp_path / "mutated.so"
    bad.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="mutated.so"):
        _elf.read(bad)


# --------------------------------------------------------------------------- the rpath, end to end

_PROJECT = """cmake_minimum_required(VERSION 3.21)
project(rp C)
add_library(ggml-cuda SHARED t.c)
set_target_properties(ggml-cuda PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH TRUE)
"""


@pytest.mark.parametrize("generator, tool", [("Ninja", "ninja"), ("Unix Makefiles", "make")])
def test_rpath_reaches_the_linker_literally(tmp_path, generator, tool):
    # The target keeps its own INSTALL_RPATH as llama-cpp-python's do; the flag must add to it.
    cmake = shutil.which("cmake")
    if not (cmake and shutil.which(tool) and CC):
        pytest.skip(f"needs cmake, {tool} and a C compiler")
    (tmp_path / "CMakeLists.txt").write_text(_PROJECT)
    (tmp_path / "t.c").write_text("int f(void) { return 1; }\n")
    flag = next(a for a in cuda_wheels.cmake_args(SPACED, ["89"]) if "LINKER_FLAGS" in a)
    # Through CMAKE_ARGS as scikit-build-core reads it.
    args = shlex.split(cuda_wheels.cmake_args_text([flag]))
    env = {k: v for k, v in os.environ.items() if k != "CMAKE_ARGS"}
    subprocess.run([cmake, "-S", str(tmp_path), "-B", str(tmp_path / "b"), "-G", generator, *args],
                   check=True, capture_output=True, env=env)
    subprocess.run([cmake, "--build", str(tmp_path / "b")], check=True, capture_output=True, env=env)
    runpath = _elf.read(tmp_path / "b" / "libggml-cuda.so")["runpath"]
    assert cuda_wheels.RPATH in runpath and "$ORIGIN" in runpath, runpath


# --------------------------------------------------------------------------- the installer step

ENGINE = ['llama-cpp-python>=0.3; extra == "engine"', 'ollama>=0.4; extra == "engine"']


@pytest.fixture
def fake_target(site, tmp_path, monkeypatch):
    """A target interpreter (a shell script) whose pip logs its calls, lays the toolkit
    tree when asked for the toolkit and, asked to build llama-cpp-python, drops in an
    engine library compiled from ``src``."""
    from pathlib import Path

    from zorv_builder import hardware
    from zorv_builder.install import engine_build

    # The build choice for an RTX 4090 on driver 580 with no toolkit installed picks this route.
    hw = hardware.detect_all(replay=Path(__file__).parent / "fixtures" / "hw" / "nvidia_nvml")
    hw["gpus"][0].update(driver="580.65.06", compute_capability="8.9", cuda_driver_version=None)
    settings = engine_build.choose(hw, {"compiler": True}, None, engine_build.pypi_route(hw))
    assert settings["toolkit"] == "pypi", settings["reason"]
    monkeypatch.setenv("PIP_BREAK_SYSTEM_PACKAGES", "1")  # no probing of the fake's own state
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    monkeypatch.delenv("ZORV_DRY_RUN", raising=False)
    image = tmp_path / "image"
    shutil.copytree(site["tree"], image)
    _tree(image)  # the other files of a tree, beside the stand-in libraries
    for lib in site["toolkit"]:
        shutil.copy(lib, image / "lib" / lib.name)
    shutil.rmtree(site["tree"])
    target = tmp_path / "target python"
    sites = shlex.quote(json.dumps([str(site["site"])]))

    def make(src=CUDA_SRC, bindings=None, skip=()):
        built = _so(tmp_path / "built.so", src, needed=[image / "lib" / n for n in
                                                        cuda_wheels.RUNTIME_LIBS.values()],
                    rpath=cuda_wheels.RPATH)
        for rel in skip:
            (image / rel).unlink()
        q = shlex.quote
        target.write_text(f"""#!/bin/sh
case "$*" in *sysconfig*) echo {sites}; exit 0;; esac
echo "args: $*"; echo "CMAKE_ARGS=$CMAKE_ARGS"; echo "CUDACXX=$CUDACXX"
case "$*" in
  *cuda-toolkit*) mkdir -p {q(str(site["tree"]))} && cp -r {q(str(image))}/. {q(str(site["tree"]))};;
  *--no-build-isolation*) cp {q(str(built))} {q(str(site["engine"] / "libggml-cuda.so"))};;
esac
""")
        target.chmod(0o755)
        plan = engine_build.install_plan(settings, bindings or {"installed": False}, False, 2)
        plan["settings"] = settings
        monkeypatch.setattr(engine_build, "prepare_install", lambda python=None, hw=None, look=True: plan)
        return str(target)
    return make


def _log(tmp_path):
    return (tmp_path / "zhome" / "logs" / "install-engine.log").read_text().split("$ ")[1:]


@pytest.mark.skipif(sys.platform == "win32", reason="the fake interpreter is a shell script")
def test_install_builds_against_the_installed_toolkit(fake_target, site, tmp_path, capsys):
    from zorv_builder import installer

    python = fake_target()
    assert installer.install_component("engine", python=python, requires=ENGINE) == \
        ["llama-cpp-python>=0.3", "ollama>=0.4"]
    toolkit, build, component = _log(tmp_path)
    assert cuda_wheels.requirement() in toolkit and "scikit-build-core" in toolkit
    assert "CMAKE_ARGS=\n" in toolkit  # the toolkit itself is no build
    assert " ".join([*cuda_wheels.pip_options(), "llama-cpp-python>=0.3"]) in build
    tree = str(site["tree"])
    args = cuda_wheels.cmake_args(tree, ["89"])
    assert f"CMAKE_ARGS={cuda_wheels.cmake_args_text(args)}\n" in build  # the real tree, quoted
    assert "<site-packages>" not in build and f"CUDACXX={tree}/bin/nvcc" in build
    assert "llama-cpp-python>=0.3 ollama>=0.4" in component and "--no-build-isolation" not in component
    assert (site["tree"] / "lib" / "libcublasLt.so.13").exists()  # the run-time libraries stay
    assert "CUDA back end checked: libggml-cuda.so has 2 ggml_backend_cuda functions" in \
        capsys.readouterr().out


@pytest.mark.skipif(sys.platform == "win32", reason="the fake interpreter is a shell script")
def test_install_rebuilds_an_installed_cpu_build_in_place(fake_target, site, tmp_path):
    from zorv_builder import installer

    python = fake_target(bindings={"installed": True, "version": "0.3.38", "gpu_offload": False})
    installer.install_component("engine", python=python, requires=ENGINE)
    build = _log(tmp_path)[1]
    assert "--no-cache-dir --force-reinstall --no-deps llama-cpp-python==0.3.38" in build


# what goes wrong -> a word of the one-line error
@pytest.mark.skipif(sys.platform == "win32", reason="the fake interpreter is a shell script")
@pytest.mark.parametrize("fault, message", [
    ("incomplete_tree", "incomplete in"),
    ("cpu_only", "without a working CUDA back end"),
])
def test_install_failures_are_one_line(fake_target, site, tmp_path, fault, message):
    from zorv_builder import installer

    if fault == "incomplete_tree":
        python = fake_target(skip=["lib/libcublas.so.13"])
    else:
        python = fake_target("int ggml_backend_cpu_init(void) { return 0; }\n")
    with pytest.raises(pip.InstallError, match=message) as err:
        installer.install_component("engine", python=python, requires=ENGINE)
    assert "\n" not in str(err.value)
    if fault == "incomplete_tree":
        assert "lib/libcublas.so.13" in str(err.value) and len(_log(tmp_path)) == 1
