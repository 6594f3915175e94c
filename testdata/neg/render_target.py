#!/usr/bin/python3
"""Renders a colour target as a photograph of it would look, for the target
tests: an IT8.7/1 chart on the geometry of ArgyllCMS's it8.cht, or a 24-patch
ColorChecker on the geometry of its ColorChecker.cht.

usage: render_target.py PARAMS.json OUTPREFIX

PARAMS holds:
  kind      "it8" or "checker"
  colours   {patch id: [r, g, b]} linear light (ids "A1".."L22", "GS0".."GS23"
            for it8; "A1".."D6" for checker, rows A..D of six)
  width, height            picture size in pixels
  centre   [x, y]          where the chart's centre lands, pixels
  scale                    pixels per chart unit
  angle                    turn in degrees, clockwise as displayed
  persp                    corner displacement for perspective, pixels
  blur                     Gaussian sigma in pixels (0: none)
  noise                    relative noise per sample (0: none)
  seed                     random seed
  background [r, g, b]     around the chart
  surround   [r, g, b]     the chart's own card between and around patches

Writes OUTPREFIX.f32.tif (float32 linear RGB), OUTPREFIX.f32 (the same
samples raw: little-endian float32, rows top to bottom, red, green, blue of
each pixel), OUTPREFIX.16.tif (16-bit linear RGB), OUTPREFIX.srgb.png (8-bit
sRGB) and OUTPREFIX.txt with, one per line, "size W H", "fid X Y" for the four fiducial marks, "outer X Y" for the chart's
four outer corners (half a pitch out from the corner patch centres, in the
order of patches A1, A-last, last, first of the last row), "pitch P" and
"centre ID X Y" for every patch, all in pixels (pixel (x, y) covers
[x, x+1)).
"""
import json
import math
import sys

import cv2
import numpy as np
import tifffile

SS = 6  # canvas pixels per chart unit


def geometry(kind):
    """Chart size in units, fiducials, and boxes (id, x, y, w, h)."""
    boxes = []
    if kind == "it8":
        size = (616.0, 409.0)
        fid = [(1, 1), (616.0, 1.5), (615.5, 358), (1, 358.5)]
        for r in range(12):
            for c in range(22):
                boxes.append((f"{chr(65 + r)}{c + 1}", 26.625 + 25.625 * c, 26.625 + 25.625 * r, 25.625, 25.625))
        for g in range(24):
            boxes.append((f"GS{g}", 25.625 * g, 358.75, 25.625, 51.25))
        pitch = 25.625
        outer = [(26.625, 26.625), (26.625 + 22 * 25.625, 26.625), (26.625 + 22 * 25.625, 26.625 + 12 * 25.625),
                 (26.625, 26.625 + 12 * 25.625)]
    else:
        size = (330.0, 228.0)
        fid = [(10.0, 9.75), (321.25, 9.75), (321.26, 217), (10.0, 217)]
        for r in range(4):
            for c in range(6):
                boxes.append((f"{chr(65 + r)}{c + 1}", 12.0 + 52.5 * c, 11.5 + 52.5 * r, 46.0, 46.0))
        pitch = 52.5
        # Half a pitch out from the corner patch centres.
        outer = [(12 + 23 - 26.25, 11.5 + 23 - 26.25), (12 + 23 + 5 * 52.5 + 26.25, 11.5 + 23 - 26.25),
                 (12 + 23 + 5 * 52.5 + 26.25, 11.5 + 23 + 3 * 52.5 + 26.25),
                 (12 + 23 - 26.25, 11.5 + 23 + 3 * 52.5 + 26.25)]
    return size, fid, boxes, pitch, outer


