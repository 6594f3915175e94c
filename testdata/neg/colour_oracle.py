#!/usr/bin/python3
"""Reference colour arithmetic in numpy, written from the CIE formulas.

Usage: colour_oracle.py IN OUT

IN holds one case per line: a kind and three (or six) numbers.
  lab2xyz L a b        -> X Y Z
  xyz2lab X Y Z        -> L a b
  srgb2lab r g b       -> L a b   (linear sRGB, D50-adapted)
  rec2lab lr lg lb     -> L a b   (log2 of linear Rec.2020)
  de L1 a1 b1 L2 a2 b2 -> dE00
  checker              -> 24 lines "r g b" of the chart in linear sRGB,
                          then 24 lines in linear Rec.2020
OUT gets the results, one line per result, in %.17g.
"""
import sys

import numpy as np

D50 = np.array([0.96422, 1.0, 0.82521])
EPS = 216.0 / 24389.0
KAPPA = 24389.0 / 27.0

SRGB_TO_XYZ = np.array([[0.4360747, 0.3850649, 0.1430804],
                        [0.2225045, 0.7168786, 0.0606169],
                        [0.0139322, 0.0971045, 0.7141733]])
XYZ_TO_SRGB = np.array([[3.1338561, -1.6168667, -0.4906146],
                        [-0.9787684, 1.9161415, 0.0334540],
                        [0.0719453, -0.2289914, 1.4052427]])
REC_TO_SRGB = np.array([[1.660491, -0.5876411, -0.0728499],
                        [-0.1245505, 1.1328999, -0.0083494],
                        [-0.0181508, -0.1005789, 1.1187297]])
SRGB_TO_REC = np.array([[0.627404, 0.329282, 0.0433136],
                        [0.069097, 0.91954, 0.0113612],
                        [0.0163916, 0.0880132, 0.895595]])

CHECKER = np.array([
    [37.54, 14.37, 14.92], [64.66, 19.27, 17.50], [49.32, -3.82, -22.54],
    [43.46, -12.74, 22.72], [54.94, 9.61, -24.79], [70.48, -32.26, -0.37],
    [62.73, 35.83, 56.50], [39.43, 10.75, -45.17], [50.57, 48.64, 16.67],
    [30.10, 22.54, -20.87], [71.77, -24.13, 58.19], [71.51, 18.24, 67.37],
    [28.37, 15.42, -49.80], [54.38, -39.72, 32.27], [42.43, 51.05, 28.62],
    [81.80, 2.67, 80.41], [50.63, 51.28, -14.12], [49.57, -29.71, -28.32],
    [95.19, -1.03, 2.93], [81.29, -0.57, 0.44], [66.89, -0.75, -0.06],
    [50.76, -0.13, 0.14], [35.63, -0.46, -0.48], [20.64, 0.07, -0.46]])


def lab2xyz(lab):
    lab = np.asarray(lab, dtype=np.float64)
    fy = (lab[..., 0] + 16.0) / 116.0
    f = np.stack([fy + lab[..., 1] / 500.0, fy, fy - lab[..., 2] / 200.0], axis=-1)
    t3 = f ** 3
    return np.where(t3 > EPS, t3, (116.0 * f - 16.0) / KAPPA) * D50


def xyz2lab(xyz):
    t = np.asarray(xyz, dtype=np.float64) / D50
    f = np.where(t > EPS, np.cbrt(t), (KAPPA * t + 16.0) / 116.0)
    return np.stack([116.0 * f[..., 1] - 16.0, 500.0 * (f[..., 0] - f[..., 1]),
                     200.0 * (f[..., 1] - f[..., 2])], axis=-1)


def srgb2lab(rgb):
    return xyz2lab(np.asarray(rgb) @ SRGB_TO_XYZ.T)


def rec2lab(logrgb):
    return srgb2lab(np.exp2(np.asarray(logrgb)) @ REC_TO_SRGB.T)


def de2000(lab1, lab2):
    L1, a1, b1 = lab1.T
    L2, a2, b2 = lab2.T
    cbar = (np.hypot(a1, b1) + np.hypot(a2, b2)) / 2
    g = 0.5 * (1 - np.sqrt(cbar ** 7 / (cbar ** 7 + 25.0 ** 7)))
    a1p, a2p = (1 + g) * a1, (1 + g) * a2
    c1p, c2p = np.hypot(a1p, b1), np.hypot(a2p, b2)
    h1p = np.where((a1p == 0) & (b1 == 0), 0.0, np.degrees(np.arctan2(b1, a1p)) % 360)
    h2p = np.where((a2p == 0) & (b2 == 0), 0.0, np.degrees(np.arctan2(b2, a2p)) % 360)
    prod = c1p * c2p
    dh = h2p - h1p
    dh = np.where(dh > 180, dh - 360, np.where(dh < -180, dh + 360, dh))
    dh = np.where(prod == 0, 0.0, dh)
    dH = 2 * np.sqrt(prod) * np.sin(np.radians(dh) / 2)
    lbar = (L1 + L2) / 2
    cbarp = (c1p + c2p) / 2
    s = h1p + h2p
    hbar = np.where(np.abs(h1p - h2p) <= 180, s / 2, np.where(s < 360, (s + 360) / 2, (s - 360) / 2))
    hbar = np.where(prod == 0, s, hbar)
    T = (1 - 0.17 * np.cos(np.radians(hbar - 30)) + 0.24 * np.cos(np.radians(2 * hbar))
         + 0.32 * np.cos(np.radians(3 * hbar + 6)) - 0.20 * np.cos(np.radians(4 * hbar - 63)))
    dtheta = 30 * np.exp(-((hbar - 275) / 25) ** 2)
    rc = 2 * np.sqrt(cbarp ** 7 / (cbarp ** 7 + 25.0 ** 7))
    sl = 1 + 0.015 * (lbar - 50) ** 2 / np.sqrt(20 + (lbar - 50) ** 2)
    sc = 1 + 0.045 * cbarp
    sh = 1 + 0.015 * cbarp * T
    rt = -np.sin(np.radians(2 * dtheta)) * rc
    tl, tc, th = (L2 - L1) / sl, (c2p - c1p) / sc, dH / sh
    return np.sqrt(tl ** 2 + tc ** 2 + th ** 2 + rt * tc * th)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    out = []
    fns = {"lab2xyz": lab2xyz, "xyz2lab": xyz2lab, "srgb2lab": srgb2lab, "rec2lab": rec2lab}
    with open(src) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            kind, nums = parts[0], np.array([float(x) for x in parts[1:]])
            if kind in fns:
                out.append(fns[kind](nums.reshape(1, 3))[0])
            elif kind == "de":
                out.append([de2000(nums[:3].reshape(1, 3), nums[3:].reshape(1, 3))[0]])
            elif kind == "checker":
                srgb = lab2xyz(CHECKER) @ XYZ_TO_SRGB.T
                out.extend(srgb)
                out.extend(srgb @ SRGB_TO_REC.T)
            else:
                raise SystemExit("unknown case " + kind)
    with open(dst, "w") as f:
        for row in out:
            f.write(" ".join("%.17g" % v for v in row) + "\n")


main()
