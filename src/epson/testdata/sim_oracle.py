# An independent model of the simulated scanner's picture, written from the
# description of the simulator rather than from its code: the noise hash,
# the scene of a 35 mm strip holder, the output stage of one pass, and the
# separable Gaussian blur (checked against scipy).
#
# Usage: sim_oracle.py DIR. Reads the files the C++ test wrote into DIR and
# prints one line "NAME MAXDIFF" per check.
import math
import sys

import numpy as np
from scipy.ndimage import gaussian_filter1d

d = sys.argv[1]
M32 = 0xFFFFFFFF


def noise(a, b):
    h = ((a * 2654435761) & M32) ^ ((b * 2246822519) & M32)
    h ^= h >> 15
    h = (h * 739982445) & M32
    h ^= h >> 12
    h = (h * 695872825) & M32
    h ^= h >> 15
    return h * 2.0**-31 - 1


OPTICAL = 4800
OFFSET = (0.3, -0.2)
BASE = (0.85, 0.55, 0.32)
# v700-35mm: four columns of six frames, 26 x 38 mm.
FRAMES = [(x, 9 + 38 * k, 26, 38) for x in (6, 43.5, 81, 118.5) for k in range(6)]


def scene(x, y, realistic=True):
    xm = x * 25.4 / OPTICAL - OFFSET[0]
    ym = y * 25.4 / OPTICAL - OFFSET[1]
    for n, (fx, fy, fw, fh) in enumerate(FRAMES, start=1):
        if not (fx - 1 <= xm <= fx + fw + 1 and fy - 1 <= ym <= fy + fh + 1):
            continue
        u = (xm - fx - 1) / (fw - 2)
        v = (ym - fy - 1) / (fh - 2)
        if u < 0 or u > 1 or v < 0 or v > 1:
            return BASE
        dens = (0.3 + 0.5 * v, 0.5 + 0.3 * v, 0.9 - 0.2 * v)
        if (u - 0.5) ** 2 + (v - 0.55) ** 2 < 0.04:
            dens = (0.9, 0.15, 0.1)
        if v < 0.06 and u < 0.05 * n and math.floor(40 * u) % 2 == 0:
            dens = (0, 0, 0)
        g = 0.0
        if realistic:
            g = 0.07 * noise(math.floor(xm / 0.008) + 1048576, math.floor(ym / 0.008) + 1048576)
        return tuple(BASE[c] * 10 ** (-1.6 * dens[c] - g) for c in range(3))
    return (0.97, 0.97, 0.97)


nz = np.loadtxt(f"{d}/noise.txt", ndmin=2)
print("noise", max(abs(noise(int(a), int(b)) - n) for a, b, n in nz))

sc = np.loadtxt(f"{d}/scene.txt", ndmin=2)
print("scene", max(abs(scene(r[0], r[1])[c] - r[2 + c]) for r in sc for c in range(3)))

# One 8-bit colour pass at RES dpi without blur, ESC/I tone curve in force.
res, X, Y, W, H = (int(v) for v in open(f"{d}/render.txt").read().split())
got = np.fromfile(f"{d}/render.bin", dtype=np.uint8).reshape(H, W, 3)
e = OPTICAL / res
want = np.zeros((H, W, 3), dtype=np.int64)
for i in range(H):
    for j in range(W):
        rgb = scene(e * (X + j + 0.5), e * (Y + i + 0.5))
        for k in range(3):
            v = rgb[k] + 0.004 * noise(X + j, 3 * (Y + i) + k)
            v = min(max((v - 0.012) * 1.25, 0.0), 1.0)
            want[i, j, k] = math.floor(255 * v + 0.5)
print("render", int(np.abs(want - got.astype(np.int64)).max()))

grid = np.loadtxt(f"{d}/blur_in.txt").reshape(17, 23, 3)
for s in ("1.0", "1.5", "2.5"):
    out = np.loadtxt(f"{d}/blur_{s}.txt").reshape(17, 23, 3)
    ref = gaussian_filter1d(grid, float(s), axis=1, mode="nearest", truncate=3.0)
    ref = gaussian_filter1d(ref, float(s), axis=0, mode="nearest", truncate=3.0)
    print(f"blur{s}", float(np.abs(ref - out).max()))
