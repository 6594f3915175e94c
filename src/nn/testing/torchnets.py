#!/usr/bin/python3
"""Builds small networks in PyTorch, writes them as KVNN files and records
PyTorch's outputs for a seeded random input, so the C++ runtime can be
checked against an implementation we did not write.

Usage: /usr/bin/python3 torchnets.py OUTDIR [NAME...]
       /usr/bin/python3 torchnets.py --time FILE.kvnn W H THREADS REPS

The second form loads a KVNN file into the same PyTorch nets and prints
the best wall time of REPS forward passes on a W x H input, in seconds, with
THREADS intra-op threads (the peer of the C++ benchmark).

For each net NAME it writes OUTDIR/NAME.kvnn, NAME.in (the input, planar
float32 little-endian) and NAME.out (PyTorch's output, same layout), and
adds a line "NAME W H PARAMS" to OUTDIR/manifest.txt.

The layers are Conv2d(kernel_size=3, padding=1), MaxPool2d(2), nearest
Upsample(scale_factor=2) and cat([deep, skip]); weights are He-uniform so
activations keep their size through deep nets, biases small, all seeded.
"""
import json
import struct
import sys

import torch
import torch.nn as tnn


class UNet(tnn.Module):
    def __init__(self, cin, cout, ch):
        super().__init__()
        self.ch = ch
        self.convs = tnn.ModuleList()
        self.pairs = []
        for j, c in enumerate(ch):
            self.add(cin if j == 0 else ch[j - 1], c)
            self.add(c, c)
        for i in range(len(ch) - 2, -1, -1):
            self.add(ch[i + 1] + ch[i], ch[i])
            self.add(ch[i], ch[i])
        self.add(ch[0], cout)
        self.pool = tnn.MaxPool2d(2)
        self.up = tnn.Upsample(scale_factor=2, mode="nearest")

    def add(self, ci, co):
        self.convs.append(tnn.Conv2d(ci, co, kernel_size=3, padding=1))
        self.pairs.append([ci, co])

    def forward(self, x):
        n = len(self.ch)
        k = 0
        skips = []
        for j in range(n):
            if j > 0:
                x = self.pool(x)
            x = torch.relu(self.convs[k](x))
            x = torch.relu(self.convs[k + 1](x))
            k += 2
            if j < n - 1:
                skips.append(x)
        for i in range(n - 2, -1, -1):
            x = torch.cat([self.up(x), skips[i]], dim=1)
            x = torch.relu(self.convs[k](x))
            x = torch.relu(self.convs[k + 1](x))
            k += 2
        return self.convs[k](x)

    def header(self, name, cin, cout):
        return {"name": name, "arch": "unet", "cin": cin, "cout": cout, "ch": self.ch, "convs": self.pairs}


class Seq(tnn.Module):
    """ops: a list of ("conv", co, relu) and ("pool",)."""

    def __init__(self, cin, ops):
        super().__init__()
        self.layers = tnn.ModuleList()
        self.plan = []
        self.ops = []
        c = cin
        for op in ops:
            if op[0] == "pool":
                self.plan.append(("pool", None, False))
                self.ops.append({"t": "pool"})
            else:
                conv = tnn.Conv2d(c, op[1], kernel_size=3, padding=1)
                self.plan.append(("conv", len(self.layers), op[2]))
                self.ops.append({"t": "conv", "ci": c, "co": op[1], "relu": op[2]})
                self.layers.append(conv)
                c = op[1]
        self.cout = c
        self.pool = tnn.MaxPool2d(2)

    def forward(self, x):
        for kind, i, relu in self.plan:
            if kind == "pool":
                x = self.pool(x)
            else:
                x = self.layers[i](x)
                if relu:
                    x = torch.relu(x)
        return x

    def convs(self):
        return list(self.layers)

    def header(self, name, cin, cout):
        return {"name": name, "arch": "seq", "cin": cin, "cout": cout, "ops": self.ops}


def look_ops():
    ops = []
    for co in (16, 24, 32, 48, 64):
        ops += [("conv", co, True), ("pool",)]
    return ops + [("conv", 96, True), ("conv", 18, False)]


def orient_ops():
    return [("conv", 64, True), ("pool",), ("conv", 128, True), ("pool",), ("conv", 256, True),
            ("conv", 256, True), ("pool",), ("conv", 512, True), ("conv", 512, True), ("pool",),
            ("conv", 512, True), ("conv", 512, True), ("pool",), ("conv", 4, False)]


