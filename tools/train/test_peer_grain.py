"""OpenCV's non-local means as the grain reduction's peer (peer_grain.py)."""
import contextlib
import io
import json
import math
import os
import tempfile
import unittest

import numpy as np

import dataset
import peer_grain


def write_set(d, items):
    """items: (kind, grainy, clean) light pictures; index.json as gen_grain's."""
    index = []
    for i, (kind, grainy, clean) in enumerate(items):
        dataset.write_png16(os.path.join(d, "%02d.png" % i), grainy)
        dataset.write_png16(os.path.join(d, "%02d-clean.png" % i), clean)
        index.append({"picture": "%02d.png" % i, "clean": "%02d-clean.png" % i, "strength": 1.0, "kind": kind})
    with open(os.path.join(d, "index.json"), "w") as f:
        json.dump({"items": index}, f)


class Peer(unittest.TestCase):
    def test_psnr_is_nneval_s(self):
        a = np.zeros((4, 4, 3))
        b = a.copy()
        b[0, 0, 0] = 1.0
        self.assertAlmostEqual(peer_grain.psnr(a, b, 2.0), 10 * math.log10(4 / (1 / 48)))
        self.assertIsNone(peer_grain.psnr(a, a))

    def test_denoising_gains_on_grain_and_the_best_strength_is_chosen(self):
        rng = np.random.default_rng(5)
        yy, xx = np.mgrid[0:64, 0:96]
        clean = np.stack([0.05 + 0.2 * xx / 96, 0.1 + 0.1 * yy / 64, np.full(xx.shape, 0.08)], axis=2)
        grainy = clean * 2.0 ** rng.normal(0, 0.08, clean.shape)
        with tempfile.TemporaryDirectory() as d:
            write_set(d, [("grain", grainy, clean), ("grain-free", clean, clean)])
            with open(os.path.join(d, "broken.png"), "wb") as f:
                f.write(b"not a picture")
            with open(os.path.join(d, "index.json")) as f:
                index = json.load(f)
            index["items"].append({"picture": "broken.png", "clean": "broken.png", "strength": 1.0,
                                   "kind": "grain"})
            with open(os.path.join(d, "index.json"), "w") as f:
                json.dump(index, f)
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                self.assertEqual(peer_grain.main(["--set", d, "--grid", "1,8,30"]), 0)
        self.assertIn("broken.png skipped", err.getvalue())
        doc = json.loads(out.getvalue())
        g = doc["kinds"]["grain"]
        self.assertEqual(g["items"], 1)
        self.assertEqual(doc["grid"][("%g" % doc["h"])], g["gain"])
        self.assertEqual(g["gain"], max(v for v in doc["grid"].values()))
        self.assertGreater(g["gain"], 3)
        # The untouched figure is the one nneval computes from the stored samples.
        def stored(pic):
            return peer_grain.log2_light(np.round(pic * 65535) / 65535)
        want = peer_grain.psnr(stored(grainy), stored(clean))
        self.assertAlmostEqual(g["untouched"], want, places=6)
        self.assertEqual(doc["kinds"]["grain-free"]["items"], 1)


if __name__ == "__main__":
    unittest.main()
