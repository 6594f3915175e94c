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

    def test_a_file_the_manifest_does_not_describe_is_refused(self):
        with open(os.path.join(self.dir, "dust.kvnn"), "ab") as f:
            f.write(b"more")
        with self.assertRaises(SystemExit):
            self.run_eval(figures())


if __name__ == "__main__":
    unittest.main()
