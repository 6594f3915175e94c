#!/usr/bin/python3
"""Weighted least squares oracle for the roll fit's tests.

Usage: rollfit_wls.py DIR NAME:MODE ...

For every NAME reads NAME.x, NAME.y and NAME.w (little-endian float64,
parallel) from DIR and prints one line "NAME c1 [c2]" with the statsmodels
WLS coefficients in full precision: MODE "line" fits y = s*x (no intercept),
"curve" fits y = s*x + q*x^2.
"""
import sys

import numpy as np
import statsmodels.api as sm


def main():
    folder = sys.argv[1]
    for job in sys.argv[2:]:
        name, mode = job.split(":")
        x = np.fromfile(f"{folder}/{name}.x", dtype="<f8")
        y = np.fromfile(f"{folder}/{name}.y", dtype="<f8")
        w = np.fromfile(f"{folder}/{name}.w", dtype="<f8")
        exog = x[:, None] if mode == "line" else np.column_stack([x, x * x])
        params = sm.WLS(y, exog, weights=w).fit().params
        print(name, " ".join(repr(float(p)) for p in params))


if __name__ == "__main__":
    main()
