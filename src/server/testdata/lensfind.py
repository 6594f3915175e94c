#!/usr/bin/python3
"""Prints the ids of the lenses a one-word lens search finds in Lensfun XML
files, read independently of the C++ reader with xml.etree.

Usage: lensfind.py WORD FILE...

A lens is read as lensids.py reads it (same id, first one wins). It is
offered when its file is neither "compact-*" nor "actioncams.xml", its type
is empty or "rectilinear", and it has a calibration row of a model the
recipe knows (distortion poly3, poly5 or ptlens; tca linear or poly3;
vignetting pa). It is found when WORD, lower-cased, occurs in the lower-cased
maker and model texts (every language variant, joined by spaces). Prints
one id a line, sorted.
"""

import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "lensdb", "testing"))
from lensids import local, num, pick, shortest  # noqa: E402

KNOWN = {"distortion": {"poly3", "poly5", "ptlens"}, "tca": {"linear", "poly3"}, "vignetting": {"pa"}}


def main():
    word = sys.argv[1].lower()
    seen = set()
    found = []
    for path in sys.argv[2:]:
        name = os.path.basename(path)
        root = ET.parse(path).getroot()
        for lens in [e for e in root if local(e.tag) == "lens"]:
            kids = list(lens)
            makers = [k for k in kids if local(k.tag) == "maker"]
            models = [k for k in kids if local(k.tag) == "model"]
            maker, model = pick(makers), pick(models)
            crops = [k for k in kids if local(k.tag) == "cropfactor"]
            crop = num(crops[-1].text if crops else "", 0)
            if model == "" or not crop > 0:
                continue
            lid = "%s|%s|%s" % (maker, model, shortest(crop))
            if lid in seen:
                continue
            seen.add(lid)
            if name.startswith("compact-") or name == "actioncams.xml":
                continue
            types = [k for k in kids if local(k.tag) == "type"]
            if types and (types[0].text or "").strip() not in ("", "rectilinear"):
                continue
            rows = [r for c in kids if local(c.tag) == "calibration" for r in c
                    if r.get("model") in KNOWN.get(local(r.tag), ())]
            if not rows:
                continue
            names = " ".join((e.text or "") for e in makers + models).lower()
            if word in names:
                found.append(lid)
    for lid in sorted(found):
        print(lid)


if __name__ == "__main__":
    main()
