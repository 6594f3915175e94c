#!/usr/bin/python3
"""Seeded examples for the white-balance (neutral-axis) network: a colour
negative's work picture as the density levels make it, and the neutral
axis it was made with.

A photograph (linear light) is lit by a random illuminant (red and blue
gains, mostly along the warm-cold line), exposed onto a colour negative
with a curve of its own per channel (contrast g_c, foot f_c: density
d_c = g_c * 0.2 * ln(1 + exp((log10 E_c - f_c) / 0.2)) above an orange
base), given a little flare (light added in proportion to the frame's
mean), grain and scanner noise, and cut to the 700-px-wide work picture.
The caller's film base is off from the true one by up to 3 % per channel.

Target, known by construction: the grey ramp. A grey object of
reflectance k gives the exposures gain * illuminant_c * k; its densities
above the caller's base are D_c = d_c + log10(base_caller_c /
base_true_c). Over 64 values of log10 k evenly spread between the 2nd and
98th percentiles of the frame's log exposure, the least-squares line
D_red = S_red D_green + O_red (and blue) is the neutral axis; the targets
are ln S_red, O_red, ln S_blue, O_blue, in the order of the net's planes.

A set: NAME.png (the work picture, 16-bit light as the program loads it,
dataset.write_png16), index.json {"items":
[{"picture", "base", "target", "kind", "seed", "photo", "film"}]} and
SHA256SUMS (dataset.py); "base" is the caller's base. Item i of seed s
draws from numpy's default_rng([s, i]) only. "kind" is "one-colour" for a
frame dominated by one hue (the photograph's crop tinted strongly), else
"scene".

Usage: gen_wb.py --out DIR --seed N --count N [--set train|validation|heldout]
                 [--photos-dir DIR] [--sums FILE]
"""
import argparse
import math
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dataset  # noqa: E402

# The training recipe's version, in the net's header: changed whenever
# what this generator makes changes.
RECIPE_VERSION = "1"
WORK_WIDTH = 700
RAMP = 64
TOE = 0.2
ONE_COLOUR = 0.15  # share of one-colour frames


def _u(rng, lo, hi):
    return float(rng.uniform(lo, hi))


def choose(rng, photo_shape, kind=None):
    H, W = photo_shape[:2]
    kind = kind or ("one-colour" if rng.uniform() < ONE_COLOUR else "scene")
    aspect = _u(rng, 0.66, 1.5)
    ch = _u(rng, 0.3, 1.0) * min(H, W / aspect)
    cw = ch * aspect
    t = _u(rng, -0.8, 0.8)
    p = {
        "kind": kind,
        "crop": [_u(rng, 0, W - cw), _u(rng, 0, H - ch), cw, ch],
        "size": [WORK_WIDTH, max(8, int(round(WORK_WIDTH / aspect)))],
        "illuminant": [2 ** (t + float(rng.normal(0, 0.15))), 1.0, 2 ** (-t + float(rng.normal(0, 0.15)))],
        "exposure_stops": _u(rng, -1.5, 1.5),
        "gamma": [_u(rng, 0.5, 0.75) for _ in range(3)],
        "foot": [math.log10(0.18) - _u(rng, 1.2, 1.8) + _u(rng, -0.15, 0.15) for _ in range(3)],
        "base": [_u(rng, 0.6, 0.9), _u(rng, 0.35, 0.55), _u(rng, 0.15, 0.3)],
        "base_error": [_u(rng, -0.03, 0.03) for _ in range(3)],
        "flare": _u(rng, 0.0, 0.02),
        "grain": _u(rng, 0.0, 0.02),
        "noise": _u(rng, 0.0, 0.002),
    }
    if kind == "one-colour":
        hue = rng.uniform(0.05, 1.0, 3)
        p["tint"] = list(hue / hue.max())
    return p


def density(log10_e, gamma, foot):
    """Density above the true base at log exposure log10_e."""
    z = np.clip((log10_e - foot) / TOE, -40, 40)
    return gamma * TOE * np.log1p(np.exp(z))


