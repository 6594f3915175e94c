#!/usr/bin/python3
"""Prints the lens ids of Lensfun XML files, read independently of the C++
reader with the standard library's xml.etree.

Usage: lensids.py FILE...

For each file, in the order given, prints "count FILE N" with the number of
<lens> elements under the root, then "id FILE ID" for every lens kept, in
document order. A lens is kept when it has a model and a crop factor above
0 and its id was not seen before in an earlier lens or file.

The id is maker|model|crop: maker and model are the first variant without
a lang attribute (an empty one counts as none), else the "en" one, else the
first, trimmed; crop is the crop factor as the shortest decimal that reads
back exactly, without exponent.
"""

import decimal
import os
import re
import sys
import xml.etree.ElementTree as ET

NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\Z")


def num(text, default):
    s = (text or "").strip()
    if not NUMBER.match(s):
        return default
    v = float(s)
    if v != v or v in (float("inf"), float("-inf")):
        return default
    return v


def local(name):
    return name.rsplit("}", 1)[-1].rsplit(":", 1)[-1]


def pick(elements):
    variants = []
    for e in elements:
        lang = ""
        for k, v in e.attrib.items():
            if local(k) == "lang":
                lang = v
        variants.append((lang, e.text or ""))
    for lang, text in variants:
        if lang == "":
            return text.strip()
    for lang, text in variants:
        if lang == "en":
            return text.strip()
    return variants[0][1].strip() if variants else ""


def shortest(x):
    s = format(decimal.Decimal(repr(x)), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def main():
    seen = set()
    for path in sys.argv[1:]:
        root = ET.parse(path).getroot()
        lenses = [e for e in root if local(e.tag) == "lens"]
        print("count %s %d" % (os.path.basename(path), len(lenses)))
        for lens in lenses:
            kids = list(lens)
            maker = pick([k for k in kids if local(k.tag) == "maker"])
            model = pick([k for k in kids if local(k.tag) == "model"])
            crops = [k for k in kids if local(k.tag) == "cropfactor"]
            crop = num(crops[-1].text if crops else "", 0)
            if model == "" or not crop > 0:
                continue
            lid = "%s|%s|%s" % (maker, model, shortest(crop))
            if lid in seen:
                continue
            seen.add(lid)
            print("id %s %s" % (os.path.basename(path), lid))


if __name__ == "__main__":
    main()
