#!/usr/bin/python3
"""Trains the dust network (or, with --v4b, the experimental "v4b" dust
network) on seeded synthetic pairs (gen_dust.py) and exports it; the loop,
checkpoints and manifest are trainlib.py's.

The net sees what the dust engine feeds it: patches of a 2048-px tile with
a 64-px mirrored margin, log2 of the light floored at 1e-4 less the WHOLE
tile's channel mean (inputs.patch_input). The generated pictures are at
most one core wide, so each is the only tile of its picture.

Loss: binary cross-entropy on logits with positive pixels weighted by
--pos-weight (defects are rare). Afterwards one logit offset is fitted on
the validation pictures (unweighted cross-entropy, Newton's method), which
undoes the weighting's shift of the probabilities, and added to the last
bias; the BatchNorms are folded into their convolutions at export.

Usage: train_dust.py --out FILE.kvnn [--v4b] [--steps N] [--minutes M] ...
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_dust  # noqa: E402
import inputs  # noqa: E402
import trainlib  # noqa: E402

STAGES = {"dust": "synthetic", "v4b": "synthetic+faint hairs+scene lines"}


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


class Dust(trainlib.Task):
    generator = "tools/train/gen_dust.py"

    def __init__(self, v4b):
        self.variant = "v4b" if v4b else "dust"
        self.stem = "dust-v4b" if v4b else "dust"
        self.run_name = self.variant

    def add_arguments(self, ap):
        ap.add_argument("--v4b", action="store_true", help="the experimental net: more faint hairs and scene lines")
        ap.add_argument("--pos-weight", type=float, default=8.0)

    def example(self, a, photo, rng):
        w, h = a.picture
        return gen_dust.make_pair(photo, rng, w, h, "mixed", self.variant)

    def cut(self, a, pic, lab, rng, n):
        """Patches anywhere in the part of the tile at (0, 0) that covers
        the picture and its margins."""
        return inputs.cut_patches(pic, lab, inputs.DUST_TILE, inputs.DUST_MARGIN, a.patch, rng, n)

    def whole(self, a, pic, lab):
        """The picture's part of its tile, sides cut to multiples of 8."""
        H, W, _ = pic.shape
        h, w = H - H % 8, W - W % 8
        mean = inputs.tile_mean(pic, 0, 0, inputs.DUST_TILE, inputs.DUST_MARGIN)
        x = inputs.floored_log2(pic[:h, :w]).transpose(2, 0, 1) - mean[:, None, None]
        return x, lab[None, :h, :w].astype(np.float32)

    def loss(self, out, y):
        return torch.nn.functional.binary_cross_entropy_with_logits(out, y, pos_weight=torch.tensor([self.pos_weight]))

    def finish(self, net, val):
        with torch.no_grad():
            logits = torch.cat([net(x).flatten().double() for x, _ in val])
            labels = torch.cat([y.flatten().double() for _, y in val])
            offset = fit_offset(logits, labels)
            net_last = trainlib.kvnn.last_conv(net)
            net_last.bias += offset
        return {"pictures": len(val), "positive": float(labels.mean()), "bce": bce(logits, labels),
                "bce_after_offset": bce(logits, labels, offset), "offset": offset}

    def header(self, a, parts, step):
        h = {"input": "log2T-mean", "patch": a.patch, "stage": STAGES[self.variant]}
        h.update(trainlib.common_header(a, parts, step, "synthetic film scans with painted defects"))
        return h

    def generator_params(self, a):
        return {"variant": self.variant, "label_log2": gen_dust.LABEL_LOG2, "pos_weight": a.pos_weight}


def task_for(argv):
    return Dust("--v4b" in (argv if argv is not None else sys.argv[1:]))


def parse(argv):
    t = task_for(argv)
    a = trainlib.parse(t, argv, "train the dust network")
    t.pos_weight = a.pos_weight
    return t, a


def main(argv=None):
    t, a = parse(argv)
    r = trainlib.train(t, a)
    if r is not None:
        trainlib.export(t, a, *r)


if __name__ == "__main__":
    main()
