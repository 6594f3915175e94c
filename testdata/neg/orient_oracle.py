#!/usr/bin/python3
"""The orientation network's input and confidence by torchvision and scipy,
for neg's orientation tests.

  orient_oracle.py input DIR   reads DIR/size.i64 (W, H), DIR/pix.f32 (the
                               rendered square, W*H*3 samples, interleaved)
                               and DIR/norm.f32 (k cases of mean 3, std 3);
                               writes DIR/in.f32, k planar inputs: every
                               sample clamped to [0, 1] and raised to 1/2.2,
                               then torchvision.transforms.Normalize(mean,
                               std) of that case.
  orient_oracle.py softmax DIR reads DIR/out.f32 (a network answer, four
                               equal parts); writes DIR/prob.f64, the
                               scipy.special.softmax of the four parts' means.
"""
import os
import sys

import numpy as np


def main():
    mode, d = sys.argv[1], sys.argv[2]
    if mode == "input":
        import torch
        import torchvision.transforms as T
        w, h = np.fromfile(os.path.join(d, "size.i64"), dtype="<i8")
        pix = np.fromfile(os.path.join(d, "pix.f32"), dtype="<f4").reshape(h, w, 3)
        norm = np.fromfile(os.path.join(d, "norm.f32"), dtype="<f4").reshape(-1, 6)
        v = np.power(np.clip(pix.astype(np.float64), 0, 1), 1 / 2.2).astype(np.float32)
        t = torch.from_numpy(np.ascontiguousarray(v.transpose(2, 0, 1)))
        outs = [T.Normalize(mean=n[:3].tolist(), std=n[3:].tolist())(t).numpy() for n in norm]
        np.concatenate([o.ravel() for o in outs]).astype("<f4").tofile(os.path.join(d, "in.f32"))
    elif mode == "softmax":
        import scipy.special
        out = np.fromfile(os.path.join(d, "out.f32"), dtype="<f4").astype(np.float64)
        means = out[:len(out) // 4 * 4].reshape(4, -1).mean(axis=1)
        scipy.special.softmax(means).astype("<f8").tofile(os.path.join(d, "prob.f64"))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
