# Reference separable filters for the float-plane tests, from scipy.ndimage
# (every filter with mode 'nearest': outside samples repeat the edge).
#
# Usage: planes_oracle.py DIR. DIR/cases.txt holds one case per line,
# "kind w h arg"; case k reads the float32 plane DIR/in<k>.bin and writes
# the float32 answer DIR/out<k>.bin:
#   binomial3  correlate1d with (1/4, 1/2, 1/4) along rows, then columns
#   box        uniform_filter1d of size 2*arg+1 along rows, then columns
#   gauss      correlate1d along rows, then columns, with the float32 taps
#              exp(-(i-r)^2 / (2 sigma^2)) / their float32 sum, r =
#              ceil(3 sigma), sigma = arg
#   max, min   maximum_filter / minimum_filter of size 2*arg+1
import math
import sys

import numpy as np
from scipy import ndimage

d = sys.argv[1]
with open(d + "/cases.txt") as f:
    cases = [line.split() for line in f if line.strip()]
for k, (kind, w, h, arg) in enumerate(cases):
    w, h = int(w), int(h)
    a = np.fromfile(d + "/in%d.bin" % k, dtype=np.float32).reshape(h, w).astype(np.float64)
    if kind == "binomial3":
        t = np.array([0.25, 0.5, 0.25])
        out = ndimage.correlate1d(ndimage.correlate1d(a, t, axis=1, mode="nearest"), t, axis=0, mode="nearest")
    elif kind == "box":
        n = 2 * int(arg) + 1
        out = ndimage.uniform_filter1d(ndimage.uniform_filter1d(a, n, axis=1, mode="nearest"), n, axis=0, mode="nearest")
    elif kind == "gauss":
        s = float(arg)
        r = math.ceil(3 * s)
        t = np.array([math.exp(-((i - r) ** 2) / (2 * s * s)) for i in range(2 * r + 1)], dtype=np.float32)
        t = (t / np.float32(t.sum(dtype=np.float32))).astype(np.float64)
        out = ndimage.correlate1d(ndimage.correlate1d(a, t, axis=1, mode="nearest"), t, axis=0, mode="nearest")
    elif kind in ("max", "min"):
        n = 2 * int(arg) + 1
        f = ndimage.maximum_filter if kind == "max" else ndimage.minimum_filter
        out = f(a, size=(n, n), mode="nearest")
    else:
        sys.exit("unknown case kind " + kind)
    np.ascontiguousarray(out.astype(np.float32)).tofile(d + "/out%d.bin" % k)
