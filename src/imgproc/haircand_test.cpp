#include "imgproc/haircand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <sstream>

#include "base/json.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

// A label plane with pieces drawn into it.
struct Labels {
  int W, H;
  std::vector<uint8_t> l;
  Labels(int w, int h) : W(w), H(h), l(static_cast<size_t>(w) * h, 0) {}
  // A filled rectangle of label v.
  void rect(int x, int y, int w, int h, uint8_t v) {
    for (int yy = y; yy < y + h; ++yy) {
      for (int xx = x; xx < x + w; ++xx) l[static_cast<size_t>(yy) * W + xx] = v;
    }
  }
  // The first n pixels, in row order, of a rectangle (a piece of exactly n
  // pixels).
  void count(int x, int y, int w, int n, uint8_t v) {
    for (int i = 0; i < n; ++i) l[static_cast<size_t>(y + i / w) * W + x + i % w] = v;
  }
};

TEST(HairCandidates, SearchSettings) {
  struct Row {
    const char* name;
    double s;
    std::string hair;
    double wantS;
    std::string wantHair;
  };
  for (const Row& r : {Row{"unset sensitivity", 0, "", 0.7, "faint"}, Row{"negative", -1, "", 0.7, "faint"},
                       Row{"mid", 0.3, "faint", 0.5, "faint"}, Row{"capped", 0.8, "experimental", 0.9, "experimental"},
                       Row{"above the cap", 1.5, "other", 0.9, "other"}}) {
    SCOPED_TRACE(r.name);
    DustOptions o;
    o.Auto = false;
    o.Sensitivity = r.s;
    o.MaxSize = 0.01;
    o.Engine = "classic";
    o.Hair = r.hair;
    o.Spots = {{0.5, 0.5, 0.01}};
    const DustOptions got = detail::candidateOptions(o);
    EXPECT_TRUE(got.Auto);
    EXPECT_TRUE(got.Spots.empty());
    EXPECT_DOUBLE_EQ(got.Sensitivity, r.wantS);
    EXPECT_EQ(got.Hair, r.wantHair);
    EXPECT_EQ(got.Engine, "classic");
    EXPECT_EQ(got.MaxSize, 0.01);
  }
}

