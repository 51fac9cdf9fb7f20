"""A transformers tokenizer as GGUF's tokenizer keys: tokens, their types, merges or scores,
the special tokens and the chat template.

Two kinds are taken. A byte-level BPE tokenizer (``tokenizer.json`` with a BPE model and
no byte fallback: GPT-2's kind, used by SmolLM, Llama 3 and Qwen) becomes llama.cpp's
``gpt2`` model with its merges, and the pre-tokenizer llama.cpp should split text with,
recognised from the tokenizer's own pre-tokenizer (``data/hf_tokenizers.json``). A
SentencePiece model (``tokenizer.model``: Llama 2, Mistral) becomes llama.cpp's ``llama``
model with its scores, read from the protobuf by a small reader here. Tokens beyond the
tokenizer's up to the embedding's rows are padding.
"""

from __future__ import annotations

import json
import os

from .safetensors_plan import PlanError, _data

# GGUF token types (the same numbers as SentencePiece's piece types).
NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE = 1, 2, 3, 4, 5, 6
MAX_TOKENIZER = 64 * 2**20


class Vocab:
    def __init__(self):
        self.model = "gpt2"
        self.pre = None
        self.tokens: list[str] = []
        self.types: list[int] = []
        self.scores: list[float] | None = None
        self.merges: list[str] | None = None
        self.special: dict[str, int] = {}  # bos, eos, unk, pad, eot -> id
        self.add_bos: bool | None = None
        self.add_eos: bool | None = None
        self.chat_templates: dict[str, str] = {}  # "" is the default
        self.notes: list[str] = []

    def write(self, writer) -> None:
        """Add the tokenizer's keys to a GGUFWriter."""
        writer.add_tokenizer_model(self.model)
        if self.pre:
            writer.add_tokenizer_pre(self.pre)
        writer.add_token_list(self.tokens)
        writer.add_token_types(self.types)
        if self.scores is not None:
            writer.add_token_scores(self.scores)
        if self.merges is not None:
            writer.add_token_merges(self.merges)
        adders = {"bos": writer.add_bos_token_id, "eos": writer.add_eos_token_id,
                  "unk": writer.add_unk_token_id, "pad": writer.add_pad_token_id,
                  "eot": writer.add_eot_token_id}
        for role, token_id in self.special.items():
            adders[role](token_id)
        if self.add_bos is not None:
            writer.add_add_bos_token(self.add_bos)
        if self.add_eos is not None:
            writer.add_add_eos_token(self.add_eos)
        for name, template in self.chat_templates.items():
            if name:
                writer.add_string(f"tokenizer.chat_template.{name}", template)
            else:
                writer.add_chat_template(template)


def _load_json(path, what):
    if not os.path.isfile(path):
        return None
    if os.path.getsize(path) > MAX_TOKENIZER:
        raise PlanError(f"{what} is larger than {MAX_TOKENIZER // 2**20} MiB")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise PlanError(f"{what} is not valid JSON") from None


def _token_text(value):
    if isinstance(value, dict):
        value = value.get("content")
    return value if isinstance(value, str) else None


# --------------------------------------------------------------------------- BPE


def _pre_tokenizer(tok: dict) -> str | None:
    """llama.cpp's name for how ``tok`` splits text before BPE, or None when not recognised."""
    table = _data("hf_tokenizers.json")["pre_tokenizers"]
    pre = tok.get("pre_tokenizer") or {}
    steps = pre.get("pretokenizers") if pre.get("type") == "Sequence" else [pre]
    steps = [s for s in (steps or []) if isinstance(s, dict)]
    kinds = [s.get("type") for s in steps]
    patterns = [str((s.get("pattern") or {}).get("Regex") or "") for s in steps
                if s.get("type") == "Split"]
    for entry in table:
        if entry.get("steps") and entry["steps"] != kinds:
            continue
        if "digits_individual" in entry and not any(
                s.get("type") == "Digits" and bool(s.get("individual_digits")) == entry["digits_individual"]
                for s in steps):
            continue
        if "byte_level_regex" in entry and not any(
                s.get("type") == "ByteLevel" and s.get("use_regex", True) == entry["byte_level_regex"]
                for s in steps):
            continue
        if "pattern_has" in entry and not any(all(p in pat for p in entry["pattern_has"])
                                              for pat in patterns):
            continue
        if "pattern_lacks" in entry and any(any(p in pat for p in entry["pattern_lacks"])
                                            for pat in patterns):
            continue
        return entry["llama_cpp"]
    return None


