"""The safetensors format's header, read from a local file or remotely with range requests.

A safetensors file is an 8-byte little-endian length N, then N bytes of JSON (one object:
each tensor's name maps to its ``dtype``, ``shape`` and ``data_offsets``, the begin and end
of its bytes counted from the end of the header; ``__metadata__`` maps strings to
strings), then the tensors' bytes. The header is read for the plan before any weight
moves and again, locally, by the conversion; both treat it as hostile: the length is
bounded before anything is read, each entry is checked (a known dtype, a shape of
non-negative integers, offsets that hold exactly that many bytes, inside the file, no
two tensors sharing bytes, no name twice), and anything else is one line.
"""

from __future__ import annotations

import os

from .download import DownloadError

# A real header is a few kilobytes to a few hundred (one entry of ~100 bytes per tensor);
# the format's own reader refuses more than 100 MB.
MAX_HEADER = 64 * 2**20
MAX_TENSORS = 1_000_000
MAX_DIMS = 8
READ_SECONDS = 60.0  # all range requests of one plan together

# Bytes per element of each dtype the format names.
DTYPE_BYTES = {
    "BOOL": 1, "U8": 1, "I8": 1, "F8_E4M3": 1, "F8_E5M2": 1,
    "U16": 2, "I16": 2, "F16": 2, "BF16": 2,
    "U32": 4, "I32": 4, "F32": 4,
    "U64": 8, "I64": 8, "F64": 8,
}


class SafetensorsError(DownloadError):
    """A header that cannot be used; the message is the one line to show (getting the
    model failed, as for any other download)."""


class Tensor:
    __slots__ = ("name", "dtype", "shape", "begin", "end")

    def __init__(self, name, dtype, shape, begin, end):
        self.name, self.dtype, self.shape, self.begin, self.end = name, dtype, shape, begin, end

    @property
    def nbytes(self) -> int:
        return self.end - self.begin

    def __repr__(self):
        return f"Tensor({self.name!r}, {self.dtype}, {self.shape})"


class Header:
    """One file's tensors (name -> Tensor, in file order), where their bytes start, its size."""

    def __init__(self, tensors: dict, data_start: int, file_size: int | None, metadata: dict):
        self.tensors, self.data_start = tensors, data_start
        self.file_size, self.metadata = file_size, metadata


def header_length(first8: bytes, file_size: int | None, what: str) -> int:
    """The header's length from the file's first 8 bytes, checked against the caps and the file."""
    if len(first8) < 8:
        raise SafetensorsError(f"{what}: not a safetensors file: {len(first8)} bytes, "
                               "fewer than the 8 of its header length")
    n = int.from_bytes(first8[:8], "little")
    if n < 2:
        raise SafetensorsError(f"{what}: not a safetensors file: a header of {n} bytes")
    if n > MAX_HEADER:
        raise SafetensorsError(f"{what}: the header claims {n} bytes, more than the "
                               f"{MAX_HEADER // 2**20} MiB a safetensors header may take here")
    if file_size is not None and 8 + n > file_size:
        raise SafetensorsError(f"{what}: the header claims {n} bytes but the file has only "
                               f"{file_size} (truncated, or a lying length)")
    return n


def _no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise SafetensorsError(f"the name {key[:80]!r} appears twice")
        seen[key] = value
    return seen


def _count(value) -> bool:
    return type(value) is int and value >= 0  # bool is an int subclass: not a count


def parse_header(raw: bytes, file_size: int | None, what: str) -> Header:
    """The header whose JSON is ``raw`` (the N bytes after the length) of a file of ``file_size``."""
    import json

    data_start = 8 + len(raw)
    try:
        text = raw.decode("utf-8")
        doc = json.loads(text, object_pairs_hook=_no_duplicates)
    except SafetensorsError as exc:
        raise SafetensorsError(f"{what}: the header is not valid: {exc}") from None
    except UnicodeDecodeError:
        raise SafetensorsError(f"{what}: the header is not UTF-8 text") from None
    except RecursionError:
        raise SafetensorsError(f"{what}: the header's JSON nests too deep") from None
    except ValueError as exc:
        raise SafetensorsError(f"{what}: the header is not valid JSON ({exc})") from None
    if not isinstance(doc, dict):
        raise SafetensorsError(f"{what}: the header is JSON but not an object of tensors")
    metadata = doc.pop("__metadata__", {})
    if not isinstance(metadata, dict):
        raise SafetensorsError(f"{what}: the header's __metadata__ is not an object")
    if len(doc) > MAX_TENSORS:
        raise SafetensorsError(f"{what}: the header lists {len(doc)} tensors, more than "
                               f"{MAX_TENSORS} a model has")
    room = None if file_size is None else file_size - data_start
    tensors = {}
    for name, entry in doc.items():
        shown = f"{what}: tensor {name[:80]!r}"
        if not isinstance(entry, dict):
            raise SafetensorsError(f"{shown} is not described by an object")
        dtype, shape, offsets = entry.get("dtype"), entry.get("shape"), entry.get("data_offsets")
        if dtype not in DTYPE_BYTES:
            raise SafetensorsError(f"{shown} has the unknown dtype {str(dtype)[:20]!r}")
        if (not isinstance(shape, list) or len(shape) > MAX_DIMS
                or not all(_count(d) for d in shape)):
            raise SafetensorsError(f"{shown} has a shape that is not a list of up to {MAX_DIMS} "
                                   "non-negative integers")
        if (not isinstance(offsets, list) or len(offsets) != 2
                or not all(_count(o) for o in offsets) or offsets[0] > offsets[1]):
            raise SafetensorsError(f"{shown} has data_offsets that are not [begin, end] with "
                                   "0 <= begin <= end")
        elements = 1
        for d in shape:
            elements *= d
        begin, end = offsets
        if end - begin != elements * DTYPE_BYTES[dtype]:
            raise SafetensorsError(f"{shown}: a {dtype} tensor of shape {shape} takes "
                                   f"{elements * DTYPE_BYTES[dtype]} bytes, its offsets "
                                   f"give {end - begin}")
        if room is not None and end > room:
            raise SafetensorsError(f"{shown} ends at byte {data_start + end}, past the end of "
                                   f"the file ({file_size} bytes)")
        tensors[name] = Tensor(name, dtype, tuple(shape), begin, end)
    ordered = sorted(tensors.values(), key=lambda t: (t.begin, t.end))
    for before, after in zip(ordered, ordered[1:]):
        if after.begin < before.end:
            raise SafetensorsError(f"{what}: tensors {before.name[:60]!r} and {after.name[:60]!r} "
                                   "share bytes")
    return Header({t.name: t for t in ordered}, data_start, file_size, metadata)


