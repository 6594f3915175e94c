#!/usr/bin/python3
"""The dust-mask reply benchmark's peer: numpy.packbits(m, bitorder='little')
plus numpy.count_nonzero(m) on the mask that bench/dustmask_bench.cpp
writes (one byte a pixel). Prints one line per run: the seconds of that
run, the file read excluded.

    /usr/bin/python3 bench/dustmask_peer.py MASKFILE RUNS
"""
import sys
import time

import numpy as np


def main():
    m = np.fromfile(sys.argv[1], dtype=np.uint8)
    runs = int(sys.argv[2])
    for _ in range(runs):
        t0 = time.perf_counter()
        bits = np.packbits(m, bitorder='little')
        count = np.count_nonzero(m)
        t = time.perf_counter() - t0
        print("%.9f %d %d" % (t, bits.size, count))


if __name__ == "__main__":
    main()
