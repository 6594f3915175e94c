#!/usr/bin/python3
"""Runs pelorin-nneval over small held-out sets made here.

Usage: /usr/bin/python3 nneval_check.py PELORIN-NNEVAL

Every candidate net has zero weights and chosen final biases, so its answer
is the same at every pixel and the figures follow in numpy:
- dust: logit -5 everywhere marks nothing (F1 0, no false area), and the
  calibration error is |sigmoid(-5) - share of defect pixels|;
- grain: G = -0.25 everywhere brightens every sample by 2^0.25, so the PSNR
  in log2 light is computed here from the written pictures (and is exactly
  10 log10(peak^2 / 0.0625) on a grain-free item);
- wb: the line (ln S_red, O_red, ln S_blue, O_blue) = (0.1, 0.05, -0.2,
  0.02) on a picture whose every pixel lies on it, so the levels keep it
  and its errors are its distances from the items' targets; the anchor's
  line passes through the base, so its offset errors are the targets'
  offsets; medians and 90th percentiles as numpy.percentile takes them.
KV_DUST_MODEL, KV_GRAIN_MODEL and KV_WB_MODEL name a text file: a tool that
used the process-wide loaders would get no network. An item whose picture
is missing is skipped with a warning naming it; a candidate of another
shape is refused with the loader's error. Exit 77 when numpy or OpenCV is
missing.
"""
import json
import math
import os
import subprocess
import sys
import tempfile

try:
    import cv2
    import numpy as np
except ImportError as e:
    print("skipped:", e)
    sys.exit(77)

import dumps_check  # noqa: E402 (the model file writer, beside this script)

failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


def kvnn(cin, cout, ch, last_bias, name="dust"):
    """A U-Net file whose output is last_bias everywhere (one value, or one
    per output channel): every weight zero and the last convolution's
    biases last_bias."""
    header, n = dumps_check.unet(cin, cout, ch)
    header["name"] = name
    floats = [0.0] * n
    floats[-cout:] = last_bias if isinstance(last_bias, list) else [last_bias] * cout
    return dumps_check.kvnn(header, floats)


def write16(path, light):
    u16 = np.round(np.clip(light, 0, 1) * 65535).astype(np.uint16)
    cv2.imwrite(path, cv2.cvtColor(u16, cv2.COLOR_RGB2BGR))
    return u16.astype(np.float32) / np.float32(65535)


def run(tool, cmd, model, d, env):
    return subprocess.run([tool, cmd, "--model", model, "--set", d], capture_output=True, text=True, env=env)


def close(a, b, tol):
    return a is not None and b is not None and abs(a - b) <= tol


def isnum(v):
    return isinstance(v, float) or isinstance(v, int)


def checks(tool, d):
    W, H = 240, 160
    pic = np.full((H, W, 3), 40000, np.uint16)
    label = np.zeros((H, W, 3), np.uint16)
    for x, y in [(30, 40), (120, 90), (200, 30)]:
        pic[y:y + 4, x:x + 4] = 4000
        label[y:y + 4, x:x + 4, 0] = 65535
    cv2.imwrite(os.path.join(d, "a.png"), cv2.cvtColor(pic, cv2.COLOR_RGB2BGR))
    cv2.imwrite(os.path.join(d, "a-label.png"), cv2.cvtColor(label, cv2.COLOR_RGB2BGR))
    items = [{"picture": "a.png", "label": "a-label.png", "sensitivity": 0.5, "kind": "speck"},
             {"picture": "missing.png", "label": "a-label.png", "sensitivity": 0.5, "kind": "hair"}]
    open(os.path.join(d, "index.json"), "w").write(json.dumps({"items": items}))
    model = os.path.join(d, "dust.kvnn")
    open(model, "wb").write(kvnn(3, 1, [4, 6], -5.0))
    notes = os.path.join(d, "notes.txt")
    open(notes, "w").write("not a model\n")
    env = dict(os.environ, KV_DUST_MODEL=notes)

    p = subprocess.run([tool, "dust", "--model", model, "--set", d], capture_output=True, text=True, env=env)
    check("rc", p.returncode == 0, p.stderr)
    check("warning", "skipping missing.png" in p.stderr, p.stderr)
    if p.returncode != 0:
        return
    out = json.loads(p.stdout)
    check("skipped", out["skipped"] == ["missing.png"], out["skipped"])
    a = out["all"]
    check("items", a["items"] == 1, a)
    check("ai f1", a["ai"]["f1"] == 0 and a["ai"]["falseArea"] == 0, a["ai"])
    share = 3 * 16 / (W * H)
    want = abs(1 / (1 + math.exp(5)) - share)
    check("calibration", abs(a["ai"]["calibrationError"] - want) < 1e-6, (a["ai"]["calibrationError"], want))
    check("kinds", list(out["kinds"]) == ["speck"] and out["kinds"]["speck"] == a, out["kinds"])
    check("classic", 0 <= a["classic"]["f1"] <= 1 and 0 <= a["classic"]["falseArea"] <= 1, a["classic"])

    open(model, "wb").write(kvnn(3, 2, [4, 6], -5.0))
    p = subprocess.run([tool, "dust", "--model", model, "--set", d], capture_output=True, text=True, env=env)
    check("wrong shape", p.returncode == 1 and p.stderr.strip() == "pelorin-nneval: nn: dust model must be a unet 3->1",
          (p.returncode, p.stderr))


