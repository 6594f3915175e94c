#include "imgproc/triage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "imgproc/testing/models.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using Call = std::tuple<int, int, bool>;  // w, h, candidate

// Detectors without networks (every load fails) and with a faint-hair
// detector that records its calls and answers mark(w, h, candidate).
struct Fakes {
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::string> loads;
  std::function<std::optional<DefectMask>(int w, int h, bool candidate)> mark;
  detail::TriageDetectors detectors() {
    detail::TriageDetectors d;
    d.load = [this](std::string_view name) -> Model* {
      std::lock_guard l(mu);
      loads.emplace_back(name);
      throw base::Error("nn: no such network");
    };
    d.faint = [this](const RGB& p, bool candidate) -> std::optional<DefectMask> {
      {
        std::lock_guard l(mu);
        calls.emplace_back(p.W, p.H, candidate);
      }
      if (!mark) return std::nullopt;
      return mark(p.W, p.H, candidate);
    };
    return d;
  }
};

RGBPtr grey(int w, int h, float v = 0.5f) {
  auto p = NewRGB(w, h);
  std::fill(p->Pix.begin(), p->Pix.end(), v);
  return p;
}

std::vector<std::array<double, 2>> dense(const std::vector<PathPoint>& path, int W, int H, double step) {
  std::vector<std::array<double, 2>> out;
  densePath(path, W, H, step, [&](double x, double y) {
    out.push_back({x, y});
    return true;
  });
  return out;
}

TEST(TriageRefusal, Table) {
  auto points = [](size_t n, double dx) {
    std::vector<PathPoint> p;
    for (size_t i = 0; i < n; ++i) p.push_back({dx * static_cast<double>(i % 2), 0.5});
    return p;
  };
  struct Row {
    const char* name;
    TriageRequest req;
    int W, H;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, 0, 0, "draw a box or trace a line"},
      {"one point", {std::nullopt, {{0.5, 0.5}}, 0.01}, 0, 0, "draw a box or trace a line"},
      {"a box", {Rect{0.1, 0.1, 0.2, 0.2}, {}, 0}, 0, 0, ""},
      {"a line", {std::nullopt, {{0.1, 0.1}, {0.2, 0.2}}, 0}, 0, 0, ""},
      {"10000 points", {std::nullopt, points(10000, 0.001), 0}, 0, 0, ""},
      {"10001 points", {std::nullopt, points(10001, 0.001), 0}, 0, 0, "path has too many points"},
      {"10001 points with a box", {Rect{0.1, 0.1, 0.2, 0.2}, points(10001, 0), 0}, 0, 0, "path has too many points"},
      // 100 long edges: 100 segments of a full width on a 600 x 400 picture.
      {"100 long edges", {std::nullopt, points(101, 1), 0}, 600, 400, ""},
      {"over 100 long edges", {std::nullopt, points(102, 1), 0}, 600, 400, "path is too long"},
      // Clamped to [-1, 2] before measuring: 3 widths a segment.
      {"huge coordinates", {std::nullopt, {{-1e300, 0}, {1e300, 0}}, 0}, 600, 400, ""},
      {"huge and many", {std::nullopt, points(60, 1e9), 0}, 600, 400, "path is too long"},
      {"length unchecked without a size", {std::nullopt, points(200, 1), 0}, 0, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(triageRefusal(r.req, r.W, r.H), r.want);
  }
}

TEST(DensePath, Points) {
  using P = std::vector<std::array<double, 2>>;
  struct Row {
    const char* name;
    std::vector<PathPoint> path;
    double step;
    P want;
  };
  const std::vector<Row> rows = {
      {"empty", {}, 2, {}},
      {"one point", {{0.5, 0.25}}, 2, {{5, 2.5}}},
      {"steps then the end", {{0, 0}, {0.7, 0}}, 2, {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {7, 0}}},
      {"the end twice when a step lands on it", {{0, 0}, {0.4, 0}}, 2, {{0, 0}, {2, 0}, {4, 0}, {4, 0}}},
      {"zero-length segment", {{0.1, 0.1}, {0.1, 0.1}}, 2, {{1, 1}, {1, 1}}},
      {"diagonal", {{0, 0}, {0.3, 0.4}}, 2.5, {{0, 0}, {1.5, 2}, {3, 4}, {3, 4}}},
      {"no step", {{0, 0}, {1, 0}}, 0, {{0, 0}, {10, 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const P got = dense(r.path, 10, 10, r.step);
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i][0], r.want[i][0], 1e-12) << i;
      EXPECT_NEAR(got[i][1], r.want[i][1], 1e-12) << i;
    }
  }
  // A stop ends the walk, so a path of a billion pixels costs nothing.
  int n = 0;
  densePath(std::vector<PathPoint>{{0, 0}, {1e9, 0}}, 1, 1, 1, [&](double, double) { return ++n < 5; });
  EXPECT_EQ(n, 5);
}

