#!/usr/bin/python3
"""Seeded pairs for the dust networks: a synthetic film scan with defects
painted on it, and the label of what they darken.

Defects lie on the film, so they are painted in transmission after the
grain and before the scanner's noise: each takes a share alpha of the light
(T' = T * (1 - alpha), several defects multiplying). Shapes, in output
pixels:
- "speck": an ellipse 1 to 40 px across (log-uniform), axes ratio 0.5 to
  1, any angle;
- "hair": a curve 0.7 to 4 px wide and up to 1500 px long, its direction
  wandering smoothly;
- "scratch": a nearly straight line along the film (vertical), 0.7 to 3 px
  wide.
Opacity 0.1 to 1 (scratches 0.1 to 0.6): the defect's alpha where it
covers a pixel whole; the "v4b" variant adds faint hairs of opacity 0.05
to 0.3, 0.7 to 2 px wide. Coverage of a pixel is 0.5 + (half width or
radius) - distance of its centre (for an ellipse, the scaled radius less
1 times its short half-axis), clamped to [0, 1].

"Scene lines" are thin dark lines that belong to the picture (wires,
branches): painted into the film's density before the grain, they are no
defect and are never labelled. A mixed item has 0 to 2 of them, 1 to 6
for "v4b".

Kinds of item: "mixed" (training: 0 to 24 specks, 0 to 3 hairs, 0 or 1
scratch, scene lines), "speck" (3 to 10 specks), "hair" (1 to 3 hairs, and
for "v4b" 1 or 2 faint ones), "scene-line" (1 to 4 scene lines, no
defect). Held-out sets take speck, hair and scene-line in turn.

Label: 1 where the defects darken the light by 3 % or more, that is
-log2(1 - alpha) >= 0.04 (the verifier's "faint" limit), else 0.

A set is a folder: NAME.png (16-bit RGB light, sample / 65535, which the
program loads as linear light, so pelorin-nneval reads the set),
NAME-label.png (0 or 255), index.json {"items": [{"picture", "label",
"sensitivity", "kind", "seed", "photo", "film", "defects", "lines"}]} with
every parameter of every item, and SHA256SUMS (sha256sum's format) of all the other files.
Item i of seed s draws from numpy's default_rng([s, i]) only, so a seed
fixes every byte.

Usage: gen_dust.py --out DIR --seed N --count N [--set train|validation|heldout]
                   [--variant dust|v4b] [--kind mixed|speck|hair|scene-line]
                   [--size WxH] [--photos-dir DIR] [--sums FILE]
"""
import argparse
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dataset  # noqa: E402
import film  # noqa: E402

# The darkening that is labelled: -log2(1 - alpha) >= 0.04.
LABEL_LOG2 = 0.04
LABEL_ALPHA = 1.0 - 2.0 ** -LABEL_LOG2
KINDS = ("mixed", "speck", "hair", "scene-line")
HELD_OUT_KINDS = ("speck", "hair", "scene-line")


def _u(rng, lo, hi):
    return float(rng.uniform(lo, hi))


# ---- shapes ---------------------------------------------------------------

def speck(rng, w, h, opacity):
    d = math.exp(_u(rng, math.log(1), math.log(40)))
    a = d / 2
    return {"type": "speck", "center": [_u(rng, 0, w), _u(rng, 0, h)], "axes": [a, a * _u(rng, 0.5, 1)],
            "angle": _u(rng, 0, math.pi), "opacity": opacity}


def curve(rng, x, y, theta, length, wander):
    n = max(2, int(math.ceil(length / 8)))
    step = length / n
    pts = [[x, y]]
    turn = 0.0
    for _ in range(n):
        turn = 0.8 * turn + float(rng.normal(0, wander))
        theta += turn
        x += step * math.cos(theta)
        y += step * math.sin(theta)
        pts.append([x, y])
    return pts


def hair(rng, w, h, opacity, width=None):
    length = _u(rng, 15, min(1500, math.hypot(w, h)))
    pts = curve(rng, _u(rng, 0, w), _u(rng, 0, h), _u(rng, 0, 2 * math.pi), length, _u(rng, 0.005, 0.06))
    return {"type": "hair", "points": pts, "width": width or _u(rng, 0.7, 4), "opacity": opacity}


