"""What the set-up left on this machine, kept in config.json under ``"setup"``.

The record is merged into the file the native writer has just written: every other
key stays as it is. The file is replaced the way that writer replaces it
(``safe_replace``), with the text laid out as that writer lays it out (indent 4).

``--check --json`` loads this module: what only some of its calls need is imported
inside them, so that command pays for none of it.
"""

from __future__ import annotations

import json
import os

from .paths import Home

KEY = "setup"


def build(*, runtime, backend=None, model=None, components=(), when=None,
          engine_env=None) -> dict:
    """The record of one set-up, as plain data.

    ``model`` is a dict with ``name``, ``quantisation`` and either ``file`` (a GGUF path)
    or ``tag`` (an Ollama tag); ``when`` an aware datetime (default: now, UTC);
    ``engine_env`` the variables the engine's build needs wherever it runs (an override,
    a library path), which ``install.engine_build.engine_env`` applies to a child.
    """
    import datetime as dt

    when = when or dt.datetime.now(dt.UTC)
    return {
        "runtime": runtime,
        "engine_backend": backend,
        "model": dict(model) if model else None,
        "components": list(components),
        "when": when.astimezone(dt.UTC).isoformat(timespec="seconds"),
        "engine_env": {str(k): str(v) for k, v in (engine_env or {}).items()},
    }


def config_path(home) -> str:
    return str(Home.at(home).config_file)


def read_config(path):
    """The mapping in ``path``; None when it is missing or not a readable JSON object.

    Opened without blocking and read only when it is a regular file, so a FIFO or a
    device at config.json cannot hold a check; JSON nested deeper than the parser
    goes counts as unreadable, as it does for the native writer (which keeps a backup).
    """
    import stat

    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except (OSError, ValueError, TypeError):
        return None
    try:
        with open(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None
            data = f.read()
        doc = json.loads(data.decode("utf-8"))
    except (OSError, ValueError, RecursionError):  # UnicodeDecodeError is a ValueError
        return None
    return doc if isinstance(doc, dict) else None


_SCHEMA_TYPES = {"object": dict, "array": list, "string": str, "null": type(None),
                 "boolean": bool, "number": (int, float), "integer": int}
_KIND = ((bool, "a boolean"), (dict, "an object"), (list, "an array"), (str, "text"),
         ((int, float), "a number"), (type(None), "null"))


def _kind(value) -> str:
    return next((name for kind, name in _KIND if isinstance(value, kind)), "a value")


def _fits(value, kind: str) -> bool:
    if kind in ("number", "integer") and isinstance(value, bool):
        return False  # JSON's true is no number, though Python's True is an int
    return isinstance(value, _SCHEMA_TYPES.get(kind, ()))


def _schema_problem(value, schema: dict, where: str):
    """Why ``value`` breaks ``schema`` (its type, required, properties and items), or None."""
    kinds = schema.get("type")
    if kinds is not None:
        kinds = [kinds] if isinstance(kinds, str) else kinds
        if not any(_fits(value, k) for k in kinds):
            return f"{where} is {_kind(value)}, not {' or '.join(kinds)}"
    if isinstance(value, dict):
        missing = [k for k in schema.get("required", ()) if k not in value]
        if missing:
            return f"{where} lacks {', '.join(missing)}"
        known = schema.get("properties", {})
        for key, sub in known.items():
            if key in value:
                why = _schema_problem(value[key], sub, f"{where}'s {key}" if where != "it" else key)
                if why:
                    return why
        names = schema.get("propertyNames")
        if isinstance(names, dict) and names.get("pattern"):
            import re

            bad = next((k for k in value if not re.fullmatch(names["pattern"], k)), None)
            if bad is not None:
                return f"{where} has the name {bad!r}, which is not {names['pattern']}"
        extra = schema.get("additionalProperties", True)
        for key in (k for k in value if k not in known):
            if extra is False:
                return f"{where} has {key!r}, which it may not hold"
            if isinstance(extra, dict):
                why = _schema_problem(value[key], extra, f"{where}'s {key!r}")
                if why:
                    return why
    if isinstance(value, list) and isinstance(schema.get("items"), dict):
        for i, item in enumerate(value):
            why = _schema_problem(item, schema["items"], f"item {i} of {where}")
            if why:
                return why
    return None


def _record_schema() -> dict:
    """The record's shape: the ``setup`` field of the published check document's schema."""
    from .. import settings

    return settings.load_data("check.schema.json")["properties"][KEY]


def problem(setup):
    """Why ``setup`` (what config.json holds under ``"setup"``) is no set-up record, or None."""
    if setup is None:
        return None
    return _schema_problem(setup, _record_schema(), "it")


def status(home, *, replacing=False):
    """``(record, problem)``: the last set-up's record, and why what is there is none.

    ``problem`` is one line to show, or None when there is a record or simply none yet
    (no config.json, no ``"setup"`` in it); a record that breaks its shape is not
    returned, so no later step reads it, and the next set-up (``replacing``: this one)
    replaces it.
    """
    from . import config_file

    path = config_path(home)
    special = config_file.special_file_problem(path)
    if special:
        return None, special
    doc = read_config(path)
    setup = doc.get(KEY) if doc else None
    why = problem(setup)
    if why:
        then = "this set-up replaces it" if replacing else "it is ignored, and the next set-up replaces it"
        return None, f"the set-up record in {path} is not one a set-up writes ({why}); {then}"
    return setup, None


def read(home):
    """The record of the last set-up in ``home``, or None (also for one that breaks its shape)."""
    return status(home)[0]


def unreadable(home) -> bool:
    """Whether config.json exists with content that the set-up will not be able to read."""
    import stat

    path = config_path(home)
    try:
        st = os.stat(path)
    except OSError:
        return False
    if not stat.S_ISREG(st.st_mode) or st.st_size == 0:
        return False
    return read_config(path) is None


# --------------------------------------------------------------------------- writing


def merge(home, record: dict) -> str:
    """Merge ``record`` into ``home``'s config.json under ``"setup"``; return the file's path."""
    path = config_path(home)
    doc = read_config(path)
    if doc is None:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            raise ValueError(f"{path} does not hold a JSON object; the set-up record was not written")
        doc = {}
    doc[KEY] = record
    from .safe_replace import safe_replace  # the writer: --check's start-up only reads

    safe_replace(path, json.dumps(doc, indent=4))
    return path


# --------------------------------------------------------------------------- showing


def describe(record) -> str:
    """One line: "set up on DATE: runtime, model, components"."""
    when = str(record.get("when") or "")[:10] or "an unknown date"
    parts = [str(record.get("runtime") or "no runtime")]
    if record.get("engine_backend"):
        parts[0] += f" ({record['engine_backend']})"
    model = record.get("model") or {}
    if model:
        what = " ".join(str(v) for v in (model.get("name"), model.get("quantisation")) if v)
        where = model.get("tag") or model.get("file")
        parts.append(f"model {what}" + (f" ({where})" if where else ""))
    else:
        parts.append("no model")
    comps = record.get("components") or []
    parts.append("components: " + (", ".join(map(str, comps)) if comps else "none"))
    extra = record.get("engine_env")
    if isinstance(extra, dict) and extra:
        parts.append("the engine runs with " + " ".join(f"{k}={v}" for k, v in extra.items()))
    workers = record.get("workers")
    if isinstance(workers, list) and workers:
        parts.append("--serve puts layers on the workers " + ", ".join(map(str, workers)))
    return f"set up on {when}: " + "; ".join(parts)
