"""Reference and memory-block leaks under a debug build of the interpreter: each scenario
of the table (every public function, its success paths and each kind of failure, the
attributes of the function objects) repeated until a leak of one reference per call
would show in every measured round."""

import os

import pytest
from support import make_package

from reliability.children import needs_debug_build, report_of, run_child
from reliability.harness import native, patched
from reliability.scenarios import SCENARIOS, build, leak_deltas, leaks, once, verify

pytestmark = needs_debug_build

CALLS = 20  # per round


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_no_leak(name, tmp_path):
    case = build(name, tmp_path)
    with patched(native(), case.names, case.remove):
        verify(case, *once(case))

        def rounds():
            for _ in range(CALLS):
                once(case)

        refs, blocks = leak_deltas(rounds)
        verify(case, *once(case))
    assert not leaks(refs, blocks), f"references {refs}, blocks {blocks} per {CALLS} calls"


IMPORTS = r"""
import importlib, json, sys
from pathlib import Path
from reliability.scenarios import BIG, LARGE, leak_deltas

package = Path(sys.argv[1]) / "zorv_builder"

def failing():
    for _ in range(10):
        try:
            import zorv_builder.autoset
        except (ImportError, RuntimeError):
            pass
        else:
            raise AssertionError("imported with a sibling missing")

report = {"failing": leak_deltas(failing)}
(package / "bootstrap.py").write_text("")  # there now, and no longer raising
importlib.invalidate_caches()
import zorv_builder.autoset as a
assert a.recommend_model(BIG) == LARGE

def again():
    # A module removed from sys.modules is the same module when imported again.
    for _ in range(10):
        del sys.modules["zorv_builder.autoset"]
        import zorv_builder.autoset as b
        assert b is a

report["reimport"] = leak_deltas(again)
print(json.dumps(report))
"""


@pytest.mark.parametrize("variant, bootstrap", [
    ("missing", None),
    ("raising", "raise RuntimeError('broken sibling')\n"),
])
def test_failed_imports_then_the_import_do_not_leak(variant, bootstrap, child_path, tmp_path):
    """Repeated failed loads (a sibling missing, or raising as it loads), then the load,
    then imports of the loaded module, in one interpreter."""
    siblings = {"hardware": "", "installer": "", "reporter": ""}
    if bootstrap is not None:
        siblings["bootstrap"] = bootstrap
    make_package(tmp_path, siblings)
    report = report_of(run_child(["-c", IMPORTS, str(tmp_path)],
                                 os.pathsep.join([str(tmp_path), child_path]), tmp_path))
    for stage in ("failing", "reimport"):
        refs, blocks = report[stage]
        assert not leaks(refs, blocks), f"{stage}: references {refs}, blocks {blocks}"
