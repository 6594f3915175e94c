#!/usr/bin/python3
"""Independent re-implementation of the Coolscan simulator's picture and
sensor, for the simulator's tests.

Usage: sim_picture.py RES PITCH BITS PIXELS DARKRUNS SAMPLES
SAMPLES holds one line per sample: channel code, X, Y (device units), pass
j, exposure (10 ns). Prints the delivered value of each sample, one a line.
"""
import sys

import numpy as np

res, pitch, bits, pixels, dark_runs = (int(a) for a in sys.argv[1:6])
d = np.loadtxt(sys.argv[6], dtype=np.int64, ndmin=2)
c, X, Y, j, E = d.T

M = 0xFFFFFFFF


def h32(s):
    s = s.astype(np.uint64) & M
    s = (s * 0x9E3779B1) & M
    s ^= s >> 15
    s = (s * 0x85EBCA77) & M
    s ^= s >> 13
    return s


def r(s):
    return (h32(s) % 20001).astype(np.float64) / 10000.0 - 1.0


def half_away(a):
    return np.where(a < 0, -np.floor(-a + 0.5), np.floor(a + 0.5))


# The film: base transmission, densities of the frame's picture, dust, hair.
mm = 25.4 / res
x = X * mm
y = Y * mm
frame_pitch = pitch * mm
k = np.floor(y / frame_pitch)
yf = y - k * frame_pitch
t0 = np.select([c == 1, c == 2, c == 3, c == 9], [0.8, 0.42, 0.24, 0.92], 0.0)
u = x - 0.9
v = yf - 1.0
inside = (u >= 0) & (u < 24) & (v >= 0) & (v < 36)
fy = v / 36
fx = u / 24
g = 0.25 + 0.6 * fx
wedge = 0.05 + 0.15 * np.floor((fy - 0.7) / 0.05)
disc = np.hypot(fy - 0.3 - k * 0.1 / 6, fx - 0.5) < 0.18
foot = fy > 0.7
dr = np.where(foot, wedge, np.where(disc, 0.8, g))
dg = np.where(foot, wedge, np.where(disc, 0.15, g))
db = np.where(foot, wedge, np.where(disc, 0.12, 1.1 * g))
dens = np.select([c == 1, c == 2, c == 3, c == 9], [0.9 * dr, 0.9 * dg, 0.9 * db, 0.04 * dr], 0.0)
t = np.where(inside, t0 * np.power(10.0, -1.4 * dens), t0)
for sx, sy, sr in [(6, 12, 0.08), (14, 20, 0.05), (9, 50, 0.12), (18, 120, 0.06), (4, 170, 0.1)]:
    t = np.where(np.hypot(x - sx, y - sy) < sr, t * 0.08, t)
hair = (y > 40) & (y < 75) & (np.abs((y - 40) - (2 * np.sin(0.5 * x) + 10) - 0.6 * x) < 0.025)
t = np.where(hair, t * 0.15, t)
f = np.where(c == 9, 1.0, E / 120000.0)
full = float(2**bits - 1)
raw = np.trunc(np.clip(full * (t * f * 0.95 + 0.002 * np.sin(311.7 * y + 917.3 * x + 7.1 * j)), 0, full))

# The sensor: per-pixel response, the scanner's flat field and black level.
ci = np.select([(c == 1) | (c == 4), c == 3, c == 9], [0, 2, 3], 1)
p = X - 23
on_sensor = (p >= 0) & (p < pixels)
pc = np.clip(p, 0, pixels - 1)
base = pc * 104729 + ci * 7919
prnu = 1 + 0.03 * r(base + 1299709)
gain = (1 + 0.01 * r(base + 2599418)) / prnu
shading = half_away(np.clip(gain * 4095 - 4095, -32768, 32767))
black = half_away(6 * r(base + (dark_runs + 100) * 1299709))
cal = np.clip(half_away((raw * prnu - black) * (shading + 4095) / 4095), 0, full)
out = np.where(on_sensor, cal, raw).astype(np.int64)
sys.stdout.write("".join(f"{int(o)}\n" for o in out))
