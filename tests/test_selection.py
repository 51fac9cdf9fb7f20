"""The runtime and model rules on hardware reports of every shape."""

import math

import pytest
from support import lines

LARGE = "Qwen2.5-Coder-7B or Llama3.2-8B"
MEDIUM = "Qwen2.5-Coder-3B or Gemma3-4B"
SMALL = "Qwen2.5-1.5B or Llama-3.2-1B"


def report(total_gb, detected, vram_gb=None):
    gpu = {"detected": detected}
    if vram_gb is not None:
        gpu["vram_gb"] = vram_gb
    return {"ram": {"total_gb": total_gb}, "gpu": gpu}


@pytest.mark.parametrize("total_gb, detected, vram_gb, model, runtime", [
    (64, False, None, LARGE, "ollama"),
    (32, False, None, LARGE, "ollama"),
    (31.5, False, None, MEDIUM, "ollama"),
    (16, False, None, MEDIUM, "ollama"),
    (15, False, None, SMALL, "ollama"),
    (8, True, 24, LARGE, "llama.cpp"),
    (8, True, 16, LARGE, "llama.cpp"),
    (8, True, 8, MEDIUM, "llama.cpp"),
    (64, True, 6, SMALL, "llama.cpp"),
    (64, True, 0, LARGE, "ollama"),
    (16, True, 4, SMALL, "llama.cpp"),
    (16, True, 3, SMALL, "ollama"),
    (16, True, 0.0, MEDIUM, "ollama"),
    # Beyond the table: odd numbers and non-bool flags.
    (64, True, -0.0, LARGE, "ollama"),
    (64, True, math.nan, SMALL, "ollama"),
    (64, True, math.inf, LARGE, "llama.cpp"),
    (10**30, False, None, LARGE, "ollama"),
    (-(10**30), True, 10**30, LARGE, "llama.cpp"),
    (16, "yes", 4.0, SMALL, "llama.cpp"),
    (32, [], 24, LARGE, "ollama"),
    (32, 1, True, SMALL, "ollama"),   # True is 1: neither >= 4 nor == 0
])
def test_decision_table(autoset, total_gb, detected, vram_gb, model, runtime):
    hw = report(total_gb, detected, vram_gb)
    assert autoset.recommend_model(hw) == model
    assert autoset.determine_default_runtime(hw) == runtime


def test_results_are_the_module_constants(autoset):
    first = autoset.recommend_model(report(64, False))
    again = autoset.recommend_model(report(64.0, False))
    assert first is again
    assert autoset.determine_default_runtime(report(1, 0)) is autoset.determine_default_runtime(
        report(2, None))


class Boom(Exception):
    pass


class Unreliable:
    """A value whose truth test or comparison raises."""

    def __init__(self, fail_bool=False, fail_compare=False):
        self.fail_bool, self.fail_compare = fail_bool, fail_compare

    def __bool__(self):
        if self.fail_bool:
            raise Boom("bool")
        return True

    def __ge__(self, other):
        if self.fail_compare:
            raise Boom("ge")
        return NotImplemented


@pytest.mark.parametrize("hw, function, error, line", [
    ({"gpu": {"detected": True, "vram_gb": 24}}, "recommend_model", KeyError("ram"), 33),
    ({"ram": {}, "gpu": {}}, "recommend_model", KeyError("total_gb"), 33),
    ({"ram": {"total_gb": 8}}, "recommend_model", KeyError("gpu"), 34),
    ({"ram": {"total_gb": 8}}, "determine_default_runtime", KeyError("gpu"), 28),
    ({"ram": {"total_gb": 8}, "gpu": {}}, "determine_default_runtime", KeyError("detected"), 28),
    ({"ram": {"total_gb": 8}, "gpu": {"detected": True}}, "recommend_model",
     KeyError("vram_gb"), 34),
    (None, "recommend_model", TypeError("'NoneType' object is not subscriptable"), 33),
    (None, "determine_default_runtime", TypeError("'NoneType' object is not subscriptable"), 28),
    (report(8, True, None) | {"gpu": {"detected": True, "vram_gb": None}}, "recommend_model",
     TypeError("'>=' not supported between instances of 'NoneType' and 'int'"), 36),
    (report(8, True) | {"gpu": {"detected": True, "vram_gb": None}}, "determine_default_runtime",
     TypeError("'>=' not supported between instances of 'NoneType' and 'int'"), 28),
    (report(None, True, 12), "recommend_model",
     TypeError("'>=' not supported between instances of 'NoneType' and 'int'"), 36),
    (report("16", False), "recommend_model",
     TypeError("'>=' not supported between instances of 'str' and 'int'"), 36),
    (report(8, Unreliable(fail_bool=True), 8), "recommend_model", Boom("bool"), 34),
    (report(8, Unreliable(fail_bool=True), 8), "determine_default_runtime", Boom("bool"), 28),
    (report(8, True, Unreliable(fail_compare=True)), "recommend_model", Boom("ge"), 36),
    (report(8, True, Unreliable(fail_compare=True)), "determine_default_runtime", Boom("ge"), 28),
])
def test_failures_carry_their_statement_line(autoset, hw, function, error, line):
    with pytest.raises(type(error)) as info:
        getattr(autoset, function)(hw)
    assert info.value.args == error.args
    assert lines(info.value, function) == [line]