def scratch(rng, w, h, opacity):
    length = _u(rng, 0.2, 1.0) * h
    pts = curve(rng, _u(rng, 0, w), _u(rng, -0.1 * h, h - 0.5 * length), math.pi / 2 + float(rng.normal(0, 0.02)),
                length, 0.001)
    return {"type": "scratch", "points": pts, "width": _u(rng, 0.7, 3), "opacity": opacity}


def scene_line(rng, w, h):
    length = _u(rng, 0.3, 1.2) * max(w, h)
    pts = curve(rng, _u(rng, 0, w), _u(rng, 0, h), _u(rng, 0, 2 * math.pi), length, _u(rng, 0.0, 0.01))
    return {"type": "scene-line", "points": pts, "width": _u(rng, 0.7, 2.5), "density": _u(rng, 0.1, 0.8)}


def coverage(shape, w, h, scale=1.0):
    """(y0, x0, cover): the shape's pixel coverage in [0, 1] over its
    bounding box on a w x h grid whose pixels are 1/scale output pixels."""
    if shape["type"] == "speck":
        cx, cy = (c * scale for c in shape["center"])
        a, b = (v * scale for v in shape["axes"])
        r = a + 1
        x0, x1 = max(0, int(cx - r)), min(w, int(cx + r) + 2)
        y0, y1 = max(0, int(cy - r)), min(h, int(cy + r) + 2)
        if x0 >= x1 or y0 >= y1:
            return 0, 0, np.zeros((0, 0))
        yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64) + 0.5
        c, s = math.cos(shape["angle"]), math.sin(shape["angle"])
        u = (xx - cx) * c + (yy - cy) * s
        v = -(xx - cx) * s + (yy - cy) * c
        # Distance from the outline, approximated by the scaled radius.
        dist = (np.sqrt((u / a) ** 2 + (v / b) ** 2) - 1) * b
        return y0, x0, np.clip(0.5 - dist, 0, 1)
    pts = np.asarray(shape["points"], dtype=np.float64) * scale
    half = shape["width"] * scale / 2
    r = half + 1
    x0, x1 = max(0, int(pts[:, 0].min() - r)), min(w, int(pts[:, 0].max() + r) + 2)
    y0, y1 = max(0, int(pts[:, 1].min() - r)), min(h, int(pts[:, 1].max() + r) + 2)
    if x0 >= x1 or y0 >= y1:
        return 0, 0, np.zeros((0, 0))
    cover = np.zeros((y1 - y0, x1 - x0))
    for (ax, ay), (bx, by) in zip(pts[:-1], pts[1:]):
        sx0, sx1 = max(x0, int(min(ax, bx) - r)), min(x1, int(max(ax, bx) + r) + 2)
        sy0, sy1 = max(y0, int(min(ay, by) - r)), min(y1, int(max(ay, by) + r) + 2)
        if sx0 >= sx1 or sy0 >= sy1:
            continue
        yy, xx = np.mgrid[sy0:sy1, sx0:sx1].astype(np.float64) + 0.5
        dx, dy = bx - ax, by - ay
        L2 = dx * dx + dy * dy
        t = np.clip(((xx - ax) * dx + (yy - ay) * dy) / L2, 0, 1) if L2 > 0 else np.zeros_like(xx)
        dist = np.hypot(xx - ax - t * dx, yy - ay - t * dy)
        sub = cover[sy0 - y0:sy1 - y0, sx0 - x0:sx1 - x0]
        np.maximum(sub, np.clip(half + 0.5 - dist, 0, 1), out=sub)
    return y0, x0, cover


def alpha_of(defects, w, h):
    """The share of light the defects take, h x w: 1 - prod(1 - alpha_i)."""
    keep = np.ones((h, w))
    for d in defects:
        y0, x0, cov = coverage(d, w, h)
        if cov.size:
            keep[y0:y0 + cov.shape[0], x0:x0 + cov.shape[1]] *= 1 - d["opacity"] * cov
    return 1 - keep


def label_of(alpha):
    return (alpha >= LABEL_ALPHA).astype(np.uint8)


# ---- one pair -------------------------------------------------------------

