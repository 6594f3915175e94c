#!/usr/bin/python3
"""Judges a net's held-out figures (pelorin-nneval's JSON) against its gate
and, with --record, writes them into models/MANIFEST.json (the file's
"heldout" entry) and models/EVALUATION.md (the net's section).

Usage: evaluation.py NET FIGURES.json [--peer PEER.json] [--record] [--models DIR]

Prints the verdict; exit status 0 when the gate is passed, 1 when not.

Gates:
  dust   the defect mask at sensitivity 0.5 of the candidate (engine "ai")
         against the rule-based engine ("classic") on the same held-out
         set: F1 at least classic's + 0.05; false area at most half of
         classic's; calibration error of the logits at most 0.05.
  grain  the grain reduction at strength 1 (PSNR against the clean
         picture, pelorin-nneval grain): on grainy items a median gain of
         at least 3 dB in log2 light and on the rendered positive, and in
         log2 light at least the peer's (peer_grain.py's JSON, --peer);
         on grain-free items the lowest PSNR at least 40 dB in both.
  wb     the levels' neutral axis with the candidate ("ai") against the
         anchor method ("anchor"), errors of ln S and O for red and blue
         (pelorin-nneval wb): each median below the anchor's and each
         90th percentile not above it, over all items and over the
         one-colour scenes.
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


def dust_gate(fig, peer=None):
    """[(what, value, limit, passed)] for the dust nets' gate."""
    a, c = fig["all"]["ai"], fig["all"]["classic"]
    return [
        ("F1 at least classic's + 0.05", a["f1"], c["f1"] + 0.05, a["f1"] >= c["f1"] + 0.05),
        ("false area at most half of classic's", a["falseArea"], 0.5 * c["falseArea"],
         a["falseArea"] <= 0.5 * c["falseArea"]),
        ("calibration error at most 0.05", a["calibrationError"], 0.05, a["calibrationError"] <= 0.05),
    ]


def at_least(what, value, limit):
    """A row that passes when value >= limit (a missing value fails)."""
    return (what, value, limit, value is not None and limit is not None and value >= limit)


def grain_gate(fig, peer=None):
    if peer is None:
        raise SystemExit("evaluation: the grain gate needs the peer's figures (--peer, peer_grain.py)")
    grainy, free = fig["kinds"].get("grain"), fig["kinds"].get("grain-free")
    if not grainy or not free:
        raise SystemExit("evaluation: the grain figures need grainy and grain-free items")
    mine, theirs = grainy["log2"]["untouched"], peer["kinds"]["grain"]["untouched"]
    if mine is None or theirs is None or abs(mine - theirs) > 0.01:
        raise SystemExit("evaluation: the peer's figures are not of this set (untouched PSNR %s against %s)"
                         % (theirs, mine))
    return [
        at_least("median gain in log2 light at least 3 dB", grainy["log2"]["gain"], 3.0),
        at_least("median gain on the positive at least 3 dB", grainy["positive"]["gain"], 3.0),
        at_least("median gain in log2 light at least the peer's", grainy["log2"]["gain"],
                 peer["kinds"]["grain"]["gain"]),
        at_least("grain-free lowest PSNR in log2 light at least 40 dB", free["log2"]["lowestResult"], 40.0),
        at_least("grain-free lowest PSNR on the positive at least 40 dB", free["positive"]["lowestResult"], 40.0),
    ]


WB_ERRORS = ("ln S red", "O red", "ln S blue", "O blue")


def wb_gate(fig, peer=None):
    rows = []
    scopes = [("all", fig["all"])]
    one = fig["kinds"].get("one-colour")
    if not one:
        raise SystemExit("evaluation: the white-balance figures have no one-colour scenes")
    scopes.append(("one-colour", one))
    for scope, f in scopes:
        for k, name in enumerate(WB_ERRORS):
            a, n = f["ai"]["median"][k], f["anchor"]["median"][k]
            rows.append(("%s: %s error median below the anchor's" % (scope, name), a, n,
                         a is not None and n is not None and a < n))
            a, n = f["ai"]["p90"][k], f["anchor"]["p90"][k]
            rows.append(("%s: %s error 90th percentile not above the anchor's" % (scope, name), a, n,
                         a is not None and n is not None and a <= n))
    return rows


