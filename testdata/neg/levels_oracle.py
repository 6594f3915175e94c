#!/usr/bin/python3
"""Independent numpy computation of the density plane, its censored
percentiles and the neutral-axis helpers (modal ratio histogram, out-of-range
share), for neg's densstats and levels tests.

  levels_oracle.py plane DIR   reads DIR/size.i64 (W, H), DIR/pix.f32
                               (W*H*3 samples), DIR/base.f32 (3); writes
                               DIR/flags.u8, DIR/dens.f64, DIR/fit{0,1,2}.i64,
                               DIR/stats.f32 (censored low 3, high 3; present
                               low 3, high 3) and DIR/frac.f64. The
                               percentiles are taken over DIR/ours.f64 (the
                               tested plane's densities) when it is there, so
                               that a last-bit difference of log10 between
                               libraries cannot move a percentile.
  levels_oracle.py points DIR  reads DIR/pts.f64 (n*3) and DIR/cases.f64 (m*5:
                               channel, low, high, green low, green high);
                               writes DIR/hist.i64 (m*73: 72 bins, count),
                               DIR/ratio.f64 (m) and DIR/oor.f64 (m).
Percentiles are numpy.percentile(..., method='lower').
"""
import os
import sys

import numpy as np


def pct(vals, q):
    if len(vals) == 0:
        return 0.0
    return np.percentile(vals, q, method='lower')


def plane(d):
    w, h = np.fromfile(d + '/size.i64', dtype='<i8')
    pix = np.fromfile(d + '/pix.f32', dtype='<f4').reshape(int(w) * int(h), 3)
    base = np.fromfile(d + '/base.f32', dtype='<f4')
    finite = np.all(np.isfinite(pix), axis=1)
    inr = (pix >= np.float32(0.0025)) & (pix < np.float32(0.98))
    flags = (8 | inr[:, 0] * 1 | inr[:, 1] * 2 | inr[:, 2] * 4).astype(np.uint8)
    flags[~finite] = 0
    bb = np.maximum(base.astype(np.float64), 1e-6)
    with np.errstate(all='ignore'):
        dens = -np.log10(np.maximum(pix.astype(np.float64) / bb, 1e-5))
    dens[~finite] = np.nan
    flags.tofile(d + '/flags.u8')
    dens.astype('<f8').tofile(d + '/dens.f64')
    valid = (flags & 8) != 0
    for c in range(3):
        usable = valid & ((flags & 2) != 0) & ((flags & (1 << c)) != 0)
        np.nonzero(usable)[0].astype('<i8').tofile(d + '/fit%d.i64' % c)
    if os.path.exists(d + '/ours.f64'):
        dens = np.fromfile(d + '/ours.f64', dtype='<f8').reshape(-1, 3)
    out = []
    cl, ch = [], []
    for c in range(3):
        allv = dens[valid, c]
        unc = dens[valid & ((flags & (1 << c)) != 0), c]
        chosen = unc if len(unc) >= len(allv) // 2 else allv
        cl.append(pct(chosen, 0.2))
        ch.append(pct(chosen, 99.8))
    out += cl + ch
    out += [pct(dens[valid, c], 0.2) for c in range(3)]
    out += [pct(dens[valid, c], 99.8) for c in range(3)]
    np.array(out, dtype='<f4').tofile(d + '/stats.f32')
    nv = valid.sum()
    frac = 0.0
    if nv > 0:
        frac = max(((valid & ((flags & (1 << c)) == 0)).sum() / nv) for c in range(3))
    np.array([frac], dtype='<f8').tofile(d + '/frac.f64')


def ratio_hist(pts, c, glo, ghi):
    g = pts[:, 1]
    v = pts[:, c]
    with np.errstate(all='ignore'):
        m = (g >= max(glo, 0.08)) & (g <= ghi) & (v > 0)
        at = (np.log2(v[m] / g[m]) + 2) / 3.6 * 72
    b = np.trunc(at)
    keep = (b >= 0) & (b <= 71)
    hist = np.bincount(b[keep].astype(np.int64), minlength=72)
    return hist, int(keep.sum())


def ratio_mode(hist, count):
    if count < 200:
        return 1.0
    sm = np.convolve(hist, [1, 2, 3, 2, 1], mode='same')
    best = int(np.argmax(sm))  # first maximum
    idx = np.arange(max(best - 2, 0), min(best + 2, 71) + 1)
    centres = (idx + 0.5) * 3.6 / 72 - 2
    return 2.0 ** ((hist[idx] * centres).sum() / hist[idx].sum())


def out_of_range(pts, c, lo, hi, glo, ghi):
    sc, sg = hi - lo, ghi - glo
    if sc < 0.05 or sg < 0.05:
        return 1.0
    with np.errstate(all='ignore'):
        u = (pts[:, c] - lo) / sc
        v = (pts[:, 1] - glo) / sg
        out = ((u > 1.04) & (u - np.maximum(v, 1) > 0.04)) | ((u < -0.04) & (np.minimum(v, 0) - u > 0.04))
    return out.sum() / max(len(pts), 1)


def points(d):
    pts = np.fromfile(d + '/pts.f64', dtype='<f8').reshape(-1, 3)
    cases = np.fromfile(d + '/cases.f64', dtype='<f8').reshape(-1, 5)
    hists, ratios, oors = [], [], []
    for c, lo, hi, glo, ghi in cases:
        c = int(c)
        hist, count = ratio_hist(pts, c, glo, ghi)
        hists += list(hist) + [count]
        ratios.append(ratio_mode(hist, count))
        oors.append(out_of_range(pts, c, lo, hi, glo, ghi))
    np.array(hists, dtype='<i8').tofile(d + '/hist.i64')
    np.array(ratios, dtype='<f8').tofile(d + '/ratio.f64')
    np.array(oors, dtype='<f8').tofile(d + '/oor.f64')


if __name__ == '__main__':
    {'plane': plane, 'points': points}[sys.argv[1]](sys.argv[2])
