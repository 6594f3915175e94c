#!/usr/bin/python3
"""The target benchmark's peers, started by bench/targets_bench.cpp.

  targets_peer.py find RAW W H RUNS
      RAW holds W x H x 3 little-endian float32 linear samples. Writes the
      8-bit sRGB copy that OpenCV's mcc detector wants and the 16-bit TIFF
      that ArgyllCMS scanin wants (untimed), then times RUNS detections of
      each: prints "mcc SECONDS CHARTS" and "scanin SECONDS OK" lines.

  targets_peer.py profile DATA RUNS
      DATA holds lines "ID R G B L A B" (linear RGB normalised to 1, Lab D50).
      Writes them as an ArgyllCMS .ti3 (RGB as 0..100), times RUNS runs of
      colprof -a s (shaper + matrix input profile) and prints "colprof
      SECONDS" lines, then "profcheck MEAN MAX" from profcheck -k (CIEDE2000).
"""
import os
import re
import subprocess
import sys
import time

import cv2
import numpy as np
import tifffile

REF = "/usr/share/color/argyll/ref/"


def find(raw, w, h, runs):
    pic = np.fromfile(raw, dtype="<f4").reshape(h, w, 3)
    pic = np.clip(pic, 0, 1)
    base = os.path.splitext(raw)[0]
    srgb = np.where(pic <= 0.0031308, 12.92 * pic, 1.055 * np.power(pic, 1 / 2.4) - 0.055)
    img = np.round(np.clip(srgb, 0, 1) * 255).astype(np.uint8)[:, :, ::-1].copy()
    tif = base + ".16.tif"
    tifffile.imwrite(tif, np.round(pic * 65535).astype(np.uint16), photometric="rgb")
    for _ in range(runs):
        det = cv2.mcc.CCheckerDetector_create()
        t0 = time.perf_counter()
        ok = det.process(img, cv2.mcc.MCC24, 1)
        t = time.perf_counter() - t0
        print("mcc %.9f %d" % (t, len(det.getListColorChecker()) if ok else 0), flush=True)
    for _ in range(runs):
        t0 = time.perf_counter()
        r = subprocess.run(["scanin", "-o", tif, REF + "ColorChecker.cht"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, cwd=os.path.dirname(tif))
        t = time.perf_counter() - t0
        print("scanin %.9f %d" % (t, 1 if r.returncode == 0 else 0), flush=True)


def profile(data, runs):
    rows = [l.split() for l in open(data) if l.strip()]
    base = os.path.splitext(data)[0]
    with open(base + ".ti3", "w") as f:
        f.write('CTI3\n\nDESCRIPTOR "benchmark scan"\nORIGINATOR "targets_peer"\n')
        f.write('KEYWORD "DEVICE_CLASS"\nDEVICE_CLASS "INPUT"\nKEYWORD "COLOR_REP"\nCOLOR_REP "LAB_RGB"\n\n')
        f.write("NUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B LAB_L LAB_A LAB_B\n"
                "END_DATA_FORMAT\n\n")
        f.write("NUMBER_OF_SETS %d\nBEGIN_DATA\n" % len(rows))
        for r in rows:
            rgb = [min(100.0, max(0.0, float(v) * 100)) for v in r[1:4]]
            f.write("%s %.6f %.6f %.6f %s %s %s\n" % (r[0], rgb[0], rgb[1], rgb[2], r[4], r[5], r[6]))
        f.write("END_DATA\n")
    icc = base + ".icm"
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(["colprof", "-a", "s", "-O", icc, base], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        print("colprof %.9f" % (time.perf_counter() - t0), flush=True)
    out = subprocess.run(["profcheck", "-k", base + ".ti3", icc], capture_output=True, text=True).stdout
    m = re.search(r"max\.? = ([0-9.]+), avg\.? = ([0-9.]+)", out)
    if m:
        print("profcheck %s %s" % (m.group(2), m.group(1)))
    else:
        print("profcheck-output " + out.replace("\n", " | "))


def main():
    if sys.argv[1] == "find":
        find(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    else:
        profile(sys.argv[2], int(sys.argv[3]))


if __name__ == "__main__":
    main()
