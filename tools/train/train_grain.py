#!/usr/bin/python3
"""Trains the grain network on seeded pairs (gen_grain.py) and exports it;
the loop, checkpoints and manifest are trainlib.py's.

The net sees what the grain reduction feeds it: patches of a 1024-px tile
with a 32-px mirrored margin, log2 of the light floored at 1e-4 less the
WHOLE tile's channel mean; it answers, per channel, the log2 light the
grain added, G (ReduceGrain applies max(v, 1e-4) * 2^(-s G)). Generated
pictures are at most one core (960 px) wide, so each is its tile's only
content. Loss: mean squared error of G.

Usage: train_grain.py --out FILE.kvnn [--steps N] [--minutes M] ...
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_grain  # noqa: E402
import inputs  # noqa: E402
import trainlib  # noqa: E402


class Grain(trainlib.Task):
    stem = "grain"
    run_name = "grain"
    generator = "tools/train/gen_grain.py"
    defaults = {"patch": 128, "batch": 16, "per_picture": 8, "picture": "640x448", "minutes": 60}

    def example(self, a, photo, rng):
        w, h = a.picture
        grainy, _, g, rec = gen_grain.make_pair(photo, rng, w, h)
        return grainy, g, rec

    def cut(self, a, pic, g, rng, n):
        return inputs.cut_patches(pic, g, inputs.GRAIN_TILE, inputs.GRAIN_MARGIN, a.patch, rng, n)

    def whole(self, a, pic, g):
        H, W, _ = pic.shape
        h, w = H - H % 4, W - W % 4
        mean = inputs.tile_mean(pic, 0, 0, inputs.GRAIN_TILE, inputs.GRAIN_MARGIN)
        x = inputs.floored_log2(pic[:h, :w]).transpose(2, 0, 1) - mean[:, None, None]
        return x, g[:h, :w].transpose(2, 0, 1)

    def loss(self, out, y):
        return torch.nn.functional.mse_loss(out, y)

    def finish(self, net, val):
        """The grain left in log2 light, before and after the net (root
        mean square over the validation pictures)."""
        with torch.no_grad():
            before = sum(float((y.double() ** 2).sum()) for _, y in val)
            after = sum(float(((y - net(x)).double() ** 2).sum()) for x, y in val)
            n = sum(y.numel() for _, y in val)
        return {"pictures": len(val), "rms_before": (before / n) ** 0.5, "rms_after": (after / n) ** 0.5}

    def header(self, a, parts, step):
        h = {"input": "log2T-mean", "output": "residual log2T", "patch": a.patch}
        h.update(trainlib.common_header(a, parts, step, "synthetic film scans with and without grain"))
        return h

    def generator_params(self, a):
        return {"grain_free": gen_grain.GRAIN_FREE, "max_grain": gen_grain.MAX_GRAIN,
                "reduction": list(gen_grain.REDUCTION)}


def main(argv=None):
    trainlib.main(Grain(), argv, "train the grain network")


if __name__ == "__main__":
    main()
