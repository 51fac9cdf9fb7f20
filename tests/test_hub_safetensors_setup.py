"""A real chat model named by its hub repository, which has only safetensors weights, set up
the way a user does it: ``zorv-autoset --model USER/REPO --download --cli`` converts and
quantises it here; then ``llm`` answers from it, ``--verify`` measures it and ``--serve``
chats with it.

The model hub answers for HuggingFaceTB/SmolLM2-135M-Instruct through the package cache,
here and in CI; the children get this environment (the ``HF_HUB_*`` variables with it),
``llm``'s settings a folder of the test's own.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from test_serve import Serving, _api, _free_port, _key, _post, needs_server

REPO = "HuggingFaceTB/SmolLM2-135M-Instruct"
QUESTION = "What is the capital of France? Answer in one word."


def _run(args, env, timeout=900):
    # Run from the test's folder: from the source tree, python -m would find the package
    # there rather than the installed one.
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=timeout,
                          stdin=subprocess.DEVNULL, cwd=env["LLM_USER_PATH"])


@pytest.fixture(scope="module")
def set_up(tmp_path_factory):
    pytest.importorskip("llm", reason="the cli component (llm, llm-gguf) is not installed")
    tmp = tmp_path_factory.mktemp("hubmodel")
    home = tmp / "home"
    env = {**os.environ, "LLM_USER_PATH": str(tmp / "llm")}
    (tmp / "llm").mkdir()
    env.pop("HF_ENDPOINT", None)  # the hub itself, as a user has it
    done = _run([sys.executable, "-m", "zorv_builder", "--home", str(home), "--model", REPO,
                 "--download", "--cli"], env)
    out = done.stdout + done.stderr
    if done.returncode and "cannot reach the model hub" in out:
        pytest.skip(f"the model hub cannot be reached here: {out.strip().splitlines()[-1]}")
    assert done.returncode == 0, out
    return home, env, out


def test_setup_converts_the_repository_and_llm_answers_paris(set_up):
    home, env, out = set_up
    for step in ("downloaded and verified in", "converted in", "quantised in", "needs"):
        assert step in out, step
    models = list((home / "models").rglob("*.gguf"))
    assert [p.name for p in models] == ["SmolLM2-135M-Instruct-Q4_K_M.gguf"]
    assert not list((home / "models").rglob("*.incomplete"))
    assert list((home / "logs").glob("quantise-*.log"))
    record = json.loads((home / "config" / "config.json").read_text())["setup"]["model"]
    assert record["file"] == str(models[0])
    llm = os.path.join(os.path.dirname(sys.executable), "llm")
    answer = _run([llm, QUESTION], env, timeout=300)
    assert answer.returncode == 0, answer.stderr
    assert "paris" in answer.stdout.lower(), answer.stdout


def test_verify_measures_the_converted_model(set_up):
    home, env, _ = set_up
    done = _run([sys.executable, "-m", "zorv_builder", "--home", str(home), "--verify", "--json"],
                env, timeout=300)
    doc = json.loads(done.stdout)
    assert doc["ok"], doc
    result = doc["result"]
    assert result["model"].endswith("SmolLM2-135M-Instruct-Q4_K_M.gguf")
    assert result["total_layers"] == 30 and result["tokens_per_second"] > 0
    check = _run([sys.executable, "-m", "zorv_builder", "--home", str(home), "--check"], env,
                 timeout=300)
    assert "--verify measured SmolLM2-135M-Instruct-Q4_K_M.gguf here" in check.stdout


@needs_server
def test_serve_chats_with_the_converted_model(set_up):
    home, env, _ = set_up
    serving = Serving(home, "--no-browser", "--port", str(_free_port()), env=env)
    try:
        url = _api(serving.text)
        answer = _post(url + "/chat/completions", {
            "messages": [{"role": "user", "content": QUESTION}], "temperature": 0,
            "max_tokens": 16}, headers=_key(home))
        assert "paris" in answer["choices"][0]["message"]["content"].lower(), answer
    finally:
        status = serving.stop()
    assert status == 0
