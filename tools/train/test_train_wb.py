"""The white-balance trainer: the pooling is the caller's; two steps on
tiny data export a file that reads back as the trained net, with the wb
header keys in agreement with the manifest."""
import hashlib
import json
import os
import tempfile
import unittest

import numpy as np
import torch

import fixtures
import kvnn
import nnprep
import torchnets
import train_wb
import trainlib


class Pooling(unittest.TestCase):
    def test_equal_confidence_pools_plain_means_and_a_peak_picks_its_pixel(self):
        out = torch.randn((2, 5, 4, 6), generator=torch.Generator().manual_seed(1))
        out[0, 4] = 3.0
        np.testing.assert_allclose(train_wb.pooled(out)[0].numpy(), out[0, :4].mean(dim=(1, 2)).numpy(), atol=1e-6)
        out[1, 4] = -50.0
        out[1, 4, 2, 3] = 50.0
        np.testing.assert_allclose(train_wb.pooled(out)[1].numpy(), out[1, :4, 2, 3].numpy(), atol=1e-6)


class Smoke(unittest.TestCase):
    def test_two_steps_export_the_trained_net(self):
        with tempfile.TemporaryDirectory() as d:
            ph = fixtures.fake_photos(os.path.join(d, "photos"), 4, 1, 60, 80, 2)
            out, man = os.path.join(d, "wb.kvnn"), os.path.join(d, "MANIFEST.json")
            task = train_wb.WB()
            a = trainlib.parse(task, ["--out", out, "--manifest", man, "--steps", "2", "--batch", "2",
                                      "--val-pictures", "3", "--threads", "1", "--photos-dir", ph,
                                      "--checkpoint-dir", os.path.join(d, "ck")], "test")
            net, parts, step, wall, figures = trainlib.train(task, a)
            data = trainlib.export(task, a, net, parts, step, wall, figures)
            back, _ = torchnets.read_kvnn(out)
            self.assertEqual(sum(p.numel() for p in back.parameters()), 120773)
            x = torch.randn((1, 3, 128, 128), generator=torch.Generator().manual_seed(1))
            with torch.no_grad():
                self.assertLess(float((net(x) - back(x)).abs().max()), 1e-4)
            h = kvnn.read_header(data)
            self.assertEqual(list(h)[:6], ["name", "arch", "cin", "cout", "ch", "convs"])
            self.assertEqual((h["name"], h["cout"], h["ch"]), ("wb", 5, [16, 24, 32, 48]))
            self.assertEqual((h["input"], h["size"]), ("density above base", 128))
            self.assertEqual(h["outputs"], ["log s_r", "a_r", "log s_b", "a_b", "confidence"])
            self.assertNotEqual(h["version"], "1.5")
            with open(man) as f:
                entry = json.load(f)["wb.kvnn"]
            self.assertEqual(entry["sha256"], hashlib.sha256(data).hexdigest())
            self.assertEqual(entry["header"], json.loads(json.dumps(h)))
            self.assertEqual(entry["parameters"], 120773)
            self.assertEqual(set(entry["validation"]["median_error"]), {"ln_s_red", "o_red", "ln_s_blue", "o_blue"})
            nnprep.check_load(self, out, "wb", 120773)


if __name__ == "__main__":
    unittest.main()
