"""Photographs made into synthetic scans of film: what the scanner sees
through a frame, as float32 light H x W x 3 (transmission for film).

A photograph (linear light, photos.read_photo) is cropped, resampled to the
film's resolution (the final size times a reduction of 1 to 4), exposed
onto one of four films, given density grain, blurred by the scanner's
optics, reduced to the final size by area averaging (as the callers fit a
scan to their working sizes) and finally given scanner noise (a separate
step, so that defects can be painted on the film before it).

Films:
- "c41": colour negative; density d_c = g_c * toe(log10 E - log10 E0) above
  an orange base (red passes most, blue least), each channel its own
  contrast g_c, T_c = base_c * 10^-d_c.
- "bw": black-and-white negative of the luminance, near-neutral base.
- "e6": colour slide; density falls from Dmax to Dmin along an S-curve of
  log exposure, T = 10^-d.
- "positive": an already positive picture as the defect engines see it,
  every sample v replaced by max(1 - v, 0).

Every random choice is drawn from the numpy Generator handed in and
recorded in the returned parameters, so a seed fixes the scan.
"""
import math

import cv2
import numpy as np

KINDS = ("c41", "bw", "e6", "positive")
LUMA = np.array([0.2126, 0.7152, 0.0722], dtype=np.float32)


def _u(rng, lo, hi):
    return float(rng.uniform(lo, hi))


def choose(rng, photo_shape, out_w, out_h, kind=None):
    """The parameters of one scan of a photograph of photo_shape (H, W)."""
    H, W = photo_shape[:2]
    kind = kind or KINDS[int(rng.integers(len(KINDS)))]
    reduction = _u(rng, 1, 4)
    # The part of the photograph the frame shows: the output's aspect, at
    # least a quarter of the photograph's shorter side.
    aspect = out_w / out_h
    ch_max = min(H, W / aspect)
    ch = _u(rng, 0.25 * ch_max, ch_max)
    cw = ch * aspect
    p = {
        "kind": kind,
        "reduction": reduction,
        "crop": [_u(rng, 0, W - cw), 0.0, cw, ch],
        "exposure_stops": _u(rng, -1.5, 1.5),
        "flip": bool(rng.integers(2)),
        "grain_size": _u(rng, 0.4, 1.3),       # sigma of the dye clouds, film pixels
        "grain": _u(rng, 0.004, 0.045),         # density sigma at density 1
        "grain_shared": _u(rng, 0.3, 0.9) if kind in ("c41", "e6") else 1.0,
        "blur": _u(rng, 0.0, 1.2),              # scanner optics, film pixels
        "noise_dark": _u(rng, 0.0, 0.002),      # scanner noise: sigma = dark + shot * T
        "noise_shot": _u(rng, 0.0, 0.01),
    }
    p["crop"][1] = _u(rng, 0, H - ch)
    if kind == "c41":
        p["gamma"] = [_u(rng, 0.5, 0.7) for _ in range(3)]
        p["base"] = [_u(rng, 0.6, 0.9), _u(rng, 0.35, 0.55), _u(rng, 0.15, 0.3)]
        p["latitude"] = _u(rng, 1.2, 1.8)
    elif kind == "bw":
        g = _u(rng, 0.55, 0.8)
        b = _u(rng, 0.7, 0.9)
        p["gamma"] = [g, g, g]
        p["base"] = [b * _u(rng, 0.97, 1.0), b, b * _u(rng, 0.95, 1.0)]
        p["latitude"] = _u(rng, 1.2, 1.8)
    elif kind == "e6":
        p["gamma"] = [_u(rng, 1.4, 1.9)] * 3
        p["dmin"] = _u(rng, 0.12, 0.25)
        p["dmax"] = _u(rng, 2.8, 3.4)
    return p


def _resample(img, w, h):
    H, W = img.shape[:2]
    interp = cv2.INTER_AREA if w <= W and h <= H else cv2.INTER_CUBIC
    return cv2.resize(img, (w, h), interpolation=interp)


def _blur(img, sigma):
    if sigma <= 0.05:
        return img
    return cv2.GaussianBlur(img, (0, 0), sigma, borderType=cv2.BORDER_REFLECT)


def _unit_noise(rng, h, w, sigma):
    """White noise blurred to clouds of size sigma, rescaled to unit sigma."""
    n = rng.standard_normal((h, w), dtype=np.float32)
    if sigma > 0.05:
        n = cv2.GaussianBlur(n, (0, 0), sigma, borderType=cv2.BORDER_REFLECT)
        n /= max(float(n.std()), 1e-6)
    return n


