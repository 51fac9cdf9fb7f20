"""Strings from the machine or a capture, made safe to show.

A GPU name, an os-release line, a command's error output or a path can hold
anything: an escape sequence that retitles the terminal or clears it, a lone
surrogate left by bytes that were not UTF-8 (which no encoder will write), a
right-to-left override that makes text read backwards. Whatever is shown passes
through ``visible`` (one line) or ``visible_lines`` (line breaks kept), which spell
such characters as Python escapes; ``fit`` then replaces what the output's encoding
cannot carry, so a Latin-1 or ASCII terminal gets ``...`` for an ellipsis instead
of an error.

Pure functions only; the consoles (``console.py``) do the writing.
"""

import re

# C0 and C1 controls, DEL, soft hyphen, the bidirectional and zero-width formatting
# characters, line and paragraph separators, the byte order mark, interlinear
# annotation controls and surrogates (a str holds them only from surrogateescape).
# Compiled (and cached by re) on first use: plain ASCII text never needs it.
_UNSAFE = (
    "[\x00-\x1f\x7f-\x9f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f"
    "\ufeff\ufff9-\ufffb\ud800-\udfff]")
_NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape(match) -> str:
    ch = match.group()
    named = _NAMED.get(ch)
    if named is not None:
        return named
    code = ord(ch)
    if 0xDC80 <= code <= 0xDCFF:  # an undecodable byte kept by surrogateescape
        return f"\\x{code - 0xDC00:02x}"
    return f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}"


def visible(value) -> str:
    """``str(value)`` on one line, every control or formatting character escaped."""
    text = value if isinstance(value, str) else str(value)
    if text.isascii() and text.isprintable():
        return text
    return re.sub(_UNSAFE, _escape, text)


def visible_lines(value) -> str:
    """Like ``visible``, but line breaks stay line breaks."""
    text = value if isinstance(value, str) else str(value)
    return "\n".join(visible(line) for line in text.split("\n"))


# What an encoding without these characters shows instead. Box drawing is listed
# for text drawn by others; rich itself draws ASCII boxes on such an encoding.
_ASCII = str.maketrans({
    "\u2026": "...", "\u2014": "-", "\u2013": "-", "\u2212": "-",
    "\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"',
    "\u2713": "ok", "\u2714": "ok", "\u2717": "x", "\u2718": "x", "\u2022": "*",
    "\u2500": "-", "\u2501": "-", "\u2550": "=", "\u2502": "|", "\u2503": "|", "\u2551": "|",
    **{ch: "+" for ch in "\u250c\u2510\u2514\u2518\u251c\u2524\u252c\u2534\u253c"
                         "\u256d\u256e\u256f\u2570\u2554\u2557\u255a\u255d"},
})


def fit(text: str, encoding) -> str:
    """``text`` with what ``encoding`` cannot encode spelt in ASCII, or else as ``?``."""
    encoding = encoding or "utf-8"
    try:
        text.encode(encoding)
        return text
    except UnicodeEncodeError:
        pass
    except LookupError:  # an encoding Python does not know: ASCII is safe everywhere
        encoding = "ascii"
    return text.translate(_ASCII).encode(encoding, "replace").decode(encoding)


def can_encode(text: str, encoding) -> bool:
    try:
        text.encode(encoding or "utf-8")
        return True
    except (UnicodeEncodeError, LookupError):
        return False
