"""The module's function objects: attributes, binding, pickling, the collector, and the
introspection tools that treat them like plain functions."""

import copy
import dis
import gc
import inspect
import io
import json
import pickle
import pydoc
import re
import warnings
import weakref

import pytest
from support import make_package, run_python

NAMES = ("write_default_config", "determine_default_runtime", "recommend_model", "run_autoset")
FIRST_LINES = {"write_default_config": 9, "determine_default_runtime": 27,
               "recommend_model": 32, "run_autoset": 43}
WRITABLE = ("__name__", "__qualname__", "__module__", "__doc__", "__defaults__",
            "__kwdefaults__", "__annotations__")
HW = {"ram": {"total_gb": 12}, "gpu": {"detected": True, "vram_gb": 8}}
MODEL = "Qwen2.5-Coder-3B or Gemma3-4B"  # recommend_model(HW)
WARNING = ("changes to {} of a native function will not currently affect "
           "the values used in function calls")


class Str(str):
    pass


class Tuple(tuple):
    pass


class Dict(dict):
    pass


@pytest.fixture
def functions(autoset):
    """The module, with every attribute of its four functions put back afterwards."""
    saved = []
    for name in NAMES:
        f = getattr(autoset, name)
        attributes = {a: getattr(f, a) for a in WRITABLE}
        attributes["__annotations__"] = dict(attributes["__annotations__"])
        saved.append((f, attributes, dict(f.__dict__)))
    yield autoset
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for f, attributes, extra in saved:
            for attribute, value in attributes.items():
                setattr(f, attribute, value)
            f.__dict__.clear()
            f.__dict__.update(extra)


def read_config(home):
    return json.loads((home / "config" / "config.json").read_text())


# ---- the type ----

def test_type_and_repr(functions):
    f = functions.recommend_model
    kind = type(f)
    assert (kind.__module__, kind.__qualname__) == ("zorv_builder.autoset", "native_function")
    assert all(type(getattr(functions, name)) is kind for name in NAMES)
    assert re.fullmatch(r"<native_function recommend_model at 0x[0-9a-f]+>", repr(f))
    with pytest.raises(TypeError):
        kind()


# ---- attributes ----

READ_ONLY = "read-only"
REFUSED = "refused"


def is_plain_name(module, name, value):
    return value == name and type(value) is str


