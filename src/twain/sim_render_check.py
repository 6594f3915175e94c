# Evaluates the simulated scanner's picture formula with numpy and compares a
# scan with it. Arguments: the raw scan (little-endian 16-bit samples, red,
# green, blue, row by row), its width, height and bits, the scan frame (left,
# top, right, bottom in inches), the x and y resolutions, 1 when the picture
# is inverted, and the gamma (0 or 1 for none). Exits 1 on any difference
# above one step, or when the size does not follow the frame and the
# 40-megapixel cap.
import sys

import numpy as np

path = sys.argv[1]
w, h, bits = (int(a) for a in sys.argv[2:5])
left, top, right, bottom, xres, yres = (float(a) for a in sys.argv[5:11])
invert = sys.argv[11] == "1"
gamma = float(sys.argv[12])


def round_half_away(v):
    return int(np.sign(v) * np.floor(abs(v) + 0.5))


want_w = round_half_away((right - left) * xres)
want_h = round_half_away((bottom - top) * yres)
if want_w * want_h > 40000000:
    want_h = want_h * 4000 // max(want_w, 1)
    want_w = 4000
if (want_w, want_h) != (w, h):
    print(f"size {w}x{h}, formula {want_w}x{want_h}")
    sys.exit(1)

got = np.fromfile(path, dtype="<u2").reshape(h, w, 3).astype(np.int64)
x = left + np.arange(w, dtype=np.float64) / xres
worst = 0
for start in range(0, h, 256):  # blocks of rows keep the memory small
    rows = np.arange(start, min(h, start + 256), dtype=np.float64)
    y = (top + rows / yres)[:, None]
    inside = (x[None, :] >= 0.05) & (x[None, :] <= 1.41) & (y >= 0.05) & (y <= 0.93)
    e = np.where(inside, 0.5 + 0.4 * np.sin(9 * x[None, :]) * np.cos(7 * y), 0.0)
    g = 1 - 0.8 * e
    v = np.stack([g * 0.85, g * 0.55, g * 0.30], axis=-1)
    if invert:
        v = 1 - v
    if gamma > 0 and gamma != 1:
        v = v ** (1 / gamma)
    want = np.floor(v * (2 ** bits - 1) + 0.5).astype(np.int64)
    worst = max(worst, int(np.abs(got[start:start + len(rows)] - want).max()))
print(f"{w}x{h} at {bits} bits: largest difference {worst}")
sys.exit(0 if worst <= 1 else 1)
