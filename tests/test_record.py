"""The set-up record in config.json, and the command's steps after the native set-up."""

import datetime as dt
import json
import os
import stat

import pytest
import runs

from zorv_builder import cli
from zorv_builder.home import record
from zorv_builder.run import steps

WHEN = dt.datetime(2026, 3, 4, 5, 6, 7, tzinfo=dt.UTC)
REC = record.build(runtime="llama.cpp", backend="cpu", components=["engine", "cli"], when=WHEN,
                   model={"name": "Tiny", "quantisation": "Q8_0", "file": "/m/tiny.gguf"})


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORV_HOME", str(tmp_path / "zhome"))
    (tmp_path / "zhome" / "config").mkdir(parents=True)
    return tmp_path / "zhome"


def config(home):
    return home / "config" / "config.json"


def test_merge_keeps_other_keys_mode_and_encoding(home):
    config(home).write_text(json.dumps({"default_mode": "engine", "user": {"name": "jos\u00e9"},
                                        "setup": {"old": 1}}), encoding="utf-8")
    os.chmod(config(home), 0o600)
    record.merge(home, REC)
    doc = json.loads(config(home).read_text(encoding="utf-8"))
    assert list(doc) == ["default_mode", "user", "setup"]
    assert doc["user"] == {"name": "jos\u00e9"} and doc["setup"] == REC
    assert stat.S_IMODE(os.stat(config(home)).st_mode) == 0o600
    assert config(home).read_text().startswith('{\n    "default_mode": "engine",')
    assert sorted(os.listdir(home / "config")) == ["config.json"]  # no temporary file left


def test_merge_replaces_a_links_target(home, tmp_path):
    real = tmp_path / "elsewhere.json"
    real.write_text('{"default_mode": "engine"}')
    config(home).symlink_to(real)
    record.merge(home, REC)
    assert config(home).is_symlink()
    assert json.loads(real.read_text())["setup"] == REC


def test_failed_write_keeps_the_old_file(home, monkeypatch):
    config(home).write_text('{"default_mode": "engine"}')

    def broken(fd):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(os, "fsync", broken)
    with pytest.raises(OSError):
        record.merge(home, REC)
    assert config(home).read_text() == '{"default_mode": "engine"}'
    assert os.listdir(home / "config") == ["config.json"]


def _dead_pid():
    import subprocess
    import sys

    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid  # reaped: no process has it now (pids are not reused this soon)


def test_stale_temporaries_of_dead_writers_go_others_stay(home):
    config(home).write_text('{"default_mode": "engine"}')
    stale = f".config.json.{_dead_pid()}.{'a' * 12}.tmp"
    alive = f".config.json.{os.getppid()}.{'b' * 12}.tmp"
    other = ".config.json.123.short.tmp"
    for name in (stale, alive, other):
        (home / "config" / name).write_text("x")
    record.merge(home, REC)
    assert sorted(os.listdir(home / "config")) == sorted([alive, other, "config.json"])


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_owner_and_group_are_kept(home):
    config(home).write_text('{"default_mode": "engine"}')
    os.chown(config(home), 4321, 4322)
    record.merge(home, REC)
    st = os.stat(config(home))
    assert (st.st_uid, st.st_gid) == (4321, 4322)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write a read-only file")
def test_read_only_file_is_refused_like_writing_in_place(home):
    config(home).write_text('{"default_mode": "engine"}')
    os.chmod(config(home), 0o444)
    with pytest.raises(PermissionError):
        record.merge(home, REC)


def test_describe_the_record_read_back(home):
    line = record.describe(REC)
    assert line == ("set up on 2026-03-04: llama.cpp (cpu); model Tiny Q8_0 (/m/tiny.gguf); "
                    "components: engine, cli")
    assert record.read(home) is None
    record.merge(home, REC)
    assert record.describe(record.read(home)) == line