// The admission rules on label planes: one piece per row, listed or not.
TEST(HairCandidates, Admission) {
  struct Row {
    const char* name;
    int W, H;
    std::function<void(Labels&, std::vector<uint8_t>&)> draw;
    bool listed;
    bool hair = false;
    bool likely = true;
  };
  const std::vector<Row> rows = {
      {"a found speck", 100, 100, [](Labels& l, auto&) { l.rect(10, 10, 4, 4, 2); }, true},
      {"under half covered", 100, 100,
       [](Labels& l, std::vector<uint8_t>& m) {
         l.rect(10, 10, 4, 4, 2);
         for (int i = 0; i < 7; ++i) m[10 * 100 + 10 + (i % 4) + (i / 4) * 100] = 1;
       },
       true},
      {"half covered", 100, 100,
       [](Labels& l, std::vector<uint8_t>& m) {
         l.rect(10, 10, 4, 4, 2);
         for (int i = 0; i < 8; ++i) m[10 * 100 + 10 + (i % 4) + (i / 4) * 100] = 1;
       },
       false},
      // floor(0.002 * 100 * 100) = 20 pixels at most.
      {"0.2 % of the picture", 100, 100, [](Labels& l, auto&) { l.count(10, 10, 5, 20, 2); }, true},
      {"over 0.2 %", 100, 100, [](Labels& l, auto&) { l.count(10, 10, 5, 21, 2); }, false},
      {"5 pixels", 100, 100, [](Labels& l, auto&) { l.count(10, 10, 5, 5, 2); }, false},
      {"6 pixels", 100, 100, [](Labels& l, auto&) { l.count(10, 10, 5, 6, 2); }, true},
      // Found only by the faint-hair detector: listed only when hair-shaped.
      {"faint speck", 1000, 1000, [](Labels& l, auto&) { l.rect(10, 10, 5, 5, 1); }, false},
      {"faint hair", 1000, 1000, [](Labels& l, auto&) { l.rect(10, 10, 50, 1, 1); }, true, true, false},
      {"faint line 39 px", 1000, 1000, [](Labels& l, auto&) { l.rect(10, 10, 39, 1, 1); }, false},
      {"half found hair", 1000, 1000,
       [](Labels& l, auto&) {
         l.rect(10, 10, 25, 1, 2);
         l.rect(35, 10, 25, 1, 1);
       },
       true, true, true},
      {"found under half", 1000, 1000,
       [](Labels& l, auto&) {
         l.rect(10, 10, 24, 1, 2);
         l.rect(34, 10, 26, 1, 1);
       },
       true, true, false},
      // Long edge 10000: k = 2, so 24 pixels at least and a hair diagonal of
      // 80.
      {"k 2: 23 px", 10000, 10, [](Labels& l, auto&) { l.count(10, 2, 6, 23, 2); }, false},
      {"k 2: 24 px", 10000, 10, [](Labels& l, auto&) { l.count(10, 2, 6, 24, 2); }, true},
      {"k 2: faint 79 px", 10000, 10, [](Labels& l, auto&) { l.rect(10, 2, 79, 1, 1); }, false},
      {"k 2: faint 80 px", 10000, 10, [](Labels& l, auto&) { l.rect(10, 2, 80, 1, 1); }, true, true, false},
      // Thick: 0.15 L^2 < n.
      {"found thick blob", 1000, 1000, [](Labels& l, auto&) { l.rect(10, 10, 40, 30, 2); }, true, false, true},
      {"faint thick blob", 1000, 1000, [](Labels& l, auto&) { l.rect(10, 10, 40, 30, 1); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Labels l(r.W, r.H);
    std::vector<uint8_t> mask(l.l.size(), 0);
    r.draw(l, mask);
    const auto got = detail::candidatesFromLabels(l.l, r.W, r.H, mask);
    ASSERT_EQ(got.size(), r.listed ? 1u : 0u);
    if (r.listed) {
      EXPECT_EQ(got[0].hair, r.hair);
      EXPECT_EQ(got[0].likely, r.likely);
    }
  }
}

TEST(HairCandidates, MeasuresOfOnePiece) {
  Labels l(1000, 1000);
  l.rect(20, 30, 50, 2, 2);  // 50 x 2 at (20, 30)
  const auto got = detail::candidatesFromLabels(l.l, 1000, 1000, {});
  ASSERT_EQ(got.size(), 1u);
  const HairCandidate& c = got[0];
  EXPECT_EQ(c.pixels, 100);
  EXPECT_DOUBLE_EQ(c.length, std::hypot(50.0, 2.0));
  EXPECT_EQ(c.box, (Rect{20 / 1000.0, 30 / 1000.0, 50 / 1000.0, 2 / 1000.0}));
  EXPECT_TRUE(c.hair);
  EXPECT_TRUE(c.likely);
  // Grown box 19..70 x 29..32: 26 x 2 cells, all holding piece pixels or
  // their dilation.
  EXPECT_EQ(c.spots.size(), 26u * 2u);
  EXPECT_EQ(c.spots[0], (Spot{20 / 1000.0, 30 / 1000.0, 1.6 / 1000}));
  // Diagonal pieces touch at corners: one piece.
  Labels d(100, 100);
  for (int i = 0; i < 10; ++i) d.l[static_cast<size_t>(10 + i) * 100 + 10 + i] = 2;
  EXPECT_EQ(detail::candidatesFromLabels(d.l, 100, 100, {}).size(), 1u);
  // A mask of the wrong length covers nothing.
  std::vector<uint8_t> wrong(5, 1);
  EXPECT_EQ(detail::candidatesFromLabels(l.l, 1000, 1000, wrong).size(), 1u);
}

TEST(HairCandidates, OrderAndCap) {
  // Likely before not, then hairs, then longer first; stable otherwise.
  Labels l(1000, 1000);
  l.rect(10, 10, 60, 1, 1);  // faint hair, L 60
  l.rect(10, 20, 3, 3, 2);   // likely speck, L 4.2
  l.rect(10, 30, 50, 1, 2);  // likely hair, L 50
  l.rect(10, 40, 45, 1, 2);  // likely hair, L 45
  l.rect(10, 50, 8, 8, 2);   // likely speck, L 11.3
  const auto got = detail::candidatesFromLabels(l.l, 1000, 1000, {});
  ASSERT_EQ(got.size(), 5u);
  const double want[] = {std::hypot(50.0, 1.0), std::hypot(45.0, 1.0), std::hypot(8.0, 8.0), std::hypot(3.0, 3.0),
                         std::hypot(60.0, 1.0)};
  for (size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(got[i].length, want[i]) << i;

  // 201 qualifying pieces: the shortest one, first in scan order, goes.
  Labels m(400, 400);
  m.rect(1, 1, 2, 3, 2);                                                                  // L 3.6
  for (int i = 0; i < 200; ++i) m.rect(10 + (i % 20) * 19, 10 + (i / 20) * 19, 1, 7, 2);  // L 7.07
  const auto capped = detail::candidatesFromLabels(m.l, 400, 400, {});
  ASSERT_EQ(capped.size(), 200u);
  for (const auto& c : capped) EXPECT_DOUBLE_EQ(c.length, std::hypot(1.0, 7.0));

  // Nothing: an empty list, written [] under a never-null key by callers.
  EXPECT_TRUE(detail::candidatesFromLabels(std::vector<uint8_t>(100, 0), 10, 10, {}).empty());
}

TEST(CompSpots, CoveredCellsAndClamping) {
  // A piece at the picture's corner: the grown box is clamped.
  const std::vector<size_t> px = {0, 1, 10};
  auto spots = compSpots(px, 10, 10, 0, 0, 1, 1, {});
  // Box 0..2 x 0..2 after growing and clamping: cells (0,0), (2,0), (0,2)
  // hold dilated pixels; (2,2) is the cell's only pixel and is not within
  // one pixel of the piece.
  ASSERT_EQ(spots.size(), 3u);
  EXPECT_EQ(spots[0], (Spot{0.1, 0.1, 0.16}));
  EXPECT_EQ(spots[1], (Spot{0.3, 0.1, 0.16}));
  EXPECT_EQ(spots[2], (Spot{0.1, 0.3, 0.16}));
  // Every cell covered by the given mask: no spot.
  std::vector<uint8_t> all(100, 1);
  EXPECT_TRUE(compSpots(px, 10, 10, 0, 0, 1, 1, all).empty());
  // Covered except one pixel of the dilated ring: that cell alone.
  all[1 * 10 + 2] = 0;
  spots = compSpots(px, 10, 10, 0, 0, 1, 1, all);
  ASSERT_EQ(spots.size(), 1u);
  EXPECT_EQ(spots[0], (Spot{0.3, 0.1, 0.16}));
  // An uncovered pixel outside the dilation counts for nothing.
  all[1 * 10 + 2] = 1;
  all[2 * 10 + 2] = 0;
  EXPECT_TRUE(compSpots(px, 10, 10, 0, 0, 1, 1, all).empty());
}

TEST(CompSpots, MatchesNumpyCellWalk) {
  testutil::TempDir dir;
  const int W = 97, H = 61;
  std::mt19937 rng(5);
  std::ostringstream cases;
  std::vector<std::vector<Spot>> got;
  for (int t = 0; t < 20; ++t) {
    std::uniform_int_distribution<int> px(0, W - 1), py(0, H - 1);
    const int cx = px(rng), cy = py(rng);
    std::vector<size_t> pixels;
    int minX = W, minY = H, maxX = 0, maxY = 0;
    for (int i = 0; i < 30; ++i) {
      const int x = std::clamp(cx + static_cast<int>(rng() % 15) - 7, 0, W - 1);
      const int y = std::clamp(cy + static_cast<int>(rng() % 9) - 4, 0, H - 1);
      pixels.push_back(static_cast<size_t>(y) * W + x);
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
    std::vector<uint8_t> mask(static_cast<size_t>(W) * H);
    for (auto& m : mask) m = rng() % 3 == 0;
    got.push_back(compSpots(pixels, W, H, minX, minY, maxX, maxY, mask));
    testutil::WriteRaw(dir / ("mask" + std::to_string(t) + ".raw"), mask);
    std::vector<uint32_t> p32(pixels.begin(), pixels.end());
    testutil::WriteRaw(dir / ("px" + std::to_string(t) + ".raw"), p32);
  }
  const std::string script = R"(
import sys, numpy as np
from scipy.ndimage import binary_dilation
d = sys.argv[1]
W, H = 97, 61
for t in range(20):
    mask = np.fromfile(f"{d}/mask{t}.raw", np.uint8).reshape(H, W)
    px = np.fromfile(f"{d}/px{t}.raw", np.uint32)
    ys, xs = px // W, px % W
    x0, y0 = max(xs.min() - 1, 0), max(ys.min() - 1, 0)
    x1, y1 = min(xs.max() + 1, W - 1), min(ys.max() + 1, H - 1)
    g = np.zeros((y1 - y0 + 1, x1 - x0 + 1), bool)
    g[ys - y0, xs - x0] = True
    g = binary_dilation(g, np.ones((3, 3), bool))
    free = g & (mask[y0:y1 + 1, x0:x1 + 1] == 0)
    out = []
    for y in range(0, g.shape[0], 2):
        for x in range(0, g.shape[1], 2):
            if free[y:y + 2, x:x + 2].any():
                out.append("%d,%d" % (x0 + x + 1, y0 + y + 1))
    print(" ".join(out))
)";
  std::string out;
  ASSERT_EQ(testutil::RunPython(dir.path(), script, &out), 0) << out;
  std::istringstream lines(out);
  for (int t = 0; t < 20; ++t) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::string mine;
    for (const Spot& s : got[t]) {
      if (!mine.empty()) mine += " ";
      mine += std::to_string(std::lround(s.X * W)) + "," + std::to_string(std::lround(s.Y * H));
      EXPECT_DOUBLE_EQ(s.R, 1.6 / W);
    }
    EXPECT_EQ(mine, line) << t;
  }
}

// The search: what the defect-mask engine marks is label 2; faint pixels
// it left unlabelled go through the strict verification and become label
// 1; the engine sees the search settings.
TEST(HairCandidates, SearchLabels) {
  const int W = 300, H = 300;
  auto pic = NewRGB(W, H);
  std::fill(pic->Pix.begin(), pic->Pix.end(), 0.5f);
  detail::CandidateDetectors d;
  DustOptions seen;
  d.dustMask = [&](const RGB&, const DustOptions& o) {
    seen = o;
    DefectMask m(W * H, 0);
    for (int x = 10; x < 14; ++x) m[10 * W + x] = m[11 * W + x] = 1;  // a speck, 8 px
    return m;
  };
  d.faint = [&](const RGB&, bool candidate) -> std::optional<DefectMask> {
    EXPECT_TRUE(candidate);
    DefectMask m(W * H, 0);
    for (int x = 10; x < 70; ++x) m[10 * W + x] = 1;    // a line through the speck
    for (int x = 100; x < 160; ++x) m[50 * W + x] = 1;  // a line the verification clears
    return m;
  };
  DefectMask verified;
  d.verify = [&](const RGB&, DefectMask& m) {
    verified = m;
    int64_t cleared = 0;
    for (int x = 100; x < 160; ++x) cleared += std::exchange(m[50 * W + x], 0);
    return cleared;
  };
  DustOptions o;
  o.Sensitivity = 0.5;
  const auto got = detail::hairCandidates(*pic, {}, o, d);
  EXPECT_DOUBLE_EQ(seen.Sensitivity, 0.7);
  EXPECT_EQ(seen.Hair, "faint");
  // The verification saw only the faint pixels the search left.
  EXPECT_EQ(std::accumulate(verified.begin(), verified.end(), 0), 56 + 60);
  EXPECT_EQ(verified[10 * W + 10], 0);
  // One piece: 8 found + 56 faint pixels, found under half, hair-shaped.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pixels, 64);
  EXPECT_TRUE(got[0].hair);
  EXPECT_FALSE(got[0].likely);
  // No faint mask: only the engine's labels.
  d.faint = [](const RGB&, bool) { return std::nullopt; };
  const auto specks = detail::hairCandidates(*pic, {}, o, d);
  ASSERT_EQ(specks.size(), 1u);
  EXPECT_TRUE(specks[0].likely);
  EXPECT_EQ(specks[0].pixels, 8);
}

TEST(HairCandidates, EmptyAnswers) {
  DustOptions o;
  // A picture without pixels, one whose samples are short, a NaN picture,
  // and clean film.
  EXPECT_TRUE(HairCandidates(*NewRGB(0, 0), {}, o).empty());
  auto shortPix = NewRGB(4, 4);
  shortPix->Pix.assign(5, 0.5f);
  EXPECT_TRUE(HairCandidates(*shortPix, {}, o).empty());
  auto nan = NewRGB(200, 150);
  std::fill(nan->Pix.begin(), nan->Pix.end(), std::nanf(""));
  EXPECT_TRUE(HairCandidates(*nan, {}, o).empty());
  auto clean = NewRGB(200, 150);
  std::fill(clean->Pix.begin(), clean->Pix.end(), 0.4f);
  EXPECT_TRUE(HairCandidates(*clean, {}, o).empty());
  const auto one = NewRGB(1, 1);
  EXPECT_TRUE(HairCandidates(*one, {}, o).empty());
}

TEST(HairCandidates, JSONKeys) {
  HairCandidate c;
  c.spots = {{0.5, 0.25, 0.01}};
  c.box = {0.1, 0.2, 0.3, 0.4};
  c.length = 12.5;
  c.pixels = 9;
  c.hair = true;
  EXPECT_EQ(base::json::Marshal(c),
            R"({"spots":[{"x":0.5,"y":0.25,"r":0.01}],"box":{"X":0.1,"Y":0.2,"W":0.3,"H":0.4},"length":12.5,)"
            R"("pixels":9,"hair":true,"likely":false})");
}

// Hairs drawn by ImageMagick (1 px Bezier curves, 10 % darker, over its
// Gaussian grain) are each listed as a hair by the real detectors. Hairs
// only 3 % or 6 % darker are found by the faint-hair detector's candidate
// mode but cleared by the strict shape verification (its contrast and
// texture floors), and the search's classic engine does not see them.
TEST(HairCandidates, ListsImageMagickHairs) {
  testutil::TempDir dir;
  const int W = 2000, H = 1500;
  const std::string size = std::to_string(W) + "x" + std::to_string(H);
  const std::string hairs[] = {"bezier 150,300 250,200 420,420 560,300",
                               "bezier 1100,1000 1200,900 1370,1120 1510,1000"};
  std::string draw;
  for (const auto& h : hairs) draw += " -draw '" + h + "'";
  const std::string d = dir.path();
  std::string cmd = "cd '" + d + "' && convert -size " + size +
                    " xc:'gray(50%)' -stroke 'gray(45%)' -strokewidth 1 -fill none" + draw +
                    " -seed 7 -attenuate 0.1 +noise Gaussian -depth 16 -endian LSB gray:pic.raw";
  for (int i = 0; i < 2; ++i) {
    cmd += " && convert -size " + size + " xc:black -stroke white -strokewidth 1 -fill none -draw '" + hairs[i] +
           "' -depth 8 gray:hair" + std::to_string(i) + ".raw";
  }
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto raw = testutil::ReadRaw<uint16_t>(dir / "pic.raw");
  ASSERT_EQ(raw.size(), static_cast<size_t>(W) * H);
  auto p = NewRGB(W, H);
  for (size_t i = 0; i < raw.size(); ++i) p->Pix[3 * i] = p->Pix[3 * i + 1] = p->Pix[3 * i + 2] = raw[i] / 65535.0f;
  DustOptions o;
  o.Engine = "classic";
  const auto got = HairCandidates(*p, {}, o);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(hairs[i]);
    const auto truth = testutil::ReadRaw<uint8_t>(dir / ("hair" + std::to_string(i) + ".raw"));
    // The hair's candidate: a hair whose box holds most of the drawn pixels
    // and whose spots lie near them.
    bool found = false;
    for (const auto& c : got) {
      int64_t in = 0, all = 0;
      for (size_t k = 0; k < truth.size(); ++k) {
        if (truth[k] < 128) continue;
        ++all;
        const double x = (static_cast<double>(k % W) + 0.5) / W, y = (static_cast<double>(k / W) + 0.5) / H;
        if (x >= c.box.X && x <= c.box.X + c.box.W && y >= c.box.Y && y <= c.box.Y + c.box.H) ++in;
      }
      if (c.hair && in * 10 >= all * 9) found = true;
    }
    EXPECT_TRUE(found) << got.size() << " candidates";
  }
}

}  // namespace
}  // namespace pelorin::imgproc
