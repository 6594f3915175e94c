"""The training inputs (inputs.py) against the inputs the program's callers
build, as pelorin-nnprep dumps them, within 1e-6.

Usage: /usr/bin/python3 test_parity.py PELORIN-NNPREP

One 16-bit PNG of 2001 x 701 goes through the program's loader; the
picture as loaded (nnprep's "picture" dump) is what inputs.py is fed.
- dust: every scale the engine runs (2001 x 701 in two tiles across, the
  second read mirrored past the right edge, and the half-size fit 1000 x
  350, a ratio that is not a whole number): inputs.py picks the sizes
  (dust_scale_sizes), resizes (area_resize) and tiles (dust_tiles);
- grain: the three tiles across the loaded picture;
- white balance: the levels' work picture nnprep dumps, squeezed to 128 x
  128 and made density above the base nnprep reports.
Dark patches lie below the log floor, and one black corner below the
density floor.
"""
import os
import sys
import tempfile
import unittest

import cv2
import numpy as np

import inputs
import nnprep

TOL = 1e-6
W, H = 2001, 701


class Parity(unittest.TestCase):
    tool = None

    @classmethod
    def setUpClass(cls):
        if not cls.tool:
            raise unittest.SkipTest("no pelorin-nnprep given")
        cls.tmp = tempfile.TemporaryDirectory(prefix="parity-")
        d = cls.tmp.name
        rng = np.random.default_rng(37)
        yy, xx = np.mgrid[0:H, 0:W]
        smooth = np.stack([(xx * 31 + yy * 7) % 65536, (yy * 90 + 3000) % 65536, (xx * yy) % 65536], -1)
        u16 = np.clip(smooth + rng.integers(-4000, 4001, size=(H, W, 3)), 0, 65535).astype(np.uint16)
        u16[10:40, 1980:2001] = 0  # black at the right edge, mirrored into the last tile
        u16[300:303, 500:900] = 4  # just above black: still below 1e-4
        u16[450:701, 0:400] = 0  # black wide enough to stay black in the white-balance squeeze
        cls.png = os.path.join(d, "pic.png")
        cv2.imwrite(cls.png, cv2.cvtColor(u16, cv2.COLOR_RGB2BGR))
        info = nnprep.run(cls.tool, "picture", cls.png, os.path.join(d, "pic.npy"))
        assert (info["w"], info["h"]) == (W, H), info
        cls.pic = np.load(os.path.join(d, "pic.npy"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_tiles(self, got, origins, want):
        """got N x 3 x T x T with origins [[tx, ty], ...] against inputs.py's
        [(tx, ty, input)]."""
        self.assertEqual(origins, [[tx, ty] for tx, ty, _ in want])
        self.assertEqual(got.shape, (len(want),) + want[0][2].shape)
        for i, (tx, ty, t) in enumerate(want):
            err = float(np.max(np.abs(got[i] - t)))
            self.assertLessEqual(err, TOL, "tile at (%d, %d)" % (tx, ty))

    def test_dust_tiles_at_every_scale(self):
        d = self.tmp.name
        info = nnprep.run(self.tool, "dust", self.png, d)
        scales = info["scales"]
        sizes = inputs.dust_scale_sizes(W, H)
        self.assertEqual([(s["w"], s["h"]) for s in scales], sizes)
        self.assertEqual(sizes, [(2001, 701), (1000, 350)])
        for s, (w, h) in zip(scales, sizes):
            pic = self.pic if (w, h) == (W, H) else inputs.area_resize(self.pic, w, h)
            got = np.load(s["file"])
            self.assert_tiles(got, s["tiles"], inputs.dust_tiles(pic))
            del got

    def test_grain_tiles(self):
        path = os.path.join(self.tmp.name, "grain.npy")
        info = nnprep.run(self.tool, "grain", self.png, path)
        self.assert_tiles(np.load(path), info["tiles"], inputs.grain_tiles(self.pic))

    def test_wb_input(self):
        d = self.tmp.name
        out, work = os.path.join(d, "wb.npy"), os.path.join(d, "work.npy")
        info = nnprep.run(self.tool, "wb", self.png, out, "--base", "0.8,0.55,0.3", "--work", work)
        np.testing.assert_allclose(info["base"], [0.8, 0.55, 0.3], rtol=1e-7)
        got, want = np.load(out), inputs.wb_input(np.load(work), info["base"])
        self.assertEqual(got.shape, want.shape)
        self.assertLessEqual(float(np.max(np.abs(got - want))), TOL)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        Parity.tool = sys.argv.pop(1)
    unittest.main()
