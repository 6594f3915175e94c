#!/usr/bin/python3
"""Trains the dust network (or, with --v4b, the experimental "v4b" dust
network) on seeded synthetic pairs (gen_dust.py) and exports it.

The net sees what the dust engine feeds it: patches of a 2048-px tile with
a 64-px mirrored margin, log2 of the light floored at 1e-4 less the WHOLE
tile's channel mean (inputs.patch_input). Pictures are made on the fly:
step s draws its pictures from numpy's default_rng([seed, 1, s]) only, so
a run is fixed by its seed and its arguments, and a resumed run sees the
same pictures as an uninterrupted one.

Loss: binary cross-entropy on logits with positive pixels weighted by
--pos-weight (defects are rare), with BatchNorm after every rectified
convolution. Afterwards one logit offset is fitted on the validation
pictures (unweighted cross-entropy, Newton's method), which undoes the
weighting's shift of the probabilities, and added to the last bias; the
BatchNorms are folded into their convolutions at export (kvnn.py).

Checkpoints go OUTSIDE the repository, by default to
~/.cache/pelorin-train, every --checkpoint-minutes (10); --resume goes on
from the last one. Determinism: torch.use_deterministic_algorithms(True),
fixed seeds, --threads intra-op threads.

Usage: train_dust.py --out FILE.kvnn [--v4b] [--steps N] [--minutes M] ...
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gen_dust  # noqa: E402
import inputs  # noqa: E402
import kvnn  # noqa: E402
import photos  # noqa: E402

STAGES = {"dust": "synthetic", "v4b": "synthetic+faint hairs+scene lines"}


def parse(argv):
    ap = argparse.ArgumentParser(description="train the dust network")
    ap.add_argument("--out", required=True, help="the model file to write")
    ap.add_argument("--v4b", action="store_true", help="the experimental net: more faint hairs and scene lines")
    ap.add_argument("--manifest", default=None, help="MANIFEST.json to enter the file in")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--steps", type=int, default=100000)
    ap.add_argument("--minutes", type=float, default=90, help="stop after this much training time")
    ap.add_argument("--patch", type=int, default=256)
    ap.add_argument("--batch", type=int, default=8, help="patches per step")
    ap.add_argument("--per-picture", type=int, default=4, help="patches cut from each generated picture")
    ap.add_argument("--picture", default="768x512", help="size of the generated pictures")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--pos-weight", type=float, default=8.0)
    ap.add_argument("--val-pictures", type=int, default=24)
    ap.add_argument("--threads", type=int, default=2, help="PyTorch's intra-op threads")
    ap.add_argument("--workers", type=int, default=0, help="processes making the batches (0: the training one)")
    ap.add_argument("--checkpoint-dir", default=os.path.expanduser("~/.cache/pelorin-train"))
    ap.add_argument("--checkpoint-minutes", type=float, default=10)
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--stop-at", type=int, default=None,
                    help="leave off after this step with a checkpoint and no export (go on with --resume)")
    ap.add_argument("--photos-dir", default=None, help="every picture of this folder, for train and validation")
    ap.add_argument("--time-step", action="store_true", help="time three training steps, print them and stop")
    a = ap.parse_args(argv)
    a.variant = "v4b" if a.v4b else "dust"
    a.picture = tuple(int(v) for v in a.picture.split("x"))
    if a.patch % 8 or a.batch % a.per_picture:
        ap.error("--patch must be a multiple of 8 and --batch of --per-picture")
    return a


def photo_sets(a):
    if a.photos_dir:
        names = sorted(os.listdir(a.photos_dir))
        e = photos.readable([("test", os.path.join(a.photos_dir, n), n) for n in names])
        return {"train": e, "validation": e, "heldout": []}
    return photos.split(photos.readable())


class Pictures:
    """Generated pictures, the photographs read once."""

    def __init__(self, a, entries):
        self.a, self.entries, self.cache = a, entries, {}

    def pair(self, rng):
        e = self.entries[int(rng.integers(len(self.entries)))]
        if e["path"] not in self.cache:
            self.cache[e["path"]] = photos.read_photo(e["path"])
        w, h = self.a.picture
        return gen_dust.make_pair(self.cache[e["path"]], rng, w, h, "mixed", self.a.variant)


def patches(pic, lab, rng, n, size):
    """n (input, label) patches of the dust tile at (0, 0) of pic (the
    picture's only tile when it is at most 1920 px), anywhere in the tile's
    part that covers the picture and its margin."""
    T, M = inputs.DUST_TILE, inputs.DUST_MARGIN
    H, W, _ = pic.shape
    mean = inputs.tile_mean(pic, 0, 0, T, M)
    hi_x, hi_y = max(0, min(T, W + 2 * M) - size), max(0, min(T, H + 2 * M) - size)
    xs, ys, labs = [], [], []
    for _ in range(n):
        px, py = int(rng.integers(hi_x + 1)), int(rng.integers(hi_y + 1))
        xs.append(inputs.patch_input(pic, 0, 0, T, M, px, py, size, mean))
        rows = inputs.refl(np.arange(size) + (py - M), H)
        cols = inputs.refl(np.arange(size) + (px - M), W)
        labs.append(lab[np.ix_(rows, cols)][None].astype(np.float32))
    return xs, labs


def batch(a, pics, step):
    rng = np.random.default_rng([a.seed, 1, step])
    xs, ys = [], []
    for _ in range(a.batch // a.per_picture):
        pic, lab, _ = pics.pair(rng)
        x, y = patches(pic, lab, rng, a.per_picture, a.patch)
        xs += x
        ys += y
    return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ys))


# Batches made in worker processes (--workers): each has its own pictures.
_worker = {}


def _worker_init(a, entries):
    import cv2
    cv2.setNumThreads(1)
    _worker["a"], _worker["pics"] = a, Pictures(a, entries)


def _worker_batch(step):
    return batch(_worker["a"], _worker["pics"], step)


def batches(a, pics, first):
    """Batches of steps first, first + 1, ... (each a function of its step
    alone, wherever it is made)."""
    if a.workers <= 0:
        s = first
        while True:
            yield batch(a, pics, s)
            s += 1
    import multiprocessing
    with multiprocessing.get_context("fork").Pool(a.workers, _worker_init, (a, pics.entries)) as pool:
        yield from pool.imap(_worker_batch, range(first, 1 << 40), chunksize=1)


def validation(a, pics):
    """The validation pictures as whole-picture windows of their tile
    (sides cut to multiples of 8): [(input, label)]."""
    out = []
    w, h = (v - v % 8 for v in a.picture)
    for i in range(a.val_pictures):
        rng = np.random.default_rng([a.seed, 2, i])
        pic, lab, _ = pics.pair(rng)
        mean = inputs.tile_mean(pic, 0, 0, inputs.DUST_TILE, inputs.DUST_MARGIN)
        x = inputs.floored_log2(pic[:h, :w]).transpose(2, 0, 1) - mean[:, None, None]
        out.append((torch.from_numpy(np.ascontiguousarray(x))[None], torch.from_numpy(lab[:h, :w].astype(np.float32))))
    return out


def val_logits(net, val):
    net.eval()
    ls, ys = [], []
    with torch.no_grad():
        for x, y in val:
            ls.append(net(x)[0, 0].flatten().double())
            ys.append(y.flatten().double())
    net.train()
    return torch.cat(ls), torch.cat(ys)


def fit_offset(logits, labels, iters=50):
    """The b minimising the mean unweighted cross-entropy of sigmoid(l + b)
    against the labels (Newton's method on a convex function of b)."""
    b = 0.0
    for _ in range(iters):
        p = torch.sigmoid(logits + b)
        g = float((p - labels).mean())
        hss = float((p * (1 - p)).mean())
        if hss <= 1e-12:
            break
        step = max(-2.0, min(2.0, g / hss))
        b -= step
        if abs(step) < 1e-7:
            break
    return b


def bce(logits, labels, offset=0.0):
    return float(torch.nn.functional.binary_cross_entropy_with_logits(logits + offset, labels))


def checkpoint_path(a):
    return os.path.join(a.checkpoint_dir, "%s-seed%d.pt" % (a.variant, a.seed))


def save_checkpoint(a, net, opt, sched, step, wall):
    os.makedirs(a.checkpoint_dir, exist_ok=True)
    path = checkpoint_path(a)
    torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "sched": sched.state_dict(), "step": step,
                "wall": wall, "args": vars(a)}, path + ".tmp")
    os.replace(path + ".tmp", path)


