#!/usr/bin/python3
# Reference for loading a picture as an emulated film frame, from pixels
# decoded by tools we did not write: a binary PPM from `djpeg -ppm`, or raw
# 16-bit RGBA from ImageMagick (`convert in.png -depth 16 rgba:out`).
#
#   loadref.py ppm FILE LENGTH_MM ACROSS_MM
#   loadref.py rgba16 FILE W H LENGTH_MM ACROSS_MM
#
# Prints the crop's width and height, then every pixel's linear R G B
# (32-bit reals, sRGB decoded) row by row, one pixel a line.
import sys
import numpy as np


def read_ppm(path):
    data = open(path, "rb").read()
    fields = []
    i = 0
    while len(fields) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(data[i:j])
        i = j
    i += 1
    assert fields[0] == b"P6" and int(fields[3]) == 255
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[i:i + w * h * 3], dtype=np.uint8).reshape(h, w, 3)


def read_rgba16(path, w, h):
    raw = np.frombuffer(open(path, "rb").read(), dtype=">u2").astype(np.uint64).reshape(h, w, 4)
    a = raw[:, :, 3:4]
    # Colour premultiplied by alpha, then the high byte.
    return ((raw[:, :, :3] * a // 65535) >> 8).astype(np.uint8)


def main():
    if sys.argv[1] == "ppm":
        pix = read_ppm(sys.argv[2])
        lmm, amm = float(sys.argv[3]), float(sys.argv[4])
    else:
        pix = read_rgba16(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        lmm, amm = float(sys.argv[5]), float(sys.argv[6])
    h, w = pix.shape[0], pix.shape[1]
    a = lmm / amm
    if w / h > a:
        cw, ch = int(a * h), h
    else:
        cw, ch = w, int(w / a)
    ox, oy = (w - cw) // 2, (h - ch) // 2
    e = np.arange(256) / 255.0
    table = np.where(e <= 0.04045, e / 12.92, ((e + 0.055) / 1.055) ** 2.4).astype(np.float32)
    crop = pix[oy:oy + ch, ox:ox + cw]
    lin = table[crop]
    print(cw, ch)
    for row in lin:
        for p in row:
            print(repr(float(p[0])), repr(float(p[1])), repr(float(p[2])))


main()
