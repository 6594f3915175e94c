#include "imgproc/verify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Scenes --------------------------------------------------------------

// Pixel (x, y) set to brightness v: each sample 2^v / 3, so that
// log2(R + G + B) is v (up to the 0.0001 of the definition).
void setV(RGB& p, int x, int y, double v) {
  const float s = static_cast<float>(std::exp2(v) / 3);
  float* px = p.Pix.data() + 3 * (static_cast<size_t>(y) * p.W + x);
  px[0] = px[1] = px[2] = s;
}

RGBPtr flat(int W, int H, double v = 0) {
  auto p = NewRGB(W, H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) setV(*p, x, y, v);
  }
  return p;
}

struct XY {
  int x, y;
};

// The pixels whose centres lie within thickness/2 across and length/2
// along of the segment centred on (cx, cy) at angle degrees (x right, y
// down).
std::vector<XY> band(double cx, double cy, double angle, double length, double thickness) {
  const double ux = std::cos(angle * M_PI / 180), uy = std::sin(angle * M_PI / 180);
  std::vector<XY> out;
  const int r = static_cast<int>(length / 2 + thickness) + 1;
  for (int y = static_cast<int>(cy) - r; y <= static_cast<int>(cy) + r; ++y) {
    for (int x = static_cast<int>(cx) - r; x <= static_cast<int>(cx) + r; ++x) {
      const double dx = x - cx, dy = y - cy;
      if (std::fabs(dx * ux + dy * uy) <= length / 2 && std::fabs(-dx * uy + dy * ux) < thickness / 2) out.push_back({x, y});
    }
  }
  return out;
}

// A one-pixel line of n pixels from (x0, y0), one a column, at angle
// degrees from the x axis (below 45).
std::vector<XY> thinLine(int x0, int y0, double angle, int n) {
  std::vector<XY> out;
  for (int i = 0; i < n; ++i) out.push_back({x0 + i, y0 + static_cast<int>(std::lround(i * std::tan(angle * M_PI / 180)))});
  return out;
}

std::vector<XY> rect(int x0, int y0, int x1, int y1) {
  std::vector<XY> out;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) out.push_back({x, y});
  }
  return out;
}

// A picture and its candidate mask, the verification's settings, and what
// should come out: the mask afterwards and, for the first component in row
// order, the test that clears it ("" when kept) in `mode`.
struct Scene {
  RGBPtr pic;
  DefectMask mask, after;
  std::optional<DefectMask> extended;
  bool lenient = false;
  int mode = kStrict;
  std::string reason;

  Scene(RGBPtr p) : pic(std::move(p)), mask(static_cast<size_t>(pic->W) * pic->H, 0), after(mask) {}
  size_t at(XY q) const { return static_cast<size_t>(q.y) * pic->W + q.x; }
  void paint(const std::vector<XY>& px, double v) {
    for (XY q : px) setV(*pic, q.x, q.y, v);
  }
  // Marks a component; kept: it should still be marked afterwards.
  void mark(const std::vector<XY>& px, bool kept) {
    for (XY q : px) {
      mask[at(q)] = 1;
      after[at(q)] = kept ? 1 : 0;
    }
  }
  void expect(int m, std::string r) {
    mode = m;
    reason = std::move(r);
  }
};

// A dark line 100 x 2 at `angle` degrees in a W x H picture; cleared only
// when `cleared`. Lenient, every pixel extended (mode 2).
Scene straightLine(int W, int H, double angle, bool cleared) {
  Scene s(flat(W, H));
  const auto line = band(W / 2.0, H / 2.0, angle, 100, 2);
  s.paint(line, -1);
  s.mark(line, !cleared);
  s.lenient = true;
  s.extended = s.mask;
  s.expect(kLenientAcross, cleared ? "straight across" : "");
  return s;
}

// The one-pixel 100-pixel line at 40 degrees in a 3:2 picture, of which
// the first `extended` pixels were added by hair extension.
Scene extendedLine(int extended, bool cleared) {
  Scene s(flat(240, 160));
  const auto line = thinLine(60, 30, 40, 100);
  s.paint(line, -1);
  s.mark(line, !cleared);
  s.lenient = true;
  s.extended = DefectMask(s.mask.size(), 0);
  for (int i = 0; i < extended; ++i) (*s.extended)[s.at(line[i])] = 1;
  s.expect(cleared ? kLenientAcross : kLenient, cleared ? "straight across" : "");
  return s;
}

