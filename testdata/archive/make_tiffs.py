#!/usr/bin/python3
"""Writes hand-built TIFF files for the tiff-px codec tests.

  make_tiffs.py OUTDIR

Files named ok_*.tif must pack and come back byte for byte; files named
no_*.tif must be refused. Only the standard library is used (struct, zlib),
so the bytes do not depend on our own TIFF code.
"""
import random
import struct
import sys
import zlib

out = sys.argv[1]
rng = random.Random(1234)


def picture(w, h, spp, bps):
    """Smooth shapes with a little grain, as a scan looks."""
    import math
    top = (1 << bps) - 1
    grain = 1 if bps == 8 else 7
    vals = []
    for y in range(h):
        for x in range(w):
            for c in range(spp):
                f = 0.5 + 0.25 * math.sin(x / 9.0 + c) * math.cos(y / 7.0) + 0.2 * (x + y) / (w + h)
                v = int(f * top) + rng.randint(-grain, grain)
                vals.append(min(top, max(0, v)))
    return vals


def pack(vals, bps, le):
    if bps == 8:
        return bytes(vals)
    return struct.pack(("<" if le else ">") + "%dH" % len(vals), *vals)


def hdiff(row_bytes, w, spp, bps, le):
    """Horizontal differencing of one row (predictor 2)."""
    if bps == 8:
        b = bytearray(row_bytes)
        for i in range(len(b) - 1, spp - 1, -1):
            b[i] = (b[i] - b[i - spp]) & 0xFF
        return bytes(b)
    fmt = ("<" if le else ">") + "%dH" % (w * spp)
    s = list(struct.unpack(fmt, row_bytes))
    for i in range(len(s) - 1, spp - 1, -1):
        s[i] = (s[i] - s[i - spp]) & 0xFFFF
    return struct.pack(fmt, *s)


def write_tiff(name, w, h, spp, bps, le=True, rows=None, compression=1, predictor=1,
               level=6, order=None, gap=0, tails=None, trailer=b"", extra_tags=(),
               compress=None, sample_format=None, bits=None, raw=None):
    rows = rows or h
    e = "<" if le else ">"
    vals = picture(w, h, spp, bps) if raw is None else None
    row_len = w * spp * bps // 8
    nstrips = (h + rows - 1) // rows
    strips = []
    for i in range(nstrips):
        r0, r1 = i * rows, min(h, (i + 1) * rows)
        if raw is not None:
            data = raw[i]
        else:
            data = b""
            for y in range(r0, r1):
                row = pack(vals[y * w * spp:(y + 1) * w * spp], bps, le)
                if predictor == 2:
                    row = hdiff(row, w, spp, bps, le)
                data += row
            if compression == 8:
                data = compress(data) if compress else zlib.compress(data, level)
            elif tails:
                data += tails[i]
        strips.append(data)
    order = order or list(range(nstrips))
    body = bytearray(b"II*\0" if le else b"MM\0*")
    body += b"\0\0\0\0"  # IFD offset, set below
    offs = [0] * nstrips
    for i in order:
        body += bytes(rng.randrange(256) for _ in range(gap))
        offs[i] = len(body)
        body += strips[i]
        if len(body) % 2:
            body += b"\0"
    lens = [len(s) for s in strips]
    tags = {
        256: (3, [w]), 257: (3, [h]), 258: (3, [bits or bps] * spp), 259: (3, [compression]),
        262: (3, [2 if spp >= 3 else 1]), 273: (4, offs), 277: (3, [spp]), 278: (3, [rows]),
        279: (4, lens), 284: (3, [1]),
    }
    if predictor != 1:
        tags[317] = (3, [predictor])
    if sample_format:
        tags[339] = (3, [sample_format] * spp)
    for tag, typ, v in extra_tags:
        tags[tag] = (typ, v)
    # Out-of-line tag data first, then the IFD.
    blobs = {}
    for tag, (typ, v) in sorted(tags.items()):
        size = 2 if typ == 3 else 4
        if len(v) * size > 4:
            blobs[tag] = len(body)
            body += struct.pack(e + ("H" if typ == 3 else "I") * len(v), *v)
            if len(body) % 2:
                body += b"\0"
    ifd = len(body)
    body[4:8] = struct.pack(e + "I", ifd)
    body += struct.pack(e + "H", len(tags))
    for tag, (typ, v) in sorted(tags.items()):
        size = 2 if typ == 3 else 4
        if tag in blobs:
            val = struct.pack(e + "I", blobs[tag])
        else:
            val = struct.pack(e + ("H" if typ == 3 else "I") * len(v), *v).ljust(4, b"\0")
        body += struct.pack(e + "HHI", tag, typ, len(v)) + val
    body += b"\0\0\0\0"
    body += trailer
    with open("%s/%s" % (out, name), "wb") as f:
        f.write(body)


# Sources for tiffcp.
write_tiff("src8.tif", 197, 121, 3, 8)
write_tiff("src16.tif", 153, 117, 3, 16, le=False)

# Deflate at every level, with and without the predictor, both byte orders.
for level in range(1, 10):
    write_tiff("ok_deflate_l%d.tif" % level, 61, 40, 3, 8, rows=16, compression=8, level=level,
               predictor=2 if level % 2 else 1)
write_tiff("ok_deflate16_be.tif", 160, 120, 1, 16, le=False, rows=13, compression=8, level=9, predictor=2)
write_tiff("ok_deflate16_le.tif", 40, 30, 4, 16, rows=30, compression=8, level=4)
# Strips stored in reverse order, with junk between them and after the IFD.
write_tiff("ok_out_of_order.tif", 45, 33, 3, 8, rows=5, order=[6, 2, 5, 0, 3, 1, 4], gap=13,
           trailer=b"trailing bytes after the IFD")
write_tiff("ok_out_of_order_deflate.tif", 45, 33, 1, 16, rows=4, compression=8, level=3,
           order=list(range(8, -1, -1)), gap=5)
# Uncompressed strips longer than their pixels keep their tails.
write_tiff("ok_tails.tif", 30, 20, 3, 8, rows=6, tails=[b"tail-%d" % i * i for i in range(4)], gap=3)
write_tiff("ok_gray16_le_pred.tif", 64, 64, 1, 16, rows=9, predictor=2)
write_tiff("ok_two_samples.tif", 33, 17, 2, 8, rows=17)
write_tiff("ok_eight_samples.tif", 11, 9, 8, 16, rows=4)

# Refusals.
write_tiff("no_filtered_memlevel9.tif", 61, 40, 3, 8, rows=16, compression=8,
           compress=lambda d: (lambda c: c.compress(d) + c.flush())(
               zlib.compressobj(6, zlib.DEFLATED, 15, 9, zlib.Z_FILTERED)))
bits1 = [bytes(rng.randrange(256) for _ in range(4 * 8))]
write_tiff("no_1bit.tif", 32, 8, 1, 8, bits=1, raw=bits1)
write_tiff("no_float32.tif", 8, 8, 1, 8, bits=32, sample_format=3,
           raw=[struct.pack("<64f", *[i / 64 for i in range(64)])])
write_tiff("no_nine_samples.tif", 4, 4, 9, 8)
write_tiff("no_short_strip.tif", 10, 10, 1, 8, raw=[b"x" * 99])
