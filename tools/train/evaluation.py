#!/usr/bin/python3
"""Judges a net's held-out figures (pelorin-nneval's JSON) against its gate
and, with --record, writes them into models/MANIFEST.json (the file's
"heldout" entry) and models/EVALUATION.md (the net's section).

Usage: evaluation.py NET FIGURES.json [--record] [--models DIR]

Prints the verdict; exit status 0 when the gate is passed, 1 when not.

Gates (the defect mask at sensitivity 0.5 of the candidate, engine "ai",
against the rule-based engine, "classic", on the same held-out set):
  dust   F1 at least classic's + 0.05; false area at most half of
         classic's; calibration error of the logits at most 0.05.
"""
import argparse
import collections
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvnn  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

FIRST_LINE = ("No real film scans were used: every figure here comes from photographs made into synthetic film "
              "by tools/train, with the defects, grain and colour casts painted in by its generators.")


def dust_gate(fig):
    """[(what, value, limit, passed)] for the dust nets' gate."""
    a, c = fig["all"]["ai"], fig["all"]["classic"]
    return [
        ("F1 at least classic's + 0.05", a["f1"], c["f1"] + 0.05, a["f1"] >= c["f1"] + 0.05),
        ("false area at most half of classic's", a["falseArea"], 0.5 * c["falseArea"],
         a["falseArea"] <= 0.5 * c["falseArea"]),
        ("calibration error at most 0.05", a["calibrationError"], 0.05, a["calibrationError"] <= 0.05),
    ]


GATES = {"dust": dust_gate}


def section(net, fig, rows, passed):
    a, c = fig["all"]["ai"], fig["all"]["classic"]
    lines = ["## %s" % net, "",
             "Held-out set: %d synthetic negatives (tools/train/heldout/%s.sha256), defect mask at sensitivity 0.5."
             % (fig["all"]["items"], net), "",
             "| engine | F1 | false area | calibration error |", "|---|---|---|---|",
             "| network (\"ai\") | %.4f | %.5f | %.4f |" % (a["f1"], a["falseArea"], a["calibrationError"]),
             "| rule-based (\"classic\") | %.4f | %.5f | |" % (c["f1"], c["falseArea"])]
    kinds = fig.get("kinds", {})
    if kinds:
        lines += ["", "By kind of item (network / rule-based F1, false area):", ""]
        for k in sorted(kinds):
            ka, kc = kinds[k]["ai"], kinds[k]["classic"]
            lines.append("- %s (%d): F1 %.4f / %.4f, false area %.5f / %.5f" %
                         (k, kinds[k]["items"], ka["f1"], kc["f1"], ka["falseArea"], kc["falseArea"]))
    lines += ["", "Gate:", ""]
    for what, value, limit, ok in rows:
        lines.append("- %s: %.5f against %.5f: %s" % (what, value, limit, "passed" if ok else "failed"))
    lines += ["", "Verdict: %s." % ("shipped" if passed else "not shipped"), ""]
    return "\n".join(lines)


def write_section(path, net, text):
    """Replaces (or adds) the "## net" section of EVALUATION.md."""
    doc = open(path).read() if os.path.exists(path) else FIRST_LINE + "\n"
    if not doc.startswith(FIRST_LINE):
        doc = FIRST_LINE + "\n\n" + doc
    pattern = re.compile(r"^## %s\n.*?(?=^## |\Z)" % re.escape(net), re.S | re.M)
    if pattern.search(doc):
        doc = pattern.sub(lambda _: text + "\n", doc)
    else:
        doc = doc.rstrip("\n") + "\n\n" + text + "\n"
    with open(path + ".tmp", "w") as f:
        f.write(doc.rstrip("\n") + "\n")
    os.replace(path + ".tmp", path)


def main(argv=None):
    ap = argparse.ArgumentParser(description="judge and record a net's held-out figures")
    ap.add_argument("net", choices=sorted(GATES))
    ap.add_argument("figures")
    ap.add_argument("--record", action="store_true")
    ap.add_argument("--models", default=os.path.join(ROOT, "models"))
    a = ap.parse_args(argv)
    with open(a.figures) as f:
        fig = json.load(f, object_pairs_hook=collections.OrderedDict)
    if fig.get("skipped"):
        print("evaluation: items skipped: %s" % ", ".join(fig["skipped"]), file=sys.stderr)
    rows = GATES[a.net](fig)
    passed = all(ok for *_, ok in rows)
    text = section(a.net, fig, rows, passed)
    print(text)
    if a.record:
        manifest = os.path.join(a.models, "MANIFEST.json")
        with open(manifest) as f:
            doc = json.load(f, object_pairs_hook=collections.OrderedDict)
        name = a.net + ".kvnn"
        if name not in doc:
            raise SystemExit("evaluation: %s has no entry in %s" % (name, manifest))
        with open(os.path.join(a.models, name), "rb") as f:
            sha = kvnn.sha256(f.read())
        if sha != doc[name]["sha256"]:
            raise SystemExit("evaluation: %s is not the file the manifest describes" % name)
        entry = doc[name]
        entry["heldout"] = collections.OrderedDict([
            ("set", "tools/train/heldout/%s.sha256" % a.net),
            ("figures", fig["all"]),
            ("kinds", fig.get("kinds", {})),
            ("gate", [{"check": w, "value": v, "limit": lim, "passed": ok} for w, v, lim, ok in rows]),
            ("passed", passed),
        ])
        kvnn.write_manifest(manifest, name, entry)
        write_section(os.path.join(a.models, "EVALUATION.md"), a.net, text)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
