#!/usr/bin/python3
# An independent transcription of the emulated film and noise formulas,
# written from their description, that prints the golden values the C++
# tests compare with (1e-12 for reals, exact for integers and booleans).
#
#   /usr/bin/python3 testdata/coolemu/golden.py > testdata/coolemu/golden.txt
#
# Each line: a kind, its arguments, then the value(s), separated by blanks;
# reals are printed with repr so they read back exactly.
import math
import numpy as np

P = 1299709


def hash3(a, b, c):
    s = (a * 104729 + b * 7919 + c) & 0xFFFFFFFFFFFFFFFF
    h = np.uint32(s & 0xFFFFFFFF)
    with np.errstate(over="ignore"):
        h = np.uint32(h * np.uint32(0x9E3779B1))
        h = np.uint32(h ^ (h >> np.uint32(15)))
        h = np.uint32(h * np.uint32(0x85EBCA77))
        h = np.uint32(h ^ (h >> np.uint32(13)))
    return float(int(h) % 20001) / 10000 - 1


def fine_grain(seed, across, along):
    def V(s, cell):
        u = along / cell
        v = across / cell
        fu = math.floor(u)
        fv = math.floor(v)
        S = lambda t: t * t * (3 - 2 * t)
        su = S(u - fu)
        sv = S(v - fv)
        p = hash3(fv, fu, s * P)
        q = hash3(fv, fu + 1, s * P)
        r = hash3(fv + 1, fu, s * P)
        t = hash3(fv + 1, fu + 1, s * P)
        return ((1 - su) * p + su * q) * (1 - sv) + ((1 - su) * r + su * t) * sv
    return (0.65 * V(seed, 0.003) + 0.35 * V(seed + 7, 0.006)) * 1.4


