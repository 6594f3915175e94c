"""Export of the built-in nets: BatchNorm folded into the convolutions
gives the trained net's function, read back by torchnets.read_kvnn; the
parameter counts are those of the built-in architectures; licences are
read from the packages' copyright files."""
import os
import tempfile
import unittest

import torch

import kvnn
import torchnets


def randomise_batchnorm(net, gen):
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.copy_(torch.randn(m.num_features, generator=gen) * 0.3)
                m.running_var.copy_(torch.rand(m.num_features, generator=gen) * 2 + 0.1)
                m.weight.copy_(torch.rand(m.num_features, generator=gen) + 0.5)
                m.bias.copy_(torch.randn(m.num_features, generator=gen) * 0.2)


class Fold(unittest.TestCase):
    def test_folded_file_computes_the_trained_net(self):
        gen = torch.Generator().manual_seed(3)
        for stem, w, h in (("grain", 40, 24), ("look", 64, 32), ("dust", 32, 24)):
            net = kvnn.with_batchnorm(kvnn.NETS[stem][1]())
            randomise_batchnorm(net, gen)
            net.eval()
            data = kvnn.export(stem, net, {"stage": "test"})
            with tempfile.NamedTemporaryFile(suffix=".kvnn") as f:
                f.write(data)
                f.flush()
                back, cin = torchnets.read_kvnn(f.name)
            x = torch.randn((1, cin, h, w), generator=gen)
            with torch.no_grad():
                want, got = net(x), back(x)
            self.assertEqual(want.shape, got.shape)
            scale = float(want.abs().max())
            self.assertLess(float((want - got).abs().max()), 1e-5 * max(scale, 1), stem)
            # Every rectified convolution had a BatchNorm to fold.
            self.assertTrue(any(isinstance(m, torch.nn.BatchNorm2d) for m in net.modules()))
            self.assertFalse(any(isinstance(m, torch.nn.BatchNorm2d) for m in back.modules()))

    def test_parameter_counts_of_the_built_in_architectures(self):
        want = {"dust": 385985, "dust-v4b": 385985, "frame": 254629, "wb": 120773, "grain": 266163,
                "look": 123418, "orient": 9238916}
        for stem, n in want.items():
            net = kvnn.with_batchnorm(kvnn.NETS[stem][1]())
            self.assertEqual(kvnn.parameter_count(net), n, stem)

    def test_loader_keys_come_first_and_stay_the_loaders(self):
        net = kvnn.with_batchnorm(kvnn.NETS["dust-v4b"][1]())
        h = kvnn.read_header(kvnn.export("dust-v4b", net, {"input": "log2T-mean", "patch": 256}))
        self.assertEqual(list(h)[:6], ["name", "arch", "cin", "cout", "ch", "convs"])
        self.assertEqual(h["name"], "dust")
        self.assertEqual(list(h)[6:], ["input", "patch"])
        with self.assertRaises(ValueError):
            kvnn.export("dust", net, {"cout": 2})


class Licences(unittest.TestCase):
    def test_last_matching_stanza_names_the_licence(self):
        text = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/

Files: *
Copyright: someone
License: GPL-2+

Files: 16.04/Wine.jpg
 16.04/Other.jpg
Copyright: a photographer
License: CC-BY-4.0

Files: *.png
License: CC0-1.0

Files: debian/*
License: Expat
"""
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "pkg"))
            with open(os.path.join(d, "pkg", "copyright"), "w") as f:
                f.write(text)
            cases = {"/usr/share/backgrounds/Wine.jpg": "CC-BY-4.0", "/x/Other.jpg": "CC-BY-4.0",
                     "/x/a.png": "CC0-1.0", "/x/b.jpg": "GPL-2+"}
            for path, want in cases.items():
                self.assertEqual(kvnn.licence("pkg", path, d), want, path)
            self.assertIsNone(kvnn.licence("missing", "/x/a.png", d))


if __name__ == "__main__":
    unittest.main()
