# The expected samples of a simulated V700 scan of the 35 mm strip holder,
# computed from the description of the simulated scene (not from its code):
# frames of 26 x 38 mm in four columns, each a vertical density gradient with
# a red disc at its centre and n tick marks along its top edge, film base in
# the 1 mm border, open light outside. No blur, noise or grain; the host has
# loaded straight gamma tables.
#
# Usage: scan_truth.py OPTICAL DPI X Y W H BITS STEP
# Prints "ROW COL R G B" for every STEP-th row and column of the window.
import sys

import numpy as np

optical, dpi, X, Y, W, H, bits, step = (int(a) for a in sys.argv[1:9])
BASE = np.array([0.85, 0.55, 0.32])
OPEN = np.array([0.97, 0.97, 0.97])
FRAMES = [(x, 9 + 38 * k, 26, 38) for x in (6, 43.5, 81, 118.5) for k in range(6)]

e = optical / dpi
rows = np.arange(0, H, step)
cols = np.arange(0, W, step)
jj, ii = np.meshgrid(cols, rows)
xm = e * (X + jj + 0.5) * 25.4 / optical
ym = e * (Y + ii + 0.5) * 25.4 / optical

light = np.broadcast_to(OPEN, xm.shape + (3,)).copy()
decided = np.zeros(xm.shape, bool)
for n, (fx, fy, fw, fh) in enumerate(FRAMES, start=1):
    inside = (~decided) & (xm >= fx - 1) & (xm <= fx + fw + 1) & (ym >= fy - 1) & (ym <= fy + fh + 1)
    u = (xm - fx - 1) / (fw - 2)
    v = (ym - fy - 1) / (fh - 2)
    border = inside & ((u < 0) | (u > 1) | (v < 0) | (v > 1))
    pic = inside & ~border
    dens = np.stack([0.3 + 0.5 * v, 0.5 + 0.3 * v, 0.9 - 0.2 * v], axis=-1)
    disc = (u - 0.5) ** 2 + (v - 0.55) ** 2 < 0.04
    dens[disc] = [0.9, 0.15, 0.1]
    ticks = (v < 0.06) & (u < 0.05 * n) & (np.floor(40 * u) % 2 == 0)
    dens[ticks] = 0
    trans = BASE * 10.0 ** (-1.6 * dens)
    light[pic] = trans[pic]
    light[border] = BASE
    decided |= inside

top = 255 if bits == 8 else 65535
vals = np.floor(np.clip(light, 0, 1) * top + 0.5).astype(np.int64)
for (i, j), rgb in zip(zip(ii.ravel(), jj.ravel()), vals.reshape(-1, 3)):
    print(i, j, *rgb)
