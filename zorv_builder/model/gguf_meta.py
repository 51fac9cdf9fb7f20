"""The few facts a split needs from a GGUF file's header, read without loading it.

A GGUF file opens with its magic, a version, the tensor and key counts, then its
metadata as (key, type, value) triples: the layer count is ``<architecture>.block_count``.
Only the header is read, values skipped by their sizes (the vocabulary's arrays too).
"""

from __future__ import annotations

import struct

_SCALARS = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}
_STRING, _ARRAY = 8, 9
_INTS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 10: "<Q", 11: "<q"}
_MAX_KEYS = 1 << 16


class _Reader:
    def __init__(self, f):
        self.f = f

    def take(self, n: int) -> bytes:
        data = self.f.read(n)
        if len(data) != n:
            raise ValueError("the GGUF header ends early")
        return data

    def u32(self) -> int:
        return struct.unpack("<I", self.take(4))[0]

    def u64(self) -> int:
        return struct.unpack("<Q", self.take(8))[0]

    def string(self) -> str:
        return self.take(self.u64()).decode("utf-8", "replace")

    def skip(self, kind: int) -> None:
        if kind in _SCALARS:
            self.f.seek(_SCALARS[kind], 1)
        elif kind == _STRING:
            self.f.seek(self.u64(), 1)
        elif kind == _ARRAY:
            inner, count = self.u32(), self.u64()
            if inner in _SCALARS:
                self.f.seek(_SCALARS[inner] * count, 1)
            else:
                for _ in range(count):
                    self.skip(inner)
        else:
            raise ValueError(f"unknown GGUF value type {kind}")


def layer_count(path) -> int:
    """``<architecture>.block_count`` of the GGUF file at ``path``; ValueError without it."""
    with open(path, "rb") as f:
        r = _Reader(f)
        if r.take(4) != b"GGUF":
            raise ValueError("not a GGUF file")
        version = r.u32()
        if version < 2:
            raise ValueError(f"GGUF version {version} is too old")
        r.u64()  # tensors
        keys = r.u64()
        arch, counts = None, {}
        for _ in range(min(keys, _MAX_KEYS)):
            key, kind = r.string(), r.u32()
            if key == "general.architecture" and kind == _STRING:
                arch = r.string()
            elif key.endswith(".block_count") and kind in _INTS:
                counts[key] = struct.unpack(_INTS[kind], r.take(_SCALARS[kind]))[0]
            else:
                r.skip(kind)
            if arch and f"{arch}.block_count" in counts:
                return int(counts[f"{arch}.block_count"])
    raise ValueError("the GGUF file names no layer count")
