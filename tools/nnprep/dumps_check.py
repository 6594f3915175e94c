#!/usr/bin/python3
"""Checks pelorin-nnprep's dumps against numpy and OpenCV.

Usage: /usr/bin/python3 dumps_check.py PELORIN-NNPREP

A 16-bit PNG written here goes through the program's loader and each dump;
the expected arrays are computed from the PNG's samples with numpy (value /
65535, symmetric padding, log2 with its floor, the whole tile's channel
mean, area weights by overlap, density with its floors) and OpenCV's area
resize, and must agree within 1e-6. Exit 77 when numpy or OpenCV is
missing.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

try:
    import cv2
    import numpy as np
except ImportError as e:
    print("skipped:", e)
    sys.exit(77)

TOL = 1e-6
failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


def run(tool, *args):
    p = subprocess.run([tool, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def area_weights(n_in, n_out):
    """Row i holds the share of source cell c in output cell i: the overlap
    of [s*i, s*(i+1)] and [c, c+1], s = n_in / n_out, over the overlaps' sum."""
    s = n_in / n_out
    lo = s * np.arange(n_out)[:, None]
    c = np.arange(n_in)[None, :]
    w = np.maximum(0.0, np.minimum(lo + s, c + 1) - np.maximum(lo, c))
    return w / w.sum(axis=1, keepdims=True)


def area_resize(pic, w, h):
    wy, wx = area_weights(pic.shape[0], h), area_weights(pic.shape[1], w)
    return np.einsum("yi,ijc,xj->yxc", wy, pic.astype(np.float64), wx)


def tile_input(pic, tile, margin, tx, ty):
    """The network input of the tile whose core starts at (tx, ty): planes
    of log2(max(v, 1e-4)) less each plane's mean over the whole tile."""
    H, W, _ = pic.shape
    pad = tile + margin
    padded = np.pad(pic, ((pad, pad), (pad, pad), (0, 0)), mode="symmetric")
    y0, x0 = ty - margin + pad, tx - margin + pad
    t = padded[y0:y0 + tile, x0:x0 + tile, :].astype(np.float64)
    logs = np.log2(np.maximum(t, 1e-4)).astype(np.float32)
    out = np.empty((3, tile, tile), np.float32)
    for c in range(3):
        mean = np.float32(logs[:, :, c].astype(np.float64).mean())
        out[c] = logs[:, :, c] - mean
    return out


