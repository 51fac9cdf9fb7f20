"""The run object: each fact once per run, the options read once, the serving runtime's rule."""

import os

import pytest
import runs

from zorv_builder import cli, hardware
from zorv_builder.detect import report as detection
from zorv_builder.detect import runtimes
from zorv_builder.plan import fit as plan
from zorv_builder.run import state


def _native_problem():
    try:
        import zorv_builder.autoset  # noqa: F401
    except Exception as exc:  # not built
        return f"zorv_builder.autoset cannot be imported here: {exc}"
    return None


class Count:
    """Wraps ``function`` and counts its calls."""

    def __init__(self, function):
        self.function, self.calls = function, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.function(*args, **kwargs)


@pytest.fixture
def counted(monkeypatch):
    found = {}
    for module, name in ((hardware, "detect_all"), (detection, "detect"), (runtimes, "probe_bindings"),
                         (runtimes, "find_ollama"), (plan, "make_plan")):
        found[name] = Count(getattr(module, name))
        monkeypatch.setattr(module, name, found[name])
    return found


def test_an_all_capture_run_detects_once_and_asks_each_probe_once(counted, tmp_path, capsys, monkeypatch):
    problem = _native_problem()
    if problem:
        pytest.skip(problem)
    monkeypatch.delenv("ZORV_HW_REPLAY", raising=False)
    monkeypatch.setenv("OLLAMA_HOST", "127.0.0.1:9")
    # A dry run: every component's install step runs (the engine's build plan included)
    # without pip; the native set-up calls hardware.detect_all itself.
    argv = ["--all", "--capture", str(tmp_path / "cap"), "--dry-run", "--home", str(tmp_path / "h")]
    assert cli.main(argv) == 0
    assert "Set-up complete" in capsys.readouterr().out
    assert (tmp_path / "cap" / "report.json").is_file()
    assert {name: c.calls for name, c in counted.items()} == {
        "detect_all": 1, "detect": 1, "probe_bindings": 1, "find_ollama": 1, "make_plan": 1}


# Read once, into the options: the ZORV_* settings and these.
READ_ONCE = ("OLLAMA_HOST", "CMAKE_ARGS", "PIP_NO_BUILD_ISOLATION")


class _Watched(dict):
    """os.environ that notes each variable the options hold, read once ``armed``."""

    armed = False

    def __init__(self, real):
        super().__init__(real)
        self.read = []

    def _note(self, key):
        if self.armed and (str(key).startswith("ZORV_") or key in READ_ONCE):
            self.read.append(key)

    def __getitem__(self, key):
        self._note(key)
        return super().__getitem__(key)

    def get(self, key, default=None):
        self._note(key)
        return super().get(key, default)

    def __contains__(self, key):
        self._note(key)
        return super().__contains__(key)


@pytest.mark.parametrize("argv", [["--all", "--dry-run"], ["--check"], ["--check", "--json"]])
def test_no_module_reads_zorv_settings_after_the_command_parsed_them(argv, tmp_path, monkeypatch,
                                                                       capsys):
    problem = _native_problem()
    if problem:
        pytest.skip(problem)
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "h"))
    monkeypatch.setenv("OLLAMA_HOST", "127.0.0.1:9")
    monkeypatch.setenv("PIP_NO_BUILD_ISOLATION", "1")
    watched = _Watched(os.environ)
    monkeypatch.setattr(os, "environ", watched)
    parsed = state.Options.from_args

    def arm_after(args, environ=None):
        options = parsed(args, environ)
        watched.armed = True  # from here on the run's options are the only source
        return options
    monkeypatch.setattr(state.Options, "from_args", staticmethod(arm_after))
    assert cli.main(argv) == 0
    assert watched.armed and watched.read == []
    assert (tmp_path / "h").is_dir() == (argv[0] != "--check")


ABSENT, UP = runs.OLLAMA_ABSENT, runs.OLLAMA_UP
DOWN = {"status": "not running", "program": "/bin/ollama"}


class Model:
    def __init__(self, runtime):
        self.runtime = runtime