def test_condition_failures_on_the_second_condition(autoset):
    class Ge8Fails(float):
        def __ge__(self, other):
            if other == 8:
                raise Boom("ge 8")
            return float(self) >= other

    with pytest.raises(Boom) as info:
        autoset.recommend_model(report(8, True, Ge8Fails(12)))
    assert lines(info.value, "recommend_model") == [38]


def test_ram_alone_never_read_when_vram_decides(autoset):
    # vram >= 16 short-circuits: an incomparable ram is never compared.
    assert autoset.recommend_model(report(None, True, 16)) == LARGE


def test_vram_equals_zero_goes_through_eq_for_other_types(autoset):
    calls = []

    class Zeroish(int):
        def __ge__(self, other):
            calls.append(("ge", other))
            return False

        def __eq__(self, other):
            calls.append(("eq", other))
            return True

        __hash__ = int.__hash__

    assert autoset.recommend_model(report(32, True, Zeroish(5))) == LARGE
    assert calls == [("ge", 16), ("eq", 0)]


class CountingMapping:
    """A mapping that is not a dict, logging every subscription."""

    def __init__(self, data, log):
        self.data, self.log = data, log

    def __getitem__(self, key):
        self.log.append(key)
        value = self.data[key]
        return CountingMapping(value, self.log) if isinstance(value, dict) else value


@pytest.mark.parametrize("detected, function, expected", [
    (True, "recommend_model", ["ram", "total_gb", "gpu", "detected", "gpu", "vram_gb"]),
    (False, "recommend_model", ["ram", "total_gb", "gpu", "detected"]),
    (True, "determine_default_runtime", ["gpu", "detected", "gpu", "vram_gb"]),
    (False, "determine_default_runtime", ["gpu", "detected"]),
])
def test_order_of_subscriptions(autoset, detected, function, expected):
    log = []
    hw = CountingMapping(report(64, detected, 8), log)
    getattr(autoset, function)(hw)
    assert log == expected


def test_dict_subclass_uses_its_own_getitem(autoset):
    class Defaulting(dict):
        def __missing__(self, key):
            return {"total_gb": 64, "detected": False}

    assert autoset.recommend_model(Defaulting()) == LARGE
    assert autoset.determine_default_runtime(Defaulting()) == "ollama"


def test_reentrant_call_from_a_mapping(autoset):
    class Nested(dict):
        def __getitem__(self, key):
            if key == "ram":
                assert autoset.recommend_model(report(64, False)) == LARGE
            return dict.__getitem__(self, key)

    assert autoset.recommend_model(Nested(report(8, True, 8))) == MEDIUM


def test_comparison_may_return_any_object_with_a_truth_value(autoset):
    class Vague:
        def __init__(self, answer):
            self.answer = answer

        def __ge__(self, other):
            return self.answer

    hw = report(8, True, Vague([1]))
    assert autoset.recommend_model(hw) == LARGE
    assert autoset.determine_default_runtime(hw) == "llama.cpp"
    hw = report(8, True, Vague(0))
    assert autoset.determine_default_runtime(hw) == "ollama"
