"""The dust pair generator: a seed fixes every byte, and the labels agree
with defects drawn again from the recorded parameters by OpenCV."""
import json
import math
import os
import tempfile
import unittest

import cv2
import numpy as np
from PIL import Image

import fixtures
import gen_dust

SS = 8  # supersampling of the redrawn defects


def read_json(path):
    with open(path) as f:
        return json.load(f)


def redraw_alpha(defects, w, h):
    """The light the defects take, from their recorded parameters, drawn
    by cv2.ellipse and cv2.polylines on an 8x finer canvas and averaged
    back: each pixel's covered area times the opacity, defects multiplied."""
    keep = np.ones((h, w))
    shift = 4
    f = SS * (1 << shift)
    for d in defects:
        canvas = np.zeros((h * SS, w * SS), np.uint8)
        if d["type"] == "speck":
            cx, cy = d["center"]
            a, b = d["axes"]
            cv2.ellipse(canvas, (round(cx * f), round(cy * f)), (round(a * f), round(b * f)),
                        math.degrees(d["angle"]), 0, 360, 255, -1, cv2.LINE_8, shift)
        else:
            pts = np.round(np.asarray(d["points"]) * f).astype(np.int32)
            cv2.polylines(canvas, [pts], False, 255, max(1, round(d["width"] * SS)), cv2.LINE_8, shift)
        cover = canvas.reshape(h, SS, w, SS).mean(axis=(1, 3)) / 255.0
        keep *= 1 - d["opacity"] * cover
    return 1 - keep


class Labels(unittest.TestCase):
    def test_threshold_is_three_percent_of_light(self):
        # Darkened to 97 % of the light: -log2(0.97) = 0.044 >= 0.04.
        # To 97.5 %: 0.0365, not labelled. Opacity 1 is labelled, 0 not.
        for keep, want in ((0.97, 1), (0.975, 0), (2 ** -0.0401, 1), (2 ** -0.0399, 0), (0.0, 1), (1.0, 0)):
            self.assertEqual(int(gen_dust.label_of(np.array([1 - keep]))[0]), want, keep)

    def test_coverage_of_a_wide_line_and_a_disc(self):
        # A horizontal 4-px hair along row 10's centres: rows 9 to 11
        # covered whole, rows 8 and 12 half, nothing beyond.
        line = {"type": "hair", "points": [[0, 10.5], [40, 10.5]], "width": 4.0, "opacity": 1.0}
        a = gen_dust.alpha_of([line], 40, 20)
        np.testing.assert_allclose(a[9:12, 5:35], 1)
        np.testing.assert_allclose(a[[8, 12], 5:35], 0.5)
        self.assertEqual(a[[7, 13]].max(), 0)
        disc = {"type": "speck", "center": [10, 10], "axes": [5, 5], "angle": 0.0, "opacity": 0.5}
        a = gen_dust.alpha_of([disc], 20, 20)
        self.assertAlmostEqual(a.sum(), 0.5 * math.pi * 25, delta=1.0)