# attribute, aliases, initial value check, accepted values, refused values and message,
# value after deletion (REFUSED: deletion gives the message; READ_ONLY: AttributeError).
ATTRIBUTES = [
    ("__name__", ("func_name",), is_plain_name,
     ["other", Str("subclass")], [5, None, b"bytes"], "__name__ must be set to a string object",
     REFUSED),
    ("__qualname__", (), is_plain_name,
     ["other", Str("subclass")], [5, None], "__qualname__ must be set to a string object",
     REFUSED),
    ("__module__", (), lambda m, n, v: v == "zorv_builder.autoset",
     ["elsewhere", 5, None], [], None, None),
    ("__doc__", ("func_doc",), lambda m, n, v: v is None,
     ["text", 5, None], [], None, None),
    ("__globals__", ("func_globals",), lambda m, n, v: v is vars(m),
     [], [], None, READ_ONLY),
    ("__closure__", ("func_closure",), lambda m, n, v: v is None,
     [], [], None, READ_ONLY),
    ("__code__", ("func_code",),
     lambda m, n, v: inspect.iscode(v) and (v.co_name, v.co_filename, v.co_firstlineno)
     == (n, "zorv_builder/autoset", FIRST_LINES[n]),
     [], [], None, READ_ONLY),
    ("__defaults__", ("func_defaults",),
     lambda m, n, v: v == (("engine",) if n == "write_default_config" else None),
     [("other",), Tuple(("sub",)), ()], [["engine"], "engine", 0, {}],
     "__defaults__ must be set to a tuple object", None),
    ("__kwdefaults__", (), lambda m, n, v: v is None,
     [{"mode": "gui"}, Dict()], [(), [], "x"], "__kwdefaults__ must be set to a dict object", None),
    ("__annotations__", (), lambda m, n, v: v == {} and type(v) is dict,
     [{"hw": int}, Dict(a=1)], [[], "x", ()], "__annotations__ must be set to a dict object", {}),
    ("_is_coroutine", (), lambda m, n, v: v is False,
     [], [], None, READ_ONLY),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("attribute, aliases, initial, accepted, refused, message, deleted",
                         ATTRIBUTES, ids=[row[0] for row in ATTRIBUTES])
def test_attribute(functions, name, attribute, aliases, initial, accepted, refused, message,
                   deleted):
    f = getattr(functions, name)
    value = getattr(f, attribute)
    assert initial(functions, name, value), value
    for alias in aliases:
        assert getattr(f, alias) is value
    for new in accepted:
        for via in (attribute, *aliases):
            setattr(f, via, new)
            for seen in (attribute, *aliases):
                assert getattr(f, seen) is new, (via, seen)
    current = getattr(f, attribute)
    for bad in refused:
        for via in (attribute, *aliases):
            with pytest.raises(TypeError) as err:
                setattr(f, via, bad)
            assert str(err.value) == message
            assert getattr(f, attribute) is current
    if deleted is READ_ONLY:
        for via in (attribute, *aliases):
            with pytest.raises(AttributeError):
                setattr(f, via, value)
            with pytest.raises(AttributeError):
                delattr(f, via)
        assert getattr(f, attribute) is value
    elif deleted is REFUSED:
        with pytest.raises(TypeError) as err:
            delattr(f, attribute)
        assert str(err.value) == message
        assert getattr(f, attribute) is current
    else:
        for via in (attribute, *aliases):
            setattr(f, attribute, current)
            delattr(f, via)
            assert getattr(f, attribute) == deleted


def test_annotations_dict_is_kept_until_dropped(functions):
    f = functions.run_autoset
    first = f.__annotations__
    assert f.__annotations__ is first
    first["components"] = dict
    assert inspect.signature(f).parameters["components"].annotation is dict
    for drop in (lambda: setattr(f, "__annotations__", None),
                 lambda: delattr(f, "__annotations__")):
        drop()
        fresh = f.__annotations__
        assert fresh == {} and fresh is not first
        assert f.__annotations__ is fresh
        first = fresh


def test_arbitrary_attributes_live_in_the_dict(functions):
    f = functions.determine_default_runtime
    f.note = "kept"
    assert f.__dict__ == {"note": "kept"} and f.func_dict is f.__dict__
    f.__dict__ = replacement = {"other": 1}
    assert f.other == 1 and f.func_dict is replacement
    assert not hasattr(f, "note")
    del f.other
    assert f.__dict__ == {}
    assert not hasattr(functions.recommend_model, "other")  # one dict per function


@pytest.mark.parametrize("attribute, change", [
    ("__defaults__", ("gui",)),
    ("func_defaults", Tuple(("gui",))),
    ("__defaults__", None),
    ("__defaults__", "delete"),
    ("__kwdefaults__", {"mode": "gui"}),
    ("__kwdefaults__", None),
    ("__kwdefaults__", "delete"),
])
def test_default_changes_warn_and_calls_keep_engine(functions, tmp_path, attribute, change):
    f = functions.write_default_config
    shown = "__defaults__" if attribute == "func_defaults" else attribute
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if change == "delete":
            delattr(f, attribute)
        else:
            setattr(f, attribute, change)
    assert [(w.category, str(w.message)) for w in caught] == [
        (RuntimeWarning, WARNING.format(shown))]
    assert caught[0].filename == __file__  # attributed to the assignment
    assert getattr(f, attribute) is (None if change == "delete" else change)
    f(tmp_path)
    assert read_config(tmp_path) == {"default_mode": "engine"}


def test_default_changes_refused_or_turned_into_errors_change_nothing(functions):
    f = functions.write_default_config
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError):
            f.__defaults__ = ["gui"]
        with pytest.raises(TypeError):
            f.__kwdefaults__ = ("gui",)
    assert caught == []
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            f.__defaults__ = ("gui",)
        with pytest.raises(RuntimeWarning):
            del f.__kwdefaults__
        f.__annotations__ = {"mode": str}  # no warning for the other attributes
    assert f.__defaults__ == ("engine",) and f.__kwdefaults__ is None


# ---- calls and binding ----

@pytest.mark.parametrize("name, args, kwargs, message", [
    ("recommend_model", (), {}, "recommend_model() takes exactly 1 positional argument (0 given)"),
    ("run_autoset", ({}, {}), {}, "run_autoset() takes exactly 1 positional argument (2 given)"),
    ("determine_default_runtime", (HW,), {"hw": HW},
     "determine_default_runtime() got multiple values for keyword argument 'hw'"),
    ("recommend_model", (), {"hardware": HW},
     "recommend_model() got an unexpected keyword argument 'hardware'"),
    ("write_default_config", (), {},
     "write_default_config() takes at least 1 positional argument (0 given)"),
    ("write_default_config", (1, 2, 3), {},
     "write_default_config() takes at most 2 positional arguments (3 given)"),
    ("write_default_config", (), {"mode": "gui"},
     "write_default_config() takes at least 1 positional argument (0 given)"),
])
def test_binding_errors_name_the_function_after_renaming(functions, name, args, kwargs, message):
    f = getattr(functions, name)
    f.__name__ = f.__qualname__ = "renamed"
    for call in (f, type(f).__call__.__get__(f)):  # vectorcall and the classic call
        with pytest.raises(TypeError) as err:
            call(*args, **kwargs)
        assert str(err.value) == message


