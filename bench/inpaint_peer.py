#!/usr/bin/python3
"""The healing benchmark's peer: OpenCV's cv2.inpaint (Telea and
Navier-Stokes, radius 3) on the frame bench/inpaint_bench.cpp writes, on the
whole frame and per defect region (each connected defect cut out with a
margin of 8 pixels and healed alone). Prints time and PSNR against the clean
frame, whole frame, 8-bit.

    /usr/bin/python3 bench/inpaint_peer.py [DIR]   (default /tmp/inpaint_bench)
"""
import os
import sys
import time

import cv2
import numpy as np


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 10 * np.log10(255.0 ** 2 / mse)


def main():
    d = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("INPAINT_BENCH_DIR", "/tmp/inpaint_bench")
    clean = cv2.imread(os.path.join(d, "clean.ppm"), cv2.IMREAD_COLOR)
    specked = cv2.imread(os.path.join(d, "specked.ppm"), cv2.IMREAD_COLOR)
    mask = cv2.imread(os.path.join(d, "mask.pgm"), cv2.IMREAD_GRAYSCALE)
    if clean is None or specked is None or mask is None:
        sys.exit("run inpaint_bench first: no frame in " + d)
    print("frame %dx%d, %d defect pixels, unhealed PSNR %.2f dB"
          % (clean.shape[1], clean.shape[0], int(np.count_nonzero(mask)), psnr(specked, clean)))

    n, labels, stats, _ = cv2.connectedComponentsWithStats((mask > 0).astype(np.uint8), connectivity=8)
    margin = 8
    for name, flag in (("TELEA", cv2.INPAINT_TELEA), ("NS", cv2.INPAINT_NS)):
        t0 = time.perf_counter()
        whole = cv2.inpaint(specked, mask, 3, flag)
        t_whole = time.perf_counter() - t0

        regions = specked.copy()
        t0 = time.perf_counter()
        for i in range(1, n):
            x, y, w, h, _ = stats[i]
            x0, y0 = max(0, x - margin), max(0, y - margin)
            x1, y1 = min(clean.shape[1], x + w + margin), min(clean.shape[0], y + h + margin)
            sub = cv2.inpaint(specked[y0:y1, x0:x1], mask[y0:y1, x0:x1], 3, flag)
            m = mask[y0:y1, x0:x1] > 0
            regions[y0:y1, x0:x1][m] = sub[m]
        t_regions = time.perf_counter() - t0
        print("%-5s whole frame %9.1f ms  PSNR %.2f dB" % (name, t_whole * 1e3, psnr(whole, clean)))
        print("%-5s %4d regions %9.1f ms  PSNR %.2f dB" % (name, n - 1, t_regions * 1e3, psnr(regions, clean)))


if __name__ == "__main__":
    main()
