#!/usr/bin/python3
"""Finds 24-patch ColorChecker charts in an 8-bit sRGB picture with
OpenCV's mcc detector and prints, for each, "box X Y" for the four corners
of its patch grid in the detector's chart order (the corner at the first
patch, "dark skin", first).

usage: mcc_box.py PICTURE
"""
import sys

import cv2
import numpy as np

img = cv2.imread(sys.argv[1])
det = cv2.mcc.CCheckerDetector_create()
if det.process(img, cv2.mcc.MCC24, 1):
    for ch in det.getListColorChecker():
        for (x, y) in np.asarray(ch.getBox()).reshape(-1, 2):
            # OpenCV puts pixel centres on integers; ours are at +0.5.
            print("box %.6f %.6f" % (x + 0.5, y + 0.5))