def read_local(path) -> Header:
    """The header of the safetensors file at ``path``."""
    what = os.path.basename(str(path))
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        n = header_length(f.read(8), size, what)
        raw = f.read(n)
    return parse_header(raw, size, what)


# --------------------------------------------------------------------------- remotely


class RangeReader:
    """Byte ranges of files on the hub, with the token kept to the hub's origin.

    Every request of one reader shares ``seconds`` in all; a server that ignores the
    range is read only as far as the range's end.
    """

    def __init__(self, headers: dict, token_origin, *, seconds: float = READ_SECONDS):
        import time

        self.headers, self.token_origin = dict(headers), token_origin
        self.deadline = time.monotonic() + seconds
        self.seconds = seconds
        self.openers = {}
        self.bytes_read = 0
        self.requests = 0

    def _left(self, what: str) -> float:
        import time

        left = self.deadline - time.monotonic()
        if left <= 0:
            raise SafetensorsError(f"{what}: reading the headers took more than "
                                   f"{self.seconds:.0f} s")
        return left

    def read(self, url: str, first: int, last: int, what: str) -> tuple[bytes, int | None]:
        """Bytes ``first``..``last`` (inclusive) of the file at ``url``, and the file's size.

        The request runs in a thread of its own: a socket's timeout bounds each wait, not
        an answer that comes a byte at a time, so the reader stops waiting at the deadline
        (the thread, a daemon, ends with its connection).
        """
        import threading

        result = {}

        def work():
            try:
                result["ok"] = self._read(url, first, last, what)
            except BaseException as exc:  # handed to the caller below
                result["error"] = exc

        worker = threading.Thread(target=work, daemon=True, name="safetensors-header")
        worker.start()
        worker.join(self._left(what))
        if worker.is_alive():
            raise SafetensorsError(f"{what}: reading the headers took more than "
                                   f"{self.seconds:.0f} s")
        if "error" in result:
            raise result["error"]
        return result["ok"]

    def _read(self, url: str, first: int, last: int, what: str) -> tuple[bytes, int | None]:
        import http.client

        from .fetch import FetchError, _open

        want = last - first + 1
        self.requests += 1
        try:
            resp, _ = _open(self.openers, url, self.headers, self.token_origin, first,
                            self._left(what), end=last)
            with resp:
                size, skip = _answer_size(resp, first, what)
                out = bytearray()
                while len(out) < skip + want:
                    block = resp.read(min(skip + want - len(out), 2**20))
                    if not block:
                        break
                    out += block
                    self.bytes_read += len(block)
        except FetchError as exc:
            if exc.reason.endswith(("HTTP 401", "HTTP 403")):
                raise SafetensorsError(
                    f"{what}: the repository is gated or private ({exc.reason.rpartition(' ')[2]}):"
                    " accept its licence on the hub and set HF_TOKEN to a token of yours") from None
            raise SafetensorsError(f"{what}: {exc.reason} ({exc.where})") from None
        except (http.client.HTTPException, OSError) as exc:
            reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            raise SafetensorsError(f"{what}: reading its header failed: {reason}") from None
        return bytes(out[skip:]), size

    def header(self, url: str, what: str) -> Header:
        first8, size = self.read(url, 0, 7, what)
        n = header_length(first8, size, what)
        raw, _ = self.read(url, 8, 8 + n - 1, what)
        if len(raw) < n:
            raise SafetensorsError(f"{what}: the file ended {len(raw)} bytes into a header of {n}")
        return parse_header(raw, size, what)


def _answer_size(resp, first: int, what: str) -> tuple[int | None, int]:
    """(the file's size if the answer says it, how many leading bytes of the body to skip)."""
    if resp.status == 206:
        spec = (resp.headers.get("Content-Range") or "").strip()
        unit, _, rest = spec.partition(" ")
        span, _, total = rest.partition("/")
        start = span.partition("-")[0]
        if unit != "bytes" or not start.strip().isdigit() or int(start) != first:
            raise SafetensorsError(f"{what}: the server answered a range request with "
                                   f"Content-Range {spec[:60]!r}")
        return (int(total) if total.strip().isdigit() else None), 0
    if resp.status == 200:  # the range was ignored: the body is the whole file
        length = resp.headers.get("Content-Length")
        return (int(length) if length and length.strip().isdigit() else None), first
    raise SafetensorsError(f"{what}: the server answered HTTP {resp.status}")
