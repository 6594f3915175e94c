"""The dust trainer on tiny data: two steps, then a file that reads back
with torchnets.read_kvnn and computes the trained net plus its fitted
offset; truthful header keys in agreement with the manifest; a resumed run
gives the very bytes of an uninterrupted one; the offset fit."""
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
import photos
import torchnets
import train_dust
import trainlib

LOADER_KEYS = ["name", "arch", "cin", "cout", "ch", "convs"]


class Smoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.photos = fixtures.fake_photos(os.path.join(d, "photos"), 4, 2, 60, 80, 2)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def args(self, name, *more):
        d = self.tmp.name
        return ["--out", os.path.join(d, name + ".kvnn"), "--manifest", os.path.join(d, "MANIFEST.json"),
                "--steps", "2", "--patch", "32", "--batch", "2", "--per-picture", "2", "--picture", "72x48",
                "--val-pictures", "2", "--threads", "1", "--photos-dir", self.photos,
                "--checkpoint-dir", os.path.join(d, "ck-" + name)] + list(more)

    def test_two_steps_export_a_file_that_computes_the_trained_net(self):
        t, a = train_dust.parse(self.args("dust"))
        net, parts, step, wall, figures = trainlib.train(t, a)
        self.assertEqual(step, 2)
        data = trainlib.export(t, a, net, parts, step, wall, figures)
        with open(a.out, "rb") as f:
            self.assertEqual(f.read(), data)
        back, cin = torchnets.read_kvnn(a.out)
        self.assertEqual(cin, 3)
        self.assertEqual(sum(p.numel() for p in back.parameters()), 385985)
        x = torch.randn((1, 3, 32, 48), generator=torch.Generator().manual_seed(1))
        net.eval()
        with torch.no_grad():
            want, got = net(x), back(x)
        self.assertLess(float((want - got).abs().max()), 1e-4 * max(1.0, float(want.abs().max())))

        h = kvnn.read_header(data)
        self.assertEqual(list(h)[:6], LOADER_KEYS)
        self.assertEqual((h["name"], h["arch"], h["cin"], h["cout"], h["ch"]), ("dust", "unet", 3, 1, [16, 32, 64, 96]))
        self.assertEqual(h["stage"], "synthetic")
        self.assertEqual(h["input"], "log2T-mean")
        self.assertEqual(h["patch"], 32)
        self.assertEqual((h["seed"], h["steps"]), (1, 2))
        self.assertIn("no real film scans", h["data"])
        self.assertIn("heldout", h)

        with open(a.manifest) as f:
            entry = json.load(f)["dust.kvnn"]
        self.assertEqual(entry["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(entry["header"], json.loads(json.dumps(h)))
        self.assertEqual(entry["parameters"], 385985)
        self.assertEqual((entry["seed"], entry["steps"], entry["threads"]), (1, 2, 1))
        self.assertEqual(entry["torch"], torch.__version__)
        self.assertEqual(sorted(f["path"] for s in entry["sources"] for f in s["files"]),
                         sorted(os.path.join(self.photos, n) for n in os.listdir(self.photos)))
        self.assertAlmostEqual(entry["validation"]["offset"], figures["offset"])
        nnprep.check_load(self, a.out, "dust", 385985)

    def test_v4b_is_a_dust_net_with_its_own_stage(self):
        train_dust.main(self.args("v4b", "--v4b"))
        with open(os.path.join(self.tmp.name, "v4b.kvnn"), "rb") as f:
            h = kvnn.read_header(f.read())
        self.assertEqual(h["name"], "dust")
        self.assertEqual(h["stage"], "synthetic+faint hairs+scene lines")
        with open(os.path.join(self.tmp.name, "MANIFEST.json")) as f:
            self.assertEqual(json.load(f)["v4b.kvnn"]["generator"]["variant"], "v4b")

    def test_resumed_and_worker_fed_runs_give_the_same_file(self):
        d = self.tmp.name
        train_dust.main(self.args("whole", "--steps", "3"))
        part = self.args("parts", "--steps", "3")
        train_dust.main(part + ["--stop-at", "2"])
        self.assertFalse(os.path.exists(os.path.join(d, "parts.kvnn")))
        self.assertTrue(os.path.exists(os.path.join(d, "ck-parts", "dust-seed1.pt")))
        train_dust.main(part + ["--resume"])
        # Batches made by a worker process are the same batches.
        train_dust.main(self.args("workers", "--steps", "3", "--workers", "1"))
        with open(os.path.join(d, "whole.kvnn"), "rb") as f:
            whole = f.read()
        for other in ("parts", "workers"):
            with open(os.path.join(d, other + ".kvnn"), "rb") as f:
                self.assertEqual(f.read(), whole, other)


class Offset(unittest.TestCase):
    def test_offset_undoes_a_shift_of_the_logits(self):
        gen = torch.Generator().manual_seed(2)
        true = torch.randn(200000, generator=gen, dtype=torch.float64) * 2 - 3
        labels = (torch.rand(200000, generator=gen, dtype=torch.float64) < torch.sigmoid(true)).double()
        b = train_dust.fit_offset(true + 1.5, labels)
        self.assertAlmostEqual(b, -1.5, delta=0.05)
        self.assertLess(train_dust.bce(true + 1.5, labels, b), train_dust.bce(true + 1.5, labels))



class CountingTask:
    """A task whose every example leaves a file in a folder: the batches
    made so far, seen from outside the worker processes."""

    def __init__(self, folder):
        self.folder = folder

    def example(self, a, photo, rng):
        import uuid
        open(os.path.join(self.folder, uuid.uuid4().hex), "w").close()
        return np.zeros((4, 4, 3), np.float32), np.zeros((4, 4), np.float32), None

    def cut(self, a, pic, target, rng, n):
        return [pic] * n, [target] * n


class Feed(unittest.TestCase):
    def test_workers_make_only_a_few_batches_ahead(self):
        """The worker processes stay at most two batches each ahead of the
        training (an unbounded read-ahead held every batch not yet taken
        in memory)."""
        import time
        import types
        with tempfile.TemporaryDirectory() as d:
            made = os.path.join(d, "made")
            os.mkdir(made)
            photo = fixtures.fake_photos(os.path.join(d, "photos"), 1, 1, 16, 16, 1)
            entries = photos.readable([("test", os.path.join(photo, n), n) for n in os.listdir(photo)])
            a = types.SimpleNamespace(workers=2, seed=1, batch=1, per_picture=1)
            feed = trainlib.batches(CountingTask(made), a, types.SimpleNamespace(entries=entries), 5)
            for _ in range(3):
                next(feed)
            time.sleep(1.0)
            count = len(os.listdir(made))
            feed.close()
        self.assertGreaterEqual(count, 3)
        self.assertLessEqual(count, 3 + 2 * 2)

if __name__ == "__main__":
    unittest.main()
