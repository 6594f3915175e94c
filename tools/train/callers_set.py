#!/usr/bin/python3
"""The pictures the shipped grain and white-balance nets are checked on
through their callers (tools/nnprep/callers_test.cpp): each of the two
held-out python3-skimage photographs made into film by the generators,
seeded, so the same pictures come out on every machine with the same
packages.

OUT/grain: NAME.png (a grainy colour negative, grain strength GRAIN) and
NAME-clean.png, index.json as gen_grain.py writes it (strength 1, kind
"grain"). OUT/wb: NAME.png (a colour negative's work picture of an
ordinary scene), index.json as gen_wb.py writes it, with the caller's base
and the grey ramp's line as target.

Usage: callers_set.py OUT
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dataset  # noqa: E402
import gen_grain  # noqa: E402
import gen_wb  # noqa: E402
import photos  # noqa: E402

SEED = 20260037
GRAIN = 0.04            # density sigma at density 1: plainly grainy film
SIZE = (768, 512)


def heldout_skimage():
    """The held-out python3-skimage photographs (their split depends on
    that package's pictures alone)."""
    choice = [c for c in photos.CHOICE if c[0] == "python3-skimage"]
    return photos.split(photos.readable(choice))["heldout"]


def write(out):
    entries = heldout_skimage()
    if len(entries) != photos.SKIMAGE_HELD_OUT:
        raise SystemExit("callers_set: %d held-out python3-skimage photographs, not %d (is python3-skimage installed?)"
                         % (len(entries), photos.SKIMAGE_HELD_OUT))
    grain, wb = os.path.join(out, "grain"), os.path.join(out, "wb")
    os.makedirs(grain, exist_ok=True)
    os.makedirs(wb, exist_ok=True)
    gitems, witems = [], []
    for i, e in enumerate(entries):
        photo = photos.read_photo(e["path"])
        name = "%05d" % i
        rng = np.random.default_rng([SEED, 0, i])
        grainy, clean, _, rec = gen_grain.make_pair(photo, rng, *SIZE, kind="grain", grain=GRAIN, film_kind="c41")
        dataset.write_png16(os.path.join(grain, name + ".png"), grainy)
        dataset.write_png16(os.path.join(grain, name + "-clean.png"), clean)
        gitems.append({"picture": name + ".png", "clean": name + "-clean.png", "strength": 1.0, "kind": "grain",
                       "seed": [SEED, 0, i], "photo": dataset.source(e), "film": rec["film"]})
        rng = np.random.default_rng([SEED, 1, i])
        work, base, target, p = gen_wb.make_example(photo, rng, kind="scene")
        dataset.write_png16(os.path.join(wb, name + ".png"), work)
        witems.append({"picture": name + ".png", "base": base, "target": target, "kind": p["kind"],
                       "seed": [SEED, 1, i], "photo": dataset.source(e), "film": p})
    dataset.finish(grain, {"size": list(SIZE), "floor": gen_grain.FLOOR}, gitems, None, "callers_set")
    dataset.finish(wb, {"version": gen_wb.RECIPE_VERSION}, witems, None, "callers_set")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: callers_set.py OUT")
    write(sys.argv[1])