class Sets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.photos = fixtures.fake_photos(os.path.join(d, "photos"), 9, 3, 90, 120, 3)
        cls.sets = {}
        for name, seed, kind, variant in (("a", 11, None, "dust"), ("b", 11, None, "dust"), ("c", 12, None, "dust"),
                                          ("m", 13, "mixed", "v4b")):
            out = os.path.join(d, name)
            args = ["--out", out, "--seed", str(seed), "--count", "6", "--size", "200x150",
                    "--photos-dir", cls.photos, "--variant", variant]
            gen_dust.main(args + (["--kind", kind] if kind else []))
            cls.sets[name] = out

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def sums(self, name):
        with open(os.path.join(self.sets[name], "SHA256SUMS")) as f:
            return f.read()

    def test_same_seed_same_bytes(self):
        self.assertEqual(self.sums("a"), self.sums("b"))
        self.assertNotEqual(self.sums("a"), self.sums("c"))
        import hashlib
        for line in self.sums("a").splitlines():
            digest, name = line.split("  ")
            with open(os.path.join(self.sets["a"], name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)

    def test_recorded_sums_are_checked(self):
        d = self.tmp.name
        sums = os.path.join(d, "rec", "sums")
        base = ["--seed", "11", "--count", "6", "--size", "200x150", "--photos-dir", self.photos, "--sums", sums]
        gen_dust.main(["--out", os.path.join(d, "r1")] + base)  # records
        with open(sums) as f:
            self.assertEqual(f.read(), self.sums("a"))
        gen_dust.main(["--out", os.path.join(d, "r2")] + base)  # agrees
        with open(sums, "w") as f:
            f.write(self.sums("c"))
        with self.assertRaises(SystemExit) as e:
            gen_dust.main(["--out", os.path.join(d, "r3")] + base)
        self.assertIn("00000.png", str(e.exception))

    def test_index_lists_every_item_by_kind(self):
        idx = read_json(os.path.join(self.sets["a"], "index.json"))
        self.assertEqual([it["kind"] for it in idx["items"]], ["speck", "hair", "scene-line"] * 2)
        for it in idx["items"]:
            self.assertEqual(it["sensitivity"], 0.5)
            self.assertTrue(os.path.isfile(os.path.join(self.sets["a"], it["picture"])))
            self.assertTrue(os.path.isfile(os.path.join(self.sets["a"], it["label"])))

    def test_labels_agree_with_redrawn_defects(self):
        for name in ("a", "m"):
            idx = read_json(os.path.join(self.sets[name], "index.json"))
            w, h = idx["size"]
            for it in idx["items"]:
                got = np.array(Image.open(os.path.join(self.sets[name], it["label"]))) > 0
                want = redraw_alpha(it["defects"], w, h) >= 1 - 2 ** -0.04
                if it["kind"] == "scene-line" or not it["defects"]:
                    self.assertFalse(got.any(), it["picture"])
                    continue
                union = (got | want).sum()
                self.assertGreater(union, 0, it["picture"])
                self.assertLessEqual((got ^ want).sum(), 0.2 * union, (name, it["picture"]))

    def test_specks_take_their_opacity_of_the_light(self):
        # Inside a large speck the light is (1 - opacity) of the light just
        # around it (the fake photographs are smooth; grain and noise
        # average out over the disc).
        checked = 0
        for name in ("a", "c"):
            idx = read_json(os.path.join(self.sets[name], "index.json"))
            w, h = idx["size"]
            for it in idx["items"]:
                pic = cv2.imread(os.path.join(self.sets[name], it["picture"]), cv2.IMREAD_UNCHANGED).astype(np.float64)
                self.assertEqual(pic.shape, (h, w, 3))
                self.assertTrue(np.isfinite(pic).all())
                for d in it["defects"]:
                    if d["type"] != "speck":
                        continue
                    (cx, cy), (a, b) = d["center"], d["axes"]
                    if b < 4 or not (a + 4 < cx < w - a - 4 and a + 4 < cy < h - a - 4):
                        continue
                    yy, xx = np.mgrid[0:h, 0:w] + 0.5
                    r = np.hypot(xx - cx, yy - cy)
                    inner = pic[r < 0.6 * b].mean(axis=0)
                    ring = pic[(r > a + 1.5) & (r < a + 3.5)].mean(axis=0)
                    others = gen_dust.alpha_of([o for o in it["defects"] if o is not d], w, h)
                    if others[r < a + 4].max() > 0:
                        continue
                    np.testing.assert_allclose(inner / ring, 1 - d["opacity"], atol=0.12, err_msg=it["picture"])
                    checked += 1
        self.assertGreater(checked, 0)

    def test_the_evaluation_reads_a_held_out_set(self):
        # pelorin-nneval over set "a" with a net whose logit is -5 at every
        # pixel: every item is read (pictures by the program's loader,
        # labels as red > 0.5), nothing is marked, and the calibration
        # error is |sigmoid(-5) - share of labelled pixels| over the set.
        tool = os.environ.get("PELORIN_NNEVAL")
        if not tool:
            self.skipTest("PELORIN_NNEVAL is not set")
        import subprocess
        import torch
        import kvnn  # noqa: F401 (puts torchnets on the path)
        import torchnets
        net = torchnets.UNet(3, 1, [4, 6])
        with torch.no_grad():
            for conv in torchnets.conv_layers(net):
                conv.weight.zero_()
                conv.bias.zero_()
            torchnets.conv_layers(net)[-1].bias.fill_(-5.0)
        d = self.sets["a"]
        model = os.path.join(self.tmp.name, "flat.kvnn")
        with open(model, "wb") as f:
            f.write(torchnets.kvnn(net.header("dust", 3, 1), net))
        p = subprocess.run([tool, "dust", "--model", model, "--set", d], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("skipping", p.stderr)
        out = json.loads(p.stdout)
        self.assertEqual(out["skipped"], [])
        self.assertEqual({k: f["items"] for k, f in out["kinds"].items()}, {"speck": 2, "hair": 2, "scene-line": 2})
        idx = read_json(os.path.join(d, "index.json"))
        labels = np.stack([np.array(Image.open(os.path.join(d, it["label"]))) for it in idx["items"]])
        share = float((labels > 127).mean())
        self.assertGreater(share, 0)
        a = out["all"]["ai"]
        self.assertEqual((a["f1"], a["falseArea"]), (0, 0))
        self.assertAlmostEqual(a["calibrationError"], abs(1 / (1 + math.exp(5)) - share), delta=1e-6)

    def test_pictures_load_as_the_light_written(self):
        # The program's loader reads the 16-bit pictures as sample / 65535
        # (OpenCV reads them here).
        tool = os.environ.get("PELORIN_NNPREP")
        if not tool:
            self.skipTest("PELORIN_NNPREP is not set")
        import subprocess
        src = os.path.join(self.sets["a"], "00001.png")
        dst = os.path.join(self.tmp.name, "loaded.npy")
        p = subprocess.run([tool, "picture", src, dst], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        u16 = cv2.cvtColor(cv2.imread(src, cv2.IMREAD_UNCHANGED), cv2.COLOR_BGR2RGB)
        self.assertEqual(u16.dtype, np.uint16)
        np.testing.assert_allclose(np.load(dst), u16 / 65535.0, rtol=0, atol=1e-7)


if __name__ == "__main__":
    unittest.main()
