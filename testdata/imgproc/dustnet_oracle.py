# Reference answers for the dust network engine's tests, from numpy, scipy
# and OpenCV.
#
# Usage: dustnet_oracle.py KIND DIR, DIR/cases.txt holding one case per line.
#
#   tiles       "k W H": DIR/pic<k>.bin is a W x H picture (float32, red,
#               green, blue interleaved, row by row) and DIR/tile<k>_<j>.bin
#               the j-th network input built from it (three planes of 2048 x
#               2048 float32). The expected input of the tile whose core
#               starts at (tx, ty), tx and ty on a grid of 1920: the 2048 x
#               2048 pixels from (tx - 64, ty - 64) of the picture padded by
#               numpy.pad(mode='symmetric') (the edge sample repeated),
#               log2(max(v, 1e-4)) in float64, less each channel's mean. Prints one line per
#               dumped tile, "k j tx ty err", err the largest absolute
#               difference from the expected tile it is closest to.
#   hysteresis  "k W H": DIR/seeds<k>.u8 holds bytes 0, 1, 2; writes
#               DIR/want<k>.u8: 1 on the 8-connected components
#               (scipy.ndimage.label with a 3 x 3 block of ones) of the
#               non-zero bytes that hold a 2, else 0.
#   resize      "k w h W H": DIR/plane<k>.bin (w x h float32) resized to
#               W x H by cv2.resize with INTER_LINEAR, written to
#               DIR/resized<k>.bin.
import sys

import numpy as np

T, C, M = 2048, 1920, 64


def mirrored(n, start):
    """The picture indices that T samples from start read on an axis of n,
    mirrored with the edge sample repeated: numpy.pad(mode='symmetric') of
    the indices. numpy mirrors a pad wider than the array in pieces that do
    not continue the mirrored pattern (numpy 1.24: a 31-px row padded by
    2048 goes wrong from the 374th sample on), so the pad is laid on at
    most n at a time, each piece a single reflection about an edge of the
    repeated picture."""
    before, after = max(0, -start), max(0, start + T - n)
    idx, b, a = np.arange(n), 0, 0
    while b < before or a < after:
        pb, pa = min(n, before - b), min(n, after - a)
        idx = np.pad(idx, (pb, pa), mode="symmetric")
        b, a = b + pb, a + pa
    return idx[start + before:start + before + T]


def tiles(d, cases):
    for k, W, H in cases:
        pic = np.fromfile("%s/pic%d.bin" % (d, k), dtype=np.float32).reshape(H, W, 3).astype(np.float64)
        want = {}
        for ty in range(0, H, C):
            for tx in range(0, W, C):
                t = np.log2(np.maximum(pic[np.ix_(mirrored(H, ty - M), mirrored(W, tx - M))], 1e-4))
                t -= t.mean(axis=(0, 1))
                want[(tx, ty)] = np.ascontiguousarray(t.transpose(2, 0, 1))
        j = 0
        while True:
            try:
                got = np.fromfile("%s/tile%d_%d.bin" % (d, k, j), dtype=np.float32)
            except FileNotFoundError:
                break
            got = got.reshape(3, T, T).astype(np.float64)
            best = min((float(np.abs(got - w).max()), o) for o, w in want.items())
            print("%d %d %d %d %.3g" % (k, j, best[1][0], best[1][1], best[0]))
            j += 1


def hysteresis(d, cases):
    from scipy import ndimage
    for k, W, H in cases:
        s = np.fromfile("%s/seeds%d.u8" % (d, k), dtype=np.uint8).reshape(H, W)
        lab, _ = ndimage.label(s > 0, structure=np.ones((3, 3)))
        keep = np.unique(lab[s == 2])
        out = np.isin(lab, keep[keep > 0]).astype(np.uint8)
        out.tofile("%s/want%d.u8" % (d, k))


def resize(d, cases):
    import cv2
    for k, w, h, W, H in cases:
        p = np.fromfile("%s/plane%d.bin" % (d, k), dtype=np.float32).reshape(h, w)
        out = cv2.resize(p, (W, H), interpolation=cv2.INTER_LINEAR)
        np.ascontiguousarray(out, dtype=np.float32).tofile("%s/resized%d.bin" % (d, k))


def main():
    kind, d = sys.argv[1], sys.argv[2]
    with open(d + "/cases.txt") as f:
        cases = [tuple(int(v) for v in line.split()) for line in f if line.strip()]
    {"tiles": tiles, "hysteresis": hysteresis, "resize": resize}[kind](d, cases)


if __name__ == "__main__":
    main()