def test_keywords_and_the_classic_call_bind_like_positionals(functions, tmp_path):
    f = functions.recommend_model
    classic = type(f).__call__
    assert f(HW) == f(hw=HW) == classic(f, HW) == classic(f, hw=HW) == MODEL
    classic(functions.write_default_config, mode="gui", zorv_dir=tmp_path)
    assert read_config(tmp_path) == {"default_mode": "gui"}


@pytest.mark.parametrize("name, signature", [
    ("write_default_config", "(zorv_dir, mode='engine')"),
    ("determine_default_runtime", "(hw)"),
    ("recommend_model", "(hw)"),
    ("run_autoset", "(components)"),
])
def test_signature(functions, name, signature):
    assert str(inspect.signature(getattr(functions, name))) == signature


def test_binds_like_a_plain_function_on_a_class(functions):
    f = functions.recommend_model

    class Hardware(dict):
        recommend = f

    hw = Hardware(HW)
    assert hw.recommend() == MODEL                  # the method-call path
    bound = hw.recommend
    assert (bound.__func__, bound.__self__) == (f, hw) and bound() == MODEL
    assert Hardware.recommend is f and Hardware.recommend(HW) == MODEL
    assert f.__get__(None, Hardware) is f
    holder = type("Holder", (), {})()
    holder.own = f                                  # an instance attribute is not bound
    assert holder.own(HW) == MODEL


# ---- identity: pickling, copies, weak references, the collector ----

@pytest.mark.parametrize("name", NAMES)
def test_pickle_and_copies_give_the_same_object(functions, name):
    f = getattr(functions, name)
    assert f.__reduce__() == name
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    assert copy.deepcopy({"f": [f]})["f"][0] is f


def test_identity_weak_references_and_hash(functions):
    f, g = functions.recommend_model, functions.run_autoset
    ref = weakref.ref(f)
    assert ref() is f and weakref.proxy(f)(HW) == MODEL
    assert weakref.WeakKeyDictionary({f: 1, g: 2})[f] == 1
    assert f == f and f != g and hash(f) == object.__hash__(f)


def test_collector_sees_what_a_function_holds(functions):
    """Cycles through a function's attributes can only be broken if the collector sees
    them: every object a function holds must be among its referents."""
    f = functions.write_default_config
    held = {"__doc__": object(), "__module__": object(), "__kwdefaults__": {"k": object()},
            "__annotations__": {"a": object()}, "__defaults__": (object(),)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for attribute, value in held.items():
            setattr(f, attribute, value)
    f.extra = object()
    assert gc.is_tracked(f)
    referents = gc.get_referents(f)
    for value in (*held.values(), f.__dict__, f.__globals__):
        assert any(r is value for r in referents), value


def test_a_cycle_through_an_unbound_function_is_collected(tmp_path):
    """Once out of the namespace a function can be garbage; its cycles must not leak."""
    make_package(tmp_path)
    result = run_python("""
        import gc, weakref
        import zorv_builder.autoset as autoset

        gc.disable()
        f = autoset.recommend_model
        del autoset.recommend_model
        f.__dict__["self"] = f                       # a cycle through __dict__
        doc = type("Doc", (), {})()
        f.__doc__, doc.f = doc, f                    # and one through __doc__
        probe = weakref.ref(f)
        del f, doc
        print(probe() is not None)
        gc.collect()
        print(probe() is None)
        """, tmp_path, args=("-P",))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


# ---- tools that treat the functions as plain functions ----

@pytest.mark.parametrize("name", NAMES)
def test_introspection_tools_do_not_crash(functions, name):
    f = getattr(functions, name)
    out = io.StringIO()
    dis.dis(f, file=out)
    assert out.getvalue()
    for tool in (inspect.getsource, inspect.getsourcelines, inspect.getsourcefile, inspect.getfile):
        with pytest.raises((OSError, TypeError)):
            tool(f)
    with pytest.raises(OSError):
        inspect.getsource(f.__code__)
    assert inspect.getmodule(f) is functions
    assert inspect.getdoc(f) is None
    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert f"{name}{inspect.signature(f)}" in text
    module_text = pydoc.render_doc(functions, renderer=pydoc.plaintext)
    assert f"{name}{inspect.signature(f)}" in module_text