TEST(DistToPath, Table) {
  const std::vector<PathPoint> seg = {{0.1, 0.1}, {0.5, 0.1}};  // (10,10)-(50,10) on 100 x 100
  struct Row {
    const char* name;
    std::vector<PathPoint> path;
    double x, y, want;
  };
  const std::vector<Row> rows = {
      {"empty", {}, 0, 0, std::numeric_limits<double>::infinity()},
      {"one point", {{0.1, 0.1}}, 13, 14, 5},
      {"above the middle", seg, 30, 17, 7},
      {"beyond the end", seg, 53, 14, 5},
      {"before the start", seg, 7, 6, 5},
      {"zero-length segment", {{0.2, 0.2}, {0.2, 0.2}}, 23, 24, 5},
      {"nearest of two segments", {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}}, 52, 30, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(distToPath(r.path, 100, 100, r.x, r.y), r.want);
  }
}

TEST(ShrinkBox, BlockMeans) {
  auto p = testutil::Ramp(5, 4, 1);
  p->IR.assign(20, 1);
  const auto s = shrinkBox(*p, 2);
  ASSERT_EQ(s->W, 2);
  ASSERT_EQ(s->H, 2);
  EXPECT_TRUE(s->IR.empty());
  // Pixel (1, 1): the block (2..3, 2..3); red samples 3 * (y * 5 + x).
  EXPECT_FLOAT_EQ(s->Pix[3 * 3], (3 * (12 + 13 + 17 + 18)) / 4.0f);
  EXPECT_FLOAT_EQ(s->Pix[1], (1 + 4 + 16 + 19) / 4.0f);
  const auto one = shrinkBox(*p, 1);
  EXPECT_EQ(one->W, 5);
  EXPECT_TRUE(std::equal(one->Pix.begin(), one->Pix.end(), p->Pix.begin()));
  EXPECT_EQ(shrinkBox(*p, 6)->W, 0);
}

// The marked region and the faint-hair passes, with a faint detector that
// marks every pixel it is shown.
TEST(Triage, MarkedRegion) {
  struct Row {
    const char* name;
    std::optional<Rect> box;
    std::vector<PathPoint> path;
    double width;
    int64_t pixels;
  };
  const std::vector<Row> rows = {
      {"a 3-px box", Rect{0.5, 0.5, 3 / 600.0, 0.1}, {}, 0, 0},
      {"a 4-px box", Rect{0.5, 0.5, 4 / 600.0, 0.1}, {}, 0, 4 * 40},
      {"a box at the corner, clamped", Rect{-0.5, -0.5, 0.51, 0.51}, {}, 0, 6 * 4},
      {"a box outside", Rect{1.5, 0.2, 0.2, 0.2}, {}, 0, 0},
      {"a path without points", std::nullopt, {}, 0.1, 0},
      // One point: its pixel widened by trunc(Rb) + 2 = 5 on every side, so
      // 10 x 10 pixels, all within the brush radius 3 of the point? Only
      // those whose centres are.
      {"huge box", Rect{-1e300, -1e300, 1e300, 1e300}, {}, 0, 600 * 400},
      {"NaN box", Rect{std::nan(""), 0, 0.1, 0.1}, {}, 0, 60 * 40},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fakes f;
    f.mark = [](int w, int h, bool) { return DefectMask(static_cast<size_t>(w) * h, 1); };
    const auto pic = grey(600, 400);
    const TriageResult got = detail::triage(*pic, r.box, r.path, "", r.width, f.detectors());
    EXPECT_EQ(got.pixels, r.pixels);
    EXPECT_FALSE(got.traced);
  }
}

