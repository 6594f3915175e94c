"""The white-balance generator: a seed fixes every byte; the targets are
re-derived with numpy.polyfit from the recorded parameters; a grey
photograph's densities lie on the target line."""
import json
import math
import os
import tempfile
import unittest

import numpy as np

import fixtures
import gen_wb
import inputs


def polyfit_target(p):
    """ln S and O of red and blue from the recorded parameters: the grey
    ramp's densities above the caller's base, fitted by numpy.polyfit."""
    lk = np.linspace(p["ramp"][0], p["ramp"][1], 64)
    D = []
    for c in range(3):
        x = (lk + math.log10(p["gain"] * p["illuminant"][c]) - p["foot"][c]) / 0.2
        D.append(p["gamma"][c] * 0.2 * np.log(1 + np.exp(x)) + math.log10(1 + p["base_error"][c]))
    (sr, orr), (sb, ob) = np.polyfit(D[1], D[0], 1), np.polyfit(D[1], D[2], 1)
    return [math.log(sr), orr, math.log(sb), ob]


class Sets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.photos = fixtures.fake_photos(os.path.join(d, "photos"), 8, 2, 120, 160, 4)
        cls.sets = {}
        for name, seed in (("a", 3), ("b", 3), ("c", 4)):
            out = os.path.join(d, name)
            gen_wb.main(["--out", out, "--seed", str(seed), "--count", "10", "--photos-dir", cls.photos])
            cls.sets[name] = out

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def read(self, name, f):
        with open(os.path.join(self.sets[name], f)) as fh:
            return fh.read()

    def test_same_seed_same_bytes(self):
        self.assertEqual(self.read("a", "SHA256SUMS"), self.read("b", "SHA256SUMS"))
        self.assertNotEqual(self.read("a", "SHA256SUMS"), self.read("c", "SHA256SUMS"))

    def test_targets_follow_polyfit_of_the_recorded_ramp(self):
        kinds = set()
        for name in ("a", "c"):
            for it in json.loads(self.read(name, "index.json"))["items"]:
                np.testing.assert_allclose(it["target"], polyfit_target(it["film"]), atol=1e-9, err_msg=it["picture"])
                pic = fixtures.read_png16(os.path.join(self.sets[name], it["picture"]))
                self.assertEqual(pic.shape[1], 700)
                self.assertTrue(np.isfinite(pic).all())
                kinds.add(it["kind"])
                self.assertEqual(len(it["base"]), 3)
        self.assertIn("scene", kinds)

    def test_the_evaluation_reads_a_held_out_set(self):
        # pelorin-nneval over set "a" with a net answering the line S = 1,
        # O = 0 everywhere: every item is read at its base, and where the
        # levels keep the net's line its errors are the targets' sizes,
        # elsewhere the anchor's.
        out, idx = fixtures.nneval_flat(self, "wb", 5, [0.0] * 5, self.sets["a"], self.tmp.name)
        self.assertEqual([(it["picture"], it["kind"]) for it in out["items"]], [(it["picture"], it["kind"]) for it in idx])
        np.testing.assert_allclose([it["target"] for it in out["items"]], [it["target"] for it in idx], rtol=1e-8)
        for it in out["items"]:
            self.assertTrue(it["netOk"], it)
            want = [abs(t) for t in it["target"]] if it["aiTaken"] else it["anchorError"]
            np.testing.assert_allclose(it["aiError"], want, atol=1e-5, err_msg=it["picture"])


class GreyRamp(unittest.TestCase):
    def test_grey_densities_lie_on_the_target_line(self):
        # A grey photograph from black to white, no grain, noise or flare:
        # its densities above the caller's base (the net's input) follow
        # D_red = S D_green + O wherever the film is on its straight part.
        ramp = np.tile(np.geomspace(0.01, 1.0, 400)[None, :, None], (300, 1, 3)).astype(np.float32)
        for seed in range(5):
            rng = np.random.default_rng(seed)
            work, base, tgt, p = gen_wb.make_example(ramp, rng, "scene", {"flare": 0.0, "grain": 0.0, "noise": 0.0})
            d = inputs.wb_input(work, base).astype(np.float64)
            g = d[1].ravel()
            lo, hi = np.percentile(g, 40), np.percentile(g, 95)
            on = (g > lo) & (g < hi)
            for c, (ls, o) in ((0, tgt[:2]), (2, tgt[2:])):
                resid = d[c].ravel()[on] - (math.exp(ls) * g[on] + o)
                self.assertLess(float(np.abs(resid).max()), 0.01, (seed, c))


if __name__ == "__main__":
    unittest.main()
