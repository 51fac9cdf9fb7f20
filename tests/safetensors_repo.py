"""Tiny transformers repositories with random weights, and a loopback hub that serves them.

``write_repo`` writes what a transformers checkpoint of a Qwen2, Qwen3 or Llama model
holds: config.json, model.safetensors (written here byte by byte: an 8-byte length, the
JSON header, the tensors), a byte-level BPE tokenizer.json of a few hundred tokens with
the model's pre-tokenizer, and tokenizer_config.json with the special tokens and a chat
template; ``hub_server.HubServer`` serves its files (``repo_files``) like the hub.
"""

from __future__ import annotations

import json
from pathlib import Path

QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
               r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
CHATML = ("{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + "
          "message['content'] + '<|im_end|>' + '\n'}}{% endfor %}"
          "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}")
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]

ARCHS = {
    # hidden, heads, kv heads, head_dim, ff, layers; ff = 384 has rows that 256 does not divide
    "qwen2": dict(cls="Qwen2ForCausalLM", model_type="qwen2", hidden=256, heads=4, kv=2,
                  head_dim=64, ff=384, layers=3, bias=True, qk_norm=False, tied=False),
    "qwen3": dict(cls="Qwen3ForCausalLM", model_type="qwen3", hidden=256, heads=4, kv=2,
                  head_dim=96, ff=384, layers=3, bias=False, qk_norm=True, tied=True),
    "llama": dict(cls="LlamaForCausalLM", model_type="llama", hidden=256, heads=4, kv=4,
                  head_dim=64, ff=512, layers=2, bias=False, qk_norm=False, tied=True),
}