def check_tiles(name, got, pic, tile, core, margin, origins):
    H, W, _ = pic.shape
    nx, ny = -(-W // core), -(-H // core)
    want_origins = [[x * core, y * core] for y in range(ny) for x in range(nx)]
    check(f"{name} origins", origins == want_origins, f"{origins} != {want_origins}")
    check(f"{name} shape", got.shape == (nx * ny, 3, tile, tile) and got.dtype == np.float32,
          f"{got.shape} {got.dtype}")
    if failures:
        return
    for i, (tx, ty) in enumerate(origins):
        err = float(np.max(np.abs(got[i] - tile_input(pic, tile, margin, tx, ty))))
        check(f"{name} tile {i}", err <= TOL, f"max error {err}")


def kvnn(header, floats):
    h = json.dumps(header).encode()
    return b"KVNN1\0\0\0" + struct.pack("<I", len(h)) + h + struct.pack(f"<{len(floats)}f", *floats)


def unet(cin, cout, ch):
    pairs = []
    for j, c in enumerate(ch):
        pairs += [[cin if j == 0 else ch[j - 1], c], [c, c]]
    for i in range(len(ch) - 2, -1, -1):
        pairs += [[ch[i + 1] + ch[i], ch[i]], [ch[i], ch[i]]]
    pairs.append([ch[0], cout])
    n = sum(a * b * 9 + b for a, b in pairs)
    return {"name": "check", "arch": "unet", "cin": cin, "cout": cout, "ch": ch, "convs": pairs}, n


def main():
    with tempfile.TemporaryDirectory(prefix="nnprep-") as d:
        checks(sys.argv[1], d)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


def checks(tool, d):
    rng = np.random.default_rng(7)

    # 1250 x 130: the dust engine runs it at 1250 and at 625 (an exact
    # halving, which OpenCV's area resize reproduces); grain takes two
    # tiles across, the second mirrored past the right edge. Black pixels
    # and ones just above black lie below the log floor.
    W, H = 1250, 130
    yy, xx = np.mgrid[0:H, 0:W]
    base = np.stack([(xx * 50.3 + yy * 180) % 65536, (xx * 13 + 9000) % 65536, (yy * 490 + xx * 29) % 65536], -1)
    u16 = np.clip(base + rng.integers(-5000, 5001, size=(H, W, 3)), 0, 65535).astype(np.uint16)
    u16[5:9, 100:104, :] = 0
    u16[20:22, 200:210, :] = 3
    # Black wide enough to stay black in the white-balance squeeze.
    u16[40:130, 1000:1100, :] = 0
    path = os.path.join(d, "pic.png")
    cv2.imwrite(path, cv2.cvtColor(u16, cv2.COLOR_RGB2BGR))

    # The loaded picture: PNG samples are linear light, value / 65535.
    rc, out, err = run(tool, "picture", path, os.path.join(d, "pic.npy"))
    check("picture rc", rc == 0, err)
    pic = np.load(os.path.join(d, "pic.npy"))
    check("picture shape", pic.shape == (H, W, 3) and pic.dtype == np.float32, f"{pic.shape} {pic.dtype}")
    perr = float(np.max(np.abs(pic.astype(np.float64) - u16 / 65535.0)))
    check("picture values", perr <= TOL, f"max error {perr}")

    # Dust tiles at every scale.
    rc, out, err = run(tool, "dust", path, d)
    check("dust rc", rc == 0, err)
    if rc == 0:
        info = json.loads(out)
        longs = [s["long"] for s in info["scales"]]
        check("dust scales", longs == [1250, 625], longs)
        for k, s in enumerate(info["scales"]):
            scaled = pic if s["long"] == W else cv2.resize(pic, (s["w"], s["h"]), interpolation=cv2.INTER_AREA)
            check(f"dust scale {k} size", (s["w"], s["h"]) == (W * s["long"] // W, H * s["long"] // W),
                  (s["w"], s["h"]))
            check_tiles(f"dust scale {k}", np.load(s["file"]), scaled, 2048, 1920, 64, s["tiles"])

    # Grain tiles of the full picture.
    gpath = os.path.join(d, "grain.npy")
    rc, out, err = run(tool, "grain", path, gpath)
    check("grain rc", rc == 0, err)
    if rc == 0:
        check_tiles("grain", np.load(gpath), pic, 1024, 960, 32, json.loads(out)["tiles"])

    # The white-balance input: the levels' work picture (700 x 73 here)
    # squeezed to 128 x 128 by area (narrower, taller), then base-relative
    # density with its floors.
    wpath, workpath = os.path.join(d, "wb.npy"), os.path.join(d, "work.npy")
    basergb = [0.8, 0.55, 0.3]
    rc, out, err = run(tool, "wb", path, wpath, "--base", ",".join(map(str, basergb)), "--work", workpath)
    check("wb rc", rc == 0, err)
    if rc == 0:
        work = np.load(workpath)
        check("wb work size", work.shape[1] == 700, work.shape)
        small = area_resize(work, 128, 128).astype(np.float32).astype(np.float64)
        b = np.maximum(np.array(basergb, np.float32).astype(np.float64), 1e-6)
        dens = -np.log10(np.maximum(small / b, 1e-5))
        want = np.transpose(dens, (2, 0, 1)).astype(np.float32)
        got = np.load(wpath)
        check("wb shape", got.shape == (3, 128, 128) and got.dtype == np.float32, f"{got.shape} {got.dtype}")
        if got.shape == want.shape:
            werr = float(np.max(np.abs(got - want)))
            check("wb values", werr <= TOL, f"max error {werr}")

    # Model files: the runtime's parameter count and the callers' shapes.
    header, n = unet(3, 1, [4, 6])
    model = kvnn(header, [0.25] * n)
    mpath = os.path.join(d, "dust.kvnn")
    open(mpath, "wb").write(model)
    rc, out, err = run(tool, "load", mpath, "--as", "dust")
    check("load rc", rc == 0, err)
    if rc == 0:
        info = json.loads(out)
        check("load header", info["header"] == header, info["header"])
        check("load params", info["params"] == n, (info["params"], n))
        check("load align", info["align"] == 2, info["align"])
        check("load sha256", info["sha256"] == hashlib.sha256(model).hexdigest(), info["sha256"])
    for net, want in [("wb", "nn: wb model must be a unet 3->5"), ("grain", "nn: grain model must be a unet 3->3")]:
        rc, out, err = run(tool, "load", mpath, "--as", net)
        check(f"load as {net}", rc == 1 and err.strip() == "pelorin-nnprep: " + want and out == "", (rc, out, err))
    open(mpath, "wb").write(model[:-4])
    rc, out, err = run(tool, "load", mpath)
    check("load truncated", rc == 1 and err.strip() == "pelorin-nnprep: nn: truncated weights", (rc, err))
    rc, out, err = run(tool, "load", mpath, "--as", "look")
    check("load unknown net", rc == 2, (rc, err))


if __name__ == "__main__":
    main()