def synth_pixel(n, length_mm, across_mm, x, y):
    W = int(length_mm * 20)
    H = int(across_mm * 20)
    u = x / W
    v = y / H
    col = [0.25 + 0.3 * v, 0.35 + 0.3 * v, 0.7 + 0.2 * v]
    h = 0.55 + 0.1 * math.sin(17 * u + n) + 0.05 * math.sin(53 * u)
    if v > h:
        t = hash3(y // 7, x // 7, n * P)
        g = 0.05 + 0.1 * (t + 1)
        col = [0.8 * g, 1.3 * g, 0.5 * g]
    if math.sqrt(((u - 0.3) * length_mm / across_mm) ** 2 + (v - 0.25) ** 2) < 0.08:
        col = [1.0, 0.9, 0.6]
    if math.fmod(3 * math.sin(9 * u + n) + length_mm * u, 9) < 0.4 and v > h - 0.2:
        col = [0.03, 0.03, 0.03]
    return [float(np.float32(c)) for c in col]


class Frame:
    def __init__(self, n, length_mm, across_mm, start):
        self.n = n
        self.lmm = length_mm
        self.amm = across_mm
        self.W = int(length_mm * 20)
        self.H = int(across_mm * 20)
        self.start = start
        self.length = 2700 * length_mm / 25.4
        self.name = "synthetic-%d" % n
        self.cache = {}

    def L(self, x, y, c):
        k = (x, y)
        if k not in self.cache:
            self.cache[k] = synth_pixel(self.n, self.lmm, self.amm, x, y)
        return self.cache[k][c]

    def sample(self, c, px, py):
        fx = min(max(px - 0.5, 0), self.W - 1)
        fy = min(max(py - 0.5, 0), self.H - 1)
        x0 = math.floor(fx)
        y0 = math.floor(fy)
        x1 = min(x0 + 1, self.W - 1)
        y1 = min(y0 + 1, self.H - 1)
        tx = fx - x0
        ty = fy - y0
        L = self.L
        return (1 - ty) * ((1 - tx) * L(x0, y0, c) + tx * L(x1, y0, c)) + ty * (
            (1 - tx) * L(x0, y1, c) + tx * L(x1, y1, c))


def specks(f):
    n = len(f.name.encode())
    out = []
    for i in range(6):
        ca = f.start + (hash3(n, i, 31 * P) + 1) * 0.5 * f.length
        cx = hash3(n, i, 37 * P) * 0.4 * f.amm
        r = (hash3(3, i, 41 * P) + 1) * 3 + 2
        out.append((cx, ca, r))
    return out


def dust(f, across, along):
    for cx, ca, r in specks(f):
        dx = (across - cx) * 2700 / 25.4
        dy = along - ca
        if r * r > dx * dx + dy * dy:
            return True
    return False


BASE = [0.26, 0.52, 0.82]
CONTRAST = [0.6, 0.62, 0.66]


def at(frames, c, across, along):
    ia = math.floor(along)
    ix = math.floor(across * 2700 / 25.4)
    fr = None
    for f in frames:
        if f.start <= along < f.start + f.length and abs(across) < f.amm / 2:
            fr = f
            break
    if c == 3:
        return 0.05 if fr is not None and dust(fr, across, along) else 0.9
    if fr is None:
        return 10 ** -BASE[c]
    s = fr.sample(c, (along - fr.start) / fr.length * fr.W, (0.5 - across / fr.amm) * fr.H)
    g = hash3(ix, ia, (c + 11) * P)
    D = math.log(1 + math.exp(4.6 * math.log10(max(s, 0.00001) / 0.005))) * CONTRAST[c] / 4.6
    r = D * (0.08 * g + 1)
    if dust(fr, across, along):
        return 0.03
    return math.pow(10, -(r + BASE[c]))


def slide(c, px, py, disc):
    k = 25.4 / 2700
    sx = px * k - 0.6
    h = (py - 1221) * k
    sy = h - 0.8
    if sx < 0 or sx >= 24 or sy < 0 or sy >= 36:
        return 0.02 if -7 < h < 44 else 1.0
    u = sy / 36
    v = sx / 24
    w = 0.7 * v + 0.15
    col = [0.9 * w, w, 1.1 * w]
    if math.sqrt((u - 0.35) ** 2 + (v - disc) ** 2) < 0.12:
        col = [0.85, 0.15, 0.12]
    if u > 0.75:
        lv = math.floor((u - 0.75) / 0.05) * 0.2 + 0.04
        col = [lv, lv, lv]
    if c == 3:
        t = 0.92
    else:
        t = (col[c] * 0.95 + 0.02) * (0.12 * hash3(math.floor(py), math.floor(px), (c + 11) * P) + 1)
    for x0, y0, r in ((6, 10, 0.08), (15, 22, 0.05), (9, 30, 0.12)):
        if math.sqrt((sx - x0) ** 2 + (sy - y0) ** 2) < r:
            t *= 0.08
    if abs(sy - (2 * math.sin(0.5 * sx) + 18) - 0.3 * sx) < 0.025:
        t *= 0.15
    return t


class Strip:
    def __init__(self, phases=None, units=0.0):
        self.scan = 3000.0
        self.length = 24794.0
        self.lead = 150.0
        self.inn = True
        self.slip = 1.004
        self.backlash = 20.0
        self.moves = 0
        self.phases = phases
        self.units = units
        self.dir = 0
        self.last = 0
        self.slack = 0.0
        self.phase = 0

    def tick(self, bits):
        table = self.phases if self.phases else [0x09, 0x05, 0x06, 0x0A]
        custom = bool(self.phases)
        p = bits & 0x0F
        n = 1
        rec = False
        if p != self.phase and p != 0 and self.phase != 0:
            i = max([k for k, v in enumerate(table) if v == p], default=-1)
            j = max([k for k, v in enumerate(table) if v == self.phase], default=-1)
            if i >= 0 and j >= 0:
                m = len(table)
                d = (i - j + m) % m
                if d == 1:
                    self.dir, rec = -1, True
                elif d == m - 1:
                    self.dir, rec = 1, True
                elif custom and d == 2:
                    self.dir, n, rec = -1, 2, True
                elif custom and d == m - 2:
                    self.dir, n, rec = 1, 2, True
        self.phase = p
        if p == 0 or self.dir == 0:
            return
        if custom:
            if not rec:
                return
            f = n * self.units
        else:
            f = 5.0
        self.moves += 1
        if not self.inn:
            return
        if self.slip != 0:
            f *= self.slip
        if self.dir != self.last and self.last != 0 and self.backlash > 0:
            self.slack = self.backlash
        self.last = self.dir
        if self.slack > 0:
            m = min(self.slack, f)
            self.slack -= m
            f -= m
        self.lead += f * self.dir
        if self.lead < -50:
            self.inn = False


def main():
    out = []
    vals = [-2 ** 40, -123456789, -7919, -3, -1, 0, 1, 2, 37, 104729, 9097963, 2 ** 33 + 5, 2 ** 62]
    for a in vals:
        for b in vals[::2]:
            for c in (-1299709, 0, 1, 9097963, 41 * P):
                out.append("hash %d %d %d %r" % (a, b, c, hash3(a, b, c)))

    # The mounted slide along rows through the mount, the disc, the wedge,
    # the specks and the hair; and the built-in strip.
    for c in range(4):
        for py in (1221 - 900, 1221 - 700, 1221 + 200, 1221 + 1100.5, 1221 + 1250, 1221 + 2050.25, 1221 + 3300):
            for px in range(-10, 2900, 97):
                out.append("slide %d %r %r %r %r" % (c, float(px), float(py), 0.5, slide(c, px, py, 0.5)))
        # Points at the specks and on the hair.
        k = 2700 / 25.4
        for sx, sy in ((6, 10), (15, 22), (9.05, 30.05), (5, 2 * math.sin(2.5) + 18 + 1.5)):
            px = (sx + 0.6) * k
            py = (sy + 0.8) * k + 1221
            out.append("slide %d %r %r %r %r" % (c, px, py, 0.3, slide(c, px, py, 0.3)))
        for along in range(-500, 4048 * 7, 613):
            x = 1300.0
            e = math.floor(along / 4048)
            if e < 0 or e > 5:
                val = 0.03
            else:
                d = along - 4048 * e - 106
                val = slide(c, x, d + 1146, 0.2 + 0.12 * e) if 0 <= d < 3827 else 0.03
            out.append("stripscene %d %r %r %r" % (c, x, float(along), val))

    for seed in (11, 13):
        for across in (-5.0017, 0.0, 0.0031, 7.25):
            for along in (-1.3, 0.0, 0.00451, 12.345678):
                out.append("finegrain %d %r %r %r" % (seed, across, along, fine_grain(seed, across, along)))

    # Synthetic frames 1 and 2 (half-frame size), sampled on a grid.
    for n in (1, 2):
        W, H = int(18 * 20), int(24 * 20)
        out.append("synthsize %d %d %d" % (n, W, H))
        for y in range(0, H, 11):
            for x in range(0, W, 7):
                r, g, b = synth_pixel(n, 18, 24, x, y)
                out.append("synth %d %d %d %r %r %r" % (n, x, y, r, g, b))

    # An xpan negative strip of generated frames: frames laid from 700 on.
    frames = []
    start = 700.0
    for j in range(3):
        f = Frame(j + 1, 65, 24, start)
        frames.append(f)
        start += f.length + 2.5 * 2700 / 25.4
    for f in frames:
        for cx, ca, r in specks(f):
            out.append("speck %d %r %r %r" % (f.n, cx, ca, r))
            for da in (0.0, r - 0.01, r + 0.01):
                out.append("dust %d %r %r %d" % (f.n, cx, ca + da, dust(f, cx, ca + da)))
    for c in range(4):
        for across in (-13.0, -11.9, -5.25, 0.0, 3.3, 11.99):
            for along in np.arange(-200.0, 3 * 2900.0, 151.37):
                along = float(along)
                out.append("at %d %r %r %r" % (c, across, along, at(frames, c, across, along)))
        for f in frames:
            cx, ca, r = specks(f)[0]
            out.append("at %d %r %r %r" % (c, cx, ca, at(frames, c, cx, ca)))

    # Strip ticks: the default table, outward then a reversal, and an
    # eight-entry table with two-step jumps.
    seqs = [
        (None, 0.0, [0x09, 0x05, 0x06, 0x0A] * 3 + [0x0A, 0x0A] + [0x06, 0x05, 0x09, 0x0A] * 4 + [0, 0x05]),
        ([0x08, 0x0C, 0x04, 0x06, 0x02, 0x03, 0x01, 0x09], 2.5,
         [0x08, 0x0C, 0x04, 0x04, 0x02, 0x01, 0x09, 0x0C, 0x02, 0x04, 0x0C, 0x08, 0x01, 0x03, 0x05, 0x02, 0x04]),
    ]
    for si, (phases, units, bits) in enumerate(seqs):
        s = Strip(phases, units)
        for k, b in enumerate(bits):
            s.tick(b)
            out.append("tick %d %d %d %r %d %d %r %d" % (si, k, b, s.lead, int(s.inn), s.moves, s.slack, s.dir))
    # Outward until the strip leaves.
    s = Strip()
    k = 0
    while s.inn and k < 200:
        s.tick([0x09, 0x05, 0x06, 0x0A][k % 4])
        k += 1
    out.append("out %d %r %d" % (k, s.lead, int(s.inn)))
    print("\n".join(out))


main()