def grain_checks(tool, d, env):
    rng = np.random.default_rng(11)
    H, W = 150, 200
    yy, xx = np.mgrid[0:H, 0:W]
    clean = np.stack([0.05 + 0.8 * xx / W, 0.3 + 0.5 * yy / H, 0.0001 + 0.6 * (xx + yy) / (W + H)], -1)
    clean[:10, :10] = 0  # below the log floor
    grainy = clean * 2.0 ** (0.15 * rng.standard_normal(clean.shape))
    pics = {name: write16(os.path.join(d, name), pic)
            for name, pic in (("a.png", grainy), ("a-clean.png", clean), ("b.png", clean), ("b-clean.png", clean))}
    items = [{"picture": "a.png", "clean": "a-clean.png", "strength": 1.0, "kind": "grain",
              "film": {"kind": "bw", "base": [0.8, 0.8, 0.8], "grain": 0.04}},
             {"picture": "missing.png", "clean": "a-clean.png", "strength": 1.0, "kind": "grain",
              "film": {"kind": "e6"}},
             {"picture": "b.png", "clean": "b-clean.png", "strength": 1.0, "kind": "grain-free",
              "film": {"kind": "c41", "base": [0.7, 0.45, 0.2]}}]
    open(os.path.join(d, "index.json"), "w").write(json.dumps({"floor": 1e-4, "items": items}))
    model = os.path.join(d, "grain.kvnn")
    open(model, "wb").write(kvnn(3, 3, [4, 6], -0.25, "grain"))

    p = run(tool, "grain", model, d, env)
    check("grain rc", p.returncode == 0, p.stderr)
    check("grain warning", "skipping missing.png" in p.stderr, p.stderr)
    if p.returncode != 0:
        return
    out = json.loads(p.stdout)
    check("grain skipped", out["skipped"] == ["missing.png"], out["skipped"])
    peak = math.log2(1e4)
    check("grain peak", close(out["peak"]["log2"], peak, 1e-6), out["peak"])

    def log_psnr(x, ref):
        mse = np.mean((np.log2(np.maximum(x.astype(np.float64), 1e-4)) -
                       np.log2(np.maximum(ref.astype(np.float64), 1e-4))) ** 2)
        return 10 * math.log10(peak ** 2 / mse)

    by = {it["picture"]: it for it in out["items"]}
    check("grain items", sorted(by) == ["a.png", "b.png"], list(by))
    if sorted(by) != ["a.png", "b.png"]:
        return
    brightened = np.maximum(pics["a.png"], np.float32(1e-4)) * np.float32(2 ** 0.25)
    a = by["a.png"]
    want = {"result": log_psnr(brightened, pics["a-clean.png"]),
            "untouched": log_psnr(pics["a.png"], pics["a-clean.png"])}
    for k, v in want.items():
        check("grain log2 " + k, close(a["log2"][k], v, 1e-3), (a["log2"], want))
    check("grain gain", close(a["log2"]["gain"], want["result"] - want["untouched"], 2e-3), a["log2"])
    b = by["b.png"]
    check("grain-free log2", close(b["log2"]["result"], 10 * math.log10(peak ** 2 / 0.0625), 1e-3), b["log2"])
    check("grain-free untouched", b["log2"]["untouched"] is None and b["log2"]["gain"] is None, b["log2"])
    check("grain positive", all(isnum(v) for v in a["positive"].values()) and isnum(b["positive"]["result"]) and
          b["positive"]["untouched"] is None and 0 < b["positive"]["result"] < 200, (a["positive"], b["positive"]))
    k = out["kinds"]
    check("grain kinds", sorted(k) == ["grain", "grain-free"] and k["grain"]["items"] == 1 and
          k["grain-free"]["items"] == 1, k)
    check("grain kind figures", k["grain"]["log2"]["result"] == a["log2"]["result"] and
          k["grain"]["log2"]["lowestResult"] == a["log2"]["result"] and
          k["grain-free"]["positive"]["result"] == b["positive"]["result"], k)

    open(model, "wb").write(kvnn(3, 1, [4, 6], 0.0, "grain"))
    p = run(tool, "grain", model, d, env)
    check("grain wrong shape",
          p.returncode == 1 and p.stderr.strip() == "pelorin-nneval: nn: grain model must be a unet 3->3",
          (p.returncode, p.stderr))


