import json
import sys
from pathlib import Path

import pytest
from support import native_missing

from zorv_builder import hardware
from zorv_builder.install import engine_build

needs_native = pytest.mark.skipif(native_missing() is not None, reason=str(native_missing()))

FIXTURES = Path(__file__).parent / "fixtures"

NONE = {"compiler": True}
NO_COMPILER = {"compiler": False}
CUDA = {"compiler": True, "nvcc": "cuda/bin/nvcc", "nvcc_on_path": True, "cuda_toolkit": True}
NVCC_NO_CUBLAS = {"compiler": True, "nvcc": "cuda/bin/nvcc", "nvcc_on_path": True,
                  "cuda_toolkit": False}
ROCM = {"compiler": True, "hipcc": "rocm/bin/hipcc", "rocm_root": "rocm"}
VULKAN = {"compiler": True, "vulkan_headers": True, "glslc": "bin/glslc"}
EVERYTHING = {**CUDA, **ROCM, **VULKAN}


def replay(case):
    return hardware.detect_all(replay=FIXTURES / "hw" / case)


# fixture, toolchain, user CMAKE_ARGS -> back end, CMAKE_ARGS, a note that must be shown
CASES = [
    ("nvidia_nvml", CUDA, None, "cuda", "-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=89", None),
    ("nvidia_nvml", EVERYTHING, None, "cuda", "-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=89", None),
    ("nvidia_nvml", NONE, None, "cpu", "",
     "building llama.cpp for the CPU, not CUDA for NVIDIA GeForce RTX 4090: the CUDA toolchain "
     "was not found; install the CUDA Toolkit"),
    ("nvidia_nvml", NVCC_NO_CUBLAS, None, "cpu", "", "install the CUDA Toolkit (nvcc and cuBLAS)"),
    ("nvidia_nvml", VULKAN, None, "vulkan", "-DGGML_VULKAN=on",
     "building llama.cpp for Vulkan, not CUDA"),
    ("two_gpus_largest", CUDA, None, "cuda", "-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=86", None),
    ("amd_discrete", ROCM, None, "hip", "-DGGML_HIP=on -DGPU_TARGETS=gfx1100", None),
    ("amd_discrete", NONE, None, "cpu", "", "not HIP (ROCm) for AMD Navi 31"),
    ("amd_discrete", VULKAN, None, "vulkan", "-DGGML_VULKAN=on", "install ROCm with its HIP compiler"),
    ("amd_integrated", EVERYTHING, None, "cpu", "", None),
    ("intel_discrete", EVERYTHING, None, "vulkan", "-DGGML_VULKAN=on", None),
    ("intel_discrete", NONE, None, "cpu", "", "install the Vulkan headers and the glslc shader compiler"),
    ("intel_integrated", EVERYTHING, None, "cpu", "", None),
    ("apple_silicon_default", NONE, None, "metal", "-DGGML_METAL=on", None),
    ("apple_silicon_default", NO_COMPILER, None, "cpu", "", "xcode-select --install"),
    ("platform_only", EVERYTHING, None, "cpu", "", None),
    ("platform_only", NO_COMPILER, None, "cpu", "", "no C/C++ compiler found"),
    # The user's CMAKE_ARGS win over the detection, whatever the toolchain.
    ("nvidia_nvml", CUDA, "-DGGML_VULKAN=on", "vulkan", "-DGGML_VULKAN=on",
     "using your CMAKE_ARGS as set: -DGGML_VULKAN=on"),
    ("amd_discrete", NONE, "-DGGML_HIPBLAS=1 -DAMDGPU_TARGETS=gfx1030", "hip",
     "-DGGML_HIPBLAS=1 -DAMDGPU_TARGETS=gfx1030", "using your CMAKE_ARGS"),
    ("platform_only", NONE, "-DGGML_BLAS=ON", "cpu", "-DGGML_BLAS=ON", "using your CMAKE_ARGS"),
    ("apple_silicon_default", NONE, "-DGGML_METAL=OFF", "cpu", "-DGGML_METAL=OFF", "using your"),
    ("nvidia_nvml", CUDA, "  ", "cuda", "-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=89", None),
]