@pytest.mark.parametrize("rule, ollama, bindings, model, serves, because", [
    ("ollama", UP, False, None, "ollama", "Ollama's server answers"),
    # The symptom: the rule says Ollama, Ollama is absent, llama.cpp is installed.
    ("ollama", ABSENT, True, None, "llama.cpp", "Ollama is absent and the llama.cpp bindings"),
    ("ollama", DOWN, True, Model("llama.cpp"), "llama.cpp", "the model is a GGUF file"),
    ("ollama", ABSENT, False, None, "ollama", "not installed yet"),
    ("llama.cpp", UP, False, None, "ollama", "whose bindings are not installed"),
    ("llama.cpp", ABSENT, True, None, "llama.cpp", "the rule says llama.cpp"),
    ("llama.cpp", DOWN, False, Model("ollama"), "ollama", "start it with `ollama serve`"),
])
def test_the_runtime_that_serves_and_why(rule, ollama, bindings, model, serves, because):
    name, why = state.serving_runtime(rule, ollama=ollama, bindings=bindings, model=model)
    assert name == serves and because in why


def test_options_are_frozen_and_the_plan_is_computed_once(tmp_path):
    run = runs.make_run(tmp_path, vram=6)
    with pytest.raises(AttributeError):
        run.options.home = "/elsewhere"
    assert run.plan() is run.plan()
    assert run.plan()["budgets"]["gpu"]["basis"] == "override"  # the option, not a global
    assert run.plan()["rows"][0] is plan.next_pick(run.plan())


def test_the_options_hold_what_the_environment_said_when_they_were_made(tmp_path, monkeypatch):
    environ = {"OLLAMA_HOST": "0.0.0.0:11500", "CMAKE_ARGS": "-DGGML_VULKAN=on",
               "PIP_NO_BUILD_ISOLATION": "1"}
    options = state.Options.from_args(cli.parse(["--check", "--home", str(tmp_path)]), environ)
    monkeypatch.setenv("OLLAMA_HOST", "127.0.0.1:9")
    monkeypatch.setenv("CMAKE_ARGS", "-DGGML_CUDA=on")
    assert options.ollama_url == "http://127.0.0.1:11500"  # every interface: asked on loopback
    assert options.ollama_env == {"OLLAMA_HOST": "0.0.0.0:11500"}
    assert options.no_build_isolation is True
    run = runs.make_run(tmp_path, **{n: getattr(options, n) for n in state.Options.ENVIRON})
    assert run.engine()["backend"] == "vulkan"  # the options' CMAKE_ARGS, not the later one


def test_a_console_is_made_once_per_stream_and_the_terminal_facts_once(monkeypatch):
    import io

    from zorv_builder.ui import console

    class Tty(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.setenv("TERM", "xterm-256color")
    monkeypatch.delenv("NO_COLOR", raising=False)
    env, tty = console.Environment(), Tty()
    first = env.console(tty)
    monkeypatch.setenv("TERM", "dumb")
    monkeypatch.setenv("NO_COLOR", "1")
    assert env.console(tty) is first and first.interactive
    assert env.console(Tty()) is not first and env.console(Tty()).interactive
    assert not console.Environment().is_terminal(tty)  # a new environment reads them anew


class _Outcome:
    def __init__(self, name, ok):
        self.name, self.ok, self.detail = name, ok, "" if ok else "does not load it"


@pytest.mark.parametrize("failures, outcomes, model, status", [
    ([], [], None, 0),
    ([(1, None)], [], None, 1),  # the native set-up refused this Python
    ([(3, "the download failed"), (1, None)], [], object(), 3),  # the first failure decides
    ([], [("cli", False)], object(), 3),  # a component of this run that does not work
    ([], [("cli", True), ("gui", False)], object(), 0),  # gui is an earlier run's: a warning
    ([], [("cli", False)], None, 0),  # no model set up: nothing to be unusable with
])
def test_the_exit_status_comes_from_what_the_run_collected(tmp_path, failures, outcomes, model,
                                                           status):
    from zorv_builder.commands import exit_status

    run = state.Run(state.Options(home=str(tmp_path), components=("cli",)))
    for failure in failures:
        run.failed(*failure)
    run.components_configured([_Outcome(*o) for o in outcomes])
    run.model = model
    assert exit_status(run) == status

