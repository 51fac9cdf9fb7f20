"""Reading a model's GGUF header: ours against the plain alternatives, in one run.

    python benchmarks/bench_header.py [--shape 7b|tiny] [--rounds N]

Writes a 7B-shaped GGUF file (a 128K vocabulary, its tensor data a hole in a sparse
file) and times, for the same shape:

  local   ours (``gguf_header.read_local`` + ``shape``) against the gguf package's
          ``GGUFReader`` (maps the file and parses every field and tensor entry);
  remote  ours over a loopback hub (range requests that grow) against fetching the whole
          file to read its header, the way a plain download would.

Prints a table of seconds, bytes moved and ratios.
"""

from __future__ import annotations

import argparse
import mmap
import os
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


def best(fn, rounds):
    times, result = [], None
    for _ in range(rounds):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def main(argv=None) -> int:
    import gguf_files as g
    from gguf import GGUFReader
    from hub_server import HubServer

    from zorv_builder.model import gguf_header

    args = argparse.ArgumentParser()
    args.add_argument("--shape", choices=("7b", "tiny"), default="7b")
    args.add_argument("--rounds", type=int, default=3)
    opts = args.parse_args(argv)
    shape = g.SEVEN_B if opts.shape == "7b" else g.TINY
    with tempfile.TemporaryDirectory() as d:
        [path] = g.write_model(os.path.join(d, "m-Q4_K_M.gguf"), shape=shape)
        size = os.path.getsize(path)

        ours_local, header = best(lambda: gguf_header.shape([gguf_header.read_local(path)]), opts.rounds)
        plain_local, _ = best(lambda: len(GGUFReader(path).tensors), opts.rounds)

        with open(path, "rb") as f:
            data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        with HubServer("u/r", {"m.gguf": data}, digests={"m.gguf": "ab" * 32}) as hub:
            url = f"{hub.url}/u/r/resolve/main/m.gguf"
            hub.sent = 0
            ours_remote, got = best(lambda: gguf_header.read_remote(url, size, label="m.gguf"),
                                    opts.rounds)
            ours_bytes = hub.sent // opts.rounds

            def whole():
                with urllib.request.urlopen(url) as resp:
                    n = 0
                    while True:
                        block = resp.read(4 << 20)
                        if not block:
                            return n
                        n += len(block)
            hub.sent = 0
            plain_remote, moved = best(whole, 1)
        data.close()
    print(f"{opts.shape}-shaped file: {size / 1e9:.2f} GB, header {got.data_offset / 1e6:.2f} MB, "
          f"{len(got.tensors)} tensors, vocabulary {header['vocab_size']}")
    print("| case | ours | plain | plain / ours |")
    print("|---|---|---|---|")
    print(f"| local header (s) | {ours_local:.3f} | {plain_local:.3f} (GGUFReader) | "
          f"{plain_local / ours_local:.1f} |")
    print(f"| remote header (s) | {ours_remote:.3f} | {plain_remote:.3f} (whole file) | "
          f"{plain_remote / ours_remote:.1f} |")
    print(f"| remote bytes | {ours_bytes / 1e6:.2f} MB in {got.requests} requests | "
          f"{moved / 1e6:.0f} MB | {moved / ours_bytes:.0f} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
