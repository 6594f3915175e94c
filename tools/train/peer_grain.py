#!/usr/bin/python3
"""The grain reduction's peer on a held-out grain set: OpenCV's non-local
means (cv2.fastNlMeansDenoisingColored) on the same grainy pictures,
scored as pelorin-nneval grain scores the network, by PSNR against the
clean picture in log2 of light floored at 1e-4 (peak log2(1 / 1e-4)).

Non-local means takes 8-bit pictures: each picture's log2 light is spread
over 0..255 between its own lowest and highest value (about 0.05 stop a
step on a negative's ten stops, far below the grain), denoised, and mapped
back. Its strength h (hColor the same, windows 7 and 21, OpenCV's
defaults) is the best of a grid by the median gain on the set's grainy
items: the peer is given its best case on the very set it is judged on.
Only the log2 domain is scored; the rendered positive needs the program's
converter.

Prints JSON: {"peer", "peak", "h", "grid": {h: median gain}, "kinds":
{kind: {"items", "result", "untouched", "gain"}}} with medians in dB (gain
= result - untouched), at the chosen h.

Usage: peer_grain.py --set DIR [--grid 1,2,3,...]
"""
import argparse
import json
import math
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dataset  # noqa: E402

FLOOR = 1e-4
PEAK = math.log2(1 / FLOOR)
GRID = (1, 2, 3, 4, 6, 8, 12, 16)


def log2_light(pic):
    return np.log2(np.maximum(pic, FLOOR))


def psnr(a, b, peak=PEAK):
    """10 log10(peak^2 / mean squared error) over all samples; None when
    the two are equal."""
    mse = float(np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2))
    return None if mse == 0 else 10 * math.log10(peak * peak / mse)


def denoise(L, h):
    """Non-local means of a log2 picture through its 8-bit spread."""
    lo, hi = float(L.min()), float(L.max())
    span = max(hi - lo, 1e-6)
    u8 = np.round((L - lo) / span * 255).astype(np.uint8)
    out = cv2.fastNlMeansDenoisingColored(np.ascontiguousarray(u8), None, h, h, 7, 21)
    return out.astype(np.float64) / 255 * span + lo


def median(xs):
    xs = [x for x in xs if x is not None]
    return float(np.median(xs)) if xs else None


def score(items, grid):
    """{h: [(kind, result, untouched)]} over the items."""
    out = {h: [] for h in grid}
    for kind, noisy, clean in items:
        untouched = psnr(noisy, clean)
        for h in grid:
            out[h].append((kind, psnr(denoise(noisy, h), clean), untouched))
    return out


def summary(rows):
    kinds = {}
    for kind in sorted({k for k, *_ in rows}):
        mine = [(r, u) for k, r, u in rows if k == kind]
        gains = [r - u for r, u in mine if r is not None and u is not None]
        kinds[kind] = {"items": len(mine), "result": median([r for r, _ in mine]),
                       "untouched": median([u for _, u in mine]), "gain": median(gains)}
    return kinds


def main(argv=None):
    ap = argparse.ArgumentParser(description="OpenCV non-local means on a held-out grain set")
    ap.add_argument("--set", required=True)
    ap.add_argument("--grid", default=",".join(str(h) for h in GRID))
    a = ap.parse_args(argv)
    grid = [float(h) for h in a.grid.split(",")]
    with open(os.path.join(a.set, "index.json")) as f:
        index = json.load(f)
    items = []
    for it in index["items"]:
        try:
            noisy = log2_light(dataset.read_png16(os.path.join(a.set, it["picture"])))
            clean = log2_light(dataset.read_png16(os.path.join(a.set, it["clean"])))
        except OSError as e:
            print("peer_grain: %s skipped: %s" % (it["picture"], e), file=sys.stderr)
            continue
        items.append((it["kind"], noisy, clean))
    by_h = score(items, grid)
    gains = {h: summary(rows).get("grain", {}).get("gain") for h, rows in by_h.items()}
    best = max(grid, key=lambda h: -math.inf if gains[h] is None else gains[h])
    json.dump({"peer": "cv2.fastNlMeansDenoisingColored %s" % cv2.__version__, "peak": PEAK, "h": best,
               "grid": {"%g" % h: gains[h] for h in grid}, "kinds": summary(by_h[best])}, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
