"""The network inputs exactly as the callers build them, in numpy.

Pictures are float32 arrays H x W x 3 of light (film transmission for the
dust and grain nets), red, green, blue. Network inputs are float32 arrays
3 x h x w (planar, the order the runtime takes).

- Dust and grain tiles (the tile builder of the network engines): a tile
  of T x T pixels whose core (the kept centre, C x C) starts at (tx, ty) on
  a grid of C from the picture origin, reaching M = (T - C) / 2 pixels
  beyond its core; samples beyond the picture are read by mirroring with the
  edge sample repeated. Each value is log2(max(v, 1e-4)) (in double, then
  narrowed to float), less its plane's mean over the WHOLE tile (the
  float64 sum over all T*T values divided by T*T, narrowed to float). Dust:
  T 2048, C 1920, M 64; grain: T 1024, C 960, M 32.
- Dust scales: the picture fitted to a long edge of 5000, fitted to half
  of min(long, 5000) when that half is at least 600, and the full picture
  when its long edge exceeds 5000 (the area average of the picture's
  Resize, FitLongEdge's size rounding).
- White balance: the levels' work picture squeezed to exactly 128 x 128 by
  Resize (area average when shrinking), then density above the film base,
  -log10(max(v / max(b, 1e-6), 1e-5)) in double, narrowed to float.
"""
import math

import numpy as np

LOG2_FLOOR = 1e-4

DUST_TILE, DUST_CORE, DUST_MARGIN = 2048, 1920, 64
GRAIN_TILE, GRAIN_CORE, GRAIN_MARGIN = 1024, 960, 32
WB_SIZE = 128


def refl(i, n):
    """Mirrors indices i (any integers) into [0, n) with the edge sample
    repeated: -1 -> 0, -2 -> 1, n -> n - 1, n + 1 -> n - 2, and so on."""
    i = np.asarray(i, dtype=np.int64) % (2 * n)
    return np.where(i < n, i, 2 * n - 1 - i)


def floored_log2(v):
    """float32 log2(max(v, 1e-4)), taken in double and narrowed once."""
    return np.log2(np.maximum(np.asarray(v, dtype=np.float64), LOG2_FLOOR)).astype(np.float32)


def tile_input(pic, tx, ty, tile, margin):
    """The network input (3 x tile x tile float32) of the tile whose core
    starts at (tx, ty)."""
    H, W, _ = pic.shape
    rows = refl(np.arange(tile) + (ty - margin), H)
    cols = refl(np.arange(tile) + (tx - margin), W)
    t = floored_log2(pic[np.ix_(rows, cols)]).transpose(2, 0, 1)
    mean = (t.astype(np.float64).sum(axis=(1, 2)) / float(tile * tile)).astype(np.float32)
    return np.ascontiguousarray(t - mean[:, None, None])


def tile_origins(W, H, core):
    return [(tx, ty) for ty in range(0, H, core) for tx in range(0, W, core)]


def dust_tiles(pic):
    """[(tx, ty, input)] of every dust tile, rows of tiles top to bottom."""
    H, W, _ = pic.shape
    return [(tx, ty, tile_input(pic, tx, ty, DUST_TILE, DUST_MARGIN)) for tx, ty in tile_origins(W, H, DUST_CORE)]


def grain_tiles(pic):
    H, W, _ = pic.shape
    return [(tx, ty, tile_input(pic, tx, ty, GRAIN_TILE, GRAIN_MARGIN)) for tx, ty in tile_origins(W, H, GRAIN_CORE)]


def mirrored(plane, tx, ty, tile, margin):
    """Any per-pixel plane (H x W, e.g. a label) read the way tile_input
    reads the picture, without the log and the mean: tile x tile."""
    H, W = plane.shape[:2]
    rows = refl(np.arange(tile) + (ty - margin), H)
    cols = refl(np.arange(tile) + (tx - margin), W)
    return plane[np.ix_(rows, cols)]


def round_half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def fit_long_edge_size(w, h, m):
    """The size FitLongEdge gives: unchanged when both sides are at most
    m, else long side m and the short side rounded (halves away from zero),
    at least 1."""
    if w <= m and h <= m:
        return w, h
    if h > w:
        return max(1, round_half_away(w * m / h)), m
    return m, max(1, round_half_away(h * m / w))


def dust_scale_sizes(w, h):
    """The picture sizes the dust engine runs the network at, in its
    order: the 5000 fit, the half when at least 600, full size above 5000."""
    long = max(w, h)
    out = [fit_long_edge_size(w, h, 5000)]
    half = min(long, 5000) // 2
    if half >= 600:
        out.append(fit_long_edge_size(w, h, half))
    if long > 5000:
        out.append((w, h))
    return out


def _area_weights(src, dst):
    """dst x src matrix of the area average's weights along one axis, as
    the picture's Resize lays them: output pixel x covers [s x, s (x + 1))
    of the source, s = src / dst, each source pixel c weighted by its
    overlap min(b, c + 1) - max(a, c)."""
    s = src / dst
    m = np.zeros((dst, src), dtype=np.float64)
    for x in range(dst):
        a, b = s * x, s * (x + 1)
        cb = math.ceil(b)
        c = int(a)
        while c < cb and c < src:
            m[x, c] = min(b, c + 1.0) - max(a, float(c))
            c += 1
    return m


