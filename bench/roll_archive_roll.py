#!/usr/bin/env python3
"""Writes the synthetic roll of roll_archive_bench into a folder.

Usage: roll_archive_roll.py FOLDER SCALE
SCALE 1.0 is 12 x 120 MB 16-bit RGB TIFFs (smooth shapes with film grain),
12 x 30 MB random ".CR3" files and 12 x 8 MB JPEGs of noisy pictures; other
scales shrink every file by that factor.
"""
import io
import os
import sys

import numpy as np
import tifffile
from PIL import Image


def main():
    folder, scale = sys.argv[1], float(sys.argv[2])
    raw = os.path.join(folder, "raw")
    os.makedirs(raw, exist_ok=True)
    with open(os.path.join(folder, "roll.json"), "w") as f:
        f.write('{"id": "20240501-a", "name": "Bench"}')
    rng = np.random.default_rng(1)
    pixels = int(120e6 * scale / 6)
    w = int((pixels * 1.5) ** 0.5)
    h = pixels // w
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    for i in range(12):
        base = np.stack([0.5 + 0.3 * np.sin(xx / 150.0 + c + i) * np.cos(yy / 110.0) for c in range(3)], axis=-1)
        img = np.clip(base * 65535 + rng.integers(-128, 128, base.shape), 0, 65535).astype(np.uint16)
        tifffile.imwrite(os.path.join(raw, "%03d.tif" % (i + 1)), img, photometric="rgb", rowsperstrip=32)
        with open(os.path.join(raw, "%03d.CR3" % (i + 1)), "wb") as f:
            f.write(rng.bytes(int(30e6 * scale)))
        # A JPEG of about 8 MB (times the scale): a noisy picture at quality 95.
        side = int((8e6 * scale / 1.2) ** 0.5)
        pic = (rng.integers(0, 256, (side, side, 3)) // 2 + 64).astype(np.uint8)
        buf = io.BytesIO()
        Image.fromarray(pic).save(buf, "JPEG", quality=95)
        with open(os.path.join(raw, "%03d.jpg" % (i + 1)), "wb") as f:
            f.write(buf.getvalue())


if __name__ == "__main__":
    main()
