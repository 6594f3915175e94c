"""What every trainer of a built-in network shares: the arguments, the
photographs, seeded batches (made in worker processes when asked), the
training loop with its checkpoints outside the repository, and the export
with its manifest entry.

A trainer is a Task: which net (kvnn.NETS stem), how one seeded example is
made from a photograph, how patches or inputs are cut from it, the loss,
what is fitted on the validation examples after training, and the header
keys that tell how the net was trained.

Step s draws its examples from numpy's default_rng([seed, 1, s]) only and
validation example i from default_rng([seed, 2, i]), so a run is fixed by
its seed and arguments, wherever its batches are made and however often
it is resumed. torch.use_deterministic_algorithms(True) holds throughout.
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dataset  # noqa: E402
import kvnn  # noqa: E402
import photos  # noqa: E402


class Task:
    stem = None            # kvnn.NETS key and default file stem
    run_name = None         # checkpoint name
    defaults = {}           # argument defaults of this net
    generator = None        # the generator program, for the manifest

    def add_arguments(self, ap):
        pass

    def example(self, a, photo, rng):
        """One (input picture, target, record) from a photograph."""
        raise NotImplementedError

    def cut(self, a, pic, target, rng, n):
        """n (input, target) arrays for training from one example."""
        raise NotImplementedError

    def whole(self, a, pic, target):
        """One (input, target) pair of arrays for validation."""
        raise NotImplementedError

    def loss(self, out, y):
        raise NotImplementedError

    def finish(self, net, val):
        """Fits what is fitted on validation (changing net) and answers the
        validation figures."""
        return {}

    def header(self, a, parts, step):
        raise NotImplementedError

    def generator_params(self, a):
        return {}


def parse(task, argv, description):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--out", required=True, help="the model file to write")
    ap.add_argument("--manifest", default=None, help="MANIFEST.json to enter the file in")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--steps", type=int, default=100000)
    ap.add_argument("--minutes", type=float, default=90, help="stop after this much training time")
    ap.add_argument("--patch", type=int, default=256)
    ap.add_argument("--batch", type=int, default=8, help="examples per step")
    ap.add_argument("--per-picture", type=int, default=4, help="patches cut from each generated picture")
    ap.add_argument("--picture", default="768x512", help="size of the generated pictures (where the net has one)")
    ap.add_argument("--lr", type=float, default=2e-3)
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
    task.add_arguments(ap)
    ap.set_defaults(**task.defaults)
    a = ap.parse_args(argv)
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
    """Examples of one part of the photographs, each photograph read once."""

    def __init__(self, task, a, entries):
        self.task, self.a, self.entries = task, a, entries
        self.photos = dataset.PhotoCache(entries)

    def example(self, rng):
        _, photo = self.photos.pick(rng)
        return self.task.example(self.a, photo, rng)


def batch(task, a, pics, step):
    rng = np.random.default_rng([a.seed, 1, step])
    xs, ys = [], []
    for _ in range(a.batch // a.per_picture):
        pic, target, _ = pics.example(rng)
        x, y = task.cut(a, pic, target, rng, a.per_picture)
        xs += x
        ys += y
    return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ys))


# Batches made in worker processes (--workers): each has its own pictures.
_worker = {}


def _worker_init(task, a, entries):
    import cv2
    cv2.setNumThreads(1)
    _worker["task"], _worker["a"], _worker["pics"] = task, a, Pictures(task, a, entries)


def _worker_batch(step):
    return batch(_worker["task"], _worker["a"], _worker["pics"], step)


def batches(task, a, pics, first):
    """Batches of steps first, first + 1, ..."""
    if a.workers <= 0:
        s = first
        while True:
            yield batch(task, a, pics, s)
            s += 1
    # At most two batches per worker made ahead: Pool.imap would make them
    # as fast as the workers can, holding every batch the training has not
    # taken yet (gigabytes of shared memory over a long run).
    import collections
    import multiprocessing
    with multiprocessing.get_context("forkserver").Pool(a.workers, _worker_init, (task, a, pics.entries)) as pool:
        ahead = collections.deque(pool.apply_async(_worker_batch, (s,)) for s in range(first, first + 2 * a.workers))
        s = first + 2 * a.workers
        while True:
            r = ahead.popleft().get()
            ahead.append(pool.apply_async(_worker_batch, (s,)))
            s += 1
            yield r


def validation(task, a, pics):
    out = []
    for i in range(a.val_pictures):
        pic, target, _ = pics.example(np.random.default_rng([a.seed, 2, i]))
        x, y = task.whole(a, pic, target)
        out.append((torch.from_numpy(np.ascontiguousarray(x))[None], torch.from_numpy(np.ascontiguousarray(y))[None]))
    return out


def checkpoint_path(task, a):
    return os.path.join(a.checkpoint_dir, "%s-seed%d.pt" % (task.run_name, a.seed))


def save_checkpoint(task, a, net, opt, sched, step, wall):
    os.makedirs(a.checkpoint_dir, exist_ok=True)
    path = checkpoint_path(task, a)
    torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "sched": sched.state_dict(), "step": step,
                "wall": wall}, path + ".tmp")
    os.replace(path + ".tmp", path)


def train(task, a):
    """(net, parts, steps, wall seconds, validation figures), or None when
    the run left off early (--stop-at, --time-step)."""
    torch.use_deterministic_algorithms(True)
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    parts = photo_sets(a)
    pics = Pictures(task, a, parts["train"])
    net = kvnn.with_batchnorm(kvnn.NETS[task.stem][1]())
    opt = torch.optim.AdamW(net.parameters(), lr=a.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda s: 0.5 * (1 + math.cos(math.pi * min(s, a.steps) / a.steps)))
    step, wall = 0, 0.0
    if a.resume and os.path.exists(checkpoint_path(task, a)):
        ck = torch.load(checkpoint_path(task, a))
        net.load_state_dict(ck["net"])
        opt.load_state_dict(ck["opt"])
        sched.load_state_dict(ck["sched"])
        step, wall = ck["step"], ck["wall"]
        print("%s: resumed at step %d" % (task.run_name, step), file=sys.stderr)
    net.train()
    start = time.monotonic() - wall
    last_ck = time.monotonic()
    feed = batches(task, a, pics, step)
    try:
        while step < a.steps and (time.monotonic() - start) / 60 < a.minutes:
            t0 = time.monotonic()
            x, y = next(feed)
            t1 = time.monotonic()
            loss = task.loss(net(x), y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            step += 1
            if a.time_step:
                print("step %d: %.3f s making the batch, %.3f s forward and backward (patch %d, batch %d, %d threads)"
                      % (step, t1 - t0, time.monotonic() - t1, a.patch, a.batch, a.threads))
                if step == 3:
                    return None
                continue
            if a.stop_at is not None and step >= a.stop_at:
                save_checkpoint(task, a, net, opt, sched, step, time.monotonic() - start)
                return None
            if step % 50 == 0:
                print("step %d loss %.5f" % (step, float(loss)), file=sys.stderr)
            if (time.monotonic() - last_ck) / 60 >= a.checkpoint_minutes:
                save_checkpoint(task, a, net, opt, sched, step, time.monotonic() - start)
                last_ck = time.monotonic()
    finally:
        feed.close()
    wall = time.monotonic() - start
    save_checkpoint(task, a, net, opt, sched, step, wall)
    net.eval()
    figures = task.finish(net, validation(task, a, Pictures(task, a, parts["validation"])))
    return net, parts, step, wall, figures


def common_header(a, parts, step, what):
    """The training keys every net's header carries: "data", "seed",
    "steps", "heldout" (the held-out photographs)."""
    trained = sorted({e["package"] for e in parts["train"]})
    return {
        "data": "photographs of %s made into %s; no real film scans" % (", ".join(trained), what),
        "seed": a.seed,
        "steps": step,
        "heldout": ["%s/%s" % (e["package"], os.path.basename(e["path"])) for e in parts["heldout"]],
    }


def export(task, a, net, parts, step, wall, figures):
    data = kvnn.export(task.stem, net, task.header(a, parts, step))
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, "wb") as f:
        f.write(data)
    if a.manifest:
        gen = {"program": task.generator, "picture": list(a.picture), "patch": a.patch, "batch": a.batch,
               "per_picture": a.per_picture, "lr": a.lr}
        gen.update(task.generator_params(a))
        entry = {
            "sha256": kvnn.sha256(data),
            "parameters": kvnn.parameter_count(net),
            "header": kvnn.read_header(data),
            "sources": kvnn.sources(parts["train"] + parts["validation"]),
            "generator": gen,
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


def main(task, argv, description):
    a = parse(task, argv, description)
    r = train(task, a)
    if r is not None:
        export(task, a, *r)
