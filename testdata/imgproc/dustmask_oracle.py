# Reference morphology for the defect-mask tests, from scipy and skimage.
#
# Usage: dustmask_oracle.py DIR. DIR/cases.txt holds one case per line,
# "kind w h r A"; case k reads DIR/in<k>.bin and writes DIR/out<k>.bin:
#   closing    float32 plane -> grey closing by the (2r+1)-square, edges
#              repeated (scipy.ndimage.grey_closing, mode 'nearest')
#   dilate     uint8 mask    -> binary dilation by the (2r+1)-square,
#              outside the picture counts as clear
#   droplarge  uint8 mask    -> the mask without the 4-connected components
#              (skimage.measure.label, connectivity 1) of N > A pixels whose
#              N / (longer bounding-box side) exceeds 0.6 r
import sys

import numpy as np
from scipy import ndimage
from skimage import measure

d = sys.argv[1]
with open(d + "/cases.txt") as f:
    cases = [line.split() for line in f if line.strip()]
for k, (kind, w, h, r, A) in enumerate(cases):
    w, h, r, A = int(w), int(h), int(r), int(A)
    src = d + "/in%d.bin" % k
    if kind == "closing":
        a = np.fromfile(src, dtype=np.float32).reshape(h, w)
        out = ndimage.grey_closing(a, size=(2 * r + 1, 2 * r + 1), mode="nearest").astype(np.float32)
    elif kind == "dilate":
        m = np.fromfile(src, dtype=np.uint8).reshape(h, w) != 0
        out = ndimage.binary_dilation(m, structure=np.ones((2 * r + 1, 2 * r + 1), dtype=bool)).astype(np.uint8)
    elif kind == "droplarge":
        m = np.fromfile(src, dtype=np.uint8).reshape(h, w) != 0
        lab = measure.label(m, connectivity=1)
        out = m.copy()
        for reg in measure.regionprops(lab):
            y0, x0, y1, x1 = reg.bbox
            n = int(reg.area)
            e = max(x1 - x0, y1 - y0)
            if n > A and n / e > 0.6 * r:
                out[lab == reg.label] = False
        out = out.astype(np.uint8)
    else:
        sys.exit("unknown case kind " + kind)
    np.ascontiguousarray(out).tofile(d + "/out%d.bin" % k)
