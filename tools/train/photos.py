"""The photographs the built-in networks are trained on, and their split.

Only photographs of real scenes are listed (no renders, gradients or
drawings): they stand for what a film camera saw. Every file comes from a
Debian package, so the set can be installed again anywhere (`make
train-data`; the packages are the "training" group of
scripts/install-deps.sh).

Pictures whose content is nearly the same (the motorcycle stereo pair) form
one group and always land in the same part of the split.

Split, by group: SHA-256 of the group's bytes (the files' SHA-256 texts
joined, for a group of several) read as a fraction u in [0, 1):
u < 0.7 train, u < 0.8 validation, else held out. Then, so that the
held-out set has what its checks need:
  - python3-skimage: exactly two held-out groups (the two whose u is
    largest); the evaluation of the shipped files in CI uses them;
  - every other package: at least one held-out group (its largest u moves
    there when none fell there by itself).
A picture moved out of the held-out set goes to training. The split depends
only on the bytes of the photographs that could be read, so it stays the
same from machine to machine as long as the packages do.

An unreadable photograph is skipped with a warning naming it.

Of the wallpaper packages only photographs are taken: the renders,
gradients and drawings of lomiri-wallpapers (Fossa, Painting-Colors, umang)
and plasma-workspace-wallpapers are left out, and ukui-wallpapers holds no
photograph at all.
"""
import hashlib
import os
import sys

# (package, path, group): group names pictures that split together.
SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
SKLEARN = "/usr/lib/python3/dist-packages/sklearn/datasets/images"
MATE = "/usr/share/backgrounds/mate/nature"
BG = "/usr/share/backgrounds"
PLASMA = "/usr/share/wallpapers"

CHOICE = [
    ("python3-skimage", SKIMAGE + "/astronaut.png", "astronaut"),
    ("python3-skimage", SKIMAGE + "/chelsea.png", "chelsea"),
    ("python3-skimage", SKIMAGE + "/coffee.png", "coffee"),
    ("python3-skimage", SKIMAGE + "/motorcycle_left.png", "motorcycle"),
    ("python3-skimage", SKIMAGE + "/motorcycle_right.png", "motorcycle"),
    ("python3-skimage", SKIMAGE + "/rocket.jpg", "rocket"),
    ("python3-sklearn", SKLEARN + "/china.jpg", "china"),
    ("python3-sklearn", SKLEARN + "/flower.jpg", "flower"),
] + [("mate-backgrounds", "%s/%s.jpg" % (MATE, n), "mate-" + n) for n in (
    "Aqua", "Blinds", "Dune", "FreshFlower", "Garden", "GreenMeadow", "LadyBird", "RainDrops", "Storm",
    "TwoWings", "Wood", "YellowFlower")] + [("lomiri-wallpapers-16.04", "%s/%s.jpg" % (BG, n), n) for n in (
    "Bridge_by_Sander_Klootwijk", "Dragonfly_by_Bolly", "Picture_0B_by_freespace", "Picture_1A_by_freespace",
    "Wine_by_Jakkub_Mede", "aitzgorri_by_Aitzol_Berasategi", "analogpattern_by_Peter_Nerlich",
    "free_by_Peter_Nerlich", "friends_by_Aitzol_Berasategi", "greentock_by_Peter_Nerlich",
    "life_by_Aitzol_Berasategi", "picosdeeuropa_by_Aitzol_Berasategi", "seeding_by_Clements_Engelhardt",
    "sunset_by_Aitzol_Berasategi")] + [("lomiri-wallpapers-20.04", "%s/%s.jpg" % (BG, n), n) for n in (
        "Infinite-Sea_by_Aury88", "Kleiber_by_Lukas_Baubkus")] + [
    ("plasma-workspace-wallpapers", "%s/%s/contents/images/2560x1600.jpg" % (PLASMA, n), "plasma-" + n) for n in (
        "BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow", "FallenLeaf", "Grey", "Kite",
        "OneStandsOut", "Path", "summer_1am")]

# The packages of the choice, in the order of CHOICE.
PACKAGES = list(dict.fromkeys(p for p, _, _ in CHOICE))

# The fixed figures of the split.
TRAIN, VALIDATION = 0.7, 0.8
SKIMAGE_HELD_OUT = 2


def warn(text):
    print("photos: " + text, file=sys.stderr)


def read_photo(path):
    """The photograph as float32 H x W x 3 in linear light (sRGB decoded),
    or None, with a warning naming it, when it cannot be read."""
    import numpy as np
    from PIL import Image
    try:
        with Image.open(path) as im:
            im.load()
            rgb = np.asarray(im.convert("RGB"))
    except Exception as e:  # any decoder failure: the picture is skipped
        warn("skipping unreadable photograph %s (%s)" % (path, e))
        return None
    v = np.arange(256) / 255.0
    lut = np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4).astype(np.float32)
    return lut[rgb]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def readable(choice=None, check=True):
    """The entries of choice (default CHOICE) whose files exist and decode,
    each as a dict with package, path, group and sha256. The others are
    skipped with a warning naming them."""
    out = []
    for package, path, group in (CHOICE if choice is None else choice):
        if not os.path.isfile(path):
            warn("skipping missing photograph %s (package %s)" % (path, package))
            continue
        if check and read_photo(path) is None:
            continue
        out.append({"package": package, "path": path, "group": group, "sha256": sha256_file(path)})
    return out


def fraction(hexdigest):
    return int(hexdigest, 16) / float(1 << 256)


def split(entries):
    """{"train": [...], "validation": [...], "heldout": [...]}: the entries
    (from readable) by part, each list sorted by path."""
    groups = {}
    for e in entries:
        groups.setdefault((e["package"], e["group"]), []).append(e)
    u = {}
    for key, members in groups.items():
        digests = sorted(m["sha256"] for m in members)
        u[key] = fraction(digests[0] if len(digests) == 1 else hashlib.sha256("".join(digests).encode()).hexdigest())
    part = {k: "train" if v < TRAIN else "validation" if v < VALIDATION else "heldout" for k, v in u.items()}
    for package in sorted({k[0] for k in groups}):
        keys = sorted((k for k in groups if k[0] == package), key=lambda k: -u[k])
        if package == "python3-skimage":
            for i, k in enumerate(keys):
                if i < SKIMAGE_HELD_OUT:
                    part[k] = "heldout"
                elif part[k] == "heldout":
                    part[k] = "train"
        elif not any(part[k] == "heldout" for k in keys):
            part[keys[0]] = "heldout"
    out = {"train": [], "validation": [], "heldout": []}
    for key, members in groups.items():
        out[part[key]].extend(members)
    for v in out.values():
        v.sort(key=lambda e: e["path"])
    return out


def main():
    parts = split(readable())
    for name in ("train", "validation", "heldout"):
        for e in parts[name]:
            print("%-10s %-26s %s" % (name, e["package"], e["path"]))


if __name__ == "__main__":
    main()
