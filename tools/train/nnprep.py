"""pelorin-nnprep (tools/nnprep) run from the training tools: the C++
program's own view of the networks' inputs and model files.

The tool's path comes from PELORIN_NNPREP (the build sets it for the
tests); without it the checks that need the tool are skipped.
"""
import json
import os
import subprocess
import unittest

ENV = "PELORIN_NNPREP"


def tool():
    """The tool's path, or None when PELORIN_NNPREP is unset."""
    return os.environ.get(ENV) or None


def run(path, *args):
    """Runs the tool at path; answers its parsed JSON output. A non-zero
    exit raises RuntimeError with the tool's message."""
    p = subprocess.run([path, *args], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("pelorin-nnprep %s: exit %d: %s" % (" ".join(args), p.returncode, p.stderr.strip()))
    return json.loads(p.stdout)


def check_load(test, path, net, params):
    """The model file at path loads in the runtime as net (its callers'
    shape) with params parameters and the header the file holds. Skipped
    without the tool."""
    import kvnn
    t = tool()
    if t is None:
        raise unittest.SkipTest(ENV + " is not set: the runtime's load is not checked")
    info = run(t, "load", path, "--as", net)
    test.assertEqual(info["params"], params)
    with open(path, "rb") as f:
        test.assertEqual(info["header"], json.loads(json.dumps(kvnn.read_header(f.read()))))