def _bpe(tok: dict, rows: int, vocab: Vocab, repo: str) -> None:
    model = tok.get("model") or {}
    table = model.get("vocab")
    if not isinstance(table, dict):
        raise PlanError(f"{repo}: tokenizer.json's BPE model has no vocabulary")
    by_id: dict[int, tuple[str, int]] = {}
    for text, token_id in table.items():
        if type(token_id) is int and 0 <= token_id < rows:
            by_id[token_id] = (text, NORMAL)
    for added in tok.get("added_tokens") or []:
        token_id, text = added.get("id"), added.get("content")
        if type(token_id) is int and 0 <= token_id < rows and isinstance(text, str):
            by_id[token_id] = (text, CONTROL if added.get("special") else USER_DEFINED)
    merges = []
    for merge in model.get("merges") or []:
        if isinstance(merge, list) and len(merge) == 2:
            merge = " ".join(merge)
        if isinstance(merge, str):
            merges.append(merge)
    vocab.model, vocab.merges = "gpt2", merges
    vocab.pre = _pre_tokenizer(tok)
    if vocab.pre is None:
        vocab.pre = "default"
        vocab.notes.append("the tokenizer's pre-tokenizer is not one llama.cpp names; "
                           "text is split the default way")
    for i in range(rows):
        text, kind = by_id.get(i, (f"[PAD{i}]", UNUSED))
        vocab.tokens.append(text)
        vocab.types.append(kind)


# --------------------------------------------------------------------------- SentencePiece


def _varint(data: bytes, at: int, end: int) -> tuple[int, int]:
    value, shift = 0, 0
    while True:
        if at >= end or shift > 63:
            raise ValueError("a varint runs past its message")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def _fields(data: bytes, at: int, end: int):
    """(field number, wire type, value) of a protobuf message's fields in data[at:end]."""
    import struct

    while at < end:
        key, at = _varint(data, at, end)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, at = _varint(data, at, end)
        elif wire == 1:
            if at + 8 > end:
                raise ValueError("a fixed64 runs past its message")
            value, at = data[at:at + 8], at + 8
        elif wire == 2:
            n, at = _varint(data, at, end)
            if n > end - at:
                raise ValueError("a length runs past its message")
            value, at = (at, at + n), at + n
        elif wire == 5:
            if at + 4 > end:
                raise ValueError("a fixed32 runs past its message")
            value, at = struct.unpack_from("<f", data, at)[0], at + 4
        else:
            raise ValueError(f"wire type {wire}")
        yield field, wire, value


