// Test-only helpers of the demosaic tests: raw Images built from mosaics,
// and the quality comparison that samples photographs of python3-skimage
// into colour-filter mosaics and measures our demosaic and LibRaw's
// `dcraw_emu -q 0` against the originals.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imgproc/bayer.h"
#include "imgproc/testutil.h"
#include "raw/raw.h"
#include "raw/testing/fixtures.h"

namespace pelorin::imgproc::demosaictest {

// The Fujifilm X-Trans pattern (0 red, 1 green, 2 blue) as the raw decoder
// hands it over: each 3x3 quarter holds all three colours.
inline constexpr int kXTrans[6][6] = {{1, 1, 0, 1, 1, 2}, {1, 1, 2, 1, 1, 0}, {2, 0, 1, 0, 2, 1},
                                      {1, 1, 2, 1, 1, 0}, {1, 1, 0, 1, 1, 2}, {0, 2, 1, 2, 0, 1}};

inline uint8_t letter(int ch) { return ch == 0 ? 'R' : ch == 2 ? 'B' : 'G'; }

// A Bayer raw Image of w x h samples with the pattern given as four letters
// ("RGGB", ...), one black level for every site and the given white level.
inline raw::Image Bayer(int w, int h, const std::string& pattern, std::vector<uint16_t> data, float black = 0,
                        float white = 4095) {
  raw::Image img;
  img.Width = w;
  img.Height = h;
  img.Data = std::move(data);
  for (int i = 0; i < 4; ++i) {
    img.CFA[i / 2][i % 2] = static_cast<uint8_t>(pattern[static_cast<size_t>(i)]);
    img.Black[static_cast<size_t>(i)] = black;
  }
  img.White = white;
  img.AsShotWB = {1, 1, 1};
  return img;
}

// An X-Trans raw Image with kXTrans shifted by (sy, sx) pattern positions.
inline raw::Image XTrans(int w, int h, std::vector<uint16_t> data, float black = 0, float white = 4095,
                         int sy = 0, int sx = 0) {
  raw::Image img;
  img.Width = w;
  img.Height = h;
  img.Data = std::move(data);
  img.XTrans = true;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      img.CFA6[r][c] = letter(kXTrans[(r + sy) % 6][(c + sx) % 6]);
      img.Black6[r][c] = black;
    }
  }
  // The 2x2 fields are not used for X-Trans but are filled as the decoder does.
  img.CFA = {{{'R', 'G'}, {'G', 'B'}}};
  img.Black = {black, black, black, black};
  img.White = white;
  img.AsShotWB = {1, 1, 1};
  return img;
}

// Uniform random samples in lo..hi.
inline std::vector<uint16_t> RandomData(int w, int h, uint32_t seed, int lo = 0, int hi = 65535) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<uint16_t> v(static_cast<size_t>(w) * h);
  for (auto& s : v) s = static_cast<uint16_t>(d(rng));
  return v;
}

inline bool AllFinite(const RGB& p) {
  for (float v : p.Pix) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The photographs, sampled by numpy into mosaics: for every photograph (a
// centred crop of at most 320 x 320) a linear 12-bit original (orig_NAME.u16, h x w x 3) and one mosaic per
// pattern (mosaic_NAME_PAT.u16, h x w); list.txt names them as
// "NAME W H". The X-Trans pattern is kXTrans at the origin.
inline const char* kPhotoScript = R"PY(
import sys, numpy as np, skimage.data as data
d = sys.argv[1]
pats = sys.argv[2].split(',')
XT = np.array([[1,1,0,1,1,2],[1,1,2,1,1,0],[2,0,1,0,2,1],[1,1,2,1,1,0],[1,1,0,1,1,2],[0,2,1,2,0,1]])
idx = {'R': 0, 'G': 1, 'B': 2}
with open(d + '/list.txt', 'w') as lst:
    for name in ['astronaut', 'coffee', 'chelsea', 'rocket']:
        im = getattr(data, name)()[:, :, :3]
        # A centred crop of at most 320 x 320 keeps the runs short.
        h0, w0 = (im.shape[0] - 320) // 2, (im.shape[1] - 320) // 2
        im = im[max(h0, 0):max(h0, 0) + 320, max(w0, 0):max(w0, 0) + 320].astype(np.float64) / 255.0
        lin = np.where(im <= 0.04045, im / 12.92, ((im + 0.055) / 1.055) ** 2.4)
        q = np.rint(lin * 4095).astype(np.uint16)
        h, w, _ = q.shape
        q.tofile('%s/orig_%s.u16' % (d, name))
        yy, xx = np.mgrid[0:h, 0:w]
        for p in pats:
            if p == 'XTRANS':
                ch = XT[yy % 6, xx % 6]
            else:
                ch = np.array([idx[c] for c in p])[(yy % 2) * 2 + (xx % 2)]
            m = np.take_along_axis(q, ch[:, :, None], axis=2)[:, :, 0]
            m.astype(np.uint16).tofile('%s/mosaic_%s_%s.u16' % (d, name, p))
        lst.write('%s %d %d\n' % (name, w, h))
)PY";

// Reads list.txt of ours_*.f32 (float, h x w x 3, 1 = white) and LibRaw's
// TIFFs (16-bit, 65535 = white) and prints "NAME PAT OURS LIBRAW" with the
// PSNR in dB of each against the linear original, both clipped to 0..1,
// leaving out a border of 6 pixels.
inline const char* kPSNRScript = R"PY(
import sys, numpy as np, tifffile
d = sys.argv[1]
pats = open(d + '/pats.txt').read().split()
for line in open(d + '/list.txt'):
    name, w, h = line.split(); w = int(w); h = int(h)
    orig = np.fromfile('%s/orig_%s.u16' % (d, name), np.uint16).reshape(h, w, 3) / 4095.0
    def psnr(x):
        e = (np.clip(x, 0, 1) - orig)[6:-6, 6:-6]
        return 10 * np.log10(1.0 / np.mean(e * e))
    for p in pats:
        ours = np.fromfile('%s/ours_%s_%s.f32' % (d, name, p), np.float32).reshape(h, w, 3).astype(np.float64)
        lr = tifffile.imread('%s/%s_%s.dng.tiff' % (d, name, p)).astype(np.float64) / 65535.0
        assert lr.shape == (h, w, 3), lr.shape
        print(name, p, '%.3f' % psnr(ours), '%.3f' % psnr(lr))
)PY";