def byte_chars() -> list[str]:
    """The 256 characters byte-level BPE stands each byte for (printable ones as themselves)."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, extra = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + extra)
            extra += 1
    return [chars[b] for b in range(256)]


def tokenizer(rows: int) -> dict:
    """A byte-level BPE tokenizer.json: the bytes, a few merges, the specials last."""
    vocab = {c: i for i, c in enumerate(byte_chars())}
    merges = []
    for word in ("Ġt", "he", "Ġthe", "Ġa", "in", "Ġin", "er", "on", "Ġo", "Ġon"):
        for cut in range(len(word) - 1, 0, -1):
            left, right = word[:cut], word[cut:]
            if left in vocab and right in vocab and word not in vocab:
                merges.append([left, right])
                vocab[word] = len(vocab)
                break
    added = [{"id": len(vocab) + i, "content": t, "special": True, "single_word": False,
              "lstrip": False, "rstrip": False, "normalized": False}
             for i, t in enumerate(SPECIALS)]
    assert len(vocab) + len(added) <= rows
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": QWEN2_SPLIT}, "behavior": "Isolated",
             "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
             "use_regex": False}]},
        "post_processor": None, "decoder": {"type": "ByteLevel"},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "byte_fallback": False,
                  "vocab": vocab, "merges": merges},
    }


def safetensors_bytes(tensors: dict, *, metadata=None) -> bytes:
    """A safetensors file of ``tensors`` ({name: (dtype, numpy array of its raw values)})."""
    header, blobs, at = {}, [], 0
    if metadata:
        header["__metadata__"] = metadata
    for name, (dtype, array) in tensors.items():
        raw = array.tobytes()
        header[name] = {"dtype": dtype, "shape": list(array.shape),
                        "data_offsets": [at, at + len(raw)]}
        blobs.append(raw)
        at += len(raw)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return len(text).to_bytes(8, "little") + text + b"".join(blobs)


def _varint(n: int) -> bytes:
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def sentencepiece_model(tokens, scores, types) -> bytes:
    """A SentencePiece ModelProto holding only its pieces (field 1: piece, score, type)."""
    import struct

    out = bytearray()
    for text, score, kind in zip(tokens, scores, types):
        raw = text.encode()
        piece = (b"\x0a" + _varint(len(raw)) + raw + b"\x15" + struct.pack("<f", score)
                 + b"\x18" + _varint(int(kind)))
        out += b"\x0a" + _varint(len(piece)) + piece
    return bytes(out)


MISTRAL = ("{{ bos_token }}{% for message in messages %}{% if message['role'] == 'user' %}"
           "{{ '[INST] ' + message['content'] + ' [/INST]' }}{% else %}"
           "{{ message['content'] + eos_token }}{% endif %}{% endfor %}")


def write_repo(folder, arch: str, *, dtype: str = "BF16", seed: int = 0, rows: int = 320,
               config_extra=None, sentencepiece: bool = False, cls: str | None = None,
               shards: int = 1) -> Path:
    """Write a tiny repository of ``arch``; ``sentencepiece``: a tokenizer.model (the
    vocabulary of ``tiny_model``) instead of a byte-level BPE tokenizer.json."""
    import numpy as np

    spec = ARCHS[arch]
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    h, hd, ff = spec["hidden"], spec["head_dim"], spec["ff"]

    def values(*shape, one=False):
        a = np.ones(shape, np.float32) if one else (rng.standard_normal(shape) * 0.05).astype(np.float32)
        if dtype == "BF16":  # the float32's top half, rounded to nearest
            bits = a.view(np.uint32).astype(np.uint64)
            return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
        return a.astype(np.float16 if dtype == "F16" else np.float32)

    t = {"model.embed_tokens.weight": values(rows, h), "model.norm.weight": values(h, one=True)}
    if not spec["tied"]:
        t["lm_head.weight"] = values(rows, h)
    for i in range(spec["layers"]):
        p = f"model.layers.{i}."
        t[p + "input_layernorm.weight"] = values(h, one=True)
        t[p + "post_attention_layernorm.weight"] = values(h, one=True)
        t[p + "self_attn.q_proj.weight"] = values(spec["heads"] * hd, h)
        t[p + "self_attn.k_proj.weight"] = values(spec["kv"] * hd, h)
        t[p + "self_attn.v_proj.weight"] = values(spec["kv"] * hd, h)
        t[p + "self_attn.o_proj.weight"] = values(h, spec["heads"] * hd)
        if spec["bias"]:
            t[p + "self_attn.q_proj.bias"] = values(spec["heads"] * hd)
            t[p + "self_attn.k_proj.bias"] = values(spec["kv"] * hd)
            t[p + "self_attn.v_proj.bias"] = values(spec["kv"] * hd)
        if spec["qk_norm"]:
            t[p + "self_attn.q_norm.weight"] = values(hd, one=True)
            t[p + "self_attn.k_norm.weight"] = values(hd, one=True)
        t[p + "mlp.gate_proj.weight"] = values(ff, h)
        t[p + "mlp.up_proj.weight"] = values(ff, h)
        t[p + "mlp.down_proj.weight"] = values(h, ff)
    if shards == 1:
        (folder / "model.safetensors").write_bytes(
            safetensors_bytes({k: (dtype, v) for k, v in t.items()}, metadata={"format": "pt"}))
    else:  # the names dealt out in turn, as a sharded checkpoint and its index
        names = list(t)
        weight_map = {}
        for k in range(shards):
            file = f"model-{k + 1:05d}-of-{shards:05d}.safetensors"
            part = {n: (dtype, t[n]) for n in names[k::shards]}
            (folder / file).write_bytes(safetensors_bytes(part))
            weight_map.update({n: file for n in part})
        (folder / "model.safetensors.index.json").write_text(json.dumps(
            {"metadata": {}, "weight_map": weight_map}))
    config = {
        "architectures": [cls or spec["cls"]], "model_type": spec["model_type"], "hidden_size": h,
        "num_attention_heads": spec["heads"], "num_key_value_heads": spec["kv"],
        "head_dim": hd, "intermediate_size": ff, "num_hidden_layers": spec["layers"],
        "max_position_embeddings": 2048, "vocab_size": rows, "rms_norm_eps": 1e-6,
        "rope_theta": 10000.0, "tie_word_embeddings": spec["tied"],
        "torch_dtype": {"BF16": "bfloat16", "F16": "float16"}.get(dtype, "float32"),
        **(config_extra or {}),
    }
    (folder / "config.json").write_text(json.dumps(config))
    if sentencepiece:
        from tiny_model import vocabulary

        (folder / "tokenizer.model").write_bytes(sentencepiece_model(*vocabulary()))
        (folder / "tokenizer_config.json").write_text(json.dumps({
            "bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>",
            "add_bos_token": True, "chat_template": MISTRAL}))
        return folder
    (folder / "tokenizer.json").write_text(json.dumps(tokenizer(rows)))
    (folder / "tokenizer_config.json").write_text(json.dumps({
        "bos_token": None, "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>",
        "add_bos_token": False, "chat_template": CHATML}))
    return folder


def repo_files(folder) -> dict:
    return {p.name: p.read_bytes() for p in sorted(Path(folder).iterdir()) if p.is_file()}
