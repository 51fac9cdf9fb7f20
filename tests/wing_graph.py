"""The package's import graph, read from the source (imports inside functions count too).

    python tests/wing_graph.py [PACKAGE_DIR]

prints every module's imports of the package's own modules, then the wings (a
sub-package, or a module at the package root) and which wing imports which, and any
circle between wings. The module-graph tests use the same functions.
"""

import ast
import sys
from pathlib import Path

PACKAGE_NAME = "zorv_builder"


def module_name(package_dir: Path, path: Path) -> str:
    parts = path.relative_to(package_dir).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def module_imports(package_dir: Path) -> dict:
    """{module: {modules of the package it imports}}; names are relative to the package."""
    package_dir = Path(package_dir)
    paths = {module_name(package_dir, p): p for p in package_dir.rglob("*.py")}
    graph = {}
    for name, path in paths.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        found = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name.split(".")[0] == PACKAGE_NAME:
                        found.add(alias.name.partition(".")[2])
                continue
            if not isinstance(node, ast.ImportFrom):
                continue
            if node.level == 0:
                if not (node.module or "").startswith(PACKAGE_NAME):
                    continue
                base = node.module.split(".")[1:]
            else:
                base = package.split(".") if package else []
                base = base[:len(base) - (node.level - 1)]
                if node.module:
                    base += node.module.split(".")
            for alias in node.names:
                # `from .x import y`: y is a module of ours when a file says so, else a name in x
                full = ".".join(base + [alias.name])
                found.add(full if full in paths else ".".join(base))
        graph[name] = {n for n in found if n in paths} - {name, ""}
    return graph


def wing(module: str) -> str:
    """The wing of a module: its sub-package, or the root module itself."""
    return module.split(".")[0]


def wing_imports(graph: dict) -> dict:
    """{wing: {other wings it imports}} (the package's ``__init__`` left out)."""
    wings = {}
    for name, deps in graph.items():
        if not name:
            continue
        here = wing(name)
        wings.setdefault(here, set()).update(wing(d) for d in deps if d and wing(d) != here)
    return wings


def circle(graph: dict):
    """One import circle of ``graph`` as a list of names, or None."""
    done, path = set(), []

    def visit(name):
        if name in path:
            return path[path.index(name):] + [name]
        if name in done:
            return None
        path.append(name)
        for dep in sorted(graph.get(name, ())):
            found = visit(dep)
            if found:
                return found
        path.pop()
        done.add(name)
        return None

    for name in sorted(graph):
        found = visit(name)
        if found:
            return found
    return None


def main(argv):
    package_dir = Path(argv[1]) if len(argv) > 1 else \
        Path(__file__).resolve().parents[1] / PACKAGE_NAME
    graph = module_imports(package_dir)
    wings = wing_imports(graph)
    print("wing imports:")
    for name in sorted(wings):
        print(f"  {name:<12} -> {', '.join(sorted(wings[name])) or '-'}")
    found = circle(wings)
    print("wing circle:", " -> ".join(found) if found else "none")
    bridge = sorted(n for n, deps in graph.items() if "run.bridge" in deps)
    print("modules importing run.bridge:", ", ".join(bridge) or "-")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