struct Score {
  double ours = 0, libraw = 0;
};

// Runs the comparison for the given patterns ("RGGB", ..., "XTRANS"); the
// result is keyed by "NAME PAT". *log receives the scripts' output.
inline std::map<std::string, Score> ComparePhotos(const std::vector<std::string>& pats, std::string* log) {
  testutil::TempDir dir;
  std::string joined;
  for (const auto& p : pats) joined += (joined.empty() ? "" : ",") + p;
  {
    std::ofstream f(dir / "photos.py");
    f << kPhotoScript;
  }
  if (pelorin::testutil::run("/usr/bin/python3 '" + (dir / "photos.py") + "' '" + dir.path() + "' " + joined +
                             " >'" + (dir / "photos.log") + "' 2>&1") != 0) {
    *log = pelorin::testutil::readFile(dir / "photos.log");
    return {};
  }
  {
    std::ofstream f(dir / "pats.txt");
    for (const auto& p : pats) f << p << "\n";
  }
  std::string dngs;
  std::ifstream lst(dir / "list.txt");
  std::string name;
  int w = 0, h = 0;
  while (lst >> name >> w >> h) {
    for (const auto& p : pats) {
      auto data = testutil::ReadRaw<uint16_t>(dir / ("mosaic_" + name + "_" + p + ".u16"));
      raw::testing::DNGOptions o;
      o.w = w;
      o.h = h;
      o.whiteLevel = 4095;
      o.frame = data;
      raw::Image img;
      if (p == "XTRANS") {
        img = XTrans(w, h, std::move(data));
        o.cfaRepeat = 6;
        o.cfaPattern.clear();
        for (int r = 0; r < 6; ++r) {
          for (int c = 0; c < 6; ++c) o.cfaPattern.push_back(static_cast<uint8_t>(kXTrans[r][c]));
        }
      } else {
        img = Bayer(w, h, p, std::move(data));
        o.cfaPattern.clear();
        for (char c : p) o.cfaPattern.push_back(c == 'R' ? 0 : c == 'G' ? 1 : 2);
      }
      const auto pic = FromBayer(img, true);
      testutil::WriteRaw(dir / ("ours_" + name + "_" + p + ".f32"), pic->Pix);
      const std::string dng = dir / (name + "_" + p + ".dng");
      pelorin::testutil::writeFile(dng, raw::testing::MakeDNG(o).bytes);
      dngs += " '" + dng + "'";
    }
  }
  // One run over every file: linear 16-bit camera RGB, unit multipliers,
  // no colour matrix.
  pelorin::testutil::run("dcraw_emu -q 0 -4 -o 0 -r 1 1 1 1 -M -T" + dngs + " >'" + (dir / "dcraw.log") + "' 2>&1");
  std::map<std::string, Score> scores;
  std::string psnrOut;
  const int st = testutil::RunPython(dir.path(), kPSNRScript, &psnrOut);
  *log = psnrOut + pelorin::testutil::readFile(dir / "dcraw.log");
  if (st != 0) return {};
  std::istringstream in(psnrOut);
  std::string n, p;
  Score s;
  while (in >> n >> p >> s.ours >> s.libraw) scores[n + " " + p] = s;
  return scores;
}

}  // namespace pelorin::imgproc::demosaictest
