"""A verified model download against huggingface_hub's own, from a loopback hub.

    python benchmarks/bench_download.py [--size-mib 2048] [--runs 5] [--strict]

A loopback hub (``tests/hub_server.py``) runs in a process of its own and serves one
file of random bytes. Each run is a fresh process that downloads the file into an empty
folder, the two taking turns so a busy machine slows both alike:

- ours: ``download_gguf``, which hashes the bytes as they arrive (the hash the etag
  calls for), checks them against the etag, syncs the file and renames it into place;
- plain: huggingface_hub's ``hf_hub_download(..., local_dir=...)``, which checks the
  size only;
- and, for information, ours resuming a partial file that holds the first half: it
  hashes that half from disk and fetches the rest.

The time is taken inside the process around the call (interpreter start and imports
are not counted), and the downloaded file is removed after each run. The table gives
median and best seconds, throughput, and the ratio of medians (target: ours at most
1.05x). ``--size-mib`` makes a small smoke run possible; with ``--strict`` the exit
status is 1 when the ratio misses the target.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO, FILE = "zorv-bench/Big-GGUF", "big-q4_k_m.gguf"
ROOT = Path(__file__).resolve().parents[1]
TARGET = 1.05


def _half_partial(models, choice, dest: str, source: str, sha: str) -> None:
    os.makedirs(dest, exist_ok=True)
    size = os.path.getsize(source)
    with open(source, "rb") as src, open(models._partial_path(Path(dest), choice, sha), "wb") as out:
        out.write(src.read(size // 2))
        out.flush()
        os.fsync(out.fileno())  # on disk, as a partial file an earlier run left


def child(kind: str, endpoint: str, dest: str) -> None:
    """One timed download in this process; prints the seconds it took."""
    if kind in ("ours", "resume"):
        from zorv_builder.model import download as models
        from zorv_builder.model.kind import Model
        from zorv_builder.ui.progress import Display

        choice = Model(name="bench", quantisation="Q4_K_M", repo=REPO, file=FILE)
        if kind == "resume":  # prepared before the clock starts
            _half_partial(models, choice, dest, os.environ["BENCH_SOURCE"], os.environ["BENCH_SHA"])
        with open(os.devnull, "w") as quiet:
            start = time.perf_counter()
            path = models.download_gguf(choice, dest, endpoint=endpoint, display=Display(quiet))
            elapsed = time.perf_counter() - start
    else:
        from huggingface_hub import hf_hub_download

        start = time.perf_counter()
        path = hf_hub_download(REPO, FILE, local_dir=dest, endpoint=endpoint)
        elapsed = time.perf_counter() - start
    print(f"{elapsed:.6f} {os.path.getsize(path)}")


def _write_random(path: Path, size: int) -> None:
    block = 64 * 2**20
    with open(path, "wb") as f:
        f.writelines(os.urandom(min(block, size - offset)) for offset in range(0, size, block))


def _sha256(path: Path) -> str:
    import hashlib

    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(8 * 2**20):
            digest.update(block)
    return digest.hexdigest()


def _start_hub(source: Path):
    proc = subprocess.Popen(
        [sys.executable, str(ROOT / "tests" / "hub_server.py"), REPO, FILE, str(source)],
        stdout=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    line = proc.stdout.readline().strip()
    if not line.startswith("HF_ENDPOINT="):
        proc.kill()
        raise SystemExit(f"the loopback hub did not start: {line!r}")
    return proc, line.partition("=")[2]


def _run(kind: str, endpoint: str, work: Path, sha: str) -> float:
    dest = work / f"out-{kind}"
    shutil.rmtree(dest, ignore_errors=True)
    env = dict(os.environ, HF_HUB_DISABLE_PROGRESS_BARS="1", HF_HUB_DISABLE_TELEMETRY="1",
               HF_HOME=str(work / "hf-home"), BENCH_SOURCE=str(work / "source.bin"), BENCH_SHA=sha)
    env.pop("HF_TOKEN", None)
    try:
        out = subprocess.run([sys.executable, __file__, "--child", kind, endpoint, str(dest)],
                             env=env, capture_output=True, text=True, check=False,
                             stdin=subprocess.DEVNULL)
        if out.returncode != 0:
            raise SystemExit(f"{kind} failed: {(out.stderr.strip().splitlines() or ['?'])[-1]}")
        seconds, size = out.stdout.split()
        return float(seconds), int(size)
    finally:
        shutil.rmtree(dest, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("--child", nargs=3, metavar=("KIND", "ENDPOINT", "DEST"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return 0

    size = args.size_mib * 2**20
    with tempfile.TemporaryDirectory(prefix="zorv-bench-dl-") as tmp:
        work = Path(tmp)
        source = work / "source.bin"
        _write_random(source, size)
        sha = _sha256(source)
        hub, endpoint = _start_hub(source)
        try:
            kinds = {"ours": "ours", "plain": "hf", "resume": "resume"}
            times = {name: [] for name in kinds}
            for _ in range(args.runs):
                for name, kind in kinds.items():
                    seconds, got = _run(kind, endpoint, work, sha)
                    if got != size:
                        raise SystemExit(f"{name} downloaded {got} bytes, not {size}")
                    times[name].append(seconds)
        finally:
            hub.terminate()
            hub.wait(10)

    plain = statistics.median(times["plain"])
    print(f"{args.runs} alternating runs each, {args.size_mib} MiB file, loopback hub in another process")
    print()
    print("| download | median s | best s | MB/s (median) | ratio | target |")
    print("|---|---|---|---|---|---|")
    rows = [("ours: download_gguf (hashed, verified, synced)", "ours", f"<= {TARGET}x"),
            ("plain: hf_hub_download into a local folder", "plain", ""),
            ("ours, resuming at half (hashes it from disk, fetches the rest)", "resume", "")]
    ratio = statistics.median(times["ours"]) / plain
    for label, name, target in rows:
        median = statistics.median(times[name])
        shown = f"{median / plain:.2f}x"
        print(f"| {label} | {median:.2f} | {min(times[name]):.2f} | {size / median / 1e6:.0f} | "
              f"{shown} | {target} |")
    print()
    print("runs (s): " + "; ".join(f"{name} " + ", ".join(f"{t:.2f}" for t in times[name])
                                   for name in times))
    return 1 if args.strict and ratio > TARGET else 0


if __name__ == "__main__":
    raise SystemExit(main())