def wb_checks(tool, d, env):
    rng = np.random.default_rng(12)
    H, W = 120, 160
    base = np.array([0.7, 0.45, 0.22])
    line = [0.1, 0.05, -0.2, 0.02]
    g = np.repeat(np.repeat(rng.uniform(0.1, 1.5, (H // 4, W // 4)), 4, 0), 4, 1)
    D = np.stack([math.exp(line[0]) * g + line[1], g, math.exp(line[2]) * g + line[3]], -1)
    write16(os.path.join(d, "w.png"), base * 10.0 ** -D)
    targets = {"scene": [[0.15, 0.0, -0.2, 0.05], [0.0, 0.1, -0.1, -0.03]], "one-colour": [[0.3, -0.05, -0.25, 0.0]]}
    items = [{"picture": "missing.png", "base": list(base), "target": [0, 0, 0, 0], "kind": "scene"}]
    for kind, ts in targets.items():
        items += [{"picture": "w.png", "base": list(base), "target": t, "kind": kind, "film": {"gain": 1}} for t in ts]
    open(os.path.join(d, "index.json"), "w").write(json.dumps({"version": "1", "items": items}))
    model = os.path.join(d, "wb.kvnn")
    open(model, "wb").write(kvnn(3, 5, [4, 6], line + [0.0], "wb"))

    p = run(tool, "wb", model, d, env)
    check("wb rc", p.returncode == 0, p.stderr)
    check("wb warning", "skipping missing.png" in p.stderr, p.stderr)
    if p.returncode != 0:
        return
    out = json.loads(p.stdout)
    check("wb skipped", out["skipped"] == ["missing.png"], out["skipped"])
    got = out["items"]
    check("wb items", [it["target"] for it in got] == [t for ts in targets.values() for t in ts], got)
    errs = {"ai": [], "anchor": []}
    for it in got:
        want = [abs(a - b) for a, b in zip(line, it["target"])]
        check("wb kept", it["netOk"] and it["aiTaken"], it)
        check("wb ai line", all(close(a, b, 1e-4) for a, b in zip(it["ai"], line)), it)
        check("wb ai error", all(close(a, b, 1e-4) for a, b in zip(it["aiError"], want)), (it, want))
        check("wb anchor offsets", close(it["anchor"][1], 0, 1e-5) and close(it["anchor"][3], 0, 1e-5) and
              close(it["anchorError"][1], abs(it["target"][1]), 1e-5) and
              close(it["anchorError"][3], abs(it["target"][3]), 1e-5), it)
        check("wb anchor error", all(close(e, abs(a - t), 1e-9) for e, a, t in zip(it["anchorError"], it["anchor"],
                                                                                    it["target"])), it)
        errs["ai"].append(it["aiError"])
        errs["anchor"].append(it["anchorError"])

    def summary(rows):
        return {"median": list(np.percentile(rows, 50, axis=0)), "p90": list(np.percentile(rows, 90, axis=0))}

    a = out["all"]
    check("wb all", a["items"] == 3 and a["aiTaken"] == 3, a)
    for m in ("ai", "anchor"):
        want = summary(np.array(errs[m]))
        for q in ("median", "p90"):
            check("wb %s %s" % (m, q), all(close(x, y, 1e-7) for x, y in zip(a[m][q], want[q])), (a[m][q], want[q]))
    k = out["kinds"]
    check("wb kinds", sorted(k) == ["one-colour", "scene"] and k["scene"]["items"] == 2 and
          k["one-colour"]["items"] == 1, k)
    check("wb one-colour", all(close(x, y, 1e-9) for x, y in zip(k["one-colour"]["ai"]["p90"], got[2]["aiError"])), k)

    open(model, "wb").write(kvnn(3, 3, [4, 6], 0.0, "wb"))
    p = run(tool, "wb", model, d, env)
    check("wb wrong shape",
          p.returncode == 1 and p.stderr.strip() == "pelorin-nneval: nn: wb model must be a unet 3->5",
          (p.returncode, p.stderr))


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="nneval-") as d:
        checks(tool, d)
    with tempfile.TemporaryDirectory(prefix="nneval-") as d:
        notes = os.path.join(d, "notes.txt")
        open(notes, "w").write("not a model\n")
        env = dict(os.environ, KV_GRAIN_MODEL=notes, KV_WB_MODEL=notes)
        grain_checks(tool, d, env)
        wb_checks(tool, d, env)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
