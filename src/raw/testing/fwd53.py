# Reference forward transform for the CRX wavelet tests: the reversible 5/3
# lifting of ITU-T T.800 (Annex F, F.4.8.2) with whole-sample symmetric
# extension, applied vertically then horizontally per level. Prints a random
# plane and its bands (band 0 the coarsest low band, then per level from the
# coarsest: high-horizontal, high-vertical, high-both), each as
# "width height" followed by its values row-major.
#
# usage: fwd53.py WIDTH HEIGHT LEVELS SEED
import sys

import numpy as np


def fwd1d(x):
    n = x.shape[0]
    if n == 1:
        return x.copy(), x[:0].copy()
    ext = x if n % 2 else np.concatenate([x, x[-2:-1]])  # x[n] mirrors x[n-2]
    even = ext[0::2]
    odd = x[1::2]
    right = even[1:odd.shape[0] + 1]
    d = odd - np.floor_divide(even[:odd.shape[0]] + right, 2)
    dl = np.concatenate([d[:1], d])  # d[-1] mirrors d[0]
    nl = (n + 1) // 2
    dr = np.concatenate([d, d[-1:]])[:nl]
    s = x[0::2] + np.floor_divide(dl[:nl] + dr + 2, 4)
    return s, d


def fwd_axis(a, axis):
    lo, hi = [], []
    for v in np.moveaxis(a, axis, 0).T:
        s, d = fwd1d(v)
        lo.append(s)
        hi.append(d)
    lo = np.array(lo).T
    hi = np.array(hi).T
    return np.moveaxis(lo, 0, axis), np.moveaxis(hi, 0, axis)


def level(a):
    vl, vh = fwd_axis(a, 0)      # vertical: rows low / high
    ll, lh = fwd_axis(vl, 1)     # horizontal on the low rows
    hl, hh = fwd_axis(vh, 1)     # horizontal on the high rows
    return ll, lh, hl, hh


def main():
    w, h, levels, seed = (int(v) for v in sys.argv[1:5])
    rng = np.random.default_rng(seed)
    plane = rng.integers(-8192, 8192, size=(h, w), dtype=np.int64)
    bands = [None] * (3 * levels + 1)
    cur = plane
    for k in range(levels - 1, -1, -1):
        cur, b1, b2, b3 = level(cur)
        bands[3 * k + 1], bands[3 * k + 2], bands[3 * k + 3] = b1, b2, b3
    bands[0] = cur
    out = []
    for a in [plane] + bands:
        out.append("%d %d" % (a.shape[1], a.shape[0]))
        out.append(" ".join(str(int(v)) for v in a.reshape(-1)))
    print("\n".join(out))


main()
