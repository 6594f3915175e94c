#!/usr/bin/python3
"""The healing benchmark's peer: OpenCV's cv2.inpaint (Telea and
Navier-Stokes, radius 3) on the frame bench/inpaint_bench.cpp writes, on the
whole frame and per defect region (each connected defect cut out with a
margin of 8 pixels and healed alone). Prints the median, fastest and
slowest time of the repetitions and the PSNR against the clean frame, whole
frame, 8-bit.

Same work as BM_Inpaint: the same frame (ours heals its linear-light floats,
the peer the 8-bit sRGB-coded bytes they were made from) and the same
defect mask; the frame is copied before the clock starts on both sides.
Inpaint finds its defects in the mask inside its time: the "regions+find"
line does the same (cv2.connectedComponentsWithStats inside the timed
work; OpenCV may run that on its own threads, as many as the cores given),
the "regions" line finds them before the clock starts. BM_Inpaint also measures the
picture's grain curve, which the peer has no counterpart of; BM_GrainCurveOf
times that part alone. cv2.inpaint has no parallel path, so the peer runs on one
thread whatever the cores; Inpaint uses all cores it is given. For the
one-core ratio run both under the same `taskset -c N`.

    /usr/bin/python3 bench/inpaint_peer.py [DIR] [--repetitions N]
        (DIR default $INPAINT_BENCH_DIR or /tmp/inpaint_bench; N default 5)
"""
import argparse
import os
import statistics
import sys
import time

import cv2
import numpy as np


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 10 * np.log10(255.0 ** 2 / mse)


def timed(fn, repetitions, setup=lambda: None):
    """Times fn(setup()) only; setup runs before the clock starts."""
    times, out = [], None
    for _ in range(repetitions):
        arg = setup()
        t0 = time.perf_counter()
        out = fn(arg)
        times.append((time.perf_counter() - t0) * 1e3)
    return out, times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir", nargs="?", default=os.environ.get("INPAINT_BENCH_DIR") or "/tmp/inpaint_bench")
    ap.add_argument("--repetitions", type=int, default=5)
    args = ap.parse_args()
    d = args.dir
    clean = cv2.imread(os.path.join(d, "clean.ppm"), cv2.IMREAD_COLOR)
    specked = cv2.imread(os.path.join(d, "specked.ppm"), cv2.IMREAD_COLOR)
    mask = cv2.imread(os.path.join(d, "mask.pgm"), cv2.IMREAD_GRAYSCALE)
    if clean is None or specked is None or mask is None:
        sys.exit("run inpaint_bench first: no frame in " + d)
    print("frame %dx%d, %d defect pixels, unhealed PSNR %.2f dB, %d repetitions"
          % (clean.shape[1], clean.shape[0], int(np.count_nonzero(mask)), psnr(specked, clean), args.repetitions))

    def find_regions():
        n, _, stats, _ = cv2.connectedComponentsWithStats((mask > 0).astype(np.uint8), connectivity=8)
        return n, stats

    (n, stats), t_label = timed(lambda _: find_regions(), args.repetitions)
    print("finding the %d regions from the mask: median %.1f ms" % (n - 1, statistics.median(t_label)))
    margin = 8
    for name, flag in (("TELEA", cv2.INPAINT_TELEA), ("NS", cv2.INPAINT_NS)):
        # Heals in place in a copy of the frame made before the clock starts,
        # as BM_Inpaint copies its frame with the timer paused.
        # "regions": the regions found before the clock starts; "regions+find":
        # found from the mask inside the timed work, as Inpaint finds its own.
        def regions(out, n=n, stats=stats):
            for i in range(1, n):
                x, y, w, h, _ = stats[i]
                x0, y0 = max(0, x - margin), max(0, y - margin)
                x1, y1 = min(clean.shape[1], x + w + margin), min(clean.shape[0], y + h + margin)
                sub = cv2.inpaint(specked[y0:y1, x0:x1], mask[y0:y1, x0:x1], 3, flag)
                m = mask[y0:y1, x0:x1] > 0
                out[y0:y1, x0:x1][m] = sub[m]
            return out

        whole, t_whole = timed(lambda _: cv2.inpaint(specked, mask, 3, flag), args.repetitions)
        per, t_regions = timed(regions, args.repetitions, specked.copy)
        found, t_found = timed(lambda out: regions(out, *find_regions()), args.repetitions, specked.copy)
        for label, out, t in (("whole frame", whole, t_whole), ("%4d regions" % (n - 1), per, t_regions),
                              ("regions+find", found, t_found)):
            print("%-5s %-12s median %9.1f ms (%.1f..%.1f)  PSNR %.2f dB"
                  % (name, label, statistics.median(t), min(t), max(t), psnr(out, clean)))


if __name__ == "__main__":
    main()
