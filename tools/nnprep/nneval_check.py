#!/usr/bin/python3
"""Runs pelorin-nneval over a small held-out set made here.

Usage: /usr/bin/python3 nneval_check.py PELORIN-NNEVAL

The candidate net has zero weights and a final bias of -5, so its logit is
-5 at every pixel: it marks nothing (F1 0, no false area) and its
calibration error is |sigmoid(-5) - share of defect pixels|, computed here.
KV_DUST_MODEL names a text file: a tool that used the process-wide loader
would get no network. An item whose picture is missing is skipped with a
warning naming it; a candidate of another shape is refused. Exit 77 when
numpy or OpenCV is missing.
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


def kvnn(cin, cout, ch, last_bias):
    """A U-Net dust file whose output is last_bias everywhere: every weight
    zero and the last convolution's biases last_bias."""
    header, n = dumps_check.unet(cin, cout, ch)
    header["name"] = "dust"
    floats = [0.0] * n
    floats[-cout:] = [last_bias] * cout
    return dumps_check.kvnn(header, floats)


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


def main():
    with tempfile.TemporaryDirectory(prefix="nneval-") as d:
        checks(sys.argv[1], d)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
