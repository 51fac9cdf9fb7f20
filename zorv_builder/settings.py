"""Facts every part of the package shares, each defined once.

The program's name and exit statuses, the zorv home, the ``ZORV_*`` environment
variables that steer a run, the schema versions of what the package writes, and what
this interpreter allows pip to do. The readers of the ``ZORV_*`` variables are called
by the command once, while it builds a run's options (``run.state.Options``); every
step after reads the options, never the environment.

A leaf: imports nothing of zorv_builder, and only ``os`` and ``sys`` at the top (the
native set-up and ``zorv-autoset --help`` import it early).
"""

import os
import sys

TYPE_CHECKING = False  # avoids importing typing just for annotations
if TYPE_CHECKING:
    from pathlib import Path

PROG = "zorv-autoset"


class ExitStatus:
    """The command's exit statuses, the one list (README's table shows them)."""

    OK = 0
    ENV = 1  # this Python cannot run the set-up
    USAGE = 2
    FAILED = 3  # a step failed, or standard output is closed when it is what was asked for
    INTERRUPTED = 130  # 128 + SIGINT; SIGTERM and SIGHUP give 143 and 129 the same way


HOME_ENV = "ZORV_HOME"
DRY_RUN_ENV = "ZORV_DRY_RUN"
REPLAY_ENV = "ZORV_HW_REPLAY"
ENV_VARS = (HOME_ENV, DRY_RUN_ENV, REPLAY_ENV)

DEFAULT_HOME = "~/.zorv"

# The hardware report (``hardware.detect_all()``) and the ``--check --json`` document.
HW_SCHEMA_VERSION = 1
JSON_SCHEMA_VERSION = 1

# The local servers --serve starts, and the Next lines name: the model's
# OpenAI-compatible API and the chat UI (each takes the next free port when in use).
SERVE_HOST = "127.0.0.1"
SERVER_PORT = 8000
UI_PORT = 8080


def data_path(name: str) -> str:
    """The package's data file ``name`` (``data/`` beside this module)."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", name)


def load_data(name: str):
    """The JSON of the package's data file ``name``, read now."""
    import json  # here: --help, which imports this module, reads no data

    with open(data_path(name), encoding="utf-8") as f:
        return json.load(f)

_FALSE = ("", "0", "false", "no", "off")
_TRUE = ("1", "true", "yes", "on")


def home_setting(env=None):
    """``$ZORV_HOME`` as given, or None when it is unset, empty or only blanks.

    A blank value means "not set" everywhere (an ``export ZORV_HOME=`` left behind
    should not put the home in the current directory). Anything else is a path and is
    taken as written, surrounding blanks included.
    """
    value = (os.environ if env is None else env).get(HOME_ENV)
    return value if value is not None and value.strip() else None


def home_problem(value):
    """Why ``value`` cannot be the zorv home, or None when it can (or is None).

    The home gets ``config``, ``models``, ``logs`` and ``cache`` directories: made in
    the file system's root they would litter it, and an empty or blank name would
    put them in whatever directory the command runs from.
    """
    if value is None:
        return None
    if not value.strip():
        return "an empty or blank name would make the current directory the home"
    resolved = os.path.realpath(os.path.expanduser(value))
    if os.path.dirname(resolved) == resolved:
        return "it is the root of the file system"
    return None


def zorv_home() -> "Path":
    """The zorv home as an absolute path (it may not exist yet).

    ``$ZORV_HOME`` when set (``~`` expanded, a relative path taken from the current
    directory), else ``~/.zorv``. A ``$ZORV_HOME`` that is the root of the file
    system raises ValueError.
    """
    from pathlib import Path

    value = home_setting()
    problem = home_problem(value)
    if problem:
        raise ValueError(f"${HOME_ENV}={value!r} cannot be the zorv home: {problem}")
    return Path(value or DEFAULT_HOME).expanduser().absolute()


def dry_run(env=None) -> bool:
    """True when ``$ZORV_DRY_RUN`` asks for nothing to be installed."""
    return (os.environ if env is None else env).get(DRY_RUN_ENV, "").strip().lower() not in _FALSE


def replay_dir(env=None):
    """The capture directory ``$ZORV_HW_REPLAY`` names, or None."""
    value = (os.environ if env is None else env).get(REPLAY_ENV)
    return value if value is not None and value.strip() else None


# --------------------------------------------------------------------------- pip's limits


def break_system_packages() -> bool:
    """The user set ``PIP_BREAK_SYSTEM_PACKAGES``: their informed choice to install anyway."""
    return os.environ.get("PIP_BREAK_SYSTEM_PACKAGES", "").strip().lower() in _TRUE


def externally_managed_marker() -> str:
    """Where this interpreter's PEP 668 marker file would be."""
    import sysconfig

    return os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")


