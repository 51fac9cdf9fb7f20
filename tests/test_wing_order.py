"""The package's wings stand in one order and import only downward (lazy imports count).

The order is README's: the command line on top, then the commands and the four root
modules the native set-up imports (adapters over the wings), the run, what the user
reads, the wings that do the work, and the leaves.
"""

import ast
from pathlib import Path

import pytest
from wing_graph import circle, module_imports, wing_imports

import zorv_builder

PACKAGE = Path(zorv_builder.__file__).parent

# Highest first; a wing imports only wings on a lower line.
ORDER = (
    ("__main__",),
    ("cli",),
    ("commands", "hardware", "installer", "reporter", "bootstrap"),
    ("run",),
    ("ui",),
    ("install",),
    ("model",),
    ("detect",),
    ("plan",),
    ("home", "proc"),
    ("settings",),
)
LEVEL = {name: len(ORDER) - i for i, names in enumerate(ORDER) for name in names}
ADAPTERS = ("hardware", "installer", "reporter", "bootstrap")


@pytest.fixture(scope="module")
def graph():
    return module_imports(PACKAGE)


def test_every_wing_has_its_place_and_imports_only_downward(graph):
    wings = wing_imports(graph)
    assert set(wings) - {"autoset"} == set(LEVEL), "a wing is missing from ORDER, or ORDER names one that is gone"
    upward = sorted(f"{w} -> {d}" for w, deps in wings.items() for d in deps
                    if LEVEL.get(d, 0) >= LEVEL[w])
    assert upward == [], "imports that do not go down: " + ", ".join(upward)
    assert circle(wings) is None


def test_the_root_holds_only_the_command_the_settings_and_the_adapters():
    root = sorted(p.stem for p in PACKAGE.glob("*.py"))
    assert root == sorted(["__init__", "__main__", "cli", "settings", *ADAPTERS])


def test_only_the_adapters_and_the_run_reach_the_bridge(graph):
    reaching = sorted(n for n, deps in graph.items() if "run.bridge" in deps)
    assert [n for n in reaching if n not in ADAPTERS and not n.startswith("run.")] == []


@pytest.mark.parametrize("name", ADAPTERS)
def test_an_adapter_is_a_screenful(name):
    lines = (PACKAGE / f"{name}.py").read_text(encoding="utf-8").splitlines()
    assert len(lines) <= 60, f"{name}.py has {len(lines)} lines: its work belongs in a wing"


def test_the_graph_reader_sees_lazy_and_absolute_imports(tmp_path):
    pkg = tmp_path / "zorv_builder"
    (pkg / "a").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "a" / "__init__.py").write_text("")
    (pkg / "a" / "x.py").write_text("def f():\n    from ..b import y\n")
    (pkg / "b.py").write_text("import zorv_builder.a.x\nfrom zorv_builder import c\n")
    (pkg / "c.py").write_text("from .a import x\n")
    graph = module_imports(pkg)
    assert graph["a.x"] == {"b"} and graph["b"] == {"a.x", "c"} and graph["c"] == {"a.x"}
    assert circle(wing_imports(graph)) == ["a", "b", "a"]


def test_only_the_run_writes_its_state():
    # A run is handed around as ``run``; outside run/ it is read, or told through its
    # named methods, never assigned to, and its cache of facts is its own.
    found = []
    for path in PACKAGE.rglob("*.py"):
        if path.relative_to(PACKAGE).parts[0] == "run":
            continue
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Attribute) and node.attr == "_facts":
                found.append(f"{path.name}:{node.lineno} reads _facts")
            if isinstance(node, (ast.Assign, ast.AugAssign, ast.AnnAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                for target in targets:
                    for part in ast.walk(target):
                        if isinstance(part, ast.Attribute) and isinstance(part.value, ast.Name) \
                                and part.value.id == "run":
                            found.append(f"{path.name}:{node.lineno} sets run.{part.attr}")
    assert found == []
