"""The photograph split: deterministic, disjoint, with the held-out members
its checks need; unreadable photographs skipped by name. Runs on a small
fake set in a temporary folder, without the optional packages."""
import contextlib
import hashlib
import io
import os
import random
import tempfile
import unittest

import numpy as np
from PIL import Image

import photos


def fake_entries(n, package="pkg", seed=0):
    rnd = random.Random(seed)
    return [{"package": package, "path": "/x/%s/%d.png" % (package, i), "group": "g%d" % i,
             "sha256": hashlib.sha256(b"%d %d" % (seed, rnd.getrandbits(64))).hexdigest()} for i in range(n)]


class FakeSet(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        rng = np.random.default_rng(5)
        self.choice = []
        for package, n in (("python3-skimage", 5), ("pkg-a", 9), ("pkg-b", 2), ("pkg-c", 1)):
            for i in range(n):
                path = os.path.join(d, "%s-%d.png" % (package, i))
                Image.fromarray(rng.integers(0, 256, (6, 8, 3), dtype=np.uint8)).save(path)
                self.choice.append((package, path, "%s-%d" % (package, i)))
        # A pair that must stay together, a damaged file and a missing one.
        pair = [os.path.join(d, "pair-%d.png" % i) for i in range(2)]
        for p in pair:
            Image.fromarray(rng.integers(0, 256, (6, 8, 3), dtype=np.uint8)).save(p)
            self.choice.append(("pkg-a", p, "pair"))
        self.bad = os.path.join(d, "damaged.jpg")
        with open(self.bad, "wb") as f:
            f.write(b"\xff\xd8\xff\xe0 not really a jpeg")
        self.missing = os.path.join(d, "gone.png")
        self.choice += [("pkg-b", self.bad, "damaged"), ("pkg-b", self.missing, "gone")]

    def tearDown(self):
        self.tmp.cleanup()

    def entries(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            e = photos.readable(self.choice)
        return e, err.getvalue()

    def test_unreadable_and_missing_photographs_are_skipped_by_name(self):
        entries, warnings = self.entries()
        paths = {e["path"] for e in entries}
        self.assertNotIn(self.bad, paths)
        self.assertNotIn(self.missing, paths)
        self.assertEqual(len(entries), len(self.choice) - 2)
        self.assertIn(self.bad, warnings)
        self.assertIn(self.missing, warnings)

    def test_split_is_deterministic_disjoint_and_complete(self):
        entries, _ = self.entries()
        a = photos.split(entries)
        shuffled = list(entries)
        random.Random(3).shuffle(shuffled)
        self.assertEqual(a, photos.split(shuffled))
        again, _ = self.entries()
        self.assertEqual(a, photos.split(again))
        seen = [e["path"] for part in a.values() for e in part]
        self.assertEqual(len(seen), len(set(seen)))
        self.assertEqual(set(seen), {e["path"] for e in entries})

    def test_held_out_has_two_skimage_and_every_package(self):
        entries, _ = self.entries()
        held = photos.split(entries)["heldout"]
        self.assertEqual(sum(e["package"] == "python3-skimage" for e in held), 2)
        for package in ("pkg-a", "pkg-b", "pkg-c"):
            self.assertTrue(any(e["package"] == package for e in held), package)

    def test_group_members_share_a_part(self):
        entries, _ = self.entries()
        parts = photos.split(entries)
        where = {e["path"]: name for name, part in parts.items() for e in part}
        self.assertEqual(len({where[p] for p in where if "pair-" in p}), 1)


class Choice(unittest.TestCase):
    def test_every_package_of_the_choice_is_installed_by_the_script(self):
        # python3-skimage is a test oracle of the build; the others come
        # with the optional training group.
        import re
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps.sh")
        with open(script) as f:
            text = f.read()
        training = re.search(r"^training=\(\s*(.*?)\)", text, re.S | re.M).group(1).split()
        base = re.search(r"^packages=\((.*?)^\)", text, re.S | re.M).group(1)
        base = [w for line in base.splitlines() if not line.strip().startswith("#") for w in line.split()]
        self.assertIn("python3-skimage", base)
        for package in photos.PACKAGES:
            self.assertTrue(package in training or package == "python3-skimage", package)
        self.assertEqual(sorted(training), sorted(p for p in photos.PACKAGES if p != "python3-skimage"))

    def test_paths_are_unique_and_groups_stay_within_a_package(self):
        paths = [p for _, p, _ in photos.CHOICE]
        self.assertEqual(len(paths), len(set(paths)))
        owner = {}
        for package, _, group in photos.CHOICE:
            self.assertEqual(owner.setdefault(group, package), package, group)


class Fractions(unittest.TestCase):
    def test_parts_follow_the_hash_fractions(self):
        n = 2000
        parts = photos.split(fake_entries(n))
        got = {k: len(v) / n for k, v in parts.items()}
        self.assertAlmostEqual(got["train"], 0.7, delta=0.04)
        self.assertAlmostEqual(got["validation"], 0.1, delta=0.03)
        self.assertAlmostEqual(got["heldout"], 0.2, delta=0.03)

    def test_each_part_is_read_from_the_content_hash(self):
        # A picture's part follows its own hash: adding other pictures of
        # the same package moves none of the first ones (no held-out
        # adjustment happens with this many).
        base = fake_entries(300, seed=1)
        more = base + fake_entries(300, seed=2, package="pkg")[:100]
        for e in more[300:]:
            e["path"] += "-more"
            e["group"] += "-more"
        a = {e["path"]: k for k, v in photos.split(base).items() for e in v}
        b = {e["path"]: k for k, v in photos.split(more).items() for e in v}
        self.assertEqual(a, {p: b[p] for p in a})
        for e in base:
            u = photos.fraction(e["sha256"])
            self.assertEqual(a[e["path"]], "train" if u < 0.7 else "validation" if u < 0.8 else "heldout")


if __name__ == "__main__":
    unittest.main()
