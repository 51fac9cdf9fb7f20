"""The package's modules import each other without a circle (lazy imports count too)."""

from pathlib import Path

from wing_graph import circle, module_imports

import zorv_builder

PACKAGE = Path(zorv_builder.__file__).parent


def test_no_import_circle_among_the_package_modules():
    graph = module_imports(PACKAGE)
    found = circle(graph)
    assert found is None, "import circle: " + " -> ".join(found or ())
    assert "settings" in graph and graph["settings"] == set()
    assert "plan.fit" in graph["cli"] and "detect.probe" in graph["detect.report"]
