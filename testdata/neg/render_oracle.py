#!/usr/bin/python3
"""Independent numpy/OpenCV/scikit-image computations for neg's renderer
tests. All files are plain little-endian binary in the folder DIR.

  render_oracle.py sharpen DIR     for every subfolder C of DIR: reads
                                   C/size.i64 (W, H), C/pix.f32 (W*H*3) and
                                   C/amount.f64; writes C/out.f64: the
                                   luminance unsharp mask
                                   through cv2.filter2D (weights 2 centre,
                                   1 edge, 0.5 corner; zero padding divided
                                   by the filtered ones plane, so the border
                                   pixels average their inside neighbours).
  render_oracle.py negative:NAME DIR
                                   makes ImageMagick's built-in picture NAME
                                   ("rose", "logo") linear and turns it into
                                   a colour negative: density = DHi + gamma *
                                   log10(p), transmission = base *
                                   10^-density, with DIR/film.f64 (base 3,
                                   dhi 3, gamma). Writes DIR/size.i64,
                                   DIR/neg.f32 and DIR/ref.f32: the positive
                                   through the filmic curve that passes
                                   through (0.18, 0.18) and (1.6, 1).
  render_oracle.py deltae DIR      reads DIR/ref.f32 and DIR/out.f32 (linear
                                   RGB), encodes both as sRGB (clipped to
                                   [0, 1]) and writes the mean CIEDE2000
                                   difference to DIR/de.f64.
"""
import os
import subprocess
import sys

import cv2
import numpy as np


def rd(d, name, dtype):
    return np.fromfile(d + '/' + name, dtype=dtype)


def sharpen_all(d):
    # One case per subfolder, so that one interpreter start serves them all.
    for sub in sorted(os.listdir(d)):
        if os.path.isfile(os.path.join(d, sub, 'size.i64')):
            sharpen(os.path.join(d, sub))


def sharpen(d):
    w, h = (int(v) for v in rd(d, 'size.i64', '<i8'))
    pix = rd(d, 'pix.f32', '<f4').astype(np.float64).reshape(h, w, 3)
    amount = float(rd(d, 'amount.f64', '<f8')[0])
    y = pix[:, :, 0] * 0.2126 + pix[:, :, 1] * 0.7152 + pix[:, :, 2] * 0.0722
    k = np.array([[0.5, 1, 0.5], [1, 2, 1], [0.5, 1, 0.5]], dtype=np.float64)
    border = cv2.BORDER_CONSTANT
    s = cv2.filter2D(y, cv2.CV_64F, k, borderType=border)
    n = cv2.filter2D(np.ones_like(y), cv2.CV_64F, k, borderType=border)
    m = s / n
    a = amount * 1.5
    with np.errstate(divide='ignore', invalid='ignore'):
        f = np.clip((y + (y - m) * a) / y, 0.5, 2.0)
    f = np.where(y > 1e-6, f, 1.0)
    out = pix * f[:, :, None]
    out.astype('<f8').tofile(d + '/out.f64')


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    v = np.clip(v, 0, 1)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def tone(x):
    # A x^c / (x^c + K) with c = 1 through (0.18, 0.18) and (W, 1).
    W = 1.6
    K = 0.82 * 0.18 * W / (0.18 * W - 0.18)
    A = (W + K) / W
    return A * x / (x + K)


def negative(d, name):
    ppm = subprocess.run(['convert', name + ':', 'ppm:-'], check=True, capture_output=True).stdout
    bgr = cv2.imdecode(np.frombuffer(ppm, dtype=np.uint8), cv2.IMREAD_COLOR)
    rgb = bgr[:, :, ::-1].astype(np.float64) / 255.0
    h, w, _ = rgb.shape
    p = np.maximum(srgb_to_linear(rgb), 1e-4)
    film = rd(d, 'film.f64', '<f8')
    base, dhi, gamma = film[0:3], film[3:6], film[6]
    dens = dhi + gamma * np.log10(p)
    neg = base * 10.0 ** (-dens)
    np.array([w, h], dtype='<i8').tofile(d + '/size.i64')
    neg.astype('<f4').tofile(d + '/neg.f32')
    tone(p).astype('<f4').tofile(d + '/ref.f32')


def deltae(d):
    from skimage import color
    ref = rd(d, 'ref.f32', '<f4').astype(np.float64).reshape(-1, 1, 3)
    out = rd(d, 'out.f32', '<f4').astype(np.float64).reshape(-1, 1, 3)
    a = color.rgb2lab(linear_to_srgb(ref))
    b = color.rgb2lab(linear_to_srgb(out))
    de = color.deltaE_ciede2000(a, b)
    np.array([de.mean()], dtype='<f8').tofile(d + '/de.f64')


def main():
    mode, d = sys.argv[1], sys.argv[2]
    if mode == 'sharpen':
        sharpen_all(d)
    elif mode.startswith('negative:'):
        negative(d, mode.split(':', 1)[1])
    elif mode == 'deltae':
        deltae(d)
    else:
        sys.exit('unknown mode ' + mode)


if __name__ == '__main__':
    main()
