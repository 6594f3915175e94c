"""roundtrip.py records PyTorch's output of a model file, and the line
naming that file, keeping the records of the other files."""
import hashlib
import os
import tempfile
import unittest

import numpy as np
import torch

import kvnn
import roundtrip
import torchnets


def write_net(path, stem, seed):
    net = kvnn.NETS[stem][1]()
    torchnets.init(net, torch.Generator().manual_seed(seed))
    data = torchnets.kvnn(kvnn.header(stem, net, {}), net)
    with open(path, "wb") as f:
        f.write(data)
    return net, data


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Record(unittest.TestCase):
    def test_records_and_manifest(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "shipped")
            grain, data = write_net(os.path.join(d, "grain.kvnn"), "grain", 1)
            write_net(os.path.join(d, "wb.kvnn"), "wb", 2)
            roundtrip.main([os.path.join(d, "grain.kvnn"), os.path.join(d, "wb.kvnn"), "--out", out])
            x = np.fromfile(os.path.join(out, "grain.in"), "<f4").reshape(1, 3, 64, 64)
            y = np.fromfile(os.path.join(out, "grain.out"), "<f4").reshape(1, 3, 64, 64)
            with torch.no_grad():
                want = grain.double()(torch.from_numpy(x).double()).numpy()
            np.testing.assert_allclose(y, want, rtol=0, atol=1e-6 * np.abs(want).max())
            self.assertEqual(np.fromfile(os.path.join(out, "wb.out"), "<f4").size, 5 * 64 * 64)
            with open(os.path.join(out, "manifest.txt")) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "grain 64 64 266163 " + hashlib.sha256(data).hexdigest())
            self.assertTrue(lines[1].startswith("wb 64 64 120773 "))
            # Another grain file: its line replaces the old one, wb's stays.
            _, data2 = write_net(os.path.join(d, "grain.kvnn"), "grain", 3)
            roundtrip.main([os.path.join(d, "grain.kvnn"), "--out", out])
            with open(os.path.join(out, "manifest.txt")) as f:
                again = f.read().splitlines()
            self.assertEqual(again, ["grain 64 64 266163 " + hashlib.sha256(data2).hexdigest(), lines[1]])
            # The same file gives the same record.
            before = read(os.path.join(out, "grain.in"))
            roundtrip.main([os.path.join(d, "grain.kvnn"), "--out", out])
            self.assertEqual(read(os.path.join(out, "grain.in")), before)

    def test_refuses_other_files(self):
        with tempfile.TemporaryDirectory() as d:
            write_net(os.path.join(d, "odd.kvnn"), "grain", 1)
            with self.assertRaises(SystemExit):
                roundtrip.main([os.path.join(d, "odd.kvnn"), "--out", d])


if __name__ == "__main__":
    unittest.main()