def in_venv() -> bool:
    return sys.prefix != sys.base_prefix


def externally_managed() -> bool:
    """True when pip must not install into this interpreter (PEP 668).

    The marker is present and this is not a virtual environment, and the user has not
    overridden it with ``PIP_BREAK_SYSTEM_PACKAGES``.
    """
    if break_system_packages() or in_venv():
        return False
    return os.path.isfile(externally_managed_marker())


def venv_command(venv) -> str:
    """The shell command that makes the virtual environment we suggest (``Home.venv``)."""
    import shlex

    return f"{shlex.quote(sys.executable or 'python3')} -m venv {shlex.quote(str(venv))}"


# --------------------------------------------------------------------------- Ollama's server

OLLAMA_HOST_ENV = "OLLAMA_HOST"
OLLAMA_DEFAULT_URL = "http://127.0.0.1:11434"
_OLLAMA_PORTS = {"http": "80", "https": "443"}  # an explicit scheme without a port


def ollama_url(env=None) -> str:
    """The address of the Ollama server, read from ``$OLLAMA_HOST`` as Ollama reads it.

    Unset or blank: ``http://127.0.0.1:11434``. A bare host or ``host:port`` gets
    ``http://`` and, without a port, 11434; ``http://host`` and ``https://host`` without
    a port mean 80 and 443. Surrounding blanks and quotes are ignored, a path is kept.
    A server listening on every interface (0.0.0.0, ``::`` or an empty host) is asked
    on the loopback address. User-info (``user:password@``) is no part of the address:
    the server's API has no use for it, and it is never shown.
    """
    return ollama_address(env)["url"]


_HOST_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_")
_V6_CHARS = set("0123456789abcdefABCDEF:.")


def ollama_address(env=None) -> dict:
    """``$OLLAMA_HOST`` read as ``ollama_url`` says, in parts.

    ``url`` (what is shown and asked), ``scheme``, ``host`` (brackets kept around an
    IPv6 address), ``port``, ``path`` and ``problem``: why the value cannot be a server's
    address (a space or control character in it, a scheme other than http or https,
    a host name with characters no host name has), else None. With a problem, ``url``
    is the value as given, minus any password.
    """
    env = os.environ if env is None else env
    value = env.get(OLLAMA_HOST_ENV, "").strip().strip("\"'").strip()
    if not value:
        value = OLLAMA_DEFAULT_URL
    scheme, sep, rest = value.partition("://")
    port = _OLLAMA_PORTS.get(scheme.lower(), "11434") if sep else "11434"
    if not sep:
        scheme, rest = "http", value
    authority, slash, path = rest.partition("/")
    userinfo, at, hostport = authority.rpartition("@")
    shown_value = value.replace(userinfo + "@", userinfo.partition(":")[0] + ":***@", 1) \
        if at and ":" in userinfo else value
    problem = _address_problem(value, scheme)
    host, port = _split_host_port(hostport, port)
    if host in ("", "0.0.0.0"):
        host = "127.0.0.1"
    elif host == "::":
        host = "::1"
    if problem is None and not (set(host) <= _HOST_CHARS or (":" in host and set(host) <= _V6_CHARS)):
        problem = f"its host {host!r} is not a host name or address"
    if ":" in host:
        host = f"[{host}]"
    path = f"/{path}".rstrip("/") if slash else ""
    if problem:
        return {"url": shown_value, "scheme": scheme.lower(), "host": host, "port": port,
                "path": path, "problem": f"{OLLAMA_HOST_ENV}={shown_value!r} cannot be the "
                                        f"Ollama server's address: {problem}"}
    return {"url": f"{scheme.lower()}://{host}:{port}" + path, "scheme": scheme.lower(),
            "host": host, "port": port, "path": path, "problem": None}


def _address_problem(value: str, scheme: str):
    for char in value:
        if char.isspace():
            return "it holds a space or line break"
        if not char.isprintable() or not char.isascii():
            return "it holds a control character or one outside ASCII"
    if scheme.lower() not in ("http", "https"):
        return f"its scheme {scheme!r} is not http or https"
    return None


def _split_host_port(hostport: str, default_port: str):
    """``host:port``, ``[v6]:port``, ``[v6]``, a bare v6 address or a host alone."""
    if hostport.startswith("["):
        host, _, after = hostport[1:].partition("]")
        port = after[1:] if after.startswith(":") else ""
    elif hostport.count(":") == 1:
        host, _, port = hostport.partition(":")
    else:
        host, port = hostport, ""  # a name, or a v6 address without brackets
    if not (port.isascii() and port.isdigit() and int(port) <= 65535):
        port = default_port  # Ollama falls back to the default on a port it cannot read
    return host, port