def train(a):
    torch.use_deterministic_algorithms(True)
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    parts = photo_sets(a)
    pics = Pictures(a, parts["train"])
    val_pics = Pictures(a, parts["validation"])
    net = kvnn.with_batchnorm(kvnn.NETS["dust"][1]())
    opt = torch.optim.AdamW(net.parameters(), lr=a.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda s: 0.5 * (1 + math.cos(math.pi * min(s, a.steps) / a.steps)))
    pos_weight = torch.tensor([a.pos_weight])
    step, wall = 0, 0.0
    if a.resume and os.path.exists(checkpoint_path(a)):
        ck = torch.load(checkpoint_path(a))
        net.load_state_dict(ck["net"])
        opt.load_state_dict(ck["opt"])
        sched.load_state_dict(ck["sched"])
        step, wall = ck["step"], ck["wall"]
        print("train_dust: resumed at step %d" % step, file=sys.stderr)
    net.train()
    start = time.monotonic() - wall
    last_ck = time.monotonic()
    feed = batches(a, pics, step)
    while step < a.steps and (time.monotonic() - start) / 60 < a.minutes:
        t0 = time.monotonic()
        x, y = next(feed)
        t1 = time.monotonic()
        loss = torch.nn.functional.binary_cross_entropy_with_logits(net(x), y, pos_weight=pos_weight)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        step += 1
        if a.time_step:
            print("step %d: %.3f s making the batch, %.3f s forward and backward (patch %d, batch %d, %d threads)"
                  % (step, t1 - t0, time.monotonic() - t1, a.patch, a.batch, a.threads))
            if step == 3:
                feed.close()
                return None
            continue
        if a.stop_at is not None and step >= a.stop_at:
            save_checkpoint(a, net, opt, sched, step, time.monotonic() - start)
            feed.close()
            return None
        if step % 50 == 0:
            print("step %d loss %.5f" % (step, float(loss)), file=sys.stderr)
        if (time.monotonic() - last_ck) / 60 >= a.checkpoint_minutes:
            save_checkpoint(a, net, opt, sched, step, time.monotonic() - start)
            last_ck = time.monotonic()
    feed.close()
    wall = time.monotonic() - start
    save_checkpoint(a, net, opt, sched, step, wall)

    val = validation(a, val_pics)
    logits, labels = val_logits(net, val)
    offset = fit_offset(logits, labels)
    figures = {"pictures": len(val), "positive": float(labels.mean()), "bce": bce(logits, labels),
               "bce_after_offset": bce(logits, labels, offset), "offset": offset}
    with torch.no_grad():
        last = kvnn.last_conv(net)
        last.bias += offset
    return net, parts, step, wall, figures


