"""How calls reach the bodies: binding, global names, traceback entries."""

import builtins

import pytest
from support import lines, native_entries

HW = {"ram": {"total_gb": 64}, "gpu": {"detected": False}}


class Sub(str):
    pass


class RaisingEq(str):
    def __eq__(self, other):
        raise ArithmeticError("eq")

    __hash__ = str.__hash__


@pytest.mark.parametrize("function, args, kwargs, message", [
    ("recommend_model", (), {}, "recommend_model() takes exactly 1 positional argument (0 given)"),
    ("run_autoset", ({}, {}), {},
     "run_autoset() takes exactly 1 positional argument (2 given)"),
    ("determine_default_runtime", ({}, {}), {"hw": {}},
     "determine_default_runtime() takes exactly 1 positional argument (2 given)"),
    ("recommend_model", (HW,), {"hw": HW},
     "recommend_model() got multiple values for keyword argument 'hw'"),
    ("recommend_model", (), {"hw": HW, "x": 1},
     "recommend_model() got an unexpected keyword argument 'x'"),
    ("run_autoset", (), {"hw": 1}, "run_autoset() got an unexpected keyword argument 'hw'"),
    ("write_default_config", (), {"mode": "gui"},
     "write_default_config() takes at least 1 positional argument (0 given)"),
    ("write_default_config", (), {},
     "write_default_config() takes at least 1 positional argument (0 given)"),
    ("write_default_config", ("p", "cli", "x"), {},
     "write_default_config() takes at most 2 positional arguments (3 given)"),
    ("write_default_config", ("p", "cli", "x"), {"mode": "m"},
     "write_default_config() takes at most 2 positional arguments (3 given)"),
    ("write_default_config", ("p", "cli"), {"mode": "gui"},
     "write_default_config() got multiple values for keyword argument 'mode'"),
    ("write_default_config", ("p",), {"zorv_dir": "q"},
     "write_default_config() got multiple values for keyword argument 'zorv_dir'"),
    ("write_default_config", ("p",), {"Mode": "gui"},
     "write_default_config() got an unexpected keyword argument 'Mode'"),
])
@pytest.mark.parametrize("form", ["vectorcall", "classic"])
def test_binding_errors(autoset, function, args, kwargs, message, form):
    f = getattr(autoset, function)
    with pytest.raises(TypeError) as info:
        if form == "vectorcall":
            f(*args, **kwargs)
        else:
            type(f).__call__(f, *args, **kwargs)
    assert str(info.value) == message
    first_line = f.__code__.co_firstlineno
    assert native_entries(info.value) == [(f"zorv_builder.autoset.{function}", first_line)]


@pytest.mark.parametrize("form", ["vectorcall", "classic"])
def test_binding_successes(autoset, form, tmp_path):
    call = (lambda f, *a, **k: f(*a, **k)) if form == "vectorcall" else (
        lambda f, *a, **k: type(f).__call__(f, *a, **k))
    assert call(autoset.recommend_model, hw=HW) == "Qwen2.5-Coder-7B or Llama3.2-8B"
    assert call(autoset.recommend_model, **{Sub("hw"): HW}) == "Qwen2.5-Coder-7B or Llama3.2-8B"
    assert call(autoset.determine_default_runtime, HW) == "ollama"
    assert call(autoset.write_default_config, zorv_dir=tmp_path, mode="gui") is None
    assert (tmp_path / "config" / "config.json").read_text().endswith('"gui"\n}')
    assert call(autoset.write_default_config, tmp_path) is None
    assert (tmp_path / "config" / "config.json").read_text().endswith('"engine"\n}')


@pytest.mark.parametrize("form", ["vectorcall", "classic"])
def test_keyword_names_must_be_strings(autoset, form):
    f = autoset.recommend_model
    call = f if form == "vectorcall" else (lambda *a, **k: type(f).__call__(f, *a, **k))
    with pytest.raises(TypeError) as info:
        call(HW, **{1: 2})
    assert str(info.value) in ("keywords must be strings",
                               "recommend_model() keywords must be strings")


def test_classic_form_checks_keys_after_collecting_them_all(autoset):
    f = autoset.recommend_model
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        type(f).__call__(f, **{1: 2, "hw": HW})


def test_keyword_str_subclass_comparison_may_raise(autoset):
    with pytest.raises(ArithmeticError) as info:
        autoset.recommend_model(**{RaisingEq("hw"): HW})
    assert lines(info.value, "recommend_model") == [32]


def test_keyword_matched_by_text_not_identity(autoset):
    name = "".join(["h", "w"])  # a str equal to the parameter name, not the same object
    assert name is not "hw"  # noqa: F632
    assert autoset.determine_default_runtime(**{name: HW}) == "ollama"