// The 100 x 2 line at 40 degrees with the given share of it extended: the
// least count that makes 30 %, or one fewer.
Scene extendedShare(bool atThirtyPercent) {
  Scene s(flat(240, 160));
  const auto line = band(120, 80, 40, 100, 2);
  s.paint(line, -1);
  s.mark(line, !atThirtyPercent);
  s.lenient = true;
  s.extended = DefectMask(s.mask.size(), 0);
  const size_t need = (3 * line.size() + 9) / 10;  // least e with 10 e >= 3 n
  const size_t e = atThirtyPercent ? need : need - 1;
  for (size_t i = 0; i < e; ++i) (*s.extended)[s.at(line[i])] = 1;
  s.expect(atThirtyPercent ? kLenientAcross : kLenient, atThirtyPercent ? "straight across" : "");
  return s;
}

// A dark band 10 px thick along rows 25..34 from column 20 to bandTo,
// `depth` darker than the picture; the mask marks its two middle rows from
// column 20 for `length` columns: the dark core of a picture line, lenient.
// The picture beside the core is sampled 5.7 and 7.7 px off its axis (w + 4
// and w + 6), outside the band; nearer samples would fall in it.
Scene lineEnd(int bandTo, int length, double depth, bool cleared) {
  Scene s(flat(200, 60));
  s.paint(rect(20, 25, bandTo, 34), -depth);
  s.mark(rect(20, 29, 20 + length - 1, 30), !cleared);
  s.lenient = true;
  s.expect(kLenient, cleared ? "runs on" : "");
  return s;
}

// The picture with the pixels px set to brightness v and marked: one
// component, which strict verification clears as `reason` ("" keeps it).
Scene component(RGBPtr pic, const std::vector<XY>& px, double v, const char* reason) {
  Scene s(std::move(pic));
  s.paint(px, v);
  s.mark(px, *reason == '\0');
  s.expect(kStrict, reason);
  return s;
}

// A 5x5 blob 0.1 darker than the mean of a picture whose brightness is
// noise of deviation 2 (contrast well under 1.6 times the texture).
Scene texturedBlob() {
  auto p = flat(60, 60);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 2);
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 60; ++x) setV(*p, x, y, noise(rng));
  }
  return component(p, rect(28, 28, 32, 32), -0.1, "texture");
}

// A 5x5 blob 0.02 darker than a flat picture.
Scene faintBlob() { return component(flat(60, 40), rect(28, 18, 32, 22), -0.02, "faint"); }

// A 30 x 2 line along the dark side of an edge, as dark as that side (0.5
// darker than the other).
Scene edgeSide() {
  auto p = flat(80, 60);
  for (XY q : rect(0, 0, 39, 59)) setV(*p, q.x, q.y, -0.5);
  return component(p, rect(38, 15, 39, 44), -0.5, "one-sided");
}

// A dark vertical line 120 x 2 and, decided after it, a 3x3 blob 0.3 darker
// than the picture one pixel right of it, in a W x H picture; the line
// goes as "straight across" only when the picture is oblong, and then
// darkens the blob's surroundings to its own level.
Scene lineThenBlob(int W, int H, bool cleared) {
  Scene s(flat(W, H));
  s.paint(rect(100, 20, 101, 139), -2);
  s.mark(rect(100, 20, 101, 139), !cleared);
  s.paint(rect(103, 60, 105, 62), -0.3);
  s.mark(rect(103, 60, 105, 62), !cleared);
  s.expect(kStrict, cleared ? "straight across" : "");
  return s;
}

// The same scene judged leniently without extended pixels: only "runs on"
// could clear, and none of these runs on, so everything stays.
Scene keptWhenLenient(Scene s) {
  s.lenient = true;
  s.extended.reset();
  s.after = s.mask;
  s.expect(kLenient, "");
  return s;
}

// How many pixels of two masks differ (0 for equal masks of one size).
int64_t differing(const DefectMask& a, const DefectMask& b) {
  if (a.size() != b.size()) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += (a[i] != 0) != (b[i] != 0);
  return n;
}

struct Row {
  const char* name;
  std::function<Scene()> make;
};

