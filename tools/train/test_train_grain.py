"""The grain trainer on tiny data: two steps export a file that reads back
with torchnets.read_kvnn as the trained net, with the grain net's header
keys in agreement with the manifest."""
import hashlib
import json
import os
import tempfile
import unittest

import torch

import fixtures
import kvnn
import nnprep
import torchnets
import train_grain
import trainlib


class Smoke(unittest.TestCase):
    def test_two_steps_export_the_trained_net(self):
        with tempfile.TemporaryDirectory() as d:
            ph = fixtures.fake_photos(os.path.join(d, "photos"), 4, 1, 60, 80, 2)
            out, man = os.path.join(d, "grain.kvnn"), os.path.join(d, "MANIFEST.json")
            task = train_grain.Grain()
            a = trainlib.parse(task, ["--out", out, "--manifest", man, "--steps", "2", "--patch", "32", "--batch",
                                      "2", "--per-picture", "2", "--picture", "64x48", "--val-pictures", "2",
                                      "--threads", "1", "--photos-dir", ph, "--checkpoint-dir",
                                      os.path.join(d, "ck")], "test")
            self.assertEqual(a.minutes, 60)
            net, parts, step, wall, figures = trainlib.train(task, a)
            data = trainlib.export(task, a, net, parts, step, wall, figures)
            back, _ = torchnets.read_kvnn(out)
            self.assertEqual(sum(p.numel() for p in back.parameters()), 266163)
            x = torch.randn((1, 3, 24, 32), generator=torch.Generator().manual_seed(1))
            with torch.no_grad():
                self.assertLess(float((net(x) - back(x)).abs().max()), 1e-4)
            h = kvnn.read_header(data)
            self.assertEqual(list(h)[:6], ["name", "arch", "cin", "cout", "ch", "convs"])
            self.assertEqual((h["name"], h["cout"], h["ch"]), ("grain", 3, [24, 48, 96]))
            self.assertEqual((h["input"], h["output"], h["patch"], h["steps"]),
                             ("log2T-mean", "residual log2T", 32, 2))
            with open(man) as f:
                entry = json.load(f)["grain.kvnn"]
            self.assertEqual(entry["sha256"], hashlib.sha256(data).hexdigest())
            self.assertEqual(entry["header"], json.loads(json.dumps(h)))
            self.assertEqual(entry["parameters"], 266163)
            self.assertGreater(entry["validation"]["rms_before"], 0)
            nnprep.check_load(self, out, "grain", 266163)


if __name__ == "__main__":
    unittest.main()
