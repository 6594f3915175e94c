"""Model files of the built-in networks: the architectures of
src/nn/testing/torchnets.py, trained with BatchNorm after each rectified
convolution and written through torchnets.kvnn() (the one KVNN writer),
with every BatchNorm folded into its convolution at export.

Header: the loader's keys first, as torchnets' nets give them ("name",
"arch", "cin", "cout", "ch", "convs" or "ops"), then the keys that tell how
the net was trained and is to be used.

MANIFEST.json beside the model files: one entry per file name, with the
file's SHA-256, parameter count and header, the photographs' sources
(package, version, files, licence), the generator's parameters, seed,
steps, wall time, threads, torch version and the held-out figures.
"""
import collections
import copy
import fnmatch
import hashlib
import json
import os
import subprocess
import sys

import torch
import torch.nn as tnn

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "src", "nn", "testing"))

import torchnets  # noqa: E402

# The built-in nets by file stem: (header "name", builder, cin, cout).
NETS = {
    "dust": ("dust", lambda: torchnets.UNet(3, 1, [16, 32, 64, 96]), 3, 1),
    "dust-v4b": ("dust", lambda: torchnets.UNet(3, 1, [16, 32, 64, 96]), 3, 1),
    "frame": ("frame", lambda: torchnets.UNet(3, 5, [16, 24, 32, 48, 64]), 3, 5),
    "wb": ("wb", lambda: torchnets.UNet(3, 5, [16, 24, 32, 48]), 3, 5),
    "grain": ("grain", lambda: torchnets.UNet(3, 3, [24, 48, 96]), 3, 3),
    "look": ("look", lambda: torchnets.Seq(3, torchnets.look_ops()), 3, 18),
    "orient": ("orient", lambda: torchnets.Seq(3, torchnets.orient_ops()), 3, 4),
}


def _conv_slots(net):
    """(module list, index, rectified) of every convolution in order."""
    if isinstance(net, torchnets.Seq):
        relu = [r for kind, _, r in net.plan if kind == "conv"]
        return [(net.layers, i, relu[i]) for i in range(len(net.layers))]
    n = len(net.convs)
    return [(net.convs, i, i < n - 1) for i in range(n)]


def with_batchnorm(net):
    """The net (changed in place) with a BatchNorm after every rectified
    convolution: the module list holds Sequential(conv, bn) there, which
    the nets' own forward calls like the convolution."""
    for mods, i, relu in _conv_slots(net):
        if relu and isinstance(mods[i], tnn.Conv2d):
            mods[i] = tnn.Sequential(mods[i], tnn.BatchNorm2d(mods[i].out_channels))
    return net


def folded(net):
    """A copy of net with plain convolutions only: each BatchNorm (its
    running statistics, as in eval mode) folded into the convolution
    before it: w' = w g / sqrt(var + eps), b' = (b - mean) g / sqrt(var +
    eps) + beta, per output channel."""
    out = copy.deepcopy(net).eval()
    with torch.no_grad():
        for mods, i, _ in _conv_slots(out):
            m = mods[i]
            if isinstance(m, tnn.Sequential):
                conv, bn = m[0], m[1]
                k = bn.weight.double() / torch.sqrt(bn.running_var.double() + bn.eps)
                plain = tnn.Conv2d(conv.in_channels, conv.out_channels, kernel_size=3, padding=1)
                plain.weight.copy_((conv.weight.double() * k[:, None, None, None]).float())
                plain.bias.copy_(((conv.bias.double() - bn.running_mean.double()) * k + bn.bias.double()).float())
                mods[i] = plain
    return out


def last_conv(net):
    mods, i, _ = _conv_slots(net)[-1]
    return mods[i]


def parameter_count(net):
    return sum(p.numel() for p in folded(net).parameters())


def header(stem, net, extra):
    """The loader's keys of the architecture, then extra (in its order)."""
    name, _, cin, cout = NETS[stem]
    h = net.header(name, cin, cout)
    for k, v in extra.items():
        if k in h:
            raise ValueError("header key %s belongs to the loader" % k)
        h[k] = v
    return h


def export(stem, net, extra):
    """The KVNN bytes of net (BatchNorms folded) with header(stem, ...)."""
    plain = folded(net)
    return torchnets.kvnn(header(stem, plain, extra), plain)


def read_header(data):
    n = int.from_bytes(data[8:12], "little")
    return json.loads(data[12:12 + n], object_pairs_hook=collections.OrderedDict)


# ---- sources and manifest -------------------------------------------------

def package_version(package):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def _matches(pattern, base):
    """Whether a Files pattern can name an installed file called base: "*",
    a pattern without folders matching base ("*.jpg"), or a pattern whose
    last component is base itself ("16.04/Wine.jpg"; not "debian/*")."""
    if pattern == "*":
        return True
    last = os.path.basename(pattern)
    if "/" not in pattern:
        return fnmatch.fnmatch(base, pattern)
    return not any(c in last for c in "*?[") and last == base


def licence(package, path, copyright_dir="/usr/share/doc"):
    """The licence of an installed file by its package's machine-readable
    copyright file: the last stanza whose Files patterns match the file's
    name (patterns compared by their last component, since they name
    source paths, see _matches), else the stanza of "*"; None when nothing
    is known."""
    try:
        with open(os.path.join(copyright_dir, package, "copyright"), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    base = os.path.basename(path)
    found = None
    for stanza in text.split("\n\n"):
        files, lic = None, None
        for line in stanza.splitlines():
            if line.startswith("Files:"):
                files = line[6:].split()
            elif files is not None and line.startswith(" ") and lic is None:
                files += line.split()
            elif line.startswith("License:"):
                lic = line[8:].strip()
        if files is None or not lic:
            continue
        if any(_matches(p, base) for p in files):
            found = lic
    return found


def sources(entries):
    """Per package of the photographs: package, version, files, licence."""
    out = collections.OrderedDict()
    seen = set()
    for e in entries:
        if e["path"] in seen:
            continue
        seen.add(e["path"])
        s = out.setdefault(e["package"], {"package": e["package"], "version": package_version(e["package"]),
                                          "files": [], "licence": []})
        s["files"].append({"path": e["path"], "sha256": e["sha256"]})
        lic = licence(e["package"], e["path"])
        if lic and lic not in s["licence"]:
            s["licence"].append(lic)
    return list(out.values())


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def write_manifest(path, filename, entry):
    """Sets MANIFEST.json's entry for filename, keeping the others."""
    doc = collections.OrderedDict()
    if os.path.exists(path):
        with open(path) as f:
            doc = json.load(f, object_pairs_hook=collections.OrderedDict)
    doc[filename] = entry
    doc = collections.OrderedDict(sorted(doc.items()))
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)