def area_resize(pic, w, h):
    """Resize's area average (used when at least one side shrinks): every
    output pixel the weighted mean of the source pixels it covers, in
    double, narrowed to float."""
    H, W, _ = pic.shape
    if w >= W and h >= H:
        raise ValueError("area_resize: neither side shrinks (Resize is bilinear then)")
    wy, wx = _area_weights(H, h), _area_weights(W, w)
    p = pic.astype(np.float64)
    num = np.einsum("yr,rck,xc->yxk", wy, p, wx, optimize=True)
    den = wy.sum(axis=1)[:, None] * wx.sum(axis=1)[None, :]
    return (num / den[:, :, None]).astype(np.float32)


def density_above_base(pic, base):
    """Density relative to the film base, -log10(max(v / max(b, 1e-6),
    1e-5)) in double, as float32 H x W x 3."""
    b = np.maximum(np.asarray(base, dtype=np.float32).astype(np.float64), 1e-6)
    return (-np.log10(np.maximum(pic.astype(np.float64) / b, 1e-5))).astype(np.float32)


def wb_input(work, base):
    """The white-balance net's input (3 x 128 x 128 float32) from the
    levels' work picture and the film-base light."""
    small = area_resize(work, WB_SIZE, WB_SIZE)
    return np.ascontiguousarray(density_above_base(small, base).transpose(2, 0, 1))


def tile_mean(pic, tx, ty, tile, margin):
    """The per-channel mean tile_input removes (float32, 3 values), from
    how often each picture row and column is read instead of building
    the whole tile: the same value up to the order of the double sums."""
    H, W, _ = pic.shape
    nr = np.bincount(refl(np.arange(tile) + (ty - margin), H), minlength=H).astype(np.float64)
    nc = np.bincount(refl(np.arange(tile) + (tx - margin), W), minlength=W).astype(np.float64)
    logs = floored_log2(pic).astype(np.float64)
    return (np.einsum("y,yxc,x->c", nr, logs, nc) / float(tile * tile)).astype(np.float32)


def patch_input(pic, tx, ty, tile, margin, px, py, size, mean=None):
    """The size x size window at (px, py) of tile_input(pic, tx, ty, tile,
    margin): its logs less the WHOLE tile's mean, as the network sees that
    part of the tile (3 x size x size float32)."""
    H, W, _ = pic.shape
    if mean is None:
        mean = tile_mean(pic, tx, ty, tile, margin)
    rows = refl(np.arange(size) + (ty - margin + py), H)
    cols = refl(np.arange(size) + (tx - margin + px), W)
    t = floored_log2(pic[np.ix_(rows, cols)]).transpose(2, 0, 1)
    return np.ascontiguousarray(t - mean[:, None, None])



def cut_patches(pic, target, tile, margin, size, rng, n):
    """n training patches of size x size from anywhere in the part of the
    tile at (0, 0) that covers the picture and its margins: each input as
    patch_input (the whole tile's mean) and the target's same window,
    mirrored like the input (target H x W, or H x W x C), as C x size x
    size float32."""
    H, W, _ = pic.shape
    mean = tile_mean(pic, 0, 0, tile, margin)
    hi_x, hi_y = max(0, min(tile, W + 2 * margin) - size), max(0, min(tile, H + 2 * margin) - size)
    xs, ys = [], []
    for _ in range(n):
        px, py = int(rng.integers(hi_x + 1)), int(rng.integers(hi_y + 1))
        xs.append(patch_input(pic, 0, 0, tile, margin, px, py, size, mean))
        rows = refl(np.arange(size) + (py - margin), H)
        cols = refl(np.arange(size) + (px - margin), W)
        t = target[np.ix_(rows, cols)]
        t = t[None] if t.ndim == 2 else t.transpose(2, 0, 1)
        ys.append(np.ascontiguousarray(t, dtype=np.float32))
    return xs, ys

def main(argv):
    """inputs.py dust|grain PICTURE.tif OUTDIR: every tile's input as
    OUTDIR/tile_TX_TY.f32 (planar float32, little-endian);
    inputs.py wb WORK.tif R G B OUT.f32: the white-balance input for the
    base (R, G, B). Pictures: float32 RGB TIFF files of light."""
    import tifffile
    kind = argv[0]
    pic = np.ascontiguousarray(tifffile.imread(argv[1]), dtype=np.float32)
    if kind in ("dust", "grain"):
        import os
        os.makedirs(argv[2], exist_ok=True)
        for tx, ty, t in (dust_tiles(pic) if kind == "dust" else grain_tiles(pic)):
            t.astype("<f4").tofile(os.path.join(argv[2], "tile_%d_%d.f32" % (tx, ty)))
    elif kind == "wb":
        wb_input(pic, [float(v) for v in argv[2:5]]).astype("<f4").tofile(argv[5])
    else:
        raise SystemExit("usage: inputs.py dust|grain PICTURE.tif OUTDIR | wb WORK.tif R G B OUT.f32")


if __name__ == "__main__":
    import sys
    main(sys.argv[1:])
