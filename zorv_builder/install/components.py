"""Leaving each installed component usable with the local model.

- ``cli``: ``llm`` with the plug-in for the model's runtime (``llm-gguf`` runs a GGUF
  file through the llama.cpp bindings, ``llm-ollama`` an Ollama tag), and the model
  made ``llm``'s default, so ``llm "hi"`` answers from it.
- ``gui``: Open WebUI, in its own environment; ``zorv-autoset --serve`` starts it
  against the model's server (or Ollama's).
- ``backend``: the llama.cpp bindings' OpenAI-compatible server, which
  ``zorv-autoset --serve`` starts for the model file.
- ``air``: nothing to configure; it is large and wants a GPU, which ``air_warning`` says.

Commands are built by pure functions; ``configure`` runs the checks, each in the
interpreter the components were installed into, so nothing here imports them.
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass, field

from .. import settings
from ..detect import runtimes
from ..model.kind import Model
from ..proc import children as _children
from ..proc.children import which
from ..settings import SERVE_HOST, SERVER_PORT, UI_PORT
from . import engine_build, venvs

LLM_TIMEOUT = 120


@dataclass
class Outcome:
    """What configuring one component came to: the command that starts it, or why not."""

    name: str
    ok: bool
    command: str = ""
    detail: str = ""
    env: dict = field(default_factory=dict)


def shell_join(argv, env=None) -> str:
    from .engine_build import valid_name

    # A name that could not be a variable's would run as a command when the line is pasted.
    prefix = " ".join(f"{k}={shlex.quote(str(v))}" for k, v in (env or {}).items()
                      if valid_name(k))
    return (prefix + " " if prefix else "") + " ".join(shlex.quote(str(a)) for a in argv)


def _script(python: str, name: str) -> str:
    """The console script ``name`` installed beside ``python`` (else its bare name)."""
    candidate = os.path.join(os.path.dirname(python), name)
    return candidate if os.path.exists(candidate) else name


def _program(python: str, name: str) -> str:
    """How to type ``name``: the bare name when PATH finds the one beside ``python``."""

    script = _script(python, name)
    found = which(name)
    if found and os.path.exists(script) and os.path.samefile(found, script):
        return name
    return shlex.quote(script)


# --------------------------------------------------------------------------- cli (llm)


def llm_model_id(model: Model) -> str:
    """The id ``llm`` knows the model by, as its plug-in registers it."""
    if model.runtime == "ollama":
        return f"ollama/{model.tag}"
    return f"gguf/{gguf_id(model)}"


def gguf_id(model: Model) -> str:
    stem = os.path.basename(model.path or model.name)
    stem = stem[:-5] if stem.lower().endswith(".gguf") else stem
    # A split model's first part names the whole model: without its part number.
    return re.sub(r"-\d{5}-of-\d{5}$", "", stem)


def llm_commands(model: Model, python: str) -> list[list[str]]:
    """The ``llm`` calls that register the model (GGUF) and make it the default.

    ``--`` ends the options, so a file named like one (``-rf.gguf``) stays an argument.
    """
    llm = [python, "-m", "llm"]
    steps = []
    if model.runtime != "ollama":
        steps.append(llm + ["gguf", "register-model", "--", gguf_id(model), str(model.path)])
    steps.append(llm + ["models", "default", llm_model_id(model)])
    return steps


def _run(argv, env=None, timeout=LLM_TIMEOUT, engine_vars=None):
    """Run ``argv`` (``[python, args...]``) with the interpreter isolated: (status, what it said)."""


    # The engine's own variables first (a library path joins the one here), then the call's.
    run_env = engine_build.engine_env({"engine_env": engine_vars})
    run_env.update(env or {})
    try:
        proc = _children.run(_children.python_argv(argv[0], *argv[1:]), timeout, env=run_env,
                             text=True)
    except (OSError, subprocess.SubprocessError) as exc:
        return 1, f"{type(exc).__name__}: {exc}"
    text = (proc.stderr.strip() or proc.stdout.strip()).splitlines()
    return proc.returncode, (proc.stdout.strip() if proc.returncode == 0 else (text[-1] if text else ""))


def configure_cli(model: Model, python: str, engine_vars=None) -> Outcome:
    env = {"OLLAMA_HOST": model.ollama_url} if model.runtime == "ollama" else {}
    # A GGUF file runs in llm's process through the llama.cpp bindings: it needs the
    # engine's variables, in the checks here and in the command shown.
    engine_vars = engine_vars if model.runtime != "ollama" else None
    for argv in llm_commands(model, python):
        status, said = _run(argv, env, engine_vars=engine_vars)
        if status != 0:
            # As the user would type it: the program's name, not the interpreter's flags.
            return Outcome("cli", False, detail=f"`{shell_join(['llm', *argv[3:]])}` failed: {said}")
    status, said = _run([python, "-m", "llm", "models", "default"], env, engine_vars=engine_vars)
    wanted = llm_model_id(model)
    if status != 0 or said.strip() != wanted:
        return Outcome("cli", False, detail=f"llm's default model is {said.strip()!r}, not {wanted!r}")
    return Outcome("cli", True, command=shell_join([], engine_vars) + f'{_program(python, "llm")} "hi"',
                   detail=f"llm's default model is {wanted}", env=dict(engine_vars or {}))


# --------------------------------------------------------------------------- backend and gui


def serve_command(python: str, home=None) -> str:
    """How to type ``zorv-autoset --serve``, which starts the server (and the chat UI)."""

    return runtimes.zorv_autoset_command(python, home) + " --serve"


def configure_backend(model: Model, python: str, home=None, engine_vars=None) -> Outcome:
    if model.runtime == "ollama" or not model.path:
        return Outcome("backend", False,
                       detail="the model is an Ollama tag; Ollama's server already serves "
                              f"an OpenAI-compatible API at {model.ollama_url}/v1")
    status, said = _run([python, "-c", "import llama_cpp.server.app"], timeout=60,
                        engine_vars=engine_vars)
    if status != 0:
        return Outcome("backend", False,
                       detail=f"the llama.cpp server cannot start here ({said}); "
                              "install the backend component")
    return Outcome("backend", True, command=serve_command(python, home),
                   detail=f"serves {os.path.basename(model.path)} under its catalog id at "
                          f"http://{SERVE_HOST}:{SERVER_PORT}/v1 (OpenAI-compatible), at the plan's context",
                   env=dict(engine_vars or {}))


def configure_gui(model: Model, python: str, home=None, engine_vars=None) -> Outcome:
    """Open WebUI in its own environment; ``zorv-autoset --serve`` starts it with the server."""

    program = venvs.env_for(home or settings.zorv_home(), "gui").program("open-webui")
    if not program.exists():
        return Outcome("gui", False, detail=f"open-webui is not in its environment ({program}); "
                                            "run zorv-autoset --gui to repair it")
    where = "Ollama's server" if model.runtime == "ollama" else "the model's server"
    return Outcome("gui", True, command=serve_command(python, home),
                   detail=f"Open WebUI opens on http://{SERVE_HOST}:{UI_PORT} against {where}")


# --------------------------------------------------------------------------- air


def usable_gpu(hw) -> bool:
    gpu = (hw or {}).get("gpu") or {}
    return bool(gpu.get("detected")) and (gpu.get("vram_gb") or 0) >= 4


def left_out(components, *, everything, asked, hw) -> list:
    """(name, why) of each component ``--all`` leaves out on this machine.

    ``air`` runs models layer by layer on a GPU: without a usable one (4 GB or more) it
    cannot help, and its environment is a CUDA build of PyTorch, gigabytes that would
    do nothing. Named by its own flag it is installed all the same.
    """
    if not everything or "air" not in components or "air" in asked or usable_gpu(hw):
        return []
    return [("air", "it runs models on a GPU, and this machine has none of 4 GB or more; "
                    "`--air` installs it anyway")]


def air_warning(hw):
    """The warning to give before installing ``air`` here, or None."""
    if usable_gpu(hw):
        return None

    measured = venvs.specs()["air"]["measured"]
    size = (f"it downloads about {measured['download_gb']:g} GB and takes about "
            f"{measured['disk_gb']:g} GB on disk (a CUDA build of PyTorch), in an environment "
            "of its own")
    return ("air runs models layer by layer on a GPU, and this machine has no usable one "
            f"(4 GB of GPU memory or more): it will be slow or not run; {size}")


# --------------------------------------------------------------------------- all


CONFIGURE = {"cli": configure_cli, "gui": configure_gui, "backend": configure_backend}


def configure(names, model: Model | None, python=None, home=None,
              engine_vars=None) -> list[Outcome]:
    """Configure each installed component in ``names`` for ``model``.

    home: the zorv home; engine_vars: the variables the engine's build needs wherever it
    runs (the set-up's ``engine_env``), given to the checks that load the engine and to
    the commands shown.
    """
    python = python or sys.executable
    outcomes = []
    for name in names:
        step = CONFIGURE.get(name)
        if step is None:
            continue
        if model is None:
            outcomes.append(Outcome(name, False, detail="no local model yet: run with --download"))
            continue
        outcomes.append(step(model, python, engine_vars) if name == "cli"
                        else step(model, python, home, engine_vars))
    return outcomes
