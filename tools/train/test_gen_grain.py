"""The grain pair generator: a seed fixes every byte; targets re-derived
from the written scans; grain-free items are unchanged; the grain's size
follows the recorded strength."""
import json
import os
import tempfile
import unittest

import cv2
import numpy as np

import fixtures
import gen_grain


class Sets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.photos = fixtures.fake_photos(os.path.join(d, "photos"), 2, 2, 90, 120, 3)
        cls.sets = {}
        for name, seed in (("a", 5), ("b", 5), ("c", 6)):
            out = os.path.join(d, name)
            gen_grain.main(["--out", out, "--seed", str(seed), "--count", "8", "--size", "160x120",
                            "--photos-dir", cls.photos])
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

    def test_targets_from_the_written_scans(self):
        kinds = set()
        for name in ("a", "c"):
            idx = json.loads(self.read(name, "index.json"))
            for it in idx["items"]:
                grainy = fixtures.read_png16(os.path.join(self.sets[name], it["picture"]))
                clean = fixtures.read_png16(os.path.join(self.sets[name], it["clean"]))
                g = gen_grain.target(grainy, clean)
                want = np.log2(np.maximum(grainy, 1e-4).astype(np.float64) / np.maximum(clean, 1e-4))
                np.testing.assert_allclose(g, want, atol=2e-6)
                kinds.add(it["kind"])
                if it["kind"] == "grain-free":
                    self.assertTrue(np.array_equal(grainy, clean), it["picture"])
                    self.assertEqual(it["film"]["grain"], 0)
                else:
                    # Grain in log2 light: about sigma * log2(10) of density
                    # at the picture's densities, reduced by the film's
                    # reduction; never zero, never wild.
                    s = float(np.std(g))
                    self.assertGreater(s, 0, it["picture"])
                    self.assertLess(s, 3.33 * 0.06 * 3, it["picture"])
                    self.assertTrue(2 <= it["film"]["reduction"] <= 4)
        self.assertEqual(kinds, {"grain", "grain-free"})

    def test_the_evaluation_reads_a_held_out_set(self):
        # pelorin-nneval over set "a" with a net answering G = 0: every item
        # is read (both pictures by the program's loader, the film from the
        # index), and the reduction leaves each sample at max(v, 1e-4), so
        # in log2 light the result scores exactly what the untouched scan
        # scores.
        out, idx = fixtures.nneval_flat(self, "grain", 3, [0.0, 0.0, 0.0], self.sets["a"], self.tmp.name)
        self.assertEqual([it["picture"] for it in out["items"]], [it["picture"] for it in idx])
        self.assertEqual({k: f["items"] for k, f in out["kinds"].items()},
                         {k: sum(it["kind"] == k for it in idx) for k in {it["kind"] for it in idx}})
        for it in out["items"]:
            self.assertEqual(it["log2"]["result"], it["log2"]["untouched"], it)

    def test_stronger_grain_gives_a_larger_target(self):
        # One photograph, one film, grain strength alone varied.
        photo = np.random.default_rng(1).uniform(0.05, 0.6, (80, 100, 3)).astype(np.float32)
        photo = cv2.GaussianBlur(photo, (0, 0), 4)
        sd = []
        for g in (0.01, 0.04):
            rng = np.random.default_rng(3)
            p = gen_grain.film.choose(rng, photo.shape, 100, 80, "bw")
            p.update(grain=g, reduction=2.0, noise_dark=0.0, noise_shot=0.0)
            grainy, clean, _ = gen_grain.film.make(photo, rng, 100, 80, p=p, clean_too=True)
            sd.append(float(np.std(gen_grain.target(grainy, clean))))
        self.assertAlmostEqual(sd[1] / sd[0], 4, delta=0.2)


if __name__ == "__main__":
    unittest.main()
