#!/usr/bin/python3
"""Seeded pairs for the grain network: a synthetic film scan with grain and
scanner noise, the same scan without either, and the exact target.

The film is a photograph on synthetic film (film.py) reduced 2 to 4 times
from the film's resolution, so the picture itself is clean; grain of a
random strength (density sigma 0 to 0.06 at density 1) is laid on in
density at the film's resolution and reduced with it, and scanner noise
comes last. A "grain-free" item has neither, so its target is 0.

Target: what the grain reduction takes away, per sample and channel,
G = log2(max(grainy, 1e-4)) - log2(max(clean, 1e-4)) (in double, stored
as float32): ReduceGrain turns v into max(v, 1e-4) * 2^(-s G).

A set: NAME.png (the grainy scan) and NAME-clean.png, 16-bit light as the
program loads it (dataset.write_png16), so both are the 16-bit samples the
evaluation compares; index.json
{"items": [{"picture", "clean", "strength", "kind", "seed", "photo",
"film"}]} and SHA256SUMS (dataset.py). Item i of seed s draws from
numpy's default_rng([s, i]) only.

Usage: gen_grain.py --out DIR --seed N --count N [--set train|validation|heldout]
                    [--size WxH] [--photos-dir DIR] [--sums FILE]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dataset  # noqa: E402
import film  # noqa: E402

GRAIN_FREE = 0.15    # share of grain-free items in a mixed set
MAX_GRAIN = 0.06
REDUCTION = (2.0, 4.0)
FLOOR = 1e-4


def target(grainy, clean):
    return (np.log2(np.maximum(grainy.astype(np.float64), FLOOR)) -
            np.log2(np.maximum(clean.astype(np.float64), FLOOR))).astype(np.float32)


def make_pair(photo, rng, w, h, kind=None, grain=None, film_kind=None):
    """(grainy float32 h x w x 3, clean, target G, record); grain and
    film_kind, when given, are the grain strength and the film instead of
    random ones."""
    kind = kind or ("grain-free" if rng.uniform() < GRAIN_FREE else "grain")
    if film_kind is None:
        film_kind = film.KINDS[int(rng.integers(3))]  # the three films
    p = film.choose(rng, photo.shape, w, h, film_kind)
    p["reduction"] = float(rng.uniform(*REDUCTION))
    if kind == "grain-free":
        p["grain"], p["noise_dark"], p["noise_shot"] = 0.0, 0.0, 0.0
    else:
        p["grain"] = float(rng.uniform(0, MAX_GRAIN)) if grain is None else float(grain)
    grainy, clean, p = film.make(photo, rng, w, h, p=p, clean_too=True)
    if kind != "grain-free":
        grainy = film.scanner_noise(grainy, rng, p)
    return grainy, clean, target(grainy, clean), {"kind": kind, "film": p}


def write_set(out, seed, count, entries, w, h, sums=None):
    items = []
    for i, (name, rng, e, photo) in enumerate(dataset.each_item(out, seed, count, entries)):
        grainy, clean, _, rec = make_pair(photo, rng, w, h)
        dataset.write_png16(os.path.join(out, name + ".png"), grainy)
        dataset.write_png16(os.path.join(out, name + "-clean.png"), clean)
        items.append({"picture": name + ".png", "clean": name + "-clean.png", "strength": 1.0, "kind": rec["kind"],
                      "seed": [seed, i], "photo": dataset.source(e), "film": rec["film"]})
    dataset.finish(out, {"size": [w, h], "floor": FLOOR}, items, sums, "gen_grain")


def main(argv=None):
    ap = argparse.ArgumentParser(description="seeded pairs for the grain network")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--set", default="heldout", choices=("train", "validation", "heldout"))
    ap.add_argument("--size", default="1200x800")
    ap.add_argument("--photos-dir", default=None, help="every picture of this folder instead of the choice")
    ap.add_argument("--sums", default=None, help="the set's recorded SHA256SUMS (written when it does not exist)")
    a = ap.parse_args(argv)
    w, h = (int(v) for v in a.size.split("x"))
    write_set(a.out, a.seed, a.count, dataset.choose_photos(a.set, a.photos_dir), w, h, a.sums)


if __name__ == "__main__":
    main()
