"""The committed model files and models/MANIFEST.json agree: one entry per
file and one file per entry, each file's header is the entry's, and the
header's training keys tell the truth about how the file was made."""
import collections
import copy
import filecmp
import hashlib
import json
import os
import shutil
import tempfile
import unittest

import gen_wb
import kvnn
import torchnets

MODELS = os.path.join(kvnn.ROOT, "models")
# The loader's fuzz seeds, where each committed file has a copy.
SEEDS = os.path.join(kvnn.ROOT, "testdata", "fuzz", "nn", "load")

# Per file stem, header keys whose values are fixed by how the nets are
# trained: only synthetic film, the v4b net a dust net too.
FIXED = {
    "dust": {"name": "dust", "stage": "synthetic"},
    "dust-v4b": {"name": "dust", "stage": "synthetic+faint hairs+scene lines"},
    "wb": {"name": "wb", "version": gen_wb.RECIPE_VERSION},
}


def same_file(a, b):
    return os.path.exists(b) and filecmp.cmp(a, b, shallow=False)


def problems(models, seeds=None):
    """What is wrong with the folder models (its *.kvnn files and
    MANIFEST.json, and with seeds the copies of the files among the fuzz
    seeds there), as a list of sentences; empty when nothing is."""
    out = []
    files = sorted(n for n in os.listdir(models) if n.endswith(".kvnn")) if os.path.isdir(models) else []
    path = os.path.join(models, "MANIFEST.json")
    doc = {}
    if os.path.exists(path):
        with open(path) as f:
            doc = json.load(f, object_pairs_hook=collections.OrderedDict)
    elif files:
        return ["%s has model files and no MANIFEST.json" % models]
    for name in files:
        if name not in doc:
            out.append("%s has no manifest entry" % name)
        if seeds is not None and not same_file(os.path.join(models, name), os.path.join(seeds, name)):
            out.append("%s has no copy among the fuzz seeds (%s)" % (name, seeds))
    for name, entry in doc.items():
        stem = name[:-len(".kvnn")] if name.endswith(".kvnn") else None
        if stem not in kvnn.NETS:
            out.append("%s: not a built-in net's file" % name)
            continue
        if name not in files:
            out.append("%s: an entry without its file" % name)
            continue
        with open(os.path.join(models, name), "rb") as f:
            data = f.read()
        if hashlib.sha256(data).hexdigest() != entry.get("sha256"):
            out.append("%s: SHA-256 differs from the entry's" % name)
        h = kvnn.read_header(data)
        if h != entry.get("header"):
            out.append("%s: header differs from the entry's" % name)
        if "no real film scans" not in str(h.get("data", "")):
            out.append("%s: \"data\" does not say \"no real film scans\"" % name)
        for key in ("seed", "steps"):
            if key not in h or h[key] != entry.get(key):
                out.append("%s: header %s %r, entry %r" % (name, key, h.get(key), entry.get(key)))
        want = dict(FIXED.get(stem, {"name": kvnn.NETS[stem][0]}))
        for key, value in want.items():
            if h.get(key) != value:
                out.append("%s: header %s %r, not %r" % (name, key, h.get(key), value))
        if stem == "wb" and h.get("version") == "1.5":
            out.append("wb.kvnn: version 1.5 is not our training")
    return out


class Committed(unittest.TestCase):
    def test_models_folder(self):
        self.assertEqual(problems(MODELS, SEEDS), [])


def small_file(stem, extra):
    """A model file of the stem's net (weights as initialised), header
    with extra, and its manifest entry."""
    net = kvnn.NETS[stem][1]()
    data = torchnets.kvnn(kvnn.header(stem, net, extra), net)
    return data, {"sha256": hashlib.sha256(data).hexdigest(), "header": kvnn.read_header(data), "seed": 4,
                  "steps": 9}