@pytest.mark.parametrize("content, unreadable", [
    (None, False), ("", False), ('{"a": 1}', False), ("{not json", True), ("[1, 2]", True),
    (b"\xff\xfe{}", True),
])
def test_unreadable_config_is_noticed(home, content, unreadable):
    if content is not None:
        data = content if isinstance(content, bytes) else content.encode()
        config(home).write_bytes(data)
    assert record.unreadable(home) is unreadable


# --------------------------------------------------------------------------- the command


class Native:
    """Stands in for the native set-up: bootstraps the home and writes the mode."""

    def __init__(self, runtime="llama.cpp"):
        self.runtime = runtime
        self.hw = {"gpu": {"detected": False}, "ram": {"total_gb": 16}}

    def run_autoset(self, components):
        from zorv_builder import bootstrap, reporter

        home = bootstrap.run_bootstrap()
        path = home / "config" / "config.json"
        try:
            doc = json.loads(path.read_text())
        except (OSError, ValueError, RecursionError):  # as the native writer: kept as .bak
            if path.exists():
                path.with_name("config.json.bak").write_bytes(path.read_bytes())
            doc = {}
        doc["default_mode"] = "engine"
        path.write_text(json.dumps(doc, indent=4))
        reporter.print_hardware_report(self.hw)
        reporter.print_autoset_summary("engine", self.runtime)
        return True

    def recommend_model(self, hw):
        return "Tiny"

    def determine_default_runtime(self, hw):
        return self.runtime


