"""Differential tests: the native module against tests/twin_autoset.py, the same functions
in plain Python on the same lines. On generated hardware reports, configuration files and
sibling behaviour both must agree on the result, the exception (type, message, and what
it was raised during) and the statement lines of each function's traceback entries, and
leave the same files behind."""

import json
import tempfile
from pathlib import Path

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from reliability.harness import (
    FUNCTIONS,
    SIBLINGS,
    Siblings,
    directory_state,
    native,
    outcome,
    patched,
    twin,
)
from reliability.scenarios import BadBool, BadOrder, LowBadEq, Refusing, Report, Vague

EXAMPLES = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


# ---- hardware reports of arbitrary shape ----

class Defaulting(dict):
    """A dict answering 0 for a missing key."""

    def __missing__(self, key):
        return 0


class Collider:
    """A key that collides with a name the functions look up, and cannot be compared."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise RuntimeError("colliding key")

    def __repr__(self):
        return f"Collider({self.name!r})"


class Meters(float):
    """A float whose order is its own."""

    def __ge__(self, other):
        return float(self) < other

    def __repr__(self):
        return f"Meters({float(self)!r})"


AWKWARD = [BadBool(), BadOrder(), LowBadEq(), Vague(), object(), Meters(20.0), Meters(2.0)]
EDGES = [0, 3, 4, 7, 8, 15, 16, 31, 32, 0.0, -0.0, 3.999, 4.0, 7.99, 15.5, 16.0, 31.9, 32.0,
         float("nan"), float("inf"), float("-inf"), 2**70, -2**70, True, False]
scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(min_value=-2**70, max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=3),
    st.sampled_from(AWKWARD),
)


def mostly(common, rare, odds=4):
    """`common`, and one time in `odds + 1` `rare` (a value or a strategy)."""
    common = common if isinstance(common, st.SearchStrategy) else st.just(common)
    rare = rare if isinstance(rare, st.SearchStrategy) else st.just(rare)
    return st.sampled_from([False] * odds + [True]).flatmap(lambda r: rare if r else common)


numbers = st.one_of(st.integers(min_value=-2, max_value=40),
                    st.floats(min_value=-1, max_value=40), st.sampled_from(EDGES))
sizes = mostly(numbers, scalars)
flags = mostly(st.booleans(), st.one_of(st.sampled_from([0, 1, "", "yes"]), scalars))
KINDS = [dict] * 6 + [Report, Defaulting, Refusing]


def mapping_of(members):
    """Mappings of any kind, mostly holding all of `members` (key -> strategy)."""
    return st.builds(lambda kind, data: kind(data), st.sampled_from(KINDS),
                     mostly(st.fixed_dictionaries(members, optional={"extra": scalars}),
                            st.fixed_dictionaries({}, optional=members), odds=6))


gpus = mostly(mapping_of({"detected": flags, "vram_gb": sizes}),
              st.one_of(scalars, st.lists(scalars, max_size=2)), odds=6)
rams = mostly(mapping_of({"total_gb": sizes}), scalars, odds=6)


def _with_collider(report, name):
    # Only beside a report without the name: a dict holding both could not be built.
    if name is not None and type(report) is dict and name not in report:
        report = {**report, Collider(name): 1}
    return report


reports = mostly(st.builds(_with_collider, mapping_of({"gpu": gpus, "ram": rams}),
                           st.sampled_from([None] * 6 + ["gpu", "ram"])), scalars, odds=6)


def both(call):
    """The outcome of `call(module)` for the native module and for the twin."""
    return outcome(lambda: call(native()), native()), outcome(lambda: call(twin()), twin())


@EXAMPLES
@given(hw=reports)
def test_selection_rules_agree(hw):
    for name in ("recommend_model", "determine_default_runtime"):
        ours, plain = both(lambda m: getattr(m, name)(hw))
        assert ours == plain, name


# ---- the configuration writer on generated files ----

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-2**64, max_value=2**64)
    | st.floats(allow_nan=False) | st.text(max_size=5),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner,
                                                                 max_size=3),
    max_leaves=6)
# Objects written by hand: members in any order, repeated names, odd spacing.
members = st.lists(st.tuples(st.sampled_from(["a", "b", "default_mode", "é", ""]), json_values),
                   max_size=5)
object_texts = st.builds(
    lambda items, gap: "{" + ("," + gap).join(f"{json.dumps(k)}{gap}:{json.dumps(v)}"
                                              for k, v in items) + "}",
    members, st.sampled_from(["", " ", "\n\t"]))
contents = st.one_of(
    object_texts.map(str.encode),
    json_values.map(lambda v: json.dumps(v).encode()),          # objects and non-objects
    st.text(max_size=12).map(str.encode),                         # mostly not JSON
    st.binary(max_size=8),                                        # maybe not UTF-8
    st.just(b""),
)
layouts = st.sampled_from(["absent", "file", "file", "file", "symlink", "dangling-symlink",
                           "directory", "config-is-a-file", "backup-is-a-directory"])
modes = st.one_of(st.just("engine"), json_values,
                  st.sampled_from([float("nan"), {1: "one"}, {(1,): "tuple key"}, object(),
                                   {"deep": [object()]}]))
calls = st.sampled_from(["default", "positional", "keyword"])


def lay_out(home: Path, layout, content):
    config = home / "config"
    if layout == "config-is-a-file":
        home.mkdir()
        config.write_bytes(content)
        return
    config.mkdir(parents=True)
    target = config / "config.json"
    if layout in ("file", "backup-is-a-directory"):
        target.write_bytes(content)
    elif layout == "symlink":
        (config / "real.json").write_bytes(content)
        target.symlink_to("real.json")
    elif layout == "dangling-symlink":
        target.symlink_to("nowhere.json")
    elif layout == "directory":
        target.mkdir()
    if layout == "backup-is-a-directory":
        (config / "config.json.bak").mkdir()


@EXAMPLES
@given(layout=layouts, content=contents, mode=modes, style=calls)
def test_config_writer_agrees(layout, content, mode, style):
    results = []
    for module in (native(), twin()):
        with tempfile.TemporaryDirectory() as tmp:
            home = Path(tmp) / "home"
            lay_out(home, layout, content)
            f = module.write_default_config
            call = {"default": lambda: f(home),
                    "positional": lambda: f(home, mode),
                    "keyword": lambda: f(mode=mode, zorv_dir=home)}[style]
            results.append((outcome(call, module, tmp), directory_state(home)))
    assert results[0] == results[1]


# ---- the driver on generated sibling behaviour ----

ERRORS = [lambda: RuntimeError("sibling failed"), lambda: KeyError("k"),
          lambda: OSError(5, "I/O error"), KeyboardInterrupt, lambda: SystemExit(3)]
truths = st.one_of(st.booleans(), st.sampled_from([0, 1, "", "yes", None, [], [0], BadBool()]))
selections = mostly(
    st.dictionaries(st.sampled_from(["all", "engine", "gui", "cli", "backend", "air", "x"]),
                    truths, max_size=4),
    st.one_of(st.builds(Report, st.dictionaries(st.sampled_from(["all", "gui", "air"]), truths,
                                                max_size=2)),
              st.sampled_from([None, [], "engine", Refusing({})])), odds=3)
SIBLING_FUNCTIONS = [f"{m}.{f}" for m, names in SIBLINGS.items() for f in names]


plans = st.fixed_dictionaries({
    "hw": mostly(st.fixed_dictionaries({"gpu": st.fixed_dictionaries({"detected": flags,
                                                                        "vram_gb": numbers}),
                                        "ram": st.fixed_dictionaries({"total_gb": numbers})}),
                 reports, odds=2),
    "python_ok": mostly(True, truths),
    "home": st.sampled_from(["home"] * 5 + ["none", "string", "config-is-a-file"]),
    "returns": st.dictionaries(st.sampled_from(SIBLING_FUNCTIONS), scalars, max_size=2),
    "raise_at": mostly(None, st.integers(min_value=0, max_value=24)),
    "error": st.sampled_from(ERRORS),
    "absent": mostly(frozenset(), st.sets(st.sampled_from(SIBLING_FUNCTIONS), max_size=1)),
    "removed": mostly(frozenset(), st.sets(st.sampled_from(
        ["reporter", "hardware", "installer", "bootstrap", "json", *FUNCTIONS[:3]]),
        max_size=1)),
    "components": selections,
})


def run_plan(module, plan, tmp):
    home = Path(tmp) / "home"
    if plan["home"] == "config-is-a-file":
        home.mkdir()
        (home / "config").write_text("")
    given_home = {"home": home, "config-is-a-file": home, "none": None,
                  "string": str(home)}[plan["home"]]
    returns = dict(plan["returns"])
    returns.update({"hardware.detect_all": plan["hw"],
                    "installer.check_python_version": plan["python_ok"],
                    "bootstrap.run_bootstrap": given_home})
    siblings = Siblings(returns, plan["raise_at"], plan["error"], plan["absent"])
    with patched(module, siblings.modules, remove=plan["removed"]):
        result = outcome(lambda: module.run_autoset(plan["components"]), module, tmp)
    log = [(name, *(repr(a).replace(str(tmp), "<root>") for a in args))
           for name, *args in siblings.log]
    return result, log, directory_state(home)


@EXAMPLES
@given(plan=plans)
def test_driver_agrees(plan):
    results = []
    for module in (native(), twin()):
        with tempfile.TemporaryDirectory() as tmp:
            results.append(run_plan(module, plan, tmp))
    assert results[0] == results[1]