@pytest.mark.parametrize("case, tools, user, backend, args, note", CASES)
def test_build_settings(case, tools, user, backend, args, note):
    settings = engine_build.choose(replay(case), tools, user)
    assert (settings["backend"], settings["cmake_args"]) == (backend, with_rpc(args))
    assert settings["source"] == ("user" if user and user.strip() else "detected")
    if note is None:
        assert [n for n in settings["notes"] if "GGML_RPC" not in n] == []
    else:
        assert any(note in line for line in settings["notes"]), settings["notes"]
        assert all("\n" not in line for line in settings["notes"])


def test_hip_build_points_cmake_at_rocm_clang():
    settings = engine_build.choose(replay("amd_discrete"), ROCM)
    env = engine_build.build_env(settings, base={"PATH": "bin"})
    assert env["CMAKE_ARGS"] == with_rpc("-DGGML_HIP=on -DGPU_TARGETS=gfx1100")
    assert env["HIPCXX"].endswith("clang") and env["HIP_PATH"] == "rocm" and env["PATH"] == "bin"


def test_nvcc_outside_path_is_named_to_cmake():
    tools = {**CUDA, "nvcc_on_path": False}
    settings = engine_build.choose(replay("nvidia_nvml"), tools)
    assert "-DCMAKE_CUDA_COMPILER=cuda/bin/nvcc" in settings["cmake_args"]


def with_rpc(args: str) -> str:
    """The arguments with the RPC back end, which every build gets."""
    return f"{args} -DGGML_RPC=on".strip()


def test_cpu_build_gets_only_the_rpc_back_end():
    env = engine_build.build_env(engine_build.choose(replay("platform_only"), NONE), base={})
    assert env["CMAKE_ARGS"] == "-DGGML_RPC=on"


@pytest.mark.parametrize("user, args", [
    ("-DGGML_VULKAN=on", "-DGGML_VULKAN=on -DGGML_RPC=on"),
    ("-DGGML_RPC=OFF", "-DGGML_RPC=OFF"),  # said by the user: kept
    ("-D GGML_RPC=on -DGGML_BLAS=ON", "-D GGML_RPC=on -DGGML_BLAS=ON"),
])
def test_users_cmake_args_get_the_rpc_back_end_unless_they_name_it(user, args):
    settings = engine_build.choose(replay("platform_only"), NONE, user)
    assert settings["cmake_args"] == args


@pytest.mark.parametrize("backend, cores, low, high", [
    ("cpu", 16, 2, 3), ("cpu", 2, 6, 8), ("cpu", 1, 10, 14), ("cuda", 8, 12, 25), ("cpu", None, 6, 8),
])
def test_build_minutes_is_a_plausible_whole_number(backend, cores, low, high):
    assert low <= engine_build.build_minutes(backend, cores) <= high


