import os
import shutil
import subprocess
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from support import make_package

from reliability.children import DEBUG_BUILD, run_child

TESTS = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="session")
def stub_root(tmp_path_factory):
    """A package of the installed extension and empty siblings, for child interpreters."""
    root = tmp_path_factory.mktemp("stub-package")
    make_package(root)
    return root


def _build_failalloc(directory: Path):
    """Builds failalloc.c for this interpreter; None without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    target = directory / f"_failalloc{sysconfig.get_config_var('EXT_SUFFIX')}"
    # -I, not -isystem: a debug build's headers are symbolic links, and a system include
    # directory resolves them to the release build's pyconfig.h.
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-g", "-Wall",
                    f"-I{sysconfig.get_paths()['include']}",
                    str(Path(__file__).with_name("failalloc.c")), "-o", str(target), "-ldl"],
                   check=True, capture_output=True, text=True)
    return directory


@pytest.fixture(scope="session")
def failalloc_dir(tmp_path_factory):
    return _build_failalloc(tmp_path_factory.mktemp("failalloc"))


@pytest.fixture(scope="session")
def child_path(stub_root, failalloc_dir):
    """PYTHONPATH for child interpreters: the stub package, the tests, and the
    allocation hook of failalloc.c when it could be built."""
    if DEBUG_BUILD and failalloc_dir is None:
        pytest.fail("a debug build's walks need failalloc.c built, and there is no C compiler")
    return os.pathsep.join(str(p) for p in (stub_root, TESTS, failalloc_dir) if p)


class Walks:
    """Runs the allocation-failure walks of the selected tests side by side, each in its
    own interpreter; a test waits for its own."""

    def __init__(self, names, child_path, root):
        self.child_path = child_path
        self.root = root
        self.pool = ThreadPoolExecutor(max_workers=max(2, len(os.sched_getaffinity(0))))
        self.futures = {name: self.pool.submit(self._run, name) for name in names}

    def _run(self, name):
        directory = self.root / name.replace("/", "-")
        directory.mkdir()
        flags = ["--module-only", "--leaks"] if DEBUG_BUILD else []
        return run_child(["-W", "ignore::ResourceWarning", "-m", "reliability.scenarios",
                          "walk", name, str(directory), *flags], self.child_path, directory)

    def result(self, name):
        return self.futures[name].result()

    def close(self):
        self.pool.shutdown(cancel_futures=True)


@pytest.fixture(scope="session")
def walks(request, child_path, tmp_path_factory):
    # The scenario name is the test's parameter: "test_...[name]".
    names = [item.name.partition("[")[2][:-1] for item in request.session.items
             if item.get_closest_marker("walk")]
    pool = Walks(names, child_path, tmp_path_factory.mktemp("walks"))
    yield pool
    pool.close()


def pytest_configure(config):
    config.addinivalue_line("markers", "walk: an allocation-failure walk run by `walks`")