TEST(Triage, FaintPassesByCropSize) {
  struct Row {
    const char* name;
    int W, H;
    std::vector<Call> want;
  };
  const std::vector<Row> rows = {
      {"100 x 100: scale 1 only", 100, 100, {{100, 100, false}, {100, 100, true}, {76, 76, false}, {76, 76, true}}},
      {"200 x 200",
       200,
       200,
       {{200, 200, false},
        {200, 200, true},
        {176, 176, false},
        {176, 176, true},
        {100, 100, false},
        {100, 100, true},
        {76, 76, false},
        {76, 76, true},
        {66, 66, false},
        {66, 66, true}}},
      {"63 high: none", 300, 63, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fakes f;
    const auto pic = grey(r.W, r.H);
    detail::triage(*pic, Rect{0.2, 0.2, 0.5, 0.5}, {}, "", 0, f.detectors());
    EXPECT_EQ(f.calls, r.want);
    EXPECT_EQ(f.loads, std::vector<std::string>{""});
  }
  Fakes f;
  detail::triage(*grey(100, 100), Rect{0.2, 0.2, 0.5, 0.5}, {}, "experimental", 0, f.detectors());
  EXPECT_EQ(f.loads, (std::vector<std::string>{"", "v4b"}));
}

// A mark of a reduced pass covers its b x b block of the crop; Pixels
// counts before the 3 x 3 growth; cells follow the grown selection.
TEST(Triage, FaintMarksMappedBackAndCounted) {
  Fakes f;
  // At scale 2, offset 0 (a 300 x 300 crop reduces to 150 x 150) the
  // detector marks the reduced pixel (50, 40): crop pixels 100..101 x
  // 80..81.
  f.mark = [](int w, int h, bool candidate) -> std::optional<DefectMask> {
    if (w != 150 || candidate) return std::nullopt;
    DefectMask m(static_cast<size_t>(w) * h, 0);
    m[40 * 150 + 50] = 1;
    return m;
  };
  const auto pic = grey(300, 300);
  const TriageResult got = detail::triage(*pic, Rect{0, 0, 1, 1}, {}, "", 0, f.detectors());
  EXPECT_EQ(got.pixels, 4);
  EXPECT_FALSE(got.traced);
  // Grown: 99..102 x 79..82: cells x 98, 100, 102 and y 78, 80, 82.
  std::vector<Spot> want;
  for (int y : {78, 80, 82}) {
    for (int x : {98, 100, 102}) want.push_back({(x + 1) / 300.0, (y + 1) / 300.0, 1.6 / 300});
  }
  EXPECT_EQ(got.spots, want);
}

// Paths over clean film are traced with discs every 0.8 rr, rr = the brush
// radius halved within [2, 4].
TEST(Triage, CleanPathIsTraced) {
  struct Row {
    const char* name;
    double width;
    double rr;
  };
  for (const Row& r : {Row{"width 0: 3 px brush", 0, 2}, Row{"6 px brush", 0.01, 3}, Row{"wide brush", 0.05, 4}}) {
    SCOPED_TRACE(r.name);
    Fakes f;
    const auto pic = grey(600, 400);
    const std::vector<PathPoint> path = {{0.2, 0.5}, {0.5, 0.55}, {0.8, 0.4}};
    const TriageResult got = detail::triage(*pic, std::nullopt, path, "", r.width, f.detectors());
    EXPECT_TRUE(got.traced);
    EXPECT_EQ(got.pixels, 0);
    const auto want = dense(path, 600, 400, 0.8 * r.rr);
    ASSERT_EQ(got.spots.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.spots[i], (Spot{want[i][0] / 600, want[i][1] / 400, r.rr / 600})) << i;
    }
  }
}

// A dark line along the path is found by the darkness test: cell spots
// only. With a box as well, the box alone counts: no darkness test, no
// trace, and the line outside the box is not taken.
TEST(Triage, DarkLineAlongPathAndBoxPrecedence) {
  const auto pic = grey(600, 400);
  for (int x = 150; x < 450; ++x) {
    for (int c = 0; c < 3; ++c) pic->Pix[(static_cast<size_t>(200) * 600 + x) * 3 + c] = 0.3f;
  }
  const std::vector<PathPoint> path = {{0.25, 0.5}, {0.74, 0.5}};
  Fakes f;
  const TriageResult line = detail::triage(*pic, std::nullopt, path, "", 0.01, f.detectors());
  EXPECT_FALSE(line.traced);
  EXPECT_GE(line.pixels, 290);
  ASSERT_FALSE(line.spots.empty());
  for (const Spot& s : line.spots) {
    EXPECT_DOUBLE_EQ(s.R, 1.6 / 600);
    EXPECT_NEAR(s.Y * 400, 200.5, 3);  // the line, its smoothed rows and the growth
  }
  const TriageResult boxed = detail::triage(*pic, Rect{0.1, 0.1, 0.2, 0.2}, path, "", 0.01, f.detectors());
  EXPECT_FALSE(boxed.traced);
  EXPECT_EQ(boxed.pixels, 0);
  EXPECT_TRUE(boxed.spots.empty());
}

