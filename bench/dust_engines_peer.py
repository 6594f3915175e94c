#!/usr/bin/python3
"""The defect engines benchmark's peer for shape verification:
scikit-image's measurement of every 8-connected component of the mask that
bench/dust_engines_bench.cpp writes (one byte a pixel, W x H): label with
connectivity 2, then regionprops and, for every region, its area, bounding
box, centroid and second central moments (through inertia_tensor_eigvals),
which is what verification measures before it judges. Prints one line per
run: the seconds of the whole run, the seconds of label alone, and the
number of regions; the file read is excluded. Runs on one thread.

    /usr/bin/python3 bench/dust_engines_peer.py MASKFILE W H RUNS

The faint-hair peer: scikit-image's sato filter (black ridges, sigma 1) on
a W x H plane of 32-bit floats; prints the seconds of each run.

    /usr/bin/python3 bench/dust_engines_peer.py sato PLANEFILE W H RUNS

With "close" first, the peer of the infrared engine: OpenCV's grey closing
(cv2.morphologyEx, MORPH_CLOSE, a (2R+1)-square) of the natural logarithm of
the infrared plane (W x H float32 samples, floored at 1e-4). Prints the
seconds of each closing, one a line; the read and the logarithm are
excluded. OpenCV uses as many threads as the process may.

    /usr/bin/python3 bench/dust_engines_peer.py close IRFILE W H R RUNS

With "tiles" first, the peer of the dust network's tile building: the W x H
picture (float32, red, green, blue interleaved) padded by numpy.pad with
mode 'symmetric' (64 pixels before, as much as the last tiles need after),
then for each 2048-px tile on the 1920 grid: log2(max(v, 1e-4)) in float32,
each channel's mean (accumulated in float64) subtracted, and the three
planes laid out one after another. Prints the seconds of each run (pad
included, the read excluded), one a line, on one thread.

    /usr/bin/python3 bench/dust_engines_peer.py tiles PICFILE W H RUNS
"""
import sys
import time

import numpy as np


def close(path, W, H, R, runs):
    import cv2
    li = np.log(np.maximum(np.fromfile(path, dtype=np.float32).reshape(H, W), 1e-4)).astype(np.float32)
    kernel = np.ones((2 * R + 1, 2 * R + 1), np.uint8)
    for _ in range(runs):
        t0 = time.perf_counter()
        cv2.morphologyEx(li, cv2.MORPH_CLOSE, kernel)
        print("%.9f" % (time.perf_counter() - t0), flush=True)


def sato(path, W, H, runs):
    from skimage.filters import sato as ridge
    plane = np.fromfile(path, dtype=np.float32).reshape(H, W)
    for _ in range(runs):
        t0 = time.perf_counter()
        ridge(plane, sigmas=[1], black_ridges=True)
        print("%.9f" % (time.perf_counter() - t0), flush=True)


def tiles(path, W, H, runs):
    T, C, M = 2048, 1920, 64
    pic = np.fromfile(path, dtype=np.float32).reshape(H, W, 3)
    origins = [(tx, ty) for ty in range(0, H, C) for tx in range(0, W, C)]
    after_x = max(0, origins[-1][0] - M + T - W)
    after_y = max(0, origins[-1][1] - M + T - H)
    floor = np.float32(1e-4)
    for _ in range(runs):
        t0 = time.perf_counter()
        padded = np.pad(pic, ((M, after_y), (M, after_x), (0, 0)), mode="symmetric")
        for tx, ty in origins:
            t = np.log2(np.maximum(padded[ty:ty + T, tx:tx + T, :], floor))
            means = t.mean(axis=(0, 1), dtype=np.float64).astype(np.float32)
            np.ascontiguousarray((t - means).transpose(2, 0, 1))
        print("%.9f" % (time.perf_counter() - t0), flush=True)


def main():
    if sys.argv[1] == "tiles":
        tiles(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    if sys.argv[1] == "sato":
        sato(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    if sys.argv[1] == "close":
        close(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
        return
    path, W, H, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    from skimage.measure import label, regionprops
    m = np.fromfile(path, dtype=np.uint8).reshape(H, W) > 0
    for _ in range(runs):
        t0 = time.perf_counter()
        lab = label(m, connectivity=2)
        t1 = time.perf_counter()
        n = 0
        for r in regionprops(lab):
            r.area, r.bbox, r.centroid, r.inertia_tensor_eigvals
            n += 1
        t = time.perf_counter() - t0
        print("%.9f %.9f %d" % (t, t1 - t0, n), flush=True)


if __name__ == "__main__":
    main()