def plan(rng, w, h, kind, variant):
    """The defects and scene lines of one item."""
    op = lambda: _u(rng, 0.1, 1)  # noqa: E731
    defects, lines = [], []
    if kind == "speck":
        defects = [speck(rng, w, h, op()) for _ in range(int(rng.integers(3, 11)))]
    elif kind == "hair":
        defects = [hair(rng, w, h, op()) for _ in range(int(rng.integers(1, 4)))]
        if variant == "v4b":
            defects += [hair(rng, w, h, _u(rng, 0.05, 0.3), _u(rng, 0.7, 2)) for _ in range(int(rng.integers(1, 3)))]
    elif kind == "scene-line":
        lines = [scene_line(rng, w, h) for _ in range(int(rng.integers(1, 5)))]
    else:
        defects = [speck(rng, w, h, op()) for _ in range(int(rng.integers(0, 25)))]
        defects += [hair(rng, w, h, op()) for _ in range(int(rng.integers(0, 4)))]
        defects += [scratch(rng, w, h, _u(rng, 0.1, 0.6)) for _ in range(int(rng.integers(0, 2)))]
        if variant == "v4b":
            defects += [hair(rng, w, h, _u(rng, 0.05, 0.3), _u(rng, 0.7, 2)) for _ in range(int(rng.integers(1, 5)))]
            lines = [scene_line(rng, w, h) for _ in range(int(rng.integers(1, 7)))]
        else:
            lines = [scene_line(rng, w, h) for _ in range(int(rng.integers(0, 3)))]
    return defects, lines


def paint_lines(lines):
    def paint(T, scale):
        h, w, _ = T.shape
        for ln in lines:
            y0, x0, cov = coverage(ln, w, h, scale)
            if cov.size:
                T[y0:y0 + cov.shape[0], x0:x0 + cov.shape[1]] *= (10.0 ** -(ln["density"] * cov))[:, :, None]
    return paint


def make_pair(photo, rng, w, h, kind="mixed", variant="dust", film_kind=None):
    """(picture float32 h x w x 3 light, label uint8 h x w, record)."""
    defects, lines = plan(rng, w, h, kind, variant)
    clean, fp = film.make(photo, rng, w, h, film_kind, in_film=paint_lines(lines) if lines else None)
    alpha = alpha_of(defects, w, h)
    dirty = film.scanner_noise((clean * (1 - alpha)[:, :, None]).astype(np.float32), rng, fp)
    return dirty, label_of(alpha), {"film": fp, "defects": defects, "lines": lines}


# ---- a set ----------------------------------------------------------------

def write_set(out, seed, count, entries, w, h, kind="mixed", variant="dust", sums=None):
    from PIL import Image
    items = []
    for i, (name, rng, e, photo) in enumerate(dataset.each_item(out, seed, count, entries)):
        k = kind if kind != "heldout" else HELD_OUT_KINDS[i % len(HELD_OUT_KINDS)]
        pic, lab, rec = make_pair(photo, rng, w, h, k, variant)
        dataset.write_png16(os.path.join(out, name + ".png"), pic)
        Image.fromarray(lab * 255).save(os.path.join(out, name + "-label.png"))
        items.append({"picture": name + ".png", "label": name + "-label.png", "sensitivity": 0.5, "kind": k,
                      "seed": [seed, i], "photo": dataset.source(e), **rec})
    dataset.finish(out, {"variant": variant, "size": [w, h], "label_log2": LABEL_LOG2}, items, sums, "gen_dust")


def main(argv=None):
    ap = argparse.ArgumentParser(description="seeded pairs for the dust networks")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--set", default="heldout", choices=("train", "validation", "heldout"))
    ap.add_argument("--variant", default="dust", choices=("dust", "v4b"))
    ap.add_argument("--kind", default=None, choices=KINDS,
                    help="default: speck, hair and scene-line in turn for held-out sets, else mixed")
    ap.add_argument("--size", default="1600x1067")
    ap.add_argument("--photos-dir", default=None, help="every picture of this folder instead of the choice")
    ap.add_argument("--sums", default=None,
                    help="the set's recorded SHA256SUMS: the new set must equal it; written when it does not exist")
    a = ap.parse_args(argv)
    w, h = (int(v) for v in a.size.split("x"))
    kind = a.kind or ("heldout" if a.set == "heldout" else "mixed")
    write_set(a.out, a.seed, a.count, dataset.choose_photos(a.set, a.photos_dir), w, h, kind, a.variant, a.sums)


if __name__ == "__main__":
    main()
