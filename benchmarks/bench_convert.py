"""A safetensors repository planned, downloaded, converted and quantised: times and sizes.

    python benchmarks/bench_convert.py [--repo HuggingFaceTB/SmolLM2-135M-Instruct] [--runs 3]

Three tables, each run in fresh processes (the hub is the one ``HF_ENDPOINT`` names, else
huggingface.co):

1. The plan, ours against the plain way of learning the same: ours reads config.json and
   the weight headers with range requests; plain downloads the weight files with
   ``hf_hub_download`` and reads their headers locally. Bytes and seconds, and the ratio.
2. The conversion to the unquantised GGUF, ours (``convert.write_gguf``: memory-mapped
   reads, one tensor written at a time) against plain ``gguf`` use (every tensor read into
   memory and given to ``GGUFWriter.add_tensor``, then the file written): seconds and peak
   resident memory, same input, same tokenizer keys, same output types (plain leaves out
   the model's shape keys and the Q/K permutation, and is written for a single BF16 file).
3. ``convert_repo`` at each of the catalog's quantisations: download, conversion and
   quantisation seconds, the file's size and the plan's tensor bytes for it.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

PLAN = """
import json, sys, time
from huggingface_hub import HfApi
from zorv_builder.model import safetensors_plan
repo = sys.argv[1]
start = time.perf_counter()
found = safetensors_plan.survey(HfApi(), repo)
took = time.perf_counter() - start
print(json.dumps({"seconds": took, "bytes": found.header_bytes}))
"""

PLAIN_PLAN = """
import json, os, sys, time
from huggingface_hub import hf_hub_download
from zorv_builder.model import safetensors
repo, folder = sys.argv[1:3]
start = time.perf_counter()
config = hf_hub_download(repo, "config.json", local_dir=folder)
path = hf_hub_download(repo, "model.safetensors", local_dir=folder)
safetensors.read_local(path)
took = time.perf_counter() - start
print(json.dumps({"seconds": took, "bytes": os.path.getsize(path) + os.path.getsize(config)}))
"""

CONVERT = """
import json, resource, sys, time
from pathlib import Path
from huggingface_hub import HfApi
from zorv_builder.model import convert, safetensors_plan
repo, folder, out = sys.argv[1:4]
found = safetensors_plan.survey(HfApi(), repo)
start = time.perf_counter()
convert.write_gguf(Path(folder), found, Path(out), say=lambda t: None, name="bench")
took = time.perf_counter() - start
print(json.dumps({"seconds": took, "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

PLAIN_CONVERT = """
import json, resource, sys, time
from pathlib import Path
import numpy as np
from gguf import GGUFWriter, GGMLQuantizationType
from huggingface_hub import HfApi
from zorv_builder.model import convert, safetensors, safetensors_plan
repo, folder, out = sys.argv[1:4]
found = safetensors_plan.survey(HfApi(), repo)
start = time.perf_counter()
writer = GGUFWriter(out, found.base["architecture"])
from zorv_builder.model import hf_vocab
hf_vocab.read(folder, found.tensors["token_embd.weight"][1][0], found.config, repo).write(writer)
header = safetensors.read_local(Path(folder) / "model.safetensors")
raw = (Path(folder) / "model.safetensors").read_bytes()
for gguf_name, (hf, shape, _) in found.tensors.items():
    t = header.tensors[hf]
    a = np.frombuffer(raw, dtype=np.uint16, count=t.nbytes // 2,
                      offset=header.data_start + t.begin).reshape(t.shape).copy()
    if a.ndim < 2:
        writer.add_tensor(gguf_name, convert.widen_bf16(a))
    else:
        writer.add_tensor(gguf_name, a, raw_shape=list(a.shape), raw_dtype=GGMLQuantizationType.BF16)
writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
took = time.perf_counter() - start
print(json.dumps({"seconds": took, "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

FULL = """
import json, re, sys, time
from huggingface_hub import HfApi
from zorv_builder.model import convert, safetensors_plan
repo, quant, models = sys.argv[1:4]
said = []
def say(text):
    said.append((time.perf_counter(), text))
planned = {c["quantisation"]: c for c in safetensors_plan.candidates(HfApi(), repo)}[quant]
start = time.perf_counter()
path = convert.convert_repo(repo, quant, models, logs_dir=models + "/logs", threads=4, say=say)
total = time.perf_counter() - start
steps = {}
for _, text in said:
    m = re.search(r"(downloaded and verified|converted|quantised) in ([0-9.]+) (s|min)", text)
    if m:
        steps[m.group(1)] = float(m.group(2)) * (60 if m.group(3) == "min" else 1)
print(json.dumps({"steps": steps, "total": total, "file_bytes": path.stat().st_size,
                  "planned_tensor_bytes": planned["shape"]["total_bytes"],
                  "download_bytes": planned["download_bytes"]}))
"""


def _py(code, *args, cwd):
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, env=os.environ.copy())
    if done.returncode:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repo", default="HuggingFaceTB/SmolLM2-135M-Instruct")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args(argv)
    work = tempfile.mkdtemp(prefix="bench-convert-")
    med = statistics.median

    ours, plain = [], []
    for i in range(args.runs):
        ours.append(_py(PLAN, args.repo, cwd=work))
        plain.append(_py(PLAIN_PLAN, args.repo, os.path.join(work, f"plain{i}"), cwd=work))
    print(f"Plan of {args.repo} ({args.runs} runs, medians)")
    print("| way | bytes read | seconds |")
    print("|---|---|---|")
    print(f"| ours: config.json and headers by range requests | {med(r['bytes'] for r in ours):,.0f} "
          f"| {med(r['seconds'] for r in ours):.3f} |")
    print(f"| plain: download the weights, read the header | {med(r['bytes'] for r in plain):,.0f} "
          f"| {med(r['seconds'] for r in plain):.3f} |")
    print(f"ratio plain/ours: bytes x{med(r['bytes'] for r in plain) / med(r['bytes'] for r in ours):,.0f}, "
          f"seconds x{med(r['seconds'] for r in plain) / med(r['seconds'] for r in ours):.1f}\n")

    folder = os.path.join(work, "plain0")
    from huggingface_hub import snapshot_download

    snapshot_download(args.repo, local_dir=folder, allow_patterns=[
        "*.json", "model.safetensors", "tokenizer.model", "*.jinja"])
    ours, plain = [], []
    for i in range(args.runs):
        ours.append(_py(CONVERT, args.repo, folder, os.path.join(work, "ours.gguf"), cwd=work))
        plain.append(_py(PLAIN_CONVERT, args.repo, folder, os.path.join(work, "plain.gguf"),
                         cwd=work))
    print(f"Conversion to the unquantised GGUF ({args.runs} runs, medians)")
    print("| way | seconds | peak RSS MiB |")
    print("|---|---|---|")
    for label, runs in (("ours: streamed", ours), ("plain: GGUFWriter.add_tensor, all in memory", plain)):
        print(f"| {label} | {med(r['seconds'] for r in runs):.2f} | {med(r['peak_mib'] for r in runs):.0f} |")
    print(f"ratio ours/plain: seconds x{med(r['seconds'] for r in ours) / med(r['seconds'] for r in plain):.2f}, "
          f"memory x{med(r['peak_mib'] for r in ours) / med(r['peak_mib'] for r in plain):.2f}\n")

    print(f"convert_repo of {args.repo} (one run each, 4 quantizer threads)")
    print("| quant | download s | convert s | quantise s | total s | file MB | planned tensor MB |")
    print("|---|---|---|---|---|---|---|")
    for quant in ("Q8_0", "Q5_K_M", "Q4_K_M"):
        r = _py(FULL, args.repo, quant, os.path.join(work, f"models-{quant}"), cwd=work)
        s = r["steps"]
        print(f"| {quant} | {s.get('downloaded and verified', 0):.1f} | {s.get('converted', 0):.1f} | "
              f"{s.get('quantised', 0):.1f} | {r['total']:.1f} | {r['file_bytes'] / 1e6:.1f} | "
              f"{r['planned_tensor_bytes'] / 1e6:.1f} |")
    import shutil

    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