// The dust networks at low thresholds with hysteresis: a confident pixel
// (probability >= 0.3) keeps its possible neighbours (>= 0.12); a possible
// pixel alone is dropped.
TEST(Triage, NetworkThresholds) {
  // Logit -10 v - 5 of the network input v (log2 light, tile mean taken
  // out): 0 for grey film, so v = -0.5 gives logit 0 (confident) and v =
  // -0.35 gives -1.5 (possible, under the seed logit -0.85).
  testing::ScriptedModel model(
      [](std::span<const float> in, int w, int h, int) {
        std::vector<float> out(static_cast<size_t>(w) * h);
        for (size_t i = 0; i < out.size(); ++i) out[i] = -10 * in[i] - 5;
        return out;
      },
      testing::ModelShape{"dust", 3, 1, 1}, false);
  const auto pic = grey(600, 400);
  auto set = [&](int x, int y, float v) {
    for (int c = 0; c < 3; ++c) pic->Pix[(static_cast<size_t>(y) * 600 + x) * 3 + c] = v;
  };
  const float seed = 0.5f * std::exp2(-0.5f), grow = 0.5f * std::exp2(-0.35f);
  set(100, 100, seed);
  set(101, 100, grow);
  set(102, 101, grow);
  set(300, 300, grow);  // alone
  detail::TriageDetectors d;
  std::vector<std::string> names;
  d.load = [&](std::string_view name) -> Model* {
    names.emplace_back(name);
    return &model;
  };
  d.faint = [](const RGB&, bool) { return std::nullopt; };
  const TriageResult got = detail::triage(*pic, Rect{0, 0, 1, 1}, {}, "faint", 0, d);
  EXPECT_EQ(got.pixels, 3);
  EXPECT_EQ(names, std::vector<std::string>{""});
  for (const Spot& s : got.spots) EXPECT_LT(s.X * 600, 200);
}

TEST(Triage, EmptyAndOddPictures) {
  Fakes f;
  const std::vector<PathPoint> path = {{0.1, 0.1}, {0.9, 0.9}};
  // No pixels, short samples, 1 x 1.
  EXPECT_TRUE(detail::triage(*NewRGB(0, 0), Rect{0, 0, 1, 1}, {}, "", 0, f.detectors()).spots.empty());
  auto shortPix = NewRGB(10, 10);
  shortPix->Pix.resize(7);
  EXPECT_TRUE(detail::triage(*shortPix, Rect{0, 0, 1, 1}, path, "", 0, f.detectors()).spots.empty());
  const TriageResult one = detail::triage(*NewRGB(1, 1), std::nullopt, path, "", 0, f.detectors());
  EXPECT_TRUE(one.spots.empty());
  EXPECT_EQ(one.pixels, 0);
  // NaN film: nothing is found; a box gives nothing, a path is traced.
  auto nan = grey(200, 150, std::nanf(""));
  EXPECT_TRUE(detail::triage(*nan, Rect{0.1, 0.1, 0.5, 0.5}, {}, "", 0, f.detectors()).spots.empty());
  const TriageResult traced = detail::triage(*nan, std::nullopt, path, "", 0, f.detectors());
  EXPECT_TRUE(traced.traced);
  EXPECT_EQ(traced.pixels, 0);
  // A path of a billion pixels clamps to [-1, 2] and the spots stop at
  // 20000.
  const TriageResult far = detail::triage(*grey(300, 200), std::nullopt, std::vector<PathPoint>{{0, 0.5}, {1e9, 0.5}},
                                          "", std::numeric_limits<double>::max(), f.detectors());
  EXPECT_TRUE(far.traced);
  EXPECT_LE(far.spots.size(), kMaxTriageSpots);
  EXPECT_LE(far.spots.back().X, 2.0);
}

