"""The held-out gate and its record (evaluation.py)."""
import contextlib
import io
import json
import os
import tempfile
import unittest

import evaluation
import kvnn


def figures(f1=0.6, false_area=0.001, cal=0.02, classic_f1=0.2, classic_false=0.01):
    return {"all": {"items": 60, "ai": {"f1": f1, "falseArea": false_area, "calibrationError": cal},
                    "classic": {"f1": classic_f1, "falseArea": classic_false}},
            "kinds": {"hair": {"items": 3, "ai": {"f1": 0.5, "falseArea": 0.0, "calibrationError": 0.01},
                               "classic": {"f1": 0.1, "falseArea": 0.002}}},
            "skipped": []}


class Gate(unittest.TestCase):
    def test_each_check_fails_the_gate_alone(self):
        cases = [
            ("all good", {}, True),
            ("F1 just at classic + 0.05", {"f1": 0.25}, True),
            ("F1 below classic + 0.05", {"f1": 0.249}, False),
            ("false area half of classic's", {"false_area": 0.005}, True),
            ("false area above half", {"false_area": 0.0051}, False),
            ("calibration error 0.05", {"cal": 0.05}, True),
            ("calibration error above 0.05", {"cal": 0.0501}, False),
        ]
        for name, change, want in cases:
            rows = evaluation.dust_gate(figures(**change))
            self.assertEqual(all(ok for *_, ok in rows), want, name)


def grain_figures(log2_gain=5.0, pos_gain=4.0, free_log2=45.0, free_pos=50.0, untouched=30.0):
    def dom(gain, lowest, untouched=untouched):
        return {"result": None if gain is None else untouched + gain, "untouched": untouched, "gain": gain,
                "lowestResult": lowest}
    return {"kinds": {"grain": {"items": 33, "log2": dom(log2_gain, 20.0), "positive": dom(pos_gain, 25.0)},
                      "grain-free": {"items": 7, "log2": dom(None, free_log2, None),
                                     "positive": dom(None, free_pos, None)}},
            "skipped": []}


def grain_peer(gain=4.0, untouched=30.0):
    return {"peer": "cv2", "h": 3, "grid": {"3": gain},
            "kinds": {"grain": {"items": 33, "result": untouched + gain, "untouched": untouched, "gain": gain}}}


class GrainGate(unittest.TestCase):
    def test_each_check_fails_the_gate_alone(self):
        cases = [
            ("all good", {}, {}, True),
            ("log2 gain just 3 dB", {"log2_gain": 3.0}, {"gain": 3.0}, True),
            ("log2 gain below 3 dB", {"log2_gain": 2.99}, {"gain": 2.0}, False),
            ("positive gain below 3 dB", {"pos_gain": 2.99}, {}, False),
            ("below the peer", {"log2_gain": 4.0}, {"gain": 4.01}, False),
            ("a grain-free item below 40 dB in log2", {"free_log2": 39.99}, {}, False),
            ("a grain-free item below 40 dB on the positive", {"free_pos": 39.99}, {}, False),
            ("a grain-free item left exactly as it was", {"free_log2": None}, {}, False),
        ]
        for name, change, peer_change, want in cases:
            rows = evaluation.grain_gate(grain_figures(**change), grain_peer(**peer_change))
            self.assertEqual(all(ok for *_, ok in rows), want, name)

    def test_the_peer_must_be_of_the_same_set(self):
        with self.assertRaises(SystemExit):
            evaluation.grain_gate(grain_figures(), None)
        with self.assertRaises(SystemExit):
            evaluation.grain_gate(grain_figures(untouched=30.0), grain_peer(untouched=30.5))


def wb_scope(items, ai_median, anchor_median, ai_p90, anchor_p90):
    return {"items": items, "aiTaken": items,
            "ai": {"median": ai_median, "p90": ai_p90}, "anchor": {"median": anchor_median, "p90": anchor_p90}}


def wb_figures(one_colour=None, **all_changes):
    good = dict(ai_median=[0.01] * 4, anchor_median=[0.02] * 4, ai_p90=[0.05] * 4, anchor_p90=[0.06] * 4)
    one = dict(good, **(one_colour or {}))
    return {"all": wb_scope(200, **dict(good, **all_changes)),
            "kinds": {"scene": wb_scope(162, **good), "one-colour": wb_scope(38, **one)}, "skipped": []}