def test_default_mode_ignores_defaults_attribute(autoset, tmp_path):
    f = autoset.write_default_config
    with pytest.warns(RuntimeWarning):
        f.__defaults__ = ("gui",)
    try:
        f(tmp_path)
        assert (tmp_path / "config" / "config.json").read_text().endswith('"engine"\n}')
        assert f.__defaults__ == ("gui",)
    finally:
        with pytest.warns(RuntimeWarning):
            f.__defaults__ = ("engine",)


class TestGlobalNames:
    def test_deleted_global_then_found_among_builtins(self, autoset, tmp_path, monkeypatch):
        del autoset.json
        # The read swallows the NameError; the rewrite reports it.
        with pytest.raises(NameError, match="^name 'json' is not defined$") as info:
            autoset.write_default_config(tmp_path)
        assert lines(info.value, "write_default_config") == [24, 25]
        import json

        monkeypatch.setattr(builtins, "json", json, raising=False)
        autoset.write_default_config(tmp_path)
        assert (tmp_path / "config" / "config.json").exists()

    def test_rebinding_is_seen_by_the_next_use(self, autoset):
        calls = []
        autoset.recommend_model = lambda hw: calls.append(hw) or "rebound"

        class Stop(Exception):
            pass

        class Reporter:
            def __getattr__(self, name):
                def record(*args):
                    if args and isinstance(args[0], str) and args[0].startswith("Based on"):
                        raise Stop(args[0])
                return record

        class Hardware:
            @staticmethod
            def detect_all():
                return HW

        autoset.reporter = Reporter()
        autoset.hardware = Hardware()
        with pytest.raises(Stop, match="recommended model: rebound$"):
            autoset.run_autoset({})
        assert calls == [HW]

    def test_namespace_lookup_that_raises_counts_as_absent(self, autoset, monkeypatch):
        # A key whose __eq__ raises, colliding with the name's hash, makes the dict
        # lookup raise; the name then comes from the built-ins.
        class Collider:
            def __hash__(self):
                return hash("reporter")

            def __eq__(self, other):
                raise ArithmeticError("collision")

        del autoset.reporter
        collider = Collider()
        vars(autoset)[collider] = None

        class Reporter:
            @staticmethod
            def print_header():
                raise LookupError("from builtins")

        monkeypatch.setattr(builtins, "reporter", Reporter, raising=False)
        try:
            with pytest.raises(LookupError, match="from builtins") as info:
                autoset.run_autoset({})
        finally:
            del vars(autoset)[collider]  # found by identity while "reporter" is absent
        assert lines(info.value, "run_autoset") == [44]

    def test_builtins_lookup_failure_other_than_attribute_error_propagates(self, autoset,
                                                                          monkeypatch):
        del autoset.reporter
        real = builtins.__class__

        class Grumpy(real):
            def __getattr__(self, name):
                if name == "reporter":
                    raise PermissionError("no reporter here")
                raise AttributeError(name)

        monkeypatch.setattr(builtins, "__class__", Grumpy)
        with pytest.raises(PermissionError) as info:
            autoset.run_autoset({})
        assert lines(info.value, "run_autoset") == [44]


def test_traceback_code_objects_are_cached_by_line(autoset):
    def code_at(hw, function="recommend_model"):
        with pytest.raises(Exception) as info:
            getattr(autoset, function)(hw)
        tb = info.value.__traceback__
        while tb.tb_frame.f_code.co_filename != "zorv_builder/autoset":
            tb = tb.tb_next
        return tb.tb_frame.f_code, tb.tb_lineno, tb.tb_frame.f_globals

    first, line, globals_ = code_at({})
    again, _, _ = code_at({"gpu": 1})
    other, other_line, _ = code_at({"ram": {"total_gb": 1}})
    assert line == 33 and first is again
    assert other_line == 34 and other is not first
    assert (first.co_firstlineno, other.co_firstlineno) == (33, 34)
    assert first.co_name == "zorv_builder.autoset.recommend_model"
    assert globals_ is vars(autoset)


def test_entries_of_nested_module_functions(autoset):
    class Reporter:
        def __getattr__(self, name):
            return lambda *args: None

    class Hardware:
        @staticmethod
        def detect_all():
            return {"gpu": {}}

    autoset.reporter = Reporter()
    autoset.hardware = Hardware()
    with pytest.raises(KeyError) as info:
        autoset.run_autoset({})
    assert native_entries(info.value) == [("zorv_builder.autoset.run_autoset", 50),
                                          ("zorv_builder.autoset.recommend_model", 33)]