def expose(scene, p):
    """Transmission (float32 H x W x 3) of film p exposed to scene (linear
    light, float H x W x 3), without grain."""
    gain = 0.18 / max(float(np.median(scene[::4, ::4].mean(axis=2))), 1e-4) * 2.0 ** p["exposure_stops"]
    e = scene.astype(np.float32) * np.float32(gain)
    kind = p["kind"]
    if kind == "positive":
        return np.maximum(1.0 - np.clip(e, 0.0, 1.5), 0.0)
    if kind == "bw":
        e = np.repeat((e @ LUMA)[:, :, None], 3, axis=2)
    le = np.log10(np.maximum(e, np.float32(1e-6)))
    if kind == "e6":
        span = p["dmax"] - p["dmin"]
        k = 4.0 * p["gamma"][0] / span
        x = np.clip(-(le - np.float32(math.log10(0.18))) * np.float32(k), -40, 40)
        d = np.float32(p["dmin"]) + np.float32(span) / (1 + np.exp(-x))
        return np.power(np.float32(10), -d)
    # Negative: a soft toe below the latitude's foot, straight above it.
    foot = math.log10(0.18) - p["latitude"]
    z = np.clip((le - np.float32(foot)) * np.float32(5), -40, 40)
    d = np.log1p(np.exp(z)) * (0.2 * np.asarray(p["gamma"], dtype=np.float32))
    return np.asarray(p["base"], dtype=np.float32) * np.power(np.float32(10), -d)


def grain(T, rng, p):
    """Density grain: each channel's density moves by sigma(d) times
    cloud noise, the channels sharing part of it; stronger in denser film."""
    h, w, _ = T.shape
    shared = _unit_noise(rng, h, w, p["grain_size"])
    rho = p["grain_shared"]
    d = -np.log10(np.maximum(T, np.float32(1e-6)))
    out = np.empty(T.shape, np.float32)
    for c in range(3):
        n = shared if rho >= 1 else rho * shared + math.sqrt(1 - rho * rho) * _unit_noise(rng, h, w, p["grain_size"])
        sigma = np.float32(p["grain"]) * (np.float32(0.35) + np.float32(0.65) * np.sqrt(np.clip(d[:, :, c], 0, 4)))
        out[:, :, c] = np.power(np.float32(10), -(d[:, :, c] + sigma * n))
    return out


def make(photo, rng, out_w, out_h, kind=None, p=None, in_film=None, clean_too=False):
    """A clean scan (float32 out_h x out_w x 3, no scanner noise) of the
    photograph on synthetic film, and its parameters. in_film(T, scale),
    when given, changes the film's transmission T (float32, at the film's
    resolution, scale film pixels per output pixel) in place before the
    grain: what is part of the picture itself, such as thin dark lines.
    With clean_too the answer is (scan, the same scan without grain,
    parameters): the two differ by the grain alone."""
    if p is None:
        p = choose(rng, photo.shape, out_w, out_h, kind)
    fw = max(out_w, int(round(out_w * p["reduction"])))
    fh = max(out_h, int(round(out_h * p["reduction"])))
    x, y, cw, ch = p["crop"]
    x0, y0 = int(x), int(y)
    x1, y1 = max(x0 + 1, int(math.ceil(x + cw))), max(y0 + 1, int(math.ceil(y + ch)))
    scene = _resample(np.ascontiguousarray(photo[y0:y1, x0:x1]), fw, fh)
    if p["flip"]:
        scene = scene[:, ::-1]
    T = expose(scene, p)
    if in_film is not None:
        in_film(T, fw / out_w)

    def finish(t):
        t = _blur(t.astype(np.float32), p["blur"])
        if (fw, fh) != (out_w, out_h):
            t = cv2.resize(t, (out_w, out_h), interpolation=cv2.INTER_AREA)
        return np.ascontiguousarray(t, dtype=np.float32)

    grainy = grain(T, rng, p) if p["kind"] != "positive" and p["grain"] > 0 else T
    if clean_too:
        return finish(grainy), finish(T), p
    return finish(grainy), p


def scanner_noise(T, rng, p):
    """The scanner's noise on light T: sigma = dark + shot * T per sample."""
    n = rng.standard_normal(T.shape, dtype=np.float32)
    return np.maximum(T + n * (p["noise_dark"] + p["noise_shot"] * T), 0).astype(np.float32)