class WBGate(unittest.TestCase):
    def test_each_check_fails_the_gate_alone(self):
        cases = [
            ("all good", wb_figures(), True),
            ("90th percentile equal to the anchor's", wb_figures(ai_p90=[0.06] * 4), True),
            ("a median equal to the anchor's", wb_figures(ai_median=[0.01, 0.01, 0.02, 0.01]), False),
            ("a 90th percentile above", wb_figures(ai_p90=[0.05, 0.07, 0.05, 0.05]), False),
            ("worse on one-colour scenes only", wb_figures(one_colour={"ai_median": [0.03] * 4}), False),
            ("an error not a number", wb_figures(ai_median=[None, 0.01, 0.01, 0.01]), False),
        ]
        for name, fig, want in cases:
            rows = evaluation.wb_gate(fig)
            self.assertEqual(len(rows), 16, name)
            self.assertEqual(all(ok for *_, ok in rows), want, name)

    def test_figures_without_one_colour_scenes_are_refused(self):
        fig = wb_figures()
        del fig["kinds"]["one-colour"]
        with self.assertRaises(SystemExit):
            evaluation.wb_gate(fig)


class Record(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.data = b"KVNN1\0\0\0" + b"model bytes"
        with open(os.path.join(self.dir, "dust.kvnn"), "wb") as f:
            f.write(self.data)
        kvnn.write_manifest(os.path.join(self.dir, "MANIFEST.json"), "dust.kvnn",
                            {"sha256": kvnn.sha256(self.data), "heldout": None})
        with open(os.path.join(self.dir, "EVALUATION.md"), "w") as f:
            f.write(evaluation.FIRST_LINE + "\n\n## dust\n\nold figures\n\n## grain\n\nnot trained\n")

    def run_eval(self, fig):
        path = os.path.join(self.dir, "fig.json")
        with open(path, "w") as f:
            json.dump(fig, f)
        with contextlib.redirect_stdout(io.StringIO()):
            return evaluation.main(["dust", path, "--record", "--models", self.dir])

    def test_figures_go_into_the_manifest_and_the_net_section(self):
        self.assertEqual(self.run_eval(figures(f1=0.1)), 1)
        with open(os.path.join(self.dir, "MANIFEST.json")) as f:
            entry = json.load(f)["dust.kvnn"]
        self.assertFalse(entry["heldout"]["passed"])
        self.assertEqual(entry["heldout"]["figures"]["ai"]["f1"], 0.1)
        doc = open(os.path.join(self.dir, "EVALUATION.md")).read()
        self.assertTrue(doc.startswith(evaluation.FIRST_LINE + "\n"))
        self.assertNotIn("old figures", doc)
        self.assertIn("Verdict: not shipped.", doc)
        self.assertIn("## grain\n\nnot trained\n", doc)
        self.assertEqual(doc.count("## dust\n"), 1)
        # Again, passing: the section is replaced, not added.
        self.assertEqual(self.run_eval(figures()), 0)
        doc = open(os.path.join(self.dir, "EVALUATION.md")).read()
        self.assertEqual(doc.count("## dust\n"), 1)
        self.assertIn("Verdict: shipped.", doc)
        self.assertNotIn("not shipped", doc)

    def test_grain_is_recorded_with_its_peer(self):
        with open(os.path.join(self.dir, "grain.kvnn"), "wb") as f:
            f.write(self.data)
        kvnn.write_manifest(os.path.join(self.dir, "MANIFEST.json"), "grain.kvnn",
                            {"sha256": kvnn.sha256(self.data), "heldout": None})
        paths = []
        for name, doc in (("fig.json", grain_figures()), ("peer.json", grain_peer())):
            paths.append(os.path.join(self.dir, name))
            with open(paths[-1], "w") as f:
                json.dump(doc, f)
        with contextlib.redirect_stdout(io.StringIO()):
            status = evaluation.main(["grain", paths[0], "--peer", paths[1], "--record", "--models", self.dir])
        self.assertEqual(status, 0)
        with open(os.path.join(self.dir, "MANIFEST.json")) as f:
            doc = json.load(f)
        self.assertEqual(doc["grain.kvnn"]["heldout"]["peer"]["h"], 3)
        self.assertTrue(doc["grain.kvnn"]["heldout"]["passed"])
        self.assertNotIn("peer", doc["dust.kvnn"].get("heldout") or {})
        text = open(os.path.join(self.dir, "EVALUATION.md")).read()
        self.assertIn("## grain\n", text)
        self.assertNotIn("not trained", text)
        self.assertIn("## dust\n\nold figures", text)

    def test_a_file_the_manifest_does_not_describe_is_refused(self):
        with open(os.path.join(self.dir, "dust.kvnn"), "ab") as f:
            f.write(b"more")
        with self.assertRaises(SystemExit):
            self.run_eval(figures())


if __name__ == "__main__":
    unittest.main()
