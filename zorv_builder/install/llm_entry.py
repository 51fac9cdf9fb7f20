"""``llm`` pointed at a model served across workers, for as long as it is served.

``llm``'s GGUF plug-in loads the file in llm's own process, on this machine alone: a model
that needs the workers does not fit there. While ``--serve --with`` serves it, llm gets an
OpenAI-compatible model entry for the server (``llm openai endpoint add``) and makes it
its default; when serving stops the entry goes and the earlier default comes back.
Everything runs through llm's own commands, in the interpreter llm is installed in.
"""

from __future__ import annotations

from ..home.safe_replace import replace_at

MODEL_ID = "zorv-across"  # what llm knows the served model by
TIMEOUT = 60


def _llm(python, *args, env=None):
    import subprocess

    from ..proc import children

    try:
        proc = children.run(children.python_argv(python, "-m", "llm", *args), TIMEOUT, env=env,
                            text=True)
    except (OSError, subprocess.SubprocessError) as exc:
        return 1, str(exc)
    return proc.returncode, (proc.stdout if proc.returncode == 0 else proc.stderr).strip()


def has_llm(python) -> bool:
    import importlib.util
    import os
    import sys

    if os.path.abspath(python) == os.path.abspath(sys.executable):
        return importlib.util.find_spec("llm") is not None
    return _llm(python, "--version")[0] == 0


KEY_NAME = "zorv-serve"  # llm's stored key the entry sends: the serve's API key


def store_key(python, key: str, env=None) -> bool:
    """The serve's key into llm's own key store (its keys.json, kept 0600 as llm keeps
    it): never on a command line, where other users could read it."""
    import json
    import os

    status, path = _llm(python, "keys", "path", env=env)
    if status != 0 or not path:
        return False
    path = path.splitlines()[-1].strip()
    try:
        with open(path, encoding="utf-8") as f:
            keys = json.load(f)
    except FileNotFoundError:
        keys = {"// Note": "This file stores secret API credentials. Do not share!"}
    except (OSError, ValueError):
        return False
    if not isinstance(keys, dict):
        return False
    keys[KEY_NAME] = key
    os.makedirs(os.path.dirname(path), exist_ok=True)
    replace_at(path, json.dumps(keys, indent=2) + "\n", 0o600)
    return True


def point(python, model_name: str, url: str, env=None, key=None):
    """Add the entry and make it llm's default: (earlier default or None, line) or None
    with the line that says why llm was not pointed at the server."""
    if not has_llm(python):
        return None, None
    if key and not store_key(python, key, env=env):
        return None, "llm was not pointed at the served model: its key store could not be written"
    status, before = _llm(python, "models", "default", env=env)
    before = before.splitlines()[-1].strip() if status == 0 and before else None
    status, said = _llm(python, "openai", "endpoint", "add", url, "-m", model_name, "--id",
                        MODEL_ID, "--replace", *(("--key", KEY_NAME) if key else ()), env=env)
    if status != 0:
        return None, ("llm was not pointed at the served model (this llm has no `llm openai "
                      f"endpoint`: {said.splitlines()[-1] if said else 'no output'})")
    status, said = _llm(python, "models", "default", MODEL_ID, env=env)
    if status != 0:
        return None, f"llm was not pointed at the served model: {said}"
    return {"before": before if before != MODEL_ID else None}, (
        f"llm answers from the served model while it is served across the workers "
        f"(`llm \"hi\"`: {MODEL_ID} is llm's default until serving stops)")


def restore(python, state, env=None) -> None:
    """The earlier default back, and the entry gone."""
    if not state:
        return
    if state.get("before"):
        _llm(python, "models", "default", state["before"], env=env)
    _llm(python, "openai", "endpoint", "remove", MODEL_ID, env=env)
