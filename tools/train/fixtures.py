"""Small stand-in photographs for the training tools' tests: seeded noise
blurred into smooth colour areas, written as 8-bit PNG files p0.png, p1.png,
... in a folder of their own, so no test needs the training packages."""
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