def test_toolchain_probe_finds_fake_tools(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("c++", "glslc"):
        (bin_dir / name).write_text("#!/bin/sh\n")
        (bin_dir / name).chmod(0o755)
    sdk = tmp_path / "sdk"
    (sdk / "include" / "vulkan").mkdir(parents=True)
    (sdk / "include" / "vulkan" / "vulkan.h").write_text("")
    tools = engine_build.probe_toolchain(
        env={"PATH": str(bin_dir), "VULKAN_SDK": str(sdk), "CUDA_HOME": str(tmp_path / "none"),
             "ROCM_PATH": str(tmp_path / "none")}, system="Linux")
    assert tools["compiler"] and tools["vulkan_headers"] and tools["glslc"]
    assert engine_build.choose(replay("intel_discrete"), tools)["backend"] == "vulkan"


@pytest.mark.parametrize("parse, text, version", [
    ("parse_nvcc_version", "nvcc: NVIDIA (R) Cuda compiler driver\nCopyright (c) 2005-2023 NVIDIA "
     "Corporation\nBuilt on Wed_Nov_22_10:17:15_PST_2023\nCuda compilation tools, release 12.3, "
     "V12.3.107\nBuild cuda_12.3.r12.3/compiler.33567101_0\n", "12.3"),
    ("parse_nvcc_version", "Cuda compilation tools, release 11.4, V11.4.315", "11.4"),
    ("parse_nvcc_version", "nvcc fatal   : Unknown option '--versio'", None),
    ("parse_hipcc_version", "HIP version: 6.1.40091-a8dbc0c19\nAMD clang version 17.0.0", "6.1"),
    ("parse_hipcc_version", "AMD clang version 17.0.0", None),
    ("parse_icpx_version", "Intel(R) oneAPI DPC++/C++ Compiler 2024.2.0 (2024.2.0.20240602)",
     "2024.2"),
    ("parse_icpx_version", "", None),
])
def test_toolkit_versions_from_their_own_output(parse, text, version):
    from zorv_builder.detect import toolchain

    assert getattr(toolchain, parse)(text) == version


@pytest.mark.skipif(sys.platform == "win32", reason="the stand-in tools are shell scripts")
def test_toolchain_probe_reads_versions_and_cublas_beside_nvcc(tmp_path):
    from zorv_builder.detect import toolchain

    cuda = tmp_path / "my cuda"
    for rel, out in (("bin/nvcc", "Cuda compilation tools, release 12.8, V12.8.93"),
                     ("rocm/bin/hipcc", "HIP version: 6.3.42131-fa1d09cbd"),
                     ("oneapi/compiler/latest/bin/icpx",
                      "Intel(R) oneAPI DPC++/C++ Compiler 2025.0.4 (2025.0.4.20241205)")):
        tool = cuda / rel
        tool.parent.mkdir(parents=True, exist_ok=True)
        tool.write_text(f"#!/bin/sh\necho '{out}'\n")
        tool.chmod(0o755)
    (cuda / "include").mkdir()
    (cuda / "include" / "cublas_v2.h").write_text("")
    (cuda / "oneapi" / "compiler" / "latest" / "lib").mkdir()
    tools = toolchain.probe(env={"PATH": str(tmp_path / "none"), "CUDA_HOME": str(cuda),
                                 "ROCM_PATH": str(cuda / "rocm"), "ONEAPI_ROOT": str(cuda / "oneapi")},
                            system="Linux")
    assert (tools["nvcc"], tools["nvcc_on_path"], tools["nvcc_version"], tools["cuda_toolkit"]) == (
        str(cuda / "bin" / "nvcc"), False, "12.8", True)
    assert (tools["hip_version"], tools["rocm_root"]) == ("6.3", str(cuda / "rocm"))
    assert tools["oneapi_version"] == "2025.0"
    assert tools["oneapi_lib_dirs"] == [str(cuda / "oneapi" / "compiler" / "latest" / "lib")]
    # Versions asked only for the named programs (those a GPU here could use).
    some = toolchain.probe(env={"PATH": str(tmp_path / "none"), "CUDA_HOME": str(cuda),
                                "ROCM_PATH": str(cuda / "rocm"), "ONEAPI_ROOT": str(cuda / "oneapi")},
                           system="Linux", versions={"hipcc"})
    assert (some["nvcc"], some["nvcc_version"], some["hip_version"], some["oneapi_version"]) == (
        str(cuda / "bin" / "nvcc"), None, "6.3", None)
    # An nvcc outside PATH, in a directory with a space, reaches CMake as one argument.
    # (The stand-in PATH has no C++ compiler; the build needs one.)
    settings = engine_build.choose(replay("nvidia_rtx5090_beside_4090"), {**tools, "compiler": True})
    assert f"'-DCMAKE_CUDA_COMPILER={cuda}/bin/nvcc'" in settings["cmake_args"]


@pytest.mark.skipif(sys.platform == "win32", reason="the stand-in tools are shell scripts")
def test_version_answers_are_kept_in_the_home_until_the_program_changes(tmp_path):
    from zorv_builder.detect import toolchain

    real = tmp_path / "cuda-12.8" / "bin" / "nvcc"
    real.parent.mkdir(parents=True)
    calls = tmp_path / "calls"
    real.write_text(f"#!/bin/sh\necho x >> '{calls}'\necho 'release 12.8, V12.8.93'\n")
    real.chmod(0o755)
    wrapper = tmp_path / "bin" / "nvcc"  # a wrapper as pip's CUDA packages install one
    wrapper.parent.mkdir()
    wrapper.write_text(f'#!/bin/sh\nexec {real} "$@"\n')
    wrapper.chmod(0o755)
    env = {"PATH": str(wrapper.parent)}
    home = tmp_path / "zhome"

    def version(home_dir):
        return toolchain.probe(env=env, system="Linux", home=home_dir)["nvcc_version"]

    def asked():
        return len(calls.read_text().split()) if calls.exists() else 0

    assert version(home) == "12.8" and asked() == 1  # no home: asked, nothing made
    assert not home.exists()
    home.mkdir()
    assert [version(home) for _ in range(3)] == ["12.8"] * 3 and asked() == 2
    # The toolkit behind the unchanged wrapper is upgraded: asked again.
    real.write_text(f"#!/bin/sh\necho x >> '{calls}'\necho 'release 12.9, V12.9.41'\n")
    assert version(home) == "12.9" and asked() == 3


# --- the first real error of a failed build ----------------------------------------------

LOGS = FIXTURES / "build_logs"


@pytest.mark.parametrize("log, expected", [
    ("vulkan.log", "Could NOT find Vulkan (missing: Vulkan_LIBRARY Vulkan_INCLUDE_DIR glslc)"),
    ("hip.log", "Failed to find HIP root directory."),
    ("compile.log", "<command-line>: error: \u2018zorv_undefined\u2019 was not declared in this scope"),
])
def test_first_error_of_real_build_logs(log, expected):
    text = (LOGS / log).read_text(encoding="utf-8")
    line = engine_build.first_error(text)
    assert line is not None and line.endswith(expected)
    assert line.startswith("CMake Error at ") or log == "compile.log"
    # The cause is nowhere in the tail that pip's failure leaves on screen.
    assert expected not in "\n".join(text.splitlines()[-12:])


@pytest.mark.parametrize("text, expected", [
    ("ok\nERROR: No matching distribution found for llama-cpp-python\n",
     "ERROR: No matching distribution found for llama-cpp-python"),
    ("error: subprocess-exited-with-error\n\n  x foo\n", None),
    ("  CMake Error at CMakeLists.txt:3 (find_package):\n    Could not find CUDA::cublas\n\n",
     "CMake Error at CMakeLists.txt:3 (find_package): Could not find CUDA::cublas"),
    ("a.c:1:2: error: expected ';'\nb.c:9: error: later\n", "a.c:1:2: error: expected ';'"),
    ("Building wheel\nnothing wrong\n", None),
])
def test_first_error_rules(text, expected):
    assert engine_build.first_error(text) == expected


# --- the machines of the support table, through --check --json's engine ----------------


def _engine(capsys, monkeypatch, tmp_path, case):
    from zorv_builder import cli

    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    monkeypatch.delenv("CMAKE_ARGS", raising=False)
    assert cli.main(["--check", "--json", "--replay", str(FIXTURES / "hw" / case)]) == 0
    return json.loads(capsys.readouterr().out)["engine"]


# fixture -> back end, CMAKE_ARGS, run-time env, words of the reason, back ends named as missing
MACHINES = [
    ("nvidia_rtx5090_beside_4090", "cuda", "-DGGML_CUDA=on '-DCMAKE_CUDA_ARCHITECTURES=89;120'",
     {}, "CUDA 12.8 toolkit", []),
    ("nvidia_k80_driver_470", "vulkan", "-DGGML_VULKAN=on", {},
     "needs compute capability 5.0 or newer, and the Tesla K80 has 3.7", []),
    ("amd_rx580_gfx803", "vulkan", "-DGGML_VULKAN=on", {}, "ROCm dropped gfx803", []),
    ("amd_rx6700xt_gfx1031", "hip", "-DGGML_HIP=on -DGPU_TARGETS=gfx1030",
     {"HSA_OVERRIDE_GFX_VERSION": "10.3.0"}, "no gfx1031 kernels", []),
    ("pi5_rx9060xt_no_kfd", "vulkan", "-DGGML_VULKAN=on", {}, "/dev/kfd", []),
    ("jetson_orin_nx_jetpack5", "cuda",
     "-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=87 -DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc",
     {}, "CUDA 11.4 toolkit", []),
    ("nvidia_t4_driver_515", "cpu", "", {},
     "the toolkit here is CUDA 11.8, and driver 515.48.07 runs CUDA 11.7 at most",
     ["cuda", "vulkan"]),
]


@needs_native
@pytest.mark.parametrize("case, backend, args, env, why, missing", MACHINES)
def test_named_machines_get_the_build_their_card_and_toolkit_allow(
        capsys, monkeypatch, tmp_path, case, backend, args, env, why, missing):
    engine = _engine(capsys, monkeypatch, tmp_path, case)
    assert (engine["backend"], engine["cmake_args"], engine["env"]) == (backend, with_rpc(args), env)
    assert why in engine["reason"] and "\n" not in engine["reason"]
    assert [m["backend"] for m in engine["missing"]] == missing


def test_t4_on_driver_515_is_told_which_toolkits_its_driver_runs():
    settings = engine_build.choose(replay("nvidia_t4_driver_515"))
    [cuda] = [m for m in settings["missing"] if m["backend"] == "cuda"]
    assert cuda["install"].endswith("version 10.2 to 11.7")


def _with(case, **tools):
    hw = replay(case)
    return engine_build.choose(hw, {**hw["toolchain"], **tools})


# The toolkit's version against the card, and the driver's CUDA against the toolkit.
@pytest.mark.parametrize("case, tools, backend, note", [
    # Blackwell needs CUDA 12.8: a 12.4 toolkit cannot build the 5090's 12.0.
    ("nvidia_rtx5090_beside_4090", {"nvcc_version": "12.4"}, "cpu",
     "builds compute capability up to 9.0, and the NVIDIA GeForce RTX 5090 has 12.0 "
     "(CUDA 12.8 or newer builds it)"),
    # Below llama.cpp's 5.0 no CUDA toolkit helps, whatever is installed.
    ("nvidia_k80_driver_470", {"nvcc": "/usr/local/cuda-11.4/bin/nvcc", "nvcc_version": "11.4",
                               "cuda_toolkit": True}, "vulkan", "needs compute capability 5.0"),
    # Driver 570 runs CUDA 12.8 at most: a 12.9 toolkit's build would not run.
    ("nvidia_rtx5090_beside_4090", {"nvcc_version": "12.9"}, "cpu",
     "the toolkit here is CUDA 12.9, and driver 570.195.03 runs CUDA 12.8 at most"),
    # The T4 with an 11.7 toolkit runs on its driver.
    ("nvidia_t4_driver_515", {"nvcc_version": "11.7"}, "cuda", None),
    # The same T4 with Vulkan's SDK goes to Vulkan and says why not CUDA.
    ("nvidia_t4_driver_515", {"vulkan_headers": True, "glslc": "/usr/bin/glslc"}, "vulkan",
     "building llama.cpp for Vulkan, not CUDA for Tesla T4: the toolkit here is CUDA 11.8"),
    # gfx803 with ROCm and no Vulkan SDK: the CPU, and Vulkan is what to install.
    ("amd_rx580_gfx803", {"vulkan_headers": False, "glslc": None}, "cpu", "ROCm dropped gfx803"),
    # The 6700 XT without ROCm: Vulkan would run it, HIP needs ROCm installed.
    ("amd_rx6700xt_gfx1031", {"hipcc": None, "vulkan_headers": True, "glslc": "g"}, "vulkan",
     "the HIP (ROCm) toolchain was not found; install ROCm"),
    # No kfd: ROCm installed changes nothing.
    ("pi5_rx9060xt_no_kfd", {"hipcc": "/opt/rocm/bin/hipcc"}, "vulkan", "/dev/kfd"),
])
def test_toolkit_and_driver_limits(case, tools, backend, note):
    settings = _with(case, **tools)
    assert settings["backend"] == backend
    if note is None:
        assert settings["notes"] == []
    else:
        assert any(note in line for line in settings["notes"]), settings["notes"]


def test_cuda13_toolkit_refuses_pascal():
    hw = replay("nvidia_nvml")
    hw["gpus"][0]["compute_capability"] = "6.1"  # a GTX 1080 Ti's
    settings = engine_build.choose(hw, {**CUDA, "nvcc_version": "13.0"})
    assert settings["backend"] == "cpu"
    assert "no longer builds compute capability 6.1 (it starts at 7.5)" in settings["reason"]


@pytest.mark.parametrize("tools, backend, args", [
    ({"icpx": "/opt/intel/oneapi/compiler/2024.2/bin/icpx",
      "icx": "/opt/intel/oneapi/compiler/2024.2/bin/icx",
      "oneapi_lib_dirs": ["/opt/intel/oneapi/compiler/2024.2/lib"]}, "sycl",
     "-DGGML_SYCL=ON -DCMAKE_C_COMPILER=/opt/intel/oneapi/compiler/2024.2/bin/icx "
     "-DCMAKE_CXX_COMPILER=/opt/intel/oneapi/compiler/2024.2/bin/icpx"),
    (VULKAN, "vulkan", "-DGGML_VULKAN=on"),
])
def test_intel_cards_get_sycl_where_oneapi_is_installed(tools, backend, args):
    settings = engine_build.choose(replay("intel_discrete"), {**VULKAN, **tools})
    assert (settings["backend"], settings["cmake_args"]) == (backend, with_rpc(args))
    if backend == "sycl":
        assert settings["runtime_env"] == {"LD_LIBRARY_PATH": "/opt/intel/oneapi/compiler/2024.2/lib"}
    else:  # Vulkan is the usual route without oneAPI: no complaint, SYCL named as missing
        assert settings["notes"] == [] and settings["missing"][0]["backend"] == "sycl"


@pytest.mark.parametrize("nvcc", ["/opt/my tools/cuda/bin/nvcc", "/opt/it's/nvcc", "/opt/$HOME/nvcc"])
def test_cmake_args_survive_the_split_the_build_makes(nvcc):
    import shlex

    settings = engine_build.choose(replay("nvidia_nvml"), {**CUDA, "nvcc": nvcc,
                                                           "nvcc_on_path": False})
    # scikit-build-core reads CMAKE_ARGS with shlex.split.
    assert f"-DCMAKE_CUDA_COMPILER={nvcc}" in shlex.split(settings["cmake_args"])


def test_the_check_line_says_what_is_built_and_why():
    line = engine_build.describe(engine_build.choose(replay("amd_rx6700xt_gfx1031")))
    assert line.startswith("llama.cpp build: HIP (ROCm) for the AMD Navi 22")
    assert "(CMAKE_ARGS=-DGGML_HIP=on -DGPU_TARGETS=gfx1030 -DGGML_RPC=on)" in line
    assert line.count("HSA_OVERRIDE_GFX_VERSION=10.3.0") == 1 and "\n" not in line


# --- the PyPI toolkit, where the driver and the card allow it ---------------------------


class _Wheels:
    """Stands in for the module that knows NVIDIA's CUDA wheels (same interface)."""

    @staticmethod
    def cost_line(cores):
        return "CUDA toolkit from PyPI: 632 MB to download"

    @staticmethod
    def requirement():
        return "cuda-toolkit[nvcc,cudart,cublas,cccl,nvml]==13.5.0"

    @staticmethod
    def cmake_args(tree, archs):
        return ["-DCMAKE_CUDA_ARCHITECTURES=" + ";".join(archs), "-DGGML_CUDA_NO_VMM=ON",
                f"-DCUDAToolkit_ROOT={tree}", f"-DCMAKE_CUDA_COMPILER={tree}/bin/nvcc"]

    @staticmethod
    def build_env(tree):
        return {}

    @staticmethod
    def runtime_env(tree):
        return {}


@pytest.mark.parametrize("driver, cc, tools, toolkit, why", [
    ("580.65.06", "8.9", NONE, "pypi", None),
    # A system nvcc without cuBLAS is no toolkit.
    ("580.65.06", "8.9", NVCC_NO_CUBLAS, "pypi", None),
    ("570.133.07", "8.9", NONE, None, "needs a driver of branch 580 or newer (driver 570.133.07 "
                                      "runs CUDA 12.8 at most)"),
    ("580.65.06", "6.1", NONE, None, "builds compute capability 7.5 to 12.1"),
    ("580.65.06", "8.9", CUDA, "system", None),  # a system toolkit comes first
])
def test_pypi_toolkit_where_driver_and_card_allow_it(driver, cc, tools, toolkit, why):
    hw = replay("nvidia_nvml")
    hw["gpus"][0].update(driver=driver, compute_capability=cc, cuda_driver_version=None)
    pypi = {"module": _Wheels, "tree": "/venv/site-packages/nvidia/cu13", "version": "13.0"}
    settings = engine_build.choose(hw, tools, None, pypi)
    assert settings["toolkit"] == toolkit
    if toolkit == "pypi":
        assert settings["backend"] == "cuda"
        assert settings["pre_install"] == [_Wheels.requirement()]
        assert "-DCUDAToolkit_ROOT=/venv/site-packages/nvidia/cu13" in settings["cmake_args"]
        assert settings["cmake_args"].count("-DCMAKE_CUDA_ARCHITECTURES=") == 1
        assert any("632 MB to download" in n for n in settings["notes"])
    if why is not None:
        assert why in settings["reason"] and "NVIDIA's CUDA toolkit from PyPI" in settings["reason"]


@pytest.mark.parametrize("tools", [NO_COMPILER, {**CUDA, "compiler": False},
                                   {**VULKAN, "compiler": False}])
def test_without_a_compiler_no_build_is_offered_and_the_compiler_comes_first(tools):
    """A 5090 beside a 4090 on driver 580: with a compiler, NVIDIA's PyPI toolkit builds
    CUDA; without one nothing compiles, so no GPU build (nor its download) is offered."""
    hw = replay("nvidia_rtx5090_beside_4090")
    hw["gpus"][0].update(driver="580.65.06", cuda_driver_version="13.0")
    pypi = {"module": _Wheels, "tree": "/venv/site-packages/nvidia/cu13", "version": "13.0"}
    settings = engine_build.choose(hw, tools, None, pypi)
    assert (settings["backend"], settings["cmake_args"], settings["toolkit"],
            settings["pre_install"]) == ("cpu", engine_build.RPC_FLAG, None, [])
    assert "no C/C++ compiler to build it" in settings["reason"]
    assert settings["notes"][0].startswith("no C/C++ compiler found")
    assert not any("MB to download" in n for n in settings["notes"])
    assert [m["backend"] for m in settings["missing"]] == ["cuda", "vulkan"]
    assert all(m["install"].startswith("a C/C++ compiler") for m in settings["missing"])
    with_compiler = engine_build.choose(hw, {**tools, "compiler": True}, None, pypi)
    assert with_compiler["backend"] in ("cuda", "vulkan")


@pytest.mark.parametrize("case, first", [("nvidia_k80_driver_470", "CUDA"),
                                         ("amd_rx580_gfx803", "HIP (ROCm)")])
def test_a_vulkan_fallback_says_vulkan_is_built_and_why_it_runs_the_card(case, first):
    settings = engine_build.choose(replay(case), VULKAN)
    assert settings["backend"] == "vulkan"
    [note] = [n for n in settings["notes"] if n.startswith("building llama.cpp for Vulkan")]
    assert f"not {first}" in note
    assert "Vulkan is built instead: it runs the card through the GPU driver's own Vulkan" in note


@needs_native
def test_a_4090_on_driver_580_without_a_toolkit_gets_the_pypi_route(capsys, monkeypatch, tmp_path):
    import shutil

    machine = tmp_path / "machine"
    shutil.copytree(FIXTURES / "hw" / "nvidia_nvml", machine)
    nvml = json.loads((machine / "nvml.json").read_text())
    nvml["devices"][0]["driver"] = "580.65.06"
    nvml["cuda_driver_version"] = 13000
    (machine / "nvml.json").write_text(json.dumps(nvml))
    # This machine's kind of nvcc: a system one without cuBLAS, which is no toolkit.
    (machine / "toolchain.json").write_text(json.dumps({**NVCC_NO_CUBLAS, "nvcc": "/usr/local/bin/nvcc"}))
    engine = _engine(capsys, monkeypatch, tmp_path, machine)
    assert (engine["backend"], engine["toolkit"]) == ("cuda", "pypi")
    assert "'-DCUDAToolkit_ROOT=<site-packages>/nvidia/cu13'" in engine["cmake_args"]
    assert "-DCMAKE_CUDA_ARCHITECTURES=89" in engine["cmake_args"]
    assert any("MB to download" in note for note in engine["notes"])


@needs_native
def test_the_human_check_shows_the_build_in_one_line(capsys, monkeypatch, tmp_path):
    from zorv_builder import cli

    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.delenv("CMAKE_ARGS", raising=False)
    assert cli.main(["--check", "--replay", str(FIXTURES / "hw" / "amd_rx580_gfx803")]) == 0
    [line] = [t for t in capsys.readouterr().out.splitlines() if "llama.cpp build:" in t]
    assert line.strip().startswith("llama.cpp build: Vulkan for the AMD Ellesmere")
    assert "not HIP (ROCm): ROCm dropped gfx803" in line