TEST(Triage, JSON) {
  TriageRequest req;
  req.width = 0.01;
  EXPECT_EQ(base::json::Marshal(req), R"({"width":0.01})");
  base::json::Unmarshal(R"({"box": {"X": 0.1, "Y": 0.2, "W": 0.3, "H": 0.4}, "path": [[0.5, 0.25]], "width": 2})", req);
  EXPECT_EQ(req.box, (Rect{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(req.path, (std::vector<PathPoint>{{0.5, 0.25}}));
  EXPECT_EQ(base::json::Marshal(req), R"({"box":{"X":0.1,"Y":0.2,"W":0.3,"H":0.4},"path":[[0.5,0.25]],"width":2})");
  TriageResult res{{{0.5, 0.25, 0.01}}, 12, true};
  EXPECT_EQ(base::json::Marshal(res), R"({"spots":[{"x":0.5,"y":0.25,"r":0.01}],"pixels":12,"traced":true})");
}

// On ImageMagick film (Gaussian grain) with a 1-px Bezier hair 3 % darker:
// a path along the hair is not traced and its spots cover the hair; a path
// over clean film is traced.
TEST(Triage, ImageMagickHair) {
  testutil::TempDir dir;
  const int W = 800, H = 600;
  const std::string bez = "bezier 150,300 300,180 500,420 650,280";
  const std::string d = dir.path();
  const std::string cmd = "cd '" + d +
                          "' && convert -size 800x600 xc:'gray(50%)' -stroke 'gray(48.5%)' -strokewidth 1 " +
                          "-fill none -draw '" + bez + "' -seed 7 -attenuate 0.1 +noise Gaussian -depth 16 " +
                          "-endian LSB gray:pic.raw && convert -size 800x600 xc:black -stroke white -strokewidth 1 " +
                          "-fill none -draw '" + bez + "' -depth 8 gray:hair.raw";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto raw = testutil::ReadRaw<uint16_t>(dir / "pic.raw");
  const auto truth = testutil::ReadRaw<uint8_t>(dir / "hair.raw");
  ASSERT_EQ(raw.size(), static_cast<size_t>(W) * H);
  auto p = NewRGB(W, H);
  for (size_t i = 0; i < raw.size(); ++i) p->Pix[3 * i] = p->Pix[3 * i + 1] = p->Pix[3 * i + 2] = raw[i] / 65535.0f;
  // The path: the cubic through the same control points, every 1/20.
  const double cx[] = {150, 300, 500, 650}, cy[] = {300, 180, 420, 280};
  std::vector<PathPoint> path;
  for (int i = 0; i <= 20; ++i) {
    const double t = i / 20.0, u = 1 - t;
    const double b[] = {u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t};
    path.push_back({(b[0] * cx[0] + b[1] * cx[1] + b[2] * cx[2] + b[3] * cx[3]) / W,
                    (b[0] * cy[0] + b[1] * cy[1] + b[2] * cy[2] + b[3] * cy[3]) / H});
  }
  const TriageResult got = Triage(*p, std::nullopt, path, "", 8.0 / W);
  EXPECT_FALSE(got.traced);
  int64_t all = 0, covered = 0;
  for (size_t k = 0; k < truth.size(); ++k) {
    if (truth[k] < 128) continue;
    ++all;
    const double x = static_cast<double>(k % W) + 0.5, y = static_cast<double>(k / W) + 0.5;
    for (const Spot& s : got.spots) {
      if (std::hypot(s.X * W - x, s.Y * H - y) <= 2.5) {
        ++covered;
        break;
      }
    }
  }
  EXPECT_GE(static_cast<double>(covered), 0.9 * static_cast<double>(all)) << covered << " of " << all;

  // The same path moved 150 px down lies over clean grain.
  std::vector<PathPoint> clean = path;
  for (auto& q : clean) q[1] += 150.0 / H;
  const TriageResult traced = Triage(*p, std::nullopt, clean, "", 8.0 / W);
  EXPECT_TRUE(traced.traced);
  const auto want = dense(clean, W, H, 0.8 * 4);
  ASSERT_GE(traced.spots.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(traced.spots[i], (Spot{want[i][0] / W, want[i][1] / H, 4.0 / W})) << i;
  }
}

}  // namespace
}  // namespace pelorin::imgproc