std::vector<Row> edgeCases() {
  return {
      {"one pixel, strict", [] { return component(flat(40, 30), {{20, 15}}, -3, ""); }},
      {"two pixels of no contrast, strict", [] { return component(flat(40, 30), {{20, 15}, {21, 16}}, 0, ""); }},
      {"two pixels of no contrast, lenient",
       [] { return keptWhenLenient(component(flat(40, 30), {{20, 15}, {21, 15}}, 0, "")); }},
      {"faint blob, strict", faintBlob},
      {"blob brighter than its surroundings, strict",
       [] { return component(flat(60, 40), rect(28, 18, 32, 22), 1, "faint"); }},
      {"faint blob, lenient: only runs-on clears", [] { return keptWhenLenient(faintBlob()); }},
      {"blob in strong texture, strict", texturedBlob},
      {"blob in strong texture, lenient", [] { return keptWhenLenient(texturedBlob()); }},
      {"dark side of an edge, strict", edgeSide},
      {"dark line whose dark side has a one-pixel bright rim, strict",
       [] {
         // Right of the line bright; left of it a bright rim one pixel wide,
         // then darker than the line: the first clean step and the one after
         // it together are no brighter than the line.
         Scene s(flat(80, 60));
         s.paint(rect(0, 0, 36, 59), -2);
         s.paint(rect(38, 0, 39, 59), -1);
         s.mark(rect(38, 15, 39, 44), false);
         s.expect(kStrict, "one-sided");
         return s;
       }},
      {"dark side of an edge, lenient", [] { return keptWhenLenient(edgeSide()); }},
      {"dark line on flat picture, strict: a defect",
       [] { return component(flat(80, 60), rect(20, 29, 59, 30), -1, ""); }},
      {"100x2 line at 40 deg in 3:2, mode 2", [] { return straightLine(240, 160, 40, true); }},
      {"100x2 line at 20 deg in 3:2, mode 2", [] { return straightLine(240, 160, 20, false); }},
      {"100x2 line at 27 deg in 3:2, mode 2", [] { return straightLine(240, 160, 27, true); }},
      {"100x2 line at 23 deg in 3:2, mode 2", [] { return straightLine(240, 160, 23, false); }},
      {"100x2 line at 40 deg in 3:2, mode 1", [] { return keptWhenLenient(straightLine(240, 160, 40, true)); }},
      {"100x2 line at 40 deg in 3:2 portrait (50 deg from x), mode 2", [] { return straightLine(160, 240, 50, true); }},
      {"100x2 line at 20 deg from the long side, portrait, mode 2", [] { return straightLine(160, 240, 70, false); }},
      {"square picture, mode 2", [] { return straightLine(200, 200, 40, false); }},
      {"sides differ by 19 of 200, mode 2", [] { return straightLine(200, 181, 40, false); }},
      {"sides differ by 21 of 200, mode 2", [] { return straightLine(200, 179, 40, true); }},
      {"40 extended of 100 pixels: mode 2", [] { return extendedLine(40, true); }},
      {"39 extended of 100 pixels (39 %): mode 1", [] { return extendedLine(39, false); }},
      {"extended share at 30 %: mode 2", [] { return extendedShare(true); }},
      {"extended share under 30 %: mode 1", [] { return extendedShare(false); }},
      {"core of a picture line that runs on", [] { return lineEnd(170, 40, 1.5, true); }},
      {"core of a picture line that ends with it", [] { return lineEnd(59, 40, 1.5, false); }},
      {"line runs on, contrast under 0.35", [] { return lineEnd(170, 40, 0.6, false); }},
      {"line runs on, piece too short (L/w <= 5)", [] { return lineEnd(170, 6, 1.5, false); }},
      {"faint piece touching a dark piece: judged as one",
       [] {
         Scene s(flat(60, 40));
         s.paint(rect(20, 10, 24, 14), -0.01);
         s.paint(rect(25, 15, 29, 19), -1);
         auto both = rect(20, 10, 24, 14);
         for (XY q : rect(25, 15, 29, 19)) both.push_back(q);
         s.mark(both, true);
         s.expect(kStrict, "");
         return s;
       }},
      {"earlier straight line cleared: clean picture for a later blob", [] { return lineThenBlob(240, 160, true); }},
      {"earlier straight line kept (square picture): later blob kept", [] { return lineThenBlob(200, 200, false); }},
      {"NaN brightness in most of a faint blob: the rest still faint",
       [] {
         // NaN contrasts rank below every number, so the strongest records
         // hold the finite ones first.
         Scene s = faintBlob();
         int k = 0;
         for (XY q : rect(28, 18, 32, 22)) {
           if (k++ % 5 != 2) s.pic->Pix[3 * s.at(q) + k % 3] = kNaN;
         }
         return s;
       }},
      {"NaN samples inside a faint blob: still faint",
       [] {
         Scene s = faintBlob();
         s.pic->Pix[3 * s.at({29, 19})] = kNaN;
         s.pic->Pix[3 * s.at({31, 21}) + 2] = kNaN;
         s.pic->Pix[3 * s.at({30, 20}) + 1] = -1;  // a negative sum: log2 gives NaN too
         return s;
       }},
  };
}