def main():
    p = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    rng = np.random.default_rng(p.get("seed", 1))
    size, fid, boxes, pitch, outer = geometry(p["kind"])
    cw, ch = size

    # The chart drawn flat on a canvas of SS pixels per unit.
    canvas = np.zeros((int(ch * SS), int(cw * SS), 3), np.float32)
    canvas[:] = p.get("surround", [0.05, 0.05, 0.05])
    for (pid, x, y, w, h) in boxes:
        col = p["colours"].get(pid)
        if col is None:
            continue
        x0, y0 = int(round(x * SS)), int(round(y * SS))
        x1, y1 = int(round((x + w) * SS)), int(round((y + h) * SS))
        canvas[y0:y1, x0:x1] = col

    # Units to picture (pixel (x, y) covers [x, x+1)): turn and scale about
    # the chart centre, then move each corner by up to persp pixels.
    a = math.radians(p.get("angle", 0))
    cx, cy = p["centre"]
    s = p["scale"]
    src, dst = [], []
    for (ux, uy) in [(0, 0), (cw, 0), (cw, ch), (0, ch)]:
        dx, dy = (ux - cw / 2) * s, (uy - ch / 2) * s
        jx, jy = rng.uniform(-1, 1, 2) * p.get("persp", 0)
        src.append((ux, uy))
        dst.append((cx + math.cos(a) * dx - math.sin(a) * dy + jx, cy + math.sin(a) * dx + math.cos(a) * dy + jy))
    M = cv2.getPerspectiveTransform(np.float32(src), np.float32(dst)).astype(np.float64)

    def apply(ux, uy):
        v = M @ np.array([ux, uy, 1.0])
        return [v[0] / v[2], v[1] / v[2]]

    # OpenCV puts pixel centres on integers: canvas pixel i is unit
    # (i + 0.5) / SS, picture pixel j is our j + 0.5.
    A = np.array([[1 / SS, 0, 0.5 / SS], [0, 1 / SS, 0.5 / SS], [0, 0, 1]])
    B = np.array([[1, 0, -0.5], [0, 1, -0.5], [0, 0, 1]])
    W, H = p["width"], p["height"]
    pic = np.zeros((H, W, 3), np.float32)
    pic[:] = p.get("background", [0.3, 0.3, 0.3])
    warp = B @ M @ A
    chart = cv2.warpPerspective(canvas, warp, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    cover = cv2.warpPerspective(np.ones(canvas.shape[:2], np.float32), warp, (W, H), flags=cv2.INTER_LINEAR,
                                borderMode=cv2.BORDER_CONSTANT)[:, :, None]
    pic = chart + (1 - cover) * pic
    if p.get("blur", 0) > 0:
        pic = cv2.GaussianBlur(pic, (0, 0), p["blur"])
    if p.get("noise", 0) > 0:
        pic = pic * (1 + rng.normal(0, p["noise"], pic.shape)).astype(np.float32)
    pic = np.clip(pic, 0, 1).astype(np.float32)

    tifffile.imwrite(out + ".f32.tif", pic, photometric="rgb")
    pic.astype("<f4").tofile(out + ".f32")
    tifffile.imwrite(out + ".16.tif", np.round(pic * 65535).astype(np.uint16), photometric="rgb")
    srgb = np.where(pic <= 0.0031308, 12.92 * pic, 1.055 * np.power(pic, 1 / 2.4) - 0.055)
    cv2.imwrite(out + ".srgb.png", np.round(np.clip(srgb, 0, 1) * 255).astype(np.uint8)[:, :, ::-1])

    with open(out + ".txt", "w") as f:
        f.write("size %d %d\n" % (W, H))
        for (x, y) in fid:
            f.write("fid %.9f %.9f\n" % tuple(apply(x, y)))
        for (x, y) in outer:
            f.write("outer %.9f %.9f\n" % tuple(apply(x, y)))
        f.write("pitch %.9f\n" % (pitch * s))
        for (pid, x, y, w, h) in boxes:
            f.write("centre %s %.9f %.9f\n" % ((pid,) + tuple(apply(x + w / 2, y + h / 2))))


if __name__ == "__main__":
    main()