def _sentencepiece(path: str, rows: int, tok: dict | None, vocab: Vocab, repo: str) -> None:
    if os.path.getsize(path) > MAX_TOKENIZER:
        raise PlanError(f"{repo}: tokenizer.model is larger than {MAX_TOKENIZER // 2**20} MiB")
    with open(path, "rb") as f:
        data = f.read()
    pieces = []
    try:
        for field, wire, value in _fields(data, 0, len(data)):
            if field != 1 or wire != 2:
                continue  # trainer and normaliser specs
            text, score, kind = "", 0.0, NORMAL
            for f2, w2, v2 in _fields(data, *value):
                if f2 == 1 and w2 == 2:
                    text = data[v2[0]:v2[1]].decode("utf-8")
                elif f2 == 2 and w2 == 5:
                    score = v2
                elif f2 == 3 and w2 == 0:
                    kind = v2 if 1 <= v2 <= 6 else NORMAL
            pieces.append((text, score, kind))
    except (ValueError, UnicodeDecodeError) as exc:
        raise PlanError(f"{repo}: tokenizer.model is not a SentencePiece model ({exc})") from None
    if not pieces:
        raise PlanError(f"{repo}: tokenizer.model holds no pieces")
    for added in (tok or {}).get("added_tokens") or []:
        token_id, text = added.get("id"), added.get("content")
        if type(token_id) is int and len(pieces) <= token_id < rows and isinstance(text, str):
            while len(pieces) < token_id:
                pieces.append((f"[PAD{len(pieces)}]", -1000.0, UNUSED))
            pieces.append((text, 0.0, CONTROL if added.get("special") else USER_DEFINED))
    while len(pieces) < rows:
        pieces.append((f"[PAD{len(pieces)}]", -1000.0, UNUSED))
    pieces = pieces[:rows]
    vocab.model = "llama"
    vocab.tokens = [p[0] for p in pieces]
    vocab.scores = [float(p[1]) for p in pieces]
    vocab.types = [int(p[2]) for p in pieces]


# --------------------------------------------------------------------------- both


def _chat_templates(folder: str, tok_config: dict) -> dict:
    path = os.path.join(folder, "chat_template.jinja")
    if os.path.isfile(path) and os.path.getsize(path) <= MAX_TOKENIZER:
        with open(path, encoding="utf-8") as f:
            return {"": f.read()}
    template = tok_config.get("chat_template")
    if isinstance(template, str):
        return {"": template}
    out = {}
    if isinstance(template, list):
        for entry in template:
            if isinstance(entry, dict) and isinstance(entry.get("template"), str):
                name = str(entry.get("name") or "default")
                out["" if name == "default" else name] = entry["template"]
    return out


def read(folder: str, rows: int, config: dict, repo: str) -> Vocab:
    """The tokenizer of the repository downloaded into ``folder``, for ``rows`` embedding rows."""
    tok = _load_json(os.path.join(folder, "tokenizer.json"), f"{repo}/tokenizer.json")
    tok_config = _load_json(os.path.join(folder, "tokenizer_config.json"),
                            f"{repo}/tokenizer_config.json") or {}
    special_map = _load_json(os.path.join(folder, "special_tokens_map.json"),
                             f"{repo}/special_tokens_map.json") or {}
    spm = os.path.join(folder, "tokenizer.model")
    vocab = Vocab()
    kind = ((tok or {}).get("model") or {}).get("type")
    if os.path.isfile(spm):
        _sentencepiece(spm, rows, tok, vocab, repo)
    elif kind == "BPE" and not (tok["model"].get("byte_fallback")):
        _bpe(tok, rows, vocab, repo)
    else:
        what = f"a {kind} tokenizer" if kind else "no tokenizer.json or tokenizer.model"
        raise PlanError(f"{repo} has {what}; the conversion takes byte-level BPE "
                        "(tokenizer.json) and SentencePiece (tokenizer.model): use a GGUF "
                        "repository of it")
    ids = {text: i for i, text in enumerate(vocab.tokens)}
    for role in ("bos", "eos", "unk", "pad"):
        text = _token_text(tok_config.get(f"{role}_token")) or _token_text(
            special_map.get(f"{role}_token"))
        token_id = ids.get(text) if text is not None else None
        if token_id is None and type(config.get(f"{role}_token_id")) is int:
            token_id = config[f"{role}_token_id"]
        if token_id is not None and 0 <= token_id < rows:
            vocab.special[role] = token_id
    for role in ("add_bos_token", "add_eos_token"):
        if isinstance(tok_config.get(role), bool):
            setattr(vocab, role.replace("_token", ""), tok_config[role])
    if vocab.model == "gpt2" and vocab.add_bos is None:
        vocab.add_bos = False  # a byte-level BPE tokenizer adds nothing unless it says so
    vocab.chat_templates = _chat_templates(folder, tok_config)
    if not vocab.chat_templates:
        vocab.notes.append("the repository has no chat template; a chat uses llama.cpp's default")
    return vocab