def fmt(v):
    return "-" if v is None else "%.5f" % v


def dust_table(fig, peer=None):
    a, c = fig["all"]["ai"], fig["all"]["classic"]
    lines = ["Held-out set: %d synthetic negatives (tools/train/heldout/dust.sha256), defect mask at sensitivity 0.5."
             % fig["all"]["items"], "",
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
    return lines


def grain_table(fig, peer=None):
    lines = ["Held-out set: tools/train/heldout/grain.sha256, grain reduction at each item's strength (1); PSNR in dB "
             "against the clean picture, medians.", "",
             "| items | domain | untouched | network | gain | lowest |", "|---|---|---|---|---|---|"]
    for kind in sorted(fig["kinds"]):
        f = fig["kinds"][kind]
        for domain in ("log2", "positive"):
            d = f[domain]
            lines.append("| %s (%d) | %s | %s | %s | %s | %s |" % (kind, f["items"], domain, fmt(d["untouched"]),
                                                                  fmt(d["result"]), fmt(d["gain"]),
                                                                  fmt(d["lowestResult"])))
    if peer:
        g = peer["kinds"]["grain"]
        lines += ["", "Peer: %s at h %g (the best of %s on this set), log2 light, grainy items: %s dB, gain %s dB."
                  % (peer["peer"], peer["h"], ", ".join(peer["grid"]), fmt(g["result"]), fmt(g["gain"]))]
    return lines


def wb_table(fig, peer=None):
    lines = ["Held-out set: tools/train/heldout/wb.sha256; absolute errors of the levels' line against the "
             "target, network (\"ai\") / anchor.", "",
             "| items | error | median | 90th percentile |", "|---|---|---|---|"]
    scopes = [("all", fig["all"])] + sorted(fig["kinds"].items())
    for scope, f in scopes:
        for k, name in enumerate(WB_ERRORS):
            lines.append("| %s (%d, net kept %d) | %s | %s / %s | %s / %s |" % (
                scope, f["items"], f["aiTaken"], name, fmt(f["ai"]["median"][k]), fmt(f["anchor"]["median"][k]),
                fmt(f["ai"]["p90"][k]), fmt(f["anchor"]["p90"][k])))
    return lines


GATES = {"dust": (dust_gate, dust_table), "grain": (grain_gate, grain_table), "wb": (wb_gate, wb_table)}


def section(net, fig, rows, passed, peer=None):
    lines = ["## %s" % net, ""] + GATES[net][1](fig, peer)
    lines += ["", "Gate:", ""]
    for what, value, limit, ok in rows:
        lines.append("- %s: %s against %s: %s" % (what, fmt(value), fmt(limit), "passed" if ok else "failed"))
    lines += ["", "Verdict: %s." % ("shipped" if passed else "not shipped"), ""]
    return "\n".join(lines)


def write_section(path, net, text):
    """Replaces (or adds) the "## net" section of EVALUATION.md."""
    doc = FIRST_LINE + "\n"
    if os.path.exists(path):
        with open(path) as f:
            doc = f.read()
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
    ap.add_argument("--peer", help="the peer's figures (grain: peer_grain.py's JSON)")
    ap.add_argument("--record", action="store_true")
    ap.add_argument("--models", default=os.path.join(ROOT, "models"))
    a = ap.parse_args(argv)
    with open(a.figures) as f:
        fig = json.load(f, object_pairs_hook=collections.OrderedDict)
    if fig.get("skipped"):
        print("evaluation: items skipped: %s" % ", ".join(fig["skipped"]), file=sys.stderr)
    peer = None
    if a.peer:
        with open(a.peer) as f:
            peer = json.load(f, object_pairs_hook=collections.OrderedDict)
    rows = GATES[a.net][0](fig, peer)
    passed = all(ok for *_, ok in rows)
    text = section(a.net, fig, rows, passed, peer)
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
            ("figures", fig.get("all")),
            ("kinds", fig.get("kinds", {})),
        ] + ([("peer", peer)] if peer else []) + [
            ("gate", [{"check": w, "value": v, "limit": lim, "passed": ok} for w, v, lim, ok in rows]),
            ("passed", passed),
        ])
        kvnn.write_manifest(manifest, name, entry)
        write_section(os.path.join(a.models, "EVALUATION.md"), a.net, text)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
