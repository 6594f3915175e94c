"""The numpy input builders against plain loops, numpy.pad and OpenCV's
area resize (implementations we did not write), on small geometries."""
import unittest

import cv2
import numpy as np

import inputs


def mirror_loop(i, n):
    """The mirror rule stated plainly: reflect about the edges until inside."""
    while i < 0 or i >= n:
        i = -1 - i if i < 0 else 2 * n - 1 - i
    return i


class Mirror(unittest.TestCase):
    def test_refl_cases(self):
        for i, n, want in ((-1, 5, 0), (-2, 5, 1), (5, 5, 4), (6, 5, 3), (-4, 3, 2), (7, 3, 1), (-100, 1, 0),
                           (0, 1, 0), (2047, 31, mirror_loop(2047, 31)), (-64, 31, mirror_loop(-64, 31))):
            self.assertEqual(int(inputs.refl(i, n)), want, (i, n))

    def test_refl_matches_the_loop_over_a_range(self):
        for n in (1, 2, 3, 7):
            got = inputs.refl(np.arange(-40, 40), n)
            self.assertEqual(list(got), [mirror_loop(i, n) for i in range(-40, 40)])


class Tiles(unittest.TestCase):
    def slow_tile(self, pic, tx, ty, tile, margin):
        H, W, _ = pic.shape
        out = np.zeros((3, tile, tile), dtype=np.float64)
        for y in range(tile):
            for x in range(tile):
                v = pic[mirror_loop(ty - margin + y, H), mirror_loop(tx - margin + x, W)]
                out[:, y, x] = [np.log2(max(float(s), 1e-4)) for s in v]
        return out - out.mean(axis=(1, 2), keepdims=True)

    def test_tile_against_plain_loops(self):
        rng = np.random.default_rng(1)
        pic = rng.uniform(0, 1, (5, 7, 3)).astype(np.float32)
        pic[0, 0] = [0, 1e-5, 2e-4]  # at and below the floor
        for tx, ty in ((0, 0), (4, 0), (4, 4)):
            got = inputs.tile_input(pic, tx, ty, 16, 6)
            self.assertEqual(got.dtype, np.float32)
            np.testing.assert_allclose(got, self.slow_tile(pic, tx, ty, 16, 6), atol=2e-6)

    def test_dust_tiles_against_numpy_pad(self):
        # A picture a little wider than one core: two tiles, the second
        # mostly mirrored; the mean is the whole tile's, mirrored part too.
        rng = np.random.default_rng(2)
        H, W = 100, 1950
        pic = rng.uniform(0.001, 1, (H, W, 3)).astype(np.float32)
        tiles = inputs.dust_tiles(pic)
        self.assertEqual([(tx, ty) for tx, ty, _ in tiles], [(0, 0), (1920, 0)])
        for tx, ty, got in tiles:
            padded = np.log2(np.maximum(pic.astype(np.float64), 1e-4))
            # numpy.pad 'symmetric' repeats the edge sample; pad in pieces
            # no wider than the picture so each is one reflection.
            need = [(64 + 2048, 64 + 2048), (64 + 2048, 64 + 2048)]
            while need[0][0] > 0 or need[1][0] > 0:
                p0, p1 = min(need[0][0], padded.shape[0]), min(need[1][0], padded.shape[1])
                padded = np.pad(padded, ((p0, p0), (p1, p1), (0, 0)), mode="symmetric")
                need = [(need[0][0] - p0,) * 2, (need[1][0] - p1,) * 2]
            oy, ox = 64 + 2048 + ty - 64, 64 + 2048 + tx - 64
            want = padded[oy:oy + 2048, ox:ox + 2048]
            want = (want - want.mean(axis=(0, 1))).transpose(2, 0, 1)
            self.assertLess(np.abs(got - want).max(), 2e-6)
            # The mean removed is the tile's, so each plane sums to zero
            # while the core alone does not.
            self.assertLess(np.abs(got.astype(np.float64).mean(axis=(1, 2))).max(), 1e-6)

    def test_grain_geometry(self):
        pic = np.full((961, 10, 3), 0.5, np.float32)
        tiles = inputs.grain_tiles(pic)
        self.assertEqual([(tx, ty) for tx, ty, _ in tiles], [(0, 0), (0, 960)])
        self.assertEqual(tiles[0][2].shape, (3, 1024, 1024))
        self.assertEqual(np.abs(tiles[0][2]).max(), 0)

    def test_mirrored_plane_follows_the_tile(self):
        rng = np.random.default_rng(3)
        pic = rng.uniform(0.01, 1, (9, 6, 3)).astype(np.float32)
        lab = rng.integers(0, 2, (9, 6)).astype(np.uint8)
        t = inputs.tile_input(pic, 0, 0, 20, 5)
        m = inputs.mirrored(lab, 0, 0, 20, 5)
        g = inputs.mirrored(pic[:, :, 1], 0, 0, 20, 5)
        np.testing.assert_allclose(t[1] - t[1, 7, 3], np.log2(g) - np.log2(g[7, 3]), atol=2e-6)
        self.assertEqual(m.shape, (20, 20))


    def test_patch_is_the_window_of_the_whole_tile(self):
        # Training patches carry the whole tile's mean, not their own.
        rng = np.random.default_rng(6)
        pic = rng.uniform(0, 1.2, (37, 23, 3)).astype(np.float32)
        pic[3:9, 4:7] = 0  # below the floor
        full = inputs.tile_input(pic, 0, 0, 64, 8)
        for px, py, size in ((0, 0, 16), (8, 8, 24), (40, 33, 24), (0, 0, 64)):
            got = inputs.patch_input(pic, 0, 0, 64, 8, px, py, size)
            np.testing.assert_allclose(got, full[:, py:py + size, px:px + size], atol=1e-6)
        own = inputs.patch_input(pic, 0, 0, 64, 8, 8, 8, 16)
        self.assertGreater(np.abs(own.astype(np.float64).mean(axis=(1, 2))).max(), 1e-3)


