#!/usr/bin/python3
"""Records what PyTorch computes with a shipped model file, for the C++
runtime to be checked against (src/nn/builtin_test.cpp, and on an OpenCL
device src/nn/pocl/gpu_pocl_test.cpp).

The file is read into torchnets' net of its architecture
(torchnets.read_kvnn), run on a seeded normal input of 3 x 64 x 64 (a
multiple of every built-in net's side multiple, 32 at most) and recorded
by torchnets.record: OUT/STEM.in and OUT/STEM.out, planar float32. The line
"STEM W H PARAMS SHA256" of OUT/manifest.txt names the file the record was
made from; the other lines are kept.

Usage: roundtrip.py MODEL.kvnn... [--out testdata/nn/shipped]
"""
import argparse
import hashlib
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kvnn  # noqa: E402  (puts torchnets on the path)
import torchnets  # noqa: E402

SIDE = 64
SEED = 37


def record(path, out):
    """Records the file at path into out; answers its manifest line."""
    with open(path, "rb") as f:
        data = f.read()
    stem = os.path.splitext(os.path.basename(path))[0]
    if stem not in kvnn.NETS:
        raise SystemExit("roundtrip: %s is not a built-in net's file (%s)" % (path, ", ".join(sorted(kvnn.NETS))))
    torch.set_num_threads(1)
    net, cin = torchnets.read_kvnn(path)
    x = torch.randn((1, cin, SIDE, SIDE), generator=torch.Generator().manual_seed(SEED))
    os.makedirs(out, exist_ok=True)
    torchnets.record(out, stem, net, x)
    params = sum(p.numel() for p in net.parameters())
    return stem, "%s %d %d %d %s\n" % (stem, SIDE, SIDE, params, hashlib.sha256(data).hexdigest())


def update_manifest(out, lines):
    """Sets the lines of the given stems in out/manifest.txt, sorted by stem."""
    path = os.path.join(out, "manifest.txt")
    have = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip():
                    have[line.split()[0]] = line
    have.update(lines)
    with open(path + ".tmp", "w") as f:
        f.writelines(have[k] for k in sorted(have))
    os.replace(path + ".tmp", path)


def main(argv=None):
    ap = argparse.ArgumentParser(description="record PyTorch's output of shipped model files")
    ap.add_argument("models", nargs="+")
    ap.add_argument("--out", default=os.path.join(kvnn.ROOT, "testdata", "nn", "shipped"))
    a = ap.parse_args(argv)
    lines = dict(record(p, a.out) for p in a.models)
    update_manifest(a.out, lines)


if __name__ == "__main__":
    main()