@pytest.fixture
def command(home, monkeypatch, tmp_path):
    pytest.importorskip("huggingface_hub", reason="huggingface_hub is not installed")
    pytest.importorskip("gguf", reason="the gguf package is not installed")
    from hub_server import HubServer, write_small_gguf


    data = write_small_gguf(tmp_path / "src.gguf").read_bytes()
    server = HubServer("zorv-test/Tiny-GGUF", {"tiny-q8_0.gguf": data})
    monkeypatch.setenv("HF_ENDPOINT", server.url)
    for name in ("ZORV_DRY_RUN", "ZORV_HW_REPLAY", "HF_TOKEN", "OLLAMA_HOST"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OLLAMA_HOST", "127.0.0.1:9")  # no Ollama server here
    native = Native()
    # The run's inputs, given explicitly: the stand-in native set-up and its report, a
    # catalog whose tier pick is the hub's tiny model, no llama.cpp bindings.
    seams = runs.seams(hw=native.hw, autoset=native, bindings=runs.NO_BINDINGS, llm="",
                       catalog=runs.tiny_catalog("zorv-test/Tiny-GGUF", "tiny-q8_0.gguf", len(data)))
    yield Command(native, data, seams)
    server.close()


class Command:
    def __init__(self, native, data, seams):
        self.native, self.data, self.seams = native, data, seams

    def __iter__(self):
        return iter((self.native, self.data))

    def main(self, argv):
        return cli.main(argv, seams=self.seams)


def test_download_run_records_the_model_and_check_shows_it(command, home, capsys):
    native, data = command
    native.runtime = "ollama"  # not running: the GGUF file is fetched instead
    config(home).write_text("{broken")
    assert command.main(["--download"]) == 0
    out = capsys.readouterr()
    assert (home / "models" / "tiny-q8_0.gguf").read_bytes() == data
    doc = json.loads(config(home).read_text())
    assert doc["default_mode"] == "engine"
    setup = doc["setup"]
    assert setup["model"]["file"] == str(home / "models" / "tiny-q8_0.gguf")
    assert (setup["runtime"], setup["default_runtime"], setup["components"]) == ("llama.cpp", "ollama", [])
    assert "no Ollama server answers" in out.out and "config.json.bak" in out.out + out.err
    assert command.main(["--check"]) == 0
    assert "set up on " + setup["when"][:10] + ": llama.cpp" in capsys.readouterr().out


def test_download_failure_is_one_line_and_exit_3(command, home, monkeypatch, capsys):
    from zorv_builder.model import download as models

    monkeypatch.setattr(models, "_free_bytes", lambda d: 0)
    assert command.main(["--download"]) == 3
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("zorv-autoset: not enough disk space")
    assert not (home / "models" / "tiny-q8_0.gguf").exists()
    assert "setup" not in json.loads(config(home).read_text())


def test_dry_run_downloads_nothing(command, home, monkeypatch, capsys):
    monkeypatch.setenv("ZORV_DRY_RUN", "1")
    assert command.main(["--model", "Q8_0"]) == 0
    assert "would download Tiny Q8_0 (zorv-test/Tiny-GGUF/tiny-q8_0.gguf) (dry run)" in capsys.readouterr().out
    assert os.listdir(home / "models") == []


def test_candidates_follow_the_plan(tmp_path):
    from zorv_builder.model import download as models
    from zorv_builder.plan import fit as plan

    hw = {"gpu": {"detected": False}, "ram": {"total_gb": 16, "available_gb": 14}}
    run = runs.make_run(tmp_path, hw=hw, autoset=runs.Rules("Qwen2.5-Coder-3B or Gemma3-4B"))
    picks = steps.candidates(run)
    best = plan.next_pick(plan.make_plan(hw, "Qwen2.5-Coder-3B or Gemma3-4B"))
    assert (picks[0].model_id, picks[0].quantisation, picks[0].file) == (best["model"], best["quant"], best["file"])
    other = models.select(picks, "Q8_0")
    assert other.model_id == best["model"] and other.quantisation == "Q8_0"
    assert models.select(picks, "qwen2.5-coder-3b").model_id == "qwen2.5-coder-3b"


def test_check_json_carries_the_record_and_matches_the_schema(home):
    jsonschema = pytest.importorskip("jsonschema", reason="jsonschema (the test extra) is not installed")
    from zorv_builder.ui import jsonout

    hw = {"gpu": {"detected": False}, "ram": {"total_gb": 16}}
    with open(jsonout.schema_path(), encoding="utf-8") as f:
        setup_schema = json.load(f)["properties"]["setup"]
    validator = jsonschema.Draft202012Validator(setup_schema)
    assert jsonout.check_document(runs.make_run(home, hw=hw))["setup"] is None
    record.merge(home, REC)
    doc = jsonout.check_document(runs.make_run(home, hw=hw))
    assert doc["setup"] == REC and list(validator.iter_errors(doc["setup"])) == []
    assert list(validator.iter_errors({**REC, "components": "cli"}))


def test_air_is_warned_about_before_the_install(home, monkeypatch, capsys):
    from helpers_native import FakeAutoset, FakeHardware

    monkeypatch.setenv("ZORV_DRY_RUN", "1")
    native, hardware = FakeAutoset(), FakeHardware()
    order = []
    native.outcome = lambda components: order.append("native") or True
    monkeypatch.setattr(cli, "load_autoset", lambda: native)
    monkeypatch.setattr(cli, "load_hardware", lambda: hardware)
    from zorv_builder.ui import report

    monkeypatch.setattr(report, "print_warning", lambda text: order.append(text))
    assert cli.main(["--air"]) == 0
    assert "no usable one" in order[0] and "GB on disk" in order[0] and order[1] == "native"


def test_ollama_running_pulls_the_tag_and_records_it(command, home, monkeypatch, capsys):
    from hub_server import OllamaServer

    native, _ = command
    native.runtime = "ollama"
    with OllamaServer() as server:
        monkeypatch.setenv("OLLAMA_HOST", server.url)
        assert command.main(["--download"]) == 0
        pulls = [r for r in server.requests if r[:2] == ("POST", "/api/pull")]
    out = capsys.readouterr().out
    assert pulls == [("POST", "/api/pull", {"model": "tiny:1b", "stream": True})]
    assert "pulling manifest" in out and "success" in out
    setup = json.loads(config(home).read_text())["setup"]
    assert setup["runtime"] == "ollama" and setup["model"]["tag"] == "tiny:1b"
    assert "default_runtime" not in setup and os.listdir(home / "models") == []


def test_a_later_run_configures_components_for_the_recorded_model(command, home, monkeypatch, capsys):
    from zorv_builder.install import components

    assert command.main(["--download"]) == 0
    seen = []
    monkeypatch.setitem(components.CONFIGURE, "cli",
                        lambda model, python, engine_vars=None:
                        seen.append(model) or components.Outcome("cli", True, "llm hi"))
    assert command.main(["--cli"]) == 0
    [model] = seen
    assert model.runtime == "llama.cpp" and model.path == str(home / "models" / "tiny-q8_0.gguf")
    setup = json.loads(config(home).read_text())["setup"]
    assert setup["components"] == ["cli"] and setup["model"]["file"] == model.path


# --------------------------------------------------------------------------- records of the wrong shape


DEEP = "[" * 100_000 + "]" * 100_000

NOT_A_RECORD = [
    pytest.param({**REC, "model": "abc"}, "model is text, not object or null", id="model-text"),
    pytest.param({**REC, "model": [1]}, "model is an array", id="model-array"),
    pytest.param({**REC, "components": 5}, "components is a number, not array", id="components-number"),
    pytest.param({**REC, "components": "engine,cli"}, "components is text", id="components-text"),
    pytest.param({**REC, "components": [1]}, "item 0 of components is a number", id="component-number"),
    pytest.param({**REC, "model": {"name": "T", "file": ["a"]}}, "model's file is an array", id="file-array"),
    pytest.param({**REC, "model": {"name": "T", "file": 1}}, "model's file is a number", id="file-number"),
    pytest.param({**REC, "when": None}, "when is null, not string", id="when-null"),
    pytest.param({}, "lacks runtime, engine_backend, model, components, when", id="empty"),
    pytest.param([1], "it is an array, not object or null", id="array"),
    pytest.param(True, "it is a boolean", id="boolean"),
    # engine_env holds text values under names a shell line can carry.
    pytest.param({**REC, "engine_env": {"A": 1}}, "engine_env's 'A' is a number", id="env-number"),
    pytest.param({**REC, "engine_env": {"A": None}}, "engine_env's 'A' is null", id="env-null"),
    pytest.param({**REC, "engine_env": {"A": True}}, "engine_env's 'A' is a boolean", id="env-true"),
    pytest.param({**REC, "engine_env": {"A": ["x"]}}, "engine_env's 'A' is an array", id="env-list"),
    pytest.param({**REC, "engine_env": {"$(touch P)": "1"}}, "has the name '$(touch P)'",
                 id="env-name-command"),
    pytest.param({**REC, "engine_env": {"A\n": "1"}}, "has the name 'A\\n'", id="env-name-newline"),
]


@pytest.fixture
def check_schema():
    jsonschema = pytest.importorskip("jsonschema", reason="jsonschema (the test extra) is not installed")
    from zorv_builder.ui import jsonout

    with open(jsonout.schema_path(), encoding="utf-8") as f:
        return jsonschema.Draft202012Validator(json.load(f))


@pytest.fixture(scope="module")
def replayed_machine():
    from pathlib import Path

    from zorv_builder import hardware

    return hardware.detect_all(replay=str(Path(__file__).parent / "fixtures" / "hw" / "nvidia_nvml"))


@pytest.mark.parametrize("setup, why", NOT_A_RECORD)
def test_a_record_without_its_shape_is_one_line_and_read_as_none(home, check_schema, replayed_machine,
                                                                 setup, why):
    from zorv_builder.ui import jsonout

    config(home).write_text(json.dumps({"default_mode": "engine", "setup": setup}))
    rec, problem = record.status(home)
    assert rec is None and record.read(home) is None
    assert why in problem and "\n" not in problem and "the next set-up replaces it" in problem
    doc = jsonout.check_document(runs.make_run(home, hw=replayed_machine))
    assert doc["setup"] is None and problem in doc["warnings"]
    assert [e.message for e in check_schema.iter_errors(doc)] == []


@pytest.mark.parametrize("content", [
    pytest.param(json.dumps({"default_mode": "engine", "setup": {**REC, "model": "abc"}}), id="model-text"),
    pytest.param('{"setup": ' + DEEP + "}", id="100000-deep"),
    pytest.param('{"setup": {"model": {"file": ' + DEEP + "}}}", id="100000-deep-inside"),
])
def test_every_command_gets_past_a_broken_record_and_a_set_up_replaces_it(
        command, home, check_schema, capsys, content):
    config(home).write_text(content)
    assert command.main(["--check"]) == 0
    assert "Traceback" not in capsys.readouterr().err
    assert command.main(["--check", "--json"]) == 0
    doc = json.loads(capsys.readouterr().out)  # the stand-in's report is no real one: its setup
    setup_schema = {**check_schema.schema["properties"]["setup"], "$defs": check_schema.schema["$defs"]}
    assert list(check_schema.evolve(schema=setup_schema).iter_errors(doc["setup"])) == []
    assert command.main(["--verify"]) == 3  # nothing to verify here: not status 1, not a traceback
    assert "no model file to verify" in capsys.readouterr().err
    assert command.main(["--verify", "--json"]) == 3
    assert json.loads(capsys.readouterr().out)["ok"] is False
    assert command.main(["--download"]) == 0
    capsys.readouterr()
    setup = json.loads(config(home).read_text())["setup"]
    assert setup["model"]["file"] == str(home / "models" / "tiny-q8_0.gguf")
    assert record.status(home) == (setup, None)


def test_a_text_components_value_is_not_matched_piece_by_piece(command, home, monkeypatch):
    from zorv_builder.install import components

    monkeypatch.setitem(components.CONFIGURE, "cli",
                        lambda model, python: components.Outcome("cli", True, "llm hi"))
    config(home).write_text(json.dumps({"setup": {**REC, "components": "engine,cli,backend"}}))
    assert command.main(["--cli"]) == 0
    assert json.loads(config(home).read_text())["setup"]["components"] == ["cli"]


def test_a_model_that_does_not_fit_fails_before_the_set_up_runs(command, home, monkeypatch, capsys):
    native, _ = command
    ran = []
    monkeypatch.setattr(native, "run_autoset", lambda components: ran.append(components) or True)
    # In the catalog, but not among the models that fit here (16 GB of RAM, no GPU).
    assert command.main(["--engine", "--model", "qwen3-30b-a3b"]) == 3
    err = capsys.readouterr().err.strip().splitlines()
    [line] = err
    start = "zorv-autoset: --model 'qwen3-30b-a3b' names a model that does not fit this machine; models that fit: "
    assert line.startswith(start) and line.endswith(" (`zorv-autoset --check` shows the plan and its figures)")
    assert "tiny" in line[len(start):] and "qwen3-30b-a3b" not in line[len(start):]
    assert ran == [] and not config(home).exists()


# --------------------------------------------------------------------------- Ollama servers that misbehave


def _version_then(pull_reply):
    """A server whose /api/version is Ollama's and whose pull answers with ``pull_reply``."""
    from hub_server import answer, http

    def reply(sock, request):
        if request.startswith(b"GET /api/version "):
            return answer(http(b'{"version": "0.5.7"}'))(sock, request)
        return pull_reply(sock, request)
    return reply


def _raw(name):
    import hub_server as h

    return {
        "a byte every 0.2 s": h.drip(h.http(b'{"version": "0.5.7"}' + b" " * 200), pause=0.2),
        "SSH, not HTTP": h.answer(b"SSH-2.0-OpenSSH_9.6\r\n"),
        "version 1": h.answer(h.http(b"1")),
        "version null": h.answer(h.http(b"null")),
        "no version": h.answer(h.http(b'{"version": "this is no version"}')),
        "version 5": h.answer(h.http(b'{"version": 5}')),
        "200 MB": h.endless(b"HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n", b"x" * 65536),
    }[name]


@pytest.mark.parametrize("name", ["a byte every 0.2 s", "SSH, not HTTP", "version 1", "version null",
                                  "no version", "version 5", "200 MB"])
def test_a_plain_set_up_gets_past_any_ollama_answer_in_one_probe(command, home, monkeypatch, capsys, name):
    import time

    from hub_server import RawServer

    with RawServer(_raw(name)) as server:
        monkeypatch.setenv("OLLAMA_HOST", server.url)
        started = time.monotonic()
        assert command.main([]) == 0
        took = time.monotonic() - started
    out = capsys.readouterr()
    assert "Traceback" not in out.err and out.err.strip() == ""
    assert "Ollama: present" not in out.out and "Ollama: " in out.out
    assert json.loads(config(home).read_text())["setup"]["runtime"] == "llama.cpp"
    assert server.requests == ["GET /api/version HTTP/1.1"]  # one probe for the whole run
    assert took < 10, "the probe held the set-up"


@pytest.mark.parametrize("value", ["http://127.0.0.1 1:11434", "127.0.0.1\x1b[2J", "ftp://127.0.0.1"])
def test_an_ollama_host_that_is_no_address_is_one_line_of_the_report(command, home, monkeypatch,
                                                                     capsys, value):
    monkeypatch.setenv("OLLAMA_HOST", value)
    native, _ = command
    native.runtime = "ollama"
    assert command.main(["--download"]) == 0  # the GGUF file instead
    out = capsys.readouterr()
    assert "cannot be the Ollama server's address" in out.out and "Traceback" not in out.err
    assert json.loads(config(home).read_text())["setup"]["model"]["file"].endswith("tiny-q8_0.gguf")


def test_a_server_that_is_none_for_the_report_is_none_for_the_download(command, home, monkeypatch, capsys):
    from hub_server import RawServer

    native, _ = command
    native.runtime = "ollama"
    with RawServer(_raw("version 5")) as server:
        monkeypatch.setenv("OLLAMA_HOST", server.url)
        assert command.main(["--download"]) == 0
    out = capsys.readouterr().out
    assert server.requests == ["GET /api/version HTTP/1.1"]  # no pull: it is no server
    setup = json.loads(config(home).read_text())["setup"]
    assert setup["runtime"] == "llama.cpp" and "tag" not in setup["model"]
    assert "no Ollama server answers" in out and "Ollama: present" not in out


@pytest.mark.parametrize("pull, said", [
    (lambda h: h.chunked([b"[]"]), "sent something that is not its pull progress"),
    (lambda h: h.chunked([b'"success"']), "sent something that is not its pull progress"),
    (lambda h: h.chunked([b'{"status": "pulling", "total": 1' + b"0" * 400 + b', "completed": 1}']),
     "sent something that is not its pull progress"),
    (lambda h: h.chunked([b'{"status": "pulling manifest"}'], end=False),
     "ended the stream before the pull was done"),
    (lambda h: h.endless(b"HTTP/1.1 200 OK\r\n\r\n", b"z" * 65536), "a line longer than 1 MiB"),
])
def test_a_pull_gone_wrong_fails_the_download_in_one_line(command, home, monkeypatch, capsys, pull, said):
    import hub_server
    from hub_server import RawServer

    native, _ = command
    native.runtime = "ollama"
    with RawServer(_version_then(pull(hub_server))) as server:
        monkeypatch.setenv("OLLAMA_HOST", server.url)
        assert command.main(["--download"]) == 3
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("zorv-autoset: ") and said in err[0], err
    assert "setup" not in json.loads(config(home).read_text())