class Scales(unittest.TestCase):
    def test_dust_scale_sizes(self):
        cases = {
            (1000, 700): [(1000, 700)],
            (1200, 800): [(1200, 800), (600, 400)],
            (8000, 6000): [(5000, 3750), (2500, 1875), (8000, 6000)],
            (3000, 7000): [(2143, 5000), (1071, 2500), (3000, 7000)],
        }
        for (w, h), want in cases.items():
            self.assertEqual(inputs.dust_scale_sizes(w, h), want, (w, h))

    def test_fit_rounds_halves_away(self):
        self.assertEqual(inputs.fit_long_edge_size(10000, 2501, 5000), (5000, 1251))
        self.assertEqual(inputs.fit_long_edge_size(5000, 1, 2500), (2500, 1))
        self.assertEqual(inputs.fit_long_edge_size(4000, 3000, 5000), (4000, 3000))


class WhiteBalance(unittest.TestCase):
    def test_area_resize_against_opencv(self):
        rng = np.random.default_rng(4)
        for H, W in ((256, 384), (500, 700), (131, 700)):
            pic = rng.uniform(0, 1, (H, W, 3)).astype(np.float32)
            got = inputs.area_resize(pic, 128, 128)
            want = cv2.resize(pic.astype(np.float64), (128, 128), interpolation=cv2.INTER_AREA)
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6, err_msg=str((H, W)))

    def test_wb_input_density_and_floors(self):
        work = np.full((300, 700, 3), 0.25, np.float32)
        work[:, :, 2] = 0  # no light: the 1e-5 floor, density 5
        got = inputs.wb_input(work, [0.5, 0.0, 0.5])
        self.assertEqual(got.shape, (3, 128, 128))
        np.testing.assert_allclose(got[0], np.log10(2), atol=1e-6)
        # base 0 counts as 1e-6: 0.25 / 1e-6 lies far above 1e-5.
        np.testing.assert_allclose(got[1], -np.log10(0.25 / 1e-6), atol=1e-5)
        np.testing.assert_allclose(got[2], 5, atol=1e-6)


class Command(unittest.TestCase):
    def test_dumps_are_the_builders_bytes(self):
        import os
        import tempfile
        import tifffile
        rng = np.random.default_rng(7)
        pic = rng.uniform(0, 1, (50, 980, 3)).astype(np.float32)
        with tempfile.TemporaryDirectory() as d:
            tifffile.imwrite(os.path.join(d, "p.tif"), pic, photometric="rgb")
            inputs.main(["grain", os.path.join(d, "p.tif"), os.path.join(d, "tiles")])
            self.assertEqual(sorted(os.listdir(os.path.join(d, "tiles"))), ["tile_0_0.f32", "tile_960_0.f32"])
            got = np.fromfile(os.path.join(d, "tiles", "tile_960_0.f32"), dtype="<f4").reshape(3, 1024, 1024)
            np.testing.assert_array_equal(got, inputs.tile_input(pic, 960, 0, 1024, 32))
            inputs.main(["wb", os.path.join(d, "p.tif"), "0.8", "0.5", "0.25", os.path.join(d, "wb.f32")])
            got = np.fromfile(os.path.join(d, "wb.f32"), dtype="<f4").reshape(3, 128, 128)
            np.testing.assert_array_equal(got, inputs.wb_input(pic, [0.8, 0.5, 0.25]))


if __name__ == "__main__":
    unittest.main()