# name: (builder, cin, cout, w, h)
NETS = {
    "dust": (lambda: UNet(3, 1, [16, 32, 64, 96]), 3, 1, 64, 48),
    "frame": (lambda: UNet(3, 5, [16, 24, 32, 48, 64]), 3, 5, 64, 32),
    "wb": (lambda: UNet(3, 5, [16, 24, 32, 48]), 3, 5, 40, 24),
    "grain": (lambda: UNet(3, 3, [24, 48, 96]), 3, 3, 36, 20),
    "look": (lambda: Seq(3, look_ops()), 3, 18, 128, 64),
    "orient": (lambda: Seq(3, orient_ops()), 3, 4, 64, 32),
    # Small nets with odd channel counts and sides.
    "odd_unet2": (lambda: UNet(2, 3, [3, 5]), 2, 3, 14, 6),
    "odd_unet3": (lambda: UNet(1, 2, [5, 7, 9]), 1, 2, 12, 20),
    "odd_seq": (lambda: Seq(5, [("conv", 7, True), ("pool",), ("conv", 3, False), ("conv", 2, True), ("pool",)]),
                5, 2, 12, 36),
}


def conv_layers(net):
    return net.convs() if isinstance(net, Seq) else list(net.convs)


def init(net, gen):
    with torch.no_grad():
        for conv in conv_layers(net):
            fan_in = conv.in_channels * 9
            bound = (6.0 / fan_in) ** 0.5
            conv.weight.copy_((torch.rand(conv.weight.shape, generator=gen) * 2 - 1) * bound)
            conv.bias.copy_((torch.rand(conv.bias.shape, generator=gen) * 2 - 1) * 0.1)


def kvnn(header, net):
    text = json.dumps(header).encode()
    out = bytearray(b"KVNN1\0\0\0")
    out += struct.pack("<I", len(text)) + text
    for conv in conv_layers(net):
        out += conv.weight.detach().contiguous().numpy().astype("<f4").tobytes()
        out += conv.bias.detach().contiguous().numpy().astype("<f4").tobytes()
    return bytes(out)


def read_kvnn(path):
    data = open(path, "rb").read()
    assert data[:5] == b"KVNN1"
    (n,) = struct.unpack("<I", data[8:12])
    h = json.loads(data[12:12 + n])
    if h.get("arch") == "seq":
        ops = [("pool",) if o["t"] == "pool" else ("conv", o["co"], o.get("relu", False)) for o in h["ops"]]
        net = Seq(h["cin"], ops)
    else:
        net = UNet(h["cin"], h["cout"], h["ch"])
    pos = 12 + n
    with torch.no_grad():
        for conv in conv_layers(net):
            for p in (conv.weight, conv.bias):
                k = p.numel()
                vals = struct.unpack("<%df" % k, data[pos:pos + 4 * k])
                p.copy_(torch.tensor(vals, dtype=torch.float32).reshape(p.shape))
                pos += 4 * k
    return net, h["cin"]


def record(outdir, name, net, x):
    """Writes OUTDIR/NAME.in (the input x, 1 x C x H x W) and NAME.out
    (net's output for it), planar float32 little-endian. The output is
    computed in float64: the C++ float32 result is compared with the exact
    function, not with another rounding order."""
    with torch.no_grad():
        y = net.double()(x.double()).float()
        net.float()
    with open(f"{outdir}/{name}.in", "wb") as f:
        f.write(x.numpy().astype("<f4").tobytes())
    with open(f"{outdir}/{name}.out", "wb") as f:
        f.write(y.numpy().astype("<f4").tobytes())


def time_forward(path, w, h, threads, reps):
    import time
    torch.set_num_threads(threads)
    net, cin = read_kvnn(path)
    x = torch.randn((1, cin, h, w))
    best = None
    with torch.no_grad():
        net(x)
        for _ in range(reps):
            t = time.perf_counter()
            net(x)
            d = time.perf_counter() - t
            best = d if best is None else min(best, d)
    print(best)


def main():
    if sys.argv[1] == "--time":
        time_forward(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
        return
    outdir = sys.argv[1]
    names = sys.argv[2:] or list(NETS)
    torch.set_num_threads(1)
    lines = []
    for i, name in enumerate(names):
        build, cin, cout, w, h = NETS[name]
        gen = torch.Generator().manual_seed(1000 + i)
        net = build()
        init(net, gen)
        x = torch.randn((1, cin, h, w), generator=gen)
        record(outdir, name, net, x)
        params = sum(p.numel() for p in net.parameters())
        with open(f"{outdir}/{name}.kvnn", "wb") as f:
            f.write(kvnn(net.header(name, cin, cout), net))
        lines.append(f"{name} {w} {h} {params}\n")
    with open(f"{outdir}/manifest.txt", "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
