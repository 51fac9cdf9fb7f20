"""Fixtures the download tests share: the tiny GGUF file, its plan choice, loopback hubs,
and the real chat model from the hub converted by our own conversion.

A plugin of the suite (``conftest.py``); a module that downloads asks for a clean hub
environment with ``pytestmark = pytest.mark.usefixtures("hub_env")``. Imports stay inside
the fixtures, so loading the plugin imports nothing of the package.
"""

import pytest

REPO, FILE = "zorv-test/Tiny-GGUF", "tiny-q8_0.gguf"
SMOL = "HuggingFaceTB/SmolLM2-135M-Instruct"  # the package cache answers for it


@pytest.fixture(scope="module")
def gguf_bytes(tmp_path_factory):
    from hub_server import write_small_gguf

    return write_small_gguf(tmp_path_factory.mktemp("src") / "tiny.gguf").read_bytes()


@pytest.fixture
def choice(gguf_bytes):
    from zorv_builder.model.kind import Model

    return Model("Tiny", "Q8_0", REPO, FILE, len(gguf_bytes), "tiny:1b")


@pytest.fixture
def hub(gguf_bytes):
    """Start loopback hubs serving the tiny file (options as HubServer takes them); closed after."""
    from hub_server import HubServer

    servers = []

    def start(**options):
        server = HubServer(REPO, {FILE: gguf_bytes}, **options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def hub_env(monkeypatch):
    """No endpoint, token or offline mode of the machine's reaches the test."""
    from huggingface_hub import constants

    for name in ("HF_ENDPOINT", "HF_TOKEN", "HF_HUB_OFFLINE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", False)


@pytest.fixture(scope="session")
def smol(tmp_path_factory):
    """SmolLM2-135M-Instruct from the hub, converted and quantised to Q8_0 once a session:
    the file, the plan's Q8_0 candidate, and what the conversion said."""
    from huggingface_hub import HfApi, constants

    from zorv_builder.model import convert, safetensors_plan

    tmp = tmp_path_factory.mktemp("smol")
    with pytest.MonkeyPatch.context() as mp:  # as hub_env, for the whole session
        for name in ("HF_ENDPOINT", "HF_TOKEN", "HF_HUB_OFFLINE"):
            mp.delenv(name, raising=False)
        mp.setattr(constants, "HF_HUB_OFFLINE", False)
        try:
            planned = {c["quantisation"]: c for c in safetensors_plan.candidates(HfApi(), SMOL)}
        except safetensors_plan.PlanError as exc:
            if "asking the hub failed" in str(exc):
                pytest.skip(f"the model hub cannot be reached here: {exc}")
            raise
        said = []
        path = convert.convert_repo(SMOL, "Q8_0", tmp / "models", logs_dir=tmp / "logs",
                                    threads=4, say=said.append)
    return path, planned["Q8_0"], said