class Checker(unittest.TestCase):
    """problems() finds each kind of disagreement, one at a time."""

    TRUE = {
        "dust": {"stage": "synthetic"},
        "dust-v4b": {"stage": "synthetic+faint hairs+scene lines"},
        "wb": {"version": gen_wb.RECIPE_VERSION},
    }

    def folder(self, d, change=None):
        """dust, dust-v4b and wb files in d with true headers and entries,
        then change(files, doc) applied before writing."""
        files, doc = {}, collections.OrderedDict()
        for stem, keys in self.TRUE.items():
            extra = dict(keys, data="photographs made into synthetic film; no real film scans", seed=4, steps=9)
            files[stem + ".kvnn"], doc[stem + ".kvnn"] = small_file(stem, extra)
        if change:
            change(files, doc)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        with open(os.path.join(d, "MANIFEST.json"), "w") as f:
            json.dump(doc, f, indent=1)
        return d

    def test_true_folder_passes(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(problems(self.folder(d)), [])

    def test_each_fault_is_found(self):
        def rewrite(stem, **keys):
            """The stem's file with header keys changed, entry to match."""
            def change(files, doc):
                h = dict(kvnn.read_header(files[stem + ".kvnn"]))
                loader = {k: h.pop(k) for k in ("name", "arch", "cin", "cout", "ch", "convs") if k in h}
                h.update(keys)
                net = kvnn.NETS[stem][1]()
                hdr = collections.OrderedDict(loader)
                hdr.update(h)
                data = torchnets.kvnn(hdr, net)
                files[stem + ".kvnn"] = data
                doc[stem + ".kvnn"]["sha256"] = hashlib.sha256(data).hexdigest()
                doc[stem + ".kvnn"]["header"] = kvnn.read_header(data)
            return change

        def drop_entry(files, doc):
            del doc["wb.kvnn"]

        def drop_file(files, doc):
            del files["wb.kvnn"]

        def other_sha(files, doc):
            doc["dust.kvnn"]["sha256"] = "0" * 64

        def other_header(files, doc):
            doc["dust.kvnn"]["header"] = copy.deepcopy(doc["dust.kvnn"]["header"])
            doc["dust.kvnn"]["header"]["patch"] = 128

        def other_steps(files, doc):
            doc["wb.kvnn"]["steps"] = 10

        cases = [
            ("IR stage", rewrite("dust", stage="synthetic+IR"), "dust.kvnn: header stage"),
            ("real grain", rewrite("dust-v4b", stage="synthetic+faint hairs+scene lines+real grain negatives"),
             "dust-v4b.kvnn: header stage"),
            ("v4b name", rewrite("dust-v4b", name="dust v4b"), "dust-v4b.kvnn: header name"),
            ("wb 1.5", rewrite("wb", version="1.5"), "wb.kvnn: version 1.5"),
            ("real scans", rewrite("wb", data="film scans"), "wb.kvnn: \"data\""),
            ("no seed", rewrite("dust", seed=None), "dust.kvnn: header seed"),
            ("entry without file", drop_file, "wb.kvnn: an entry without its file"),
            ("file without entry", drop_entry, "wb.kvnn has no manifest entry"),
            ("sha", other_sha, "dust.kvnn: SHA-256"),
            ("header", other_header, "dust.kvnn: header differs"),
            ("steps", other_steps, "wb.kvnn: header steps"),
        ]
        for what, change, want in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                got = problems(self.folder(d, change))
                self.assertTrue(any(p.startswith(want) for p in got), got)

    def test_fuzz_seed_copies(self):
        with tempfile.TemporaryDirectory() as d:
            models, seeds = os.path.join(d, "models"), os.path.join(d, "seeds")
            os.makedirs(models)
            os.makedirs(seeds)
            self.folder(models)
            self.assertEqual(len(problems(models, seeds)), 3)
            for name in ("dust.kvnn", "dust-v4b.kvnn", "wb.kvnn"):
                shutil.copyfile(os.path.join(models, name), os.path.join(seeds, name))
            self.assertEqual(problems(models, seeds), [])
            with open(os.path.join(seeds, "wb.kvnn"), "ab") as f:
                f.write(b"x")
            self.assertEqual(problems(models, seeds), ["wb.kvnn has no copy among the fuzz seeds (%s)" % seeds])

    def test_files_without_manifest(self):
        with tempfile.TemporaryDirectory() as d:
            self.folder(d)
            os.remove(os.path.join(d, "MANIFEST.json"))
            self.assertEqual(len(problems(d)), 1)
            self.assertEqual(problems(os.path.join(d, "none")), [])


if __name__ == "__main__":
    unittest.main()