// Every edge case: the mask afterwards, the count, and the reason the first
// component is cleared (or kept) in its mode.
TEST(Verify, EdgeCases) {
  for (const Row& row : edgeCases()) {
    SCOPED_TRACE(row.name);
    Scene s = row.make();
    // The reason for the first component in row order, judged on the mask
    // as it comes in.
    std::vector<uint32_t> first;
    detail::forEachComponent(s.mask, s.pic->W, s.pic->H, [&](Component c) {
      if (first.empty()) first.assign(c.begin(), c.end());
    });
    ASSERT_FALSE(first.empty());
    const Brightness v = detail::pictureBrightness(*s.pic);
    EXPECT_EQ(detail::rejection(*s.pic, s.mask, first, v, s.mode), s.reason);
    EXPECT_EQ(looksLikeDefect(*s.pic, s.mask, first, v, s.mode), s.reason.empty());
    int64_t want = 0;
    for (size_t i = 0; i < s.mask.size(); ++i) want += s.mask[i] != 0 && s.after[i] == 0;
    DefectMask m = s.mask;
    std::optional<std::span<const uint8_t>> ext;
    if (s.extended) ext = std::span<const uint8_t>(*s.extended);
    EXPECT_EQ(verifyDustGrown(*s.pic, m, s.lenient, ext), want);
    EXPECT_EQ(differing(m, s.after), 0);
  }
}