def export(a, net, parts, step, wall, figures):
    trained = sorted({e["package"] for e in parts["train"]})
    extra = {
        "input": "log2T-mean",
        "patch": a.patch,
        "stage": STAGES[a.variant],
        "data": "photographs of %s made into synthetic film scans with painted defects; no real film scans"
                % ", ".join(trained),
        "seed": a.seed,
        "steps": step,
        "heldout": ["%s/%s" % (e["package"], os.path.basename(e["path"])) for e in parts["heldout"]],
    }
    data = kvnn.export("dust-v4b" if a.v4b else "dust", net, extra)
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, "wb") as f:
        f.write(data)
    if a.manifest:
        entry = {
            "sha256": kvnn.sha256(data),
            "parameters": kvnn.parameter_count(net),
            "header": kvnn.read_header(data),
            "sources": kvnn.sources(parts["train"] + parts["validation"]),
            "generator": {"program": "tools/train/gen_dust.py", "variant": a.variant, "picture": list(a.picture),
                          "label_log2": gen_dust.LABEL_LOG2, "patch": a.patch, "batch": a.batch,
                          "per_picture": a.per_picture, "pos_weight": a.pos_weight, "lr": a.lr},
            "seed": a.seed,
            "steps": step,
            "wall_seconds": round(wall, 1),
            "threads": a.threads,
            "torch": torch.__version__,
            "validation": figures,
            "heldout": None,
        }
        kvnn.write_manifest(a.manifest, os.path.basename(a.out), entry)
    return data


def main(argv=None):
    a = parse(argv)
    r = train(a)
    if r is not None:
        export(a, *r)


if __name__ == "__main__":
    main()
