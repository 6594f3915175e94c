"""Generated sets on disk, shared by the generators: a folder of pictures
and targets, index.json {..., "items": [...]} with every parameter of every
item, and SHA256SUMS (sha256sum's format) of all the other files. A set is
made again from its seed and checked against a recorded SHA256SUMS."""
import hashlib
import json
import os
import sys

import numpy as np

import photos


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def choose_photos(part, photos_dir=None):
    """The readable photographs of one part of the split, or every picture
    of photos_dir (package "test") when given."""
    if photos_dir:
        names = sorted(os.listdir(photos_dir))
        return photos.readable([("test", os.path.join(photos_dir, n), n) for n in names])
    return photos.split(photos.readable())[part]


class PhotoCache:
    def __init__(self, entries):
        if not entries:
            raise SystemExit("no readable photograph for this set")
        self.entries, self.cache = entries, {}

    def pick(self, rng):
        """(entry, photograph) chosen by rng."""
        e = self.entries[int(rng.integers(len(self.entries)))]
        if e["path"] not in self.cache:
            self.cache[e["path"]] = photos.read_photo(e["path"])
        return e, self.cache[e["path"]]


def each_item(out, seed, count, entries):
    """The items of a set written into out (made here): for item i,
    (name "%05d" % i, numpy's default_rng([seed, i]), and the photograph
    entry and picture that generator chose first)."""
    os.makedirs(out, exist_ok=True)
    cache = PhotoCache(entries)
    for i in range(count):
        rng = np.random.default_rng([seed, i])
        e, photo = cache.pick(rng)
        yield "%05d" % i, rng, e, photo


def source(e):
    return {"package": e["package"], "path": e["path"], "sha256": e["sha256"]}


def write_png16(path, pic):
    """Light in [0, 1] as a 16-bit RGB PNG, the form whose samples the
    program's loader always takes as linear light (sample / 65535; an
    untagged TIFF would be decoded from sRGB): round(v * 65535), values
    outside [0, 1] clipped."""
    import cv2
    import numpy as np
    u16 = np.round(np.clip(np.asarray(pic, dtype=np.float64), 0, 1) * 65535).astype(np.uint16)
    if not cv2.imwrite(path, cv2.cvtColor(u16, cv2.COLOR_RGB2BGR)):
        raise OSError("cannot write " + path)


def read_png16(path):
    """write_png16's picture back: H x W x 3 light, float64."""
    import cv2
    import numpy as np
    u16 = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if u16 is None or u16.dtype != np.uint16 or u16.ndim != 3 or u16.shape[2] != 3:
        raise OSError("%s is not a 16-bit RGB PNG" % path)
    return cv2.cvtColor(u16, cv2.COLOR_BGR2RGB).astype(np.float64) / 65535


def finish(out, meta, items, sums=None, program="dataset"):
    """Writes index.json and SHA256SUMS; with sums, checks them against
    that recorded list (written when it does not exist yet)."""
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(dict(meta, items=items), f, indent=1)
        f.write("\n")
    names = sorted(n for n in os.listdir(out) if n != "SHA256SUMS")
    lines = "".join("%s  %s\n" % (sha256(os.path.join(out, n)), n) for n in names)
    with open(os.path.join(out, "SHA256SUMS"), "w") as f:
        f.write(lines)
    if not sums:
        return
    if not os.path.exists(sums):
        os.makedirs(os.path.dirname(os.path.abspath(sums)), exist_ok=True)
        with open(sums, "w") as f:
            f.write(lines)
        print("%s: recorded %s" % (program, sums), file=sys.stderr)
        return
    with open(sums) as f:
        want = f.read()
    if lines != want:
        a, b = set(lines.splitlines()), set(want.splitlines())
        names = sorted({ln.split("  ", 1)[1] for ln in a ^ b})
        raise SystemExit("%s: %s differs from %s in: %s" % (program, out, sums, " ".join(names)))