// Pictures too small to measure anything, masks and pictures of the wrong
// size, and pictures without a number in them: nothing is cleared.
TEST(Verify, FallbacksClearNothing) {
  struct Case {
    const char* name;
    int W, H;
    std::function<void(RGB&, DefectMask&)> spoil;
  };
  auto all = [](RGB&, DefectMask& m) { std::fill(m.begin(), m.end(), 1); };
  auto markFaint = [](RGB& p, DefectMask& m) {
    for (int y = 10; y < 15; ++y) {
      for (int x = 10; x < 15; ++x) {
        setV(p, x, y, -0.02);
        m[static_cast<size_t>(y) * p.W + x] = 1;
      }
    }
  };
  const std::vector<Case> cases = {
      {"1x1 marked", 1, 1, all},
      {"31x31 all marked", 31, 31, all},
      {"63x63 all marked", 63, 63, all},
      {"63x63 one pixel", 63, 63, [](RGB&, DefectMask& m) { m[63 * 30 + 30] = 1; }},
      {"mask one byte short", 40, 30,
       [&](RGB& p, DefectMask& m) {
         markFaint(p, m);
         m.pop_back();
       }},
      {"mask one byte long", 40, 30,
       [&](RGB& p, DefectMask& m) {
         markFaint(p, m);
         m.push_back(0);
       }},
      {"picture one sample short", 40, 30,
       [&](RGB& p, DefectMask& m) {
         markFaint(p, m);
         p.Pix.resize(p.Pix.size() - 1);
       }},
      {"every sample NaN", 40, 30,
       [&](RGB& p, DefectMask& m) {
         markFaint(p, m);
         std::fill(p.Pix.begin(), p.Pix.end(), kNaN);
       }},
      {"every sample infinite", 40, 30,
       [&](RGB& p, DefectMask& m) {
         markFaint(p, m);
         std::fill(p.Pix.begin(), p.Pix.end(), std::numeric_limits<float>::infinity());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = flat(c.W, c.H);
    DefectMask m(static_cast<size_t>(c.W) * c.H, 0);
    c.spoil(*p, m);
    for (bool lenient : {false, true}) {
      DefectMask got = m;
      DefectMask ext(got.size(), 1);
      EXPECT_EQ(verifyDustGrown(*p, got, lenient, std::span<const uint8_t>(ext)), 0);
      EXPECT_EQ(differing(got, m), 0);
    }
  }
  // The faint blob itself is cleared when nothing is wrong, so the cases
  // above left it for their fault alone.
  auto p = flat(40, 30);
  DefectMask m(40 * 30, 0);
  markFaint(*p, m);
  EXPECT_EQ(verifyDustGrown(*p, m, false), 25);
  // An extended mask of the wrong size counts as none: the line that its
  // extended pixels would send to "straight across" stays.
  Scene s = extendedLine(100, true);
  for (size_t len : {s.mask.size() - 1, s.mask.size() + 1, size_t{7}}) {
    DefectMask got = s.mask;
    const DefectMask ext(len, 1);
    EXPECT_EQ(verifyDustGrown(*s.pic, got, true, std::span<const uint8_t>(ext)), 0) << len;
    EXPECT_EQ(differing(got, s.mask), 0);
  }
  DefectMask got = s.mask;
  EXPECT_EQ(verifyDustGrown(*s.pic, got, true, std::span<const uint8_t>(*s.extended)), 100);
}

// ---- Oracles -------------------------------------------------------------

// Random masks: blobs and lines of random sizes over scattered pixels.
DefectMask randomMask(int W, int H, uint32_t seed, double density) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  DefectMask m(static_cast<size_t>(W) * H, 0);
  for (auto& b : m) b = u(rng) < density ? 1 : 0;
  for (int k = 0; k < 12; ++k) {
    const double cx = u(rng) * W, cy = u(rng) * H, angle = u(rng) * 180, len = 3 + u(rng) * 30, th = 1 + u(rng) * 4;
    for (XY q : band(cx, cy, angle, len, th)) {
      if (q.x >= 0 && q.y >= 0 && q.x < W && q.y < H) m[static_cast<size_t>(q.y) * W + q.x] = 1;
    }
  }
  return m;
}

// Component membership, bounding box, area, centroid, central second
// moments, the larger eigenvalue and its direction, and the length, width
// and margin derived from them, against scikit-image's label (8-connected)
// and regionprops.
TEST(Verify, ComponentMomentsMatchRegionprops) {
  struct Size {
    int W, H;
    double density;
  };
  const std::vector<Size> sizes = {{64, 48, 0.08}, {37, 71, 0.25}, {90, 20, 0.02}, {5, 5, 0.5}};
  testutil::TempDir dir;
  std::ostringstream list;
  std::vector<DefectMask> masks;
  for (size_t k = 0; k < sizes.size(); ++k) {
    masks.push_back(randomMask(sizes[k].W, sizes[k].H, static_cast<uint32_t>(100 + k), sizes[k].density));
    testutil::WriteRaw(dir / ("mask" + std::to_string(k) + ".bin"), masks.back());
    list << sizes[k].W << ' ' << sizes[k].H << '\n';
  }
  pelorin::testutil::writeFile(dir / "sizes.txt", list.str());
  const std::string script = R"PY(
import math, os, sys
import numpy as np
from skimage.measure import label, regionprops
d = sys.argv[1]
for k, line in enumerate(open(os.path.join(d, "sizes.txt"))):
    W, H = map(int, line.split())
    m = np.fromfile(os.path.join(d, "mask%d.bin" % k), dtype=np.uint8).reshape(H, W)
    lab = label(m > 0, connectivity=2)
    lab.astype(np.int32).tofile(os.path.join(d, "labels%d.bin" % k))
    rows = []
    for r in regionprops(lab):
        n = r.area
        mu = r.moments_central
        sxx, syy, sxy = mu[0, 2] / n, mu[2, 0] / n, mu[1, 1] / n
        lam = r.inertia_tensor_eigvals[0]
        if abs(sxy) > 1e-9:
            vals, vecs = np.linalg.eigh(np.array([[sxx, sxy], [sxy, syy]]))
            ux, uy = vecs[0, 1], vecs[1, 1]
        else:
            ux, uy = (0.0, 1.0) if syy > sxx else (1.0, 0.0)
        y0, x0, y1, x1 = r.bbox
        L = max(r.major_axis_length, math.hypot(x1 - x0, y1 - y0))
        w = max(1.0, n / L)
        margin = min(12, max(3, math.floor(1.5 * w + 0.5) + 3))
        cy, cx = r.centroid
        rows.append("%d %d %d %d %d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %d" %
                    (n, x0, x1 - 1, y0, y1 - 1, cx, cy, sxx, syy, sxy, lam, ux, uy, L, w, margin))
    open(os.path.join(d, "props%d.txt" % k), "w").write("\n".join(rows) + "\n")
)PY";
  std::string out;
  ASSERT_EQ(testutil::RunPython(dir.path(), script, &out), 0) << "python3-skimage is needed (make setup)\n" << out;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const int W = sizes[k].W, H = sizes[k].H;
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    const auto labels = testutil::ReadRaw<int32_t>(dir / ("labels" + std::to_string(k) + ".bin"));
    std::istringstream props(pelorin::testutil::readFile(dir / ("props" + std::to_string(k) + ".txt")));
    int32_t count = 0;
    detail::forEachComponent(masks[k], W, H, [&](Component c) {
      ++count;
      SCOPED_TRACE("component " + std::to_string(count));
      // The same pixels, in the same order of first pixels.
      int64_t same = 0;
      for (uint32_t p : c) same += labels[p] == count;
      EXPECT_EQ(same, static_cast<int64_t>(c.size()));
      int64_t n;
      int x0, x1, y0, y1, margin;
      double cx, cy, sxx, syy, sxy, lam, ux, uy, L, w;
      props >> n >> x0 >> x1 >> y0 >> y1 >> cx >> cy >> sxx >> syy >> sxy >> lam >> ux >> uy >> L >> w >> margin;
      ASSERT_TRUE(props);
      const detail::Shape s = detail::shapeOf(W, c);
      EXPECT_EQ(s.n, n);
      EXPECT_EQ(s.minX, x0);
      EXPECT_EQ(s.maxX, x1);
      EXPECT_EQ(s.minY, y0);
      EXPECT_EQ(s.maxY, y1);
      EXPECT_NEAR(s.mx, cx, 1e-9);
      EXPECT_NEAR(s.my, cy, 1e-9);
      EXPECT_NEAR(s.sxx, sxx, 1e-9);
      EXPECT_NEAR(s.syy, syy, 1e-9);
      EXPECT_NEAR(s.sxy, sxy, 1e-9);
      EXPECT_NEAR(s.lambda1, lam, 1e-8);
      EXPECT_NEAR(std::fabs(s.ux * ux + s.uy * uy), 1, 1e-9);
      EXPECT_NEAR(std::hypot(s.ux, s.uy), 1, 1e-12);
      EXPECT_NEAR(s.L, L, 1e-8);
      EXPECT_NEAR(s.w, w, 1e-9);
      EXPECT_EQ(s.margin, margin);
    });
    int32_t most = 0;
    for (int32_t l : labels) most = std::max(most, l);
    EXPECT_EQ(count, most);
  }
}

