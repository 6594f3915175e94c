"""Small stand-in photographs for the training tools' tests: seeded noise
blurred into smooth colour areas, written as 8-bit PNG files p0.png, p1.png,
... in a folder of their own, so no test needs the training packages; the
reader of the generators' 16-bit pictures; flat model files for the
evaluation."""
import os

import cv2
import numpy as np
from PIL import Image


def fake_photos(folder, seed, count, height, width, sigma):
    """Writes count pictures of height x width into folder (made here) and
    returns the folder."""
    os.makedirs(folder)
    rng = np.random.default_rng(seed)
    for i in range(count):
        img = cv2.GaussianBlur(rng.integers(0, 256, (height, width, 3)).astype(np.uint8), (0, 0), sigma)
        Image.fromarray(img).save(os.path.join(folder, "p%d.png" % i))
    return folder


def read_png16(path):
    """A 16-bit RGB PNG (dataset.write_png16) as light: H x W x 3 float64,
    sample / 65535."""
    u16 = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    assert u16 is not None and u16.dtype == np.uint16, path
    return cv2.cvtColor(u16, cv2.COLOR_BGR2RGB) / 65535.0


def flat_net_file(path, name, cout, biases):
    """A U-Net model file whose answer is biases (one per output plane) at
    every pixel: every weight zero."""
    import torch
    import kvnn  # noqa: F401 (puts torchnets on the path)
    import torchnets
    net = torchnets.UNet(3, cout, [4, 6])
    with torch.no_grad():
        for conv in torchnets.conv_layers(net):
            conv.weight.zero_()
            conv.bias.zero_()
        torchnets.conv_layers(net)[-1].bias.copy_(torch.tensor(biases, dtype=torch.float32))
    with open(path, "wb") as f:
        f.write(torchnets.kvnn(net.header(name, 3, cout), net))
    return path


def nneval_flat(test, command, cout, biases, set_dir, folder):
    """pelorin-nneval COMMAND over set_dir with a flat net (flat_net_file)
    written into folder: answers (its JSON output, the set's index items)
    after checking that it ran and skipped nothing. The test is skipped
    when PELORIN_NNEVAL is unset."""
    import json
    import subprocess
    tool = os.environ.get("PELORIN_NNEVAL")
    if not tool:
        test.skipTest("PELORIN_NNEVAL is not set")
    model = flat_net_file(os.path.join(folder, "flat.kvnn"), command, cout, biases)
    p = subprocess.run([tool, command, "--model", model, "--set", set_dir], capture_output=True, text=True)
    test.assertEqual(p.returncode, 0, p.stderr)
    test.assertNotIn("skipping", p.stderr)
    out = json.loads(p.stdout)
    test.assertEqual(out["skipped"], [])
    with open(os.path.join(set_dir, "index.json")) as f:
        return out, json.load(f)["items"]