def ramp_line(p):
    """((S_red, O_red), (S_blue, O_blue)) of the grey ramp, least squares
    from the sums."""
    lo, hi = p["ramp"]
    lk = np.linspace(lo, hi, RAMP)
    D = []
    for c in range(3):
        le = lk + math.log10(p["gain"] * p["illuminant"][c])
        D.append(density(le, p["gamma"][c], p["foot"][c]) + math.log10(1 + p["base_error"][c]))
    g = D[1]
    out = []
    for c in (0, 2):
        n, sx, sy = len(g), g.sum(), D[c].sum()
        sxx, sxy = (g * g).sum(), (g * D[c]).sum()
        s = (n * sxy - sx * sy) / (n * sxx - sx * sx)
        out.append((float(s), float((sy - s * sx) / n)))
    return out


def make_example(photo, rng, kind=None, override=None):
    """(work picture float32 H x 700 x 3, caller's base, target 4 floats,
    parameters); override replaces chosen parameters."""
    p = choose(rng, photo.shape, kind)
    p.update(override or {})
    x, y, cw, ch = p["crop"]
    x0, y0 = int(x), int(y)
    x1, y1 = max(x0 + 1, int(math.ceil(x + cw))), max(y0 + 1, int(math.ceil(y + ch)))
    w, h = p["size"]
    scene = cv2.resize(np.ascontiguousarray(photo[y0:y1, x0:x1]), (w, h), interpolation=cv2.INTER_AREA)
    scene = scene.astype(np.float64)
    if "tint" in p:
        lum = scene @ np.array([0.2126, 0.7152, 0.0722])
        scene = lum[:, :, None] * np.asarray(p["tint"]) * 1.5
    lum = scene @ np.array([0.2126, 0.7152, 0.0722])
    p["gain"] = 0.18 / max(float(np.median(lum)), 1e-4) * 2 ** p["exposure_stops"]
    le = np.log10(np.maximum(lum * p["gain"], 1e-6))
    p["ramp"] = [float(np.percentile(le, 2)) - math.log10(p["gain"]),
                 float(np.percentile(le, 98)) - math.log10(p["gain"])]
    T = np.empty_like(scene)
    for c in range(3):
        d = density(np.log10(np.maximum(scene[:, :, c] * p["gain"] * p["illuminant"][c], 1e-6)), p["gamma"][c],
                    p["foot"][c])
        d = d + p["grain"] * rng.standard_normal(d.shape)
        T[:, :, c] = p["base"][c] * 10.0 ** -d
    T += p["flare"] * T.mean(axis=(0, 1))
    T = np.maximum(T + p["noise"] * rng.standard_normal(T.shape), 0).astype(np.float32)
    base = [float(np.float32(b * (1 + e))) for b, e in zip(p["base"], p["base_error"])]
    (sr, orr), (sb, ob) = ramp_line(p)
    return T, base, [math.log(sr), orr, math.log(sb), ob], p


def write_set(out, seed, count, entries, sums=None):
    items = []
    for i, (name, rng, e, photo) in enumerate(dataset.each_item(out, seed, count, entries)):
        work, base, tgt, p = make_example(photo, rng)
        dataset.write_png16(os.path.join(out, name + ".png"), work)
        items.append({"picture": name + ".png", "base": base, "target": tgt, "kind": p["kind"], "seed": [seed, i],
                      "photo": dataset.source(e), "film": p})
    dataset.finish(out, {"version": RECIPE_VERSION, "ramp": RAMP,
                         "target": ["ln s_red", "o_red", "ln s_blue", "o_blue"]}, items, sums, "gen_wb")


def main(argv=None):
    ap = argparse.ArgumentParser(description="seeded examples for the white-balance network")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--set", default="heldout", choices=("train", "validation", "heldout"))
    ap.add_argument("--photos-dir", default=None, help="every picture of this folder instead of the choice")
    ap.add_argument("--sums", default=None, help="the set's recorded SHA256SUMS (written when it does not exist)")
    a = ap.parse_args(argv)
    write_set(a.out, a.seed, a.count, dataset.choose_photos(a.set, a.photos_dir), a.sums)


if __name__ == "__main__":
    main()