// The box statistics of every pixel of random windows over a random
// picture and mask (the clean count, the clean mean of v, the smoothed
// brightness s and the quadrant texture), against numpy by brute force,
// with v computed there from the samples (float sum, then double).
TEST(Verify, BoxStatisticsMatchNumpy) {
  const int W = 70, H = 50;
  auto pic = testutil::Random(W, H, 7, 0.02f, 1.0f);
  const DefectMask mask = randomMask(W, H, 8, 0.3);
  struct Win {
    detail::Window w;
    int m;
  };
  // Windows at the picture's edges and corners, thin ones, and one of the
  // whole picture; margins from 3 to 12.
  std::vector<Win> wins = {{{0, 0, 69, 49}, 5},  {{0, 0, 10, 7}, 3},   {{60, 40, 69, 49}, 12}, {{20, 10, 20, 40}, 4},
                           {{5, 30, 60, 30}, 6}, {{33, 12, 48, 33}, 9}, {{1, 1, 3, 2}, 7}};
  std::mt19937 rng(9);
  for (int k = 0; k < 8; ++k) {
    std::uniform_int_distribution<int> ux(0, W - 1), uy(0, H - 1), um(3, 12);
    int x0 = ux(rng), x1 = ux(rng), y0 = uy(rng), y1 = uy(rng);
    wins.push_back({{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)}, um(rng)});
  }
  testutil::TempDir dir;
  testutil::WriteRaw(dir / "pix.bin", pic->Pix);
  testutil::WriteRaw(dir / "mask.bin", mask);
  std::ostringstream list;
  for (const Win& w : wins) list << w.w.x0 << ' ' << w.w.y0 << ' ' << w.w.x1 << ' ' << w.w.y1 << ' ' << w.m << '\n';
  pelorin::testutil::writeFile(dir / "windows.txt", list.str());
  const std::string script = R"PY(
