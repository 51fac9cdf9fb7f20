"""Allocation-failure injection: each public function on each path of the scenario table,
with allocation 0, 1, 2, ... of the call failing in turn, each walk in its own child
interpreter so that a crash fails the test instead of ending the run.

Every failing call must raise (MemoryError, or another exception propagated cleanly,
never SystemError), leave no exception being handled, and leave the files whole; the
call afterwards behaves normally. Under a debug build only the module's own allocations
fail (see failalloc.c), and the walks are repeated to show a leak on an error path.
"""

import os

import pytest
from support import make_package

from reliability.children import DEBUG_BUILD, report_of, run_child
from reliability.scenarios import SCENARIOS, leaks

try:
    import _testcapi
except ImportError:  # an interpreter built without the test modules
    _testcapi = None

pytestmark = pytest.mark.skipif(
    _testcapi is None or not hasattr(_testcapi, "set_nomemory"),
    reason="needs _testcapi.set_nomemory (the interpreter's test modules)")


@pytest.mark.walk
@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_every_allocation_failing_in_turn(walks, name):
    report = report_of(walks.result(name))
    assert report["problems"] == []
    if DEBUG_BUILD:
        assert not leaks(report["refs"], report["blocks"]), (
            f"a walk leaks: references {report['refs']}, blocks {report['blocks']}")


IMPORT_WALK = r"""
import importlib, json, sys
from reliability.scenarios import (EveryAllocation, ModuleAllocations, BIG, LARGE,
                                   frames_kept, leak_deltas)

# What the import takes from elsewhere is there first: the walk is about the module.
import pathlib, zorv_builder, zorv_builder.hardware, zorv_builder.installer
import zorv_builder.reporter
missing = sys.argv[1] == "missing-sibling"
if not missing:
    import zorv_builder.bootstrap
so = sys.argv[2]
if "--module-only" in sys.argv:
    import ctypes
    ctypes.CDLL(so)  # loaded now, so the hook can find the module's code
    injector = ModuleAllocations(so)
else:
    injector = EveryAllocation()

def attempt(index):
    injector.arm(index)
    try:
        import zorv_builder.autoset
    except BaseException as exc:
        counted = injector.disarm()
        return exc, counted
    return None, injector.disarm()

def walk():
    problems = []
    normal = index = 0
    with frames_kept():
        return _walk(problems, normal, index)

def _walk(problems, normal, index):
    while normal < injector.settle:
        exc, counted = attempt(index)
        if isinstance(exc, SystemError) or (exc is None and missing):
            problems.append(f"allocation {index}: {exc!r}")
        elif sys.exc_info()[0] is not None:
            problems.append(f"allocation {index}: an exception is still being handled")
        if counted is not None and counted <= index:
            break
        if exc is None:
            break  # imported, once and for all
        ok = isinstance(exc, ImportError) and "cannot import name" in str(exc)
        normal = normal + 1 if ok else 0
        index += 1
    return index, problems

report = {"problems": []}
last = [None]
def measured():
    last[0] = walk()
    report["problems"].extend(last[0][1])
if missing and "--leaks" in sys.argv:
    report["refs"], report["blocks"] = leak_deltas(measured, warmups=1, rounds=3)
else:
    measured()
report["indices"] = last[0][0]
if not missing:
    import zorv_builder.autoset as a
    assert a.recommend_model(BIG) == LARGE
    assert sorted(n for n in vars(a) if not n.startswith("__")) == [
        "Path", "bootstrap", "determine_default_runtime", "hardware", "installer", "json",
        "recommend_model", "reporter", "run_autoset", "write_default_config"]
print(json.dumps(report))
"""


@pytest.mark.parametrize("variant", ["missing-sibling", "succeeds"])
def test_import_with_allocations_failing_in_turn(child_path, failalloc_dir, variant, tmp_path):
    """The load itself. A failed load is retried by the next import, so one interpreter
    walks until the import succeeds, or, with a sibling missing, keeps failing cleanly.
    A load that succeeds cannot be repeated, so that walk fails only the module's own
    allocations (failalloc.c), whose count is known: it cannot end early on a failure
    some other code swallowed."""
    module_only = DEBUG_BUILD or variant == "succeeds"
    if module_only and failalloc_dir is None:
        pytest.skip("needs failalloc.c built, and there is no C compiler")
    siblings = ("hardware", "installer", "reporter")
    package = make_package(tmp_path, siblings if variant == "missing-sibling" else
                           siblings + ("bootstrap",))
    so = next(package.glob("autoset*.so"))
    flags = ["--module-only"] if module_only else []
    flags += ["--leaks"] if DEBUG_BUILD else []
    path = os.pathsep.join([str(tmp_path), child_path])
    report = report_of(run_child(["-W", "ignore::ResourceWarning", "-c", IMPORT_WALK, variant,
                                  str(so), *flags], path, tmp_path))
    assert report["problems"] == []
    assert report["indices"] > 0
    if DEBUG_BUILD and variant == "missing-sibling":
        assert not leaks(report["refs"], report["blocks"]), report
