#!/usr/bin/python3
"""Trains the white-balance (neutral-axis) network on seeded examples
(gen_wb.py) and exports it; the loop, checkpoints and manifest are
trainlib.py's.

The net sees what the neutral-axis caller feeds it: the levels' work
picture squeezed to 128 x 128 by area averaging, as density above the
film base (inputs.wb_input). It answers five planes; the caller pools
planes 0 to 3 (ln S_red, O_red, ln S_blue, O_blue) with the softmax of
plane 4 over all pixels, so the loss (smooth L1) is taken on those pooled
values against the grey ramp's line.

Usage: train_wb.py --out FILE.kvnn [--steps N] [--minutes M] ...
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_wb  # noqa: E402
import inputs  # noqa: E402
import trainlib  # noqa: E402

OUTPUTS = ["log s_r", "a_r", "log s_b", "a_b", "confidence"]


def pooled(out):
    """The caller's pooling: planes 0-3 weighted by the softmax of plane 4
    over all pixels; B x 4."""
    w = torch.softmax(out[:, 4].flatten(1), dim=1)
    return (out[:, :4].flatten(2) * w[:, None, :]).sum(dim=2)


class WB(trainlib.Task):
    stem = "wb"
    run_name = "wb"
    generator = "tools/train/gen_wb.py"
    defaults = {"patch": 128, "batch": 16, "per_picture": 1, "picture": "700x0", "minutes": 45, "lr": 1e-3}

    def example(self, a, photo, rng):
        work, base, tgt, p = gen_wb.make_example(photo, rng)
        return inputs.wb_input(work, base), np.asarray(tgt, dtype=np.float32), p

    def cut(self, a, x, y, rng, n):
        return [x], [y]

    def whole(self, a, x, y):
        return x, y

    def loss(self, out, y):
        return torch.nn.functional.smooth_l1_loss(pooled(out), y, beta=0.02)

    def finish(self, net, val):
        with torch.no_grad():
            err = torch.cat([(pooled(net(x)) - y).abs() for x, y in val]).double()
        med, p90 = err.median(dim=0).values, torch.quantile(err, 0.9, dim=0)
        names = ["ln_s_red", "o_red", "ln_s_blue", "o_blue"]
        return {"pictures": len(val), "median_error": dict(zip(names, med.tolist())),
                "p90_error": dict(zip(names, p90.tolist()))}

    def header(self, a, parts, step):
        h = {"version": gen_wb.RECIPE_VERSION, "input": "density above base", "size": inputs.WB_SIZE,
             "outputs": OUTPUTS}
        h.update(trainlib.common_header(a, parts, step, "synthetic colour negatives under random illuminants"))
        return h

    def generator_params(self, a):
        return {"recipe": gen_wb.RECIPE_VERSION, "ramp": gen_wb.RAMP, "one_colour": gen_wb.ONE_COLOUR,
                "work_width": gen_wb.WORK_WIDTH}


def main(argv=None):
    trainlib.main(WB(), argv, "train the white-balance network")


if __name__ == "__main__":
    main()