import os, sys
import numpy as np
d = sys.argv[1]
W, H = 70, 50
pix = np.fromfile(os.path.join(d, "pix.bin"), dtype=np.float32).reshape(H, W, 3)
total = (pix[:, :, 0] + pix[:, :, 1]) + pix[:, :, 2]  # float32
v = np.log2(total.astype(np.float64) + 0.0001)
mask = np.fromfile(os.path.join(d, "mask.bin"), dtype=np.uint8).reshape(H, W)
for k, line in enumerate(open(os.path.join(d, "windows.txt"))):
    x0, y0, x1, y1, m = map(int, line.split())
    cv = v[y0:y1 + 1, x0:x1 + 1]
    cl = mask[y0:y1 + 1, x0:x1 + 1] == 0
    h, w = cv.shape
    s = np.zeros((h, w))
    for y in range(h):
        for x in range(w):
            nb = cl[max(0, y - 1):y + 2, max(0, x - 1):x + 2]
            if nb.any():
                s[y, x] = cv[max(0, y - 1):y + 2, max(0, x - 1):x + 2][nb].mean()
    def sd(ya, yb, xa, xb):
        ya, xa = max(ya, 0), max(xa, 0)
        c = cl[ya:yb + 1, xa:xb + 1]
        vals = s[ya:yb + 1, xa:xb + 1][c]
        return c.sum(), (np.sqrt(max(0.0, (vals ** 2).mean() - vals.mean() ** 2)) if c.any() else 0.0)
    out = []
    for y in range(h):
        for x in range(w):
            box = cl[max(0, y - m):y + m + 1, max(0, x - m):x + m + 1]
            nb = int(box.sum())
            mean = cv[max(0, y - m):y + m + 1, max(0, x - m):x + m + 1][box].mean() if nb else 0.0
            quads = [sd(y - 3, y, x - 3, x), sd(y - 3, y, x, x + 3), sd(y, y + 3, x - 3, x), sd(y, y + 3, x, x + 3)]
            good = [q[1] for q in quads if q[0] >= 4]
            sigma = min(good) if good else (sd(y - m, y + m, x - m, x + m)[1])
            out.append((nb, mean, sigma, s[y, x]))
    np.array(out, dtype=np.float64).tofile(os.path.join(d, "stats%d.bin" % k))
)PY";
  std::string out;
  ASSERT_EQ(testutil::RunPython(dir.path(), script, &out), 0) << "python3-numpy is needed\n" << out;
  const Brightness v = detail::pictureBrightness(*pic);
  for (size_t k = 0; k < wins.size(); ++k) {
    const detail::Window& win = wins[k].w;
    SCOPED_TRACE("window " + std::to_string(k) + " margin " + std::to_string(wins[k].m));
    std::vector<uint32_t> pixels;
    for (int y = win.y0; y <= win.y1; ++y) {
      for (int x = win.x0; x <= win.x1; ++x) pixels.push_back(static_cast<uint32_t>(y * W + x));
    }
    const detail::WindowStats st = detail::measureWindow(mask, W, v, win, wins[k].m, pixels);
    const auto want = testutil::ReadRaw<double>(dir / ("stats" + std::to_string(k) + ".bin"));
    ASSERT_EQ(want.size(), 4 * pixels.size());
    ASSERT_EQ(st.boxes.size(), pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
      SCOPED_TRACE("pixel " + std::to_string(i));
      EXPECT_EQ(st.boxes[i].nb, static_cast<int>(want[4 * i]));
      EXPECT_NEAR(st.boxes[i].mean, want[4 * i + 1], 1e-9);
      EXPECT_NEAR(st.boxes[i].sigma, want[4 * i + 2], 1e-6);
      EXPECT_NEAR(st.s[i], want[4 * i + 3], 1e-9);
      if (st.clean[i] != 0) {
        EXPECT_EQ(st.v[i], v(pixels[i]));
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc
