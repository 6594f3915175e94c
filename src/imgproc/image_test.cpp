#include "imgproc/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/budget.h"
#include "base/clock.h"
#include "base/pool.h"
#include "base/time.h"
#include "imgproc/budget.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using testutil::Ramp;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- ParallelRows ----

struct Band {
  int y0, y1;
  std::thread::id thread;
};

std::vector<Band> RecordBands(int procs, int n) {
  base::ScopedProcessorCount pin(procs);
  std::mutex mu;
  std::vector<Band> bands;
  ParallelRows(n, [&](int y0, int y1) {
    std::lock_guard<std::mutex> lock(mu);
    bands.push_back({y0, y1, std::this_thread::get_id()});
  });
  std::sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.y0 < b.y0; });
  return bands;
}

TEST(ParallelRows, BandLayouts) {
  struct Case {
    int procs, n;
    std::vector<std::pair<int, int>> want;
    bool inline_;  // one call on the calling thread
    int maxThreads;
  };
  std::vector<std::pair<int, int>> tenOnes, thousand;
  for (int i = 0; i < 10; ++i) tenOnes.push_back({i, i + 1});
  for (int s = 0; s < 1000; s += 32) thousand.push_back({s, std::min(1000, s + 32)});
  const std::vector<Case> cases = {
      {8, 0, {{0, 0}}, true, 1},
      {1, 100, {{0, 100}}, true, 1},
      {8, 1, {{0, 1}}, true, 1},  // one row: one worker
      {4, 10, tenOnes, false, 4},
      {8, 1000, thousand, false, 8},
      {3, 2, {{0, 1}, {1, 2}}, false, 2},  // workers = min(n, processors)
      {2, 17, {{0, 3}, {3, 6}, {6, 9}, {9, 12}, {12, 15}, {15, 17}}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " rows on " << c.procs << " processors");
    const auto bands = RecordBands(c.procs, c.n);
    std::vector<std::pair<int, int>> got;
    std::set<std::thread::id> threads;
    for (const auto& b : bands) {
      got.push_back({b.y0, b.y1});
      threads.insert(b.thread);
    }
    EXPECT_EQ(got, c.want);
    if (c.inline_) {
      ASSERT_EQ(threads.size(), 1u);
      EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    } else {
      EXPECT_LE(static_cast<int>(threads.size()), c.maxThreads);
      EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "a caller the pool can serve must not run bands itself";
    }
  }
  // The last band of 1000 rows on 8 processors is 8 rows.
  EXPECT_EQ(thousand.back(), std::make_pair(992, 1000));
}

TEST(ParallelRows, RowCountNearIntLimit) {
  // A proxy of 0 x 2^31-1 pixels is a valid file; its rows must not
  // overflow the band arithmetic.
  const int n = std::numeric_limits<int>::max();
  const auto bands = RecordBands(8, n);
  ASSERT_EQ(bands.size(), 32u);
  EXPECT_EQ(bands.front().y0, 0);
  for (size_t i = 1; i < bands.size(); ++i) EXPECT_EQ(bands[i].y0, bands[i - 1].y1);
  EXPECT_EQ(bands.back().y1, n);
}

TEST(ParallelRows, ThrowingBandReachesCaller) {
  base::ScopedProcessorCount pin(4);
  std::atomic<int> active{0};
  std::atomic<int> started{0};
  try {
    ParallelRows(64, [&](int y0, int y1) {
      ++active;
      ++started;
      volatile double sink = 0;
      for (int i = 0; i < 20000; ++i) sink = sink + i;
      --active;
      if (y0 <= 20 && 20 < y1) throw base::Error("band failed");
    });
    FAIL() << "no exception";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "band failed");
  }
  // Every band that started has ended before the call returned.
  EXPECT_EQ(active.load(), 0);
  EXPECT_GE(started.load(), 1);

  // Inline (one worker) an exception simply propagates.
  base::ScopedProcessorCount one(1);
  EXPECT_THROW(ParallelRows(5, [](int, int) { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(ParallelRows, CoversEveryRowOnThisMachine) {
  for (int n : {1, 2, 7, 63, 64, 65, 1001}) {
    std::vector<int> hits(static_cast<size_t>(n), 0);
    ParallelRows(n, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) ++hits[static_cast<size_t>(y)];
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n) << n;
  }
}

// A band that itself calls ParallelRows, nested deeper than the pool has
// workers and from several threads at once, so that every worker waits
// inside a band: every call still ends, and every band at every level runs
// once (the leaf count is exact).
long NestedRows(int depth) {
  if (depth == 0) return 1;
  std::atomic<long> leaves{0};
  ParallelRows(2, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) leaves += NestedRows(depth - 1);
  });
  return leaves.load();
}

TEST(ParallelRows, NestedDeeperThanThePoolFromManyCallers) {
  base::ScopedProcessorCount pin(4);
  ParallelRows(64, [](int, int) {});  // start the workers
  const int depth = std::max(base::PoolWorkers(), 4) + 2;
  std::vector<long> got(4, 0);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < got.size(); ++c) callers.emplace_back([&, c] { got[c] = NestedRows(depth); });
  for (auto& t : callers) t.join();
  for (long g : got) EXPECT_EQ(g, 1L << depth);
}

// ---- Picture basics ----

// NewRGB zeroes every sample, also in memory that just held a picture;
// NewRGBUninit gives the same size and no infrared plane.
TEST(RGB, NewRGBZeroesReusedMemory) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {7, 3}, {64, 48}, {500, 400}}) {
    {
      auto used = NewRGBUninit(w, h);
      std::fill(used->Pix.begin(), used->Pix.end(), 7.5f);
    }
    auto p = NewRGB(w, h);
    ASSERT_EQ(p->Pix.size(), size_t(w) * h * 3);
    EXPECT_EQ(std::count(p->Pix.begin(), p->Pix.end(), 0.0f), static_cast<ptrdiff_t>(p->Pix.size())) << w << "x" << h;
    auto u = NewRGBUninit(w, h);
    EXPECT_EQ(u->W, w);
    EXPECT_EQ(u->H, h);
    EXPECT_EQ(u->Pix.size(), size_t(w) * h * 3);
    EXPECT_TRUE(u->IR.empty());
  }
  EXPECT_THROW(NewRGBUninit(2, -1), std::invalid_argument);
}

// A freed picture of a full-size load's size is kept only for
// NewRGBOverwritten, whose caller overwrites every sample: NewRGB still
// gives zeros and NewRGBUninit fresh memory beside it. The kept block is
// counted in the decode budget, and a decode that would otherwise wait or
// ReturnFreedMemory drops it.
TEST(RGB, OnlyNewRGBOverwrittenTakesAFreedPictureOfItsSize) {
  constexpr int w = 2400, h = 2400;  // 69 MB of samples, above kKeepBytes
  constexpr size_t bytes = size_t{w} * h * 3 * sizeof(float);
  static_assert(bytes >= detail::kKeepBytes);
  // A clock that stands still: no block is given back for lack of time
  // however slowly this runs (sanitizers); moved on at the end.
  static base::FakeClock clock;
  base::SetKeepBudget(DecodeBudget(), clock, std::chrono::seconds(1));
  base::ReturnFreedMemory();
  const uint64_t held = DecodeBudget().Held();
  const float* old = nullptr;
  {
    auto a = NewRGBOverwritten(w, h);
    std::fill(a->Pix.begin(), a->Pix.end(), 7.5f);
    old = a->Pix.data();
  }
  EXPECT_EQ(base::KeptBytes(), bytes);
  EXPECT_EQ(DecodeBudget().Held(), held + bytes);
  {
    auto z = NewRGB(w, h);
    EXPECT_NE(z->Pix.data(), old);
    EXPECT_EQ(std::count(z->Pix.begin(), z->Pix.end(), 0.0f), static_cast<ptrdiff_t>(z->Pix.size()));
    auto u = NewRGBUninit(w, h);
    EXPECT_NE(u->Pix.data(), old);
  }
  EXPECT_EQ(base::KeptBytes(), bytes);
  {
    auto b = NewRGBOverwritten(w, h);
    EXPECT_EQ(b->Pix.data(), old);
    EXPECT_EQ(base::KeptBytes(), 0u);
    EXPECT_EQ(DecodeBudget().Held(), held);
  }
  ASSERT_EQ(base::KeptBytes(), bytes);
  {
    // Room for the request only without the kept block.
    testutil::ScopedDecodeBudget tight(held + bytes + (uint64_t{16} << 20));
    base::Reservation r = ReserveDecode(w, h, uint64_t{10} << 20);
    EXPECT_EQ(base::KeptBytes(), 0u);
  }
  { auto c = NewRGBOverwritten(w, h); }
  ASSERT_EQ(base::KeptBytes(), bytes);
  base::ReturnFreedMemory();
  EXPECT_EQ(base::KeptBytes(), 0u);
  EXPECT_EQ(DecodeBudget().Held(), held);
  // Idle for the keep time: given back.
  { auto d = NewRGBOverwritten(w, h); }
  ASSERT_EQ(base::KeptBytes(), bytes);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(base::KeptBytes(), 0u);
  EXPECT_EQ(DecodeBudget().Held(), held);
}

TEST(RGB, NewCloneAt) {
  auto p = NewRGB(3, 2);
  EXPECT_EQ(p->W, 3);
  EXPECT_EQ(p->H, 2);
  EXPECT_EQ(p->Pix, Samples(18, 0.0f));
  EXPECT_TRUE(p->IR.empty());
  EXPECT_THROW(NewRGB(-1, 2), std::invalid_argument);
  EXPECT_TRUE(NewRGB(0, 0)->Pix.empty());

  auto r = Ramp(3, 2);
  r->IR = {1, 2, 3, 4, 5, 6};
  auto c = r->Clone();
  EXPECT_NE(c.get(), r.get());
  EXPECT_EQ(c->Pix, r->Pix);
  EXPECT_EQ(c->IR, r->IR);
  c->Pix[0] = 99;
  c->IR[0] = 99;
  EXPECT_EQ(r->Pix[0], 0.0f);
  EXPECT_EQ(r->IR[0], 1.0f);
  // Sample c of pixel (x, y) is element (y*W + x)*3 + c.
  EXPECT_EQ(r->At(2, 1), (std::array<float, 3>{15 * 0.25f, 16 * 0.25f, 17 * 0.25f}));
}

TEST(Rect, Full) {
  struct Case {
    Rect r;
    bool full;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, true},       {{0.2, 0.2, 0, 0.5}, true}, {{0.2, 0.2, 0.5, -1}, true},
      {{0, 0, 1, 1}, true},       {{-0.1, 0, 1.2, 1}, true},  {{0.1, 0, 1, 1}, false},
      {{0, 0, 0.99, 1}, false},   {{0.25, 0.25, 0.5, 0.5}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.Full(), c.full) << c.r.X << "," << c.r.Y << "," << c.r.W << "," << c.r.H;
  }
}

TEST(Records, JSON) {
  Rect r{0.1, 0.2, 0.5, 0.25};
  EXPECT_EQ(base::json::Marshal(r), R"({"X":0.1,"Y":0.2,"W":0.5,"H":0.25})");
  Rect back;
  base::json::UnmarshalAll(R"({"X":0.1,"Y":0.2,"W":0.5,"H":0.25})", back);
  EXPECT_EQ(back, r);
  EXPECT_EQ(base::json::Marshal(Rect{}), R"({"X":0,"Y":0,"W":0,"H":0})");

  Meta m;
  m.FullW = 6000;
  m.FullH = 4000;
  m.Make = "Canon";
  m.Model = "EOS R5";
  m.Lens = "RF 100mm";
  m.ISO = 100;
  m.ExposureSec = 0.01;
  m.FNumber = 8;
  m.Time = base::Time::Date(2026, 3, 1, 10, 20, 30, 500000000);
  m.CamToSRGB = {1.7f, -0.6f, -0.1f, -0.2f, 1.5f, -0.3f, 0, -0.5f, 1.5f};
  m.Raw = true;
  const std::string want =
      R"({"FullW":6000,"FullH":4000,"Make":"Canon","Model":"EOS R5","Lens":"RF 100mm","ISO":100,)"
      R"("ExposureSec":0.01,"FNumber":8,"Time":"2026-03-01T10:20:30.5Z",)"
      R"("CamToSRGB":[1.7,-0.6,-0.1,-0.2,1.5,-0.3,0,-0.5,1.5],"Raw":true,"Scanned":false,"Linear":false})";
  EXPECT_EQ(base::json::Marshal(m), want);
  Meta mb;
  base::json::UnmarshalAll(want, mb);
  EXPECT_EQ(base::json::Marshal(mb), want);
  EXPECT_TRUE(mb.Time.Equal(m.Time));
  EXPECT_EQ(mb.CamToSRGB, m.CamToSRGB);
}

// ---- Bilinear ----

TEST(Bilinear, Positions) {
  // 3 x 2 picture; red of pixel (x, y) is x + 10*y.
  auto p = NewRGB(3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      float* s = p->Pix.data() + (y * 3 + x) * 3;
      s[0] = static_cast<float>(x + 10 * y);
      s[1] = -s[0];
      s[2] = 2.5f;
    }
  struct Case {
    double x, y;
    float red;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},          // corner: pixel (0, 0) exactly
      {3, 2, 12},         // (W, H): pixel (W-1, H-1) exactly
      {1.5, 0.5, 1},      // a pixel centre
      {2.0, 0.5, 1.5},    // halfway across
      {1.5, 1.0, 6},      // halfway down
      {2.0, 1.0, 6.5},    // between four pixels
      {1.75, 0.5, 1.25},  // a quarter across
      {-50, 0.5, 0},      // outside: edge repeats
      {50, 50, 12},
      {-1e300, 1e300, 10},
      {kInf, -kInf, 2},   // non-finite: mapped to the edge
      {-kInf, kInf, 10},
      {kNaN, 0.5, 0},     // NaN counts as 0
      {2.5, kNaN, 2},
      {kNaN, kNaN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    const auto v = p->Bilinear(c.x, c.y);
    EXPECT_EQ(v[0], c.red);
    EXPECT_EQ(v[1], -c.red);
    EXPECT_EQ(v[2], 2.5f);
  }
}

TEST(Bilinear, EmptyPictureGivesZeros) {
  for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}}) {
    auto p = NewRGB(w, h);
    for (double x : {0.0, 0.5, -3.0, kNaN}) {
      EXPECT_EQ(p->Bilinear(x, x), (std::array<float, 3>{0, 0, 0}));
    }
  }
}

TEST(Bilinear, LerpsInFloat) {
  // tx = 1/3 is narrowed to float before the lerp: the result is the float
  // expression, not the double one.
  auto p = NewRGB(2, 1);
  p->Pix = {0.1f, 0, 0, 0.7f, 0, 0};
  const double x = 0.5 + 1.0 / 3.0;
  const float tx = static_cast<float>(x - 0.5);
  const float want = 0.1f + (0.7f - 0.1f) * tx;
  EXPECT_EQ(p->Bilinear(x, 0.5)[0], want);
}

// ---- Resize ----

TEST(Resize, SameSizeIsExact) {
  auto p = testutil::Random(7, 5, 1, -2, 3);
  auto r = p->Resize(7, 5);
  EXPECT_NE(r.get(), p.get());
  EXPECT_EQ(r->Pix, p->Pix);
}

TEST(Resize, HalvingAveragesBlocks) {
  auto p = testutil::Random(8, 6, 2);
  auto r = p->Resize(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) s += p->At(2 * x + dx, 2 * y + dy)[c];
        EXPECT_FLOAT_EQ(r->At(x, y)[c], static_cast<float>(s / 4));
      }
}

TEST(Resize, ThreeToTwoWeights) {
  auto p = NewRGB(3, 1);
  p->Pix = {1, 2, 3, 10, 20, 30, 100, 200, 300};
  auto r = p->Resize(2, 1);
  for (int c = 0; c < 3; ++c) {
    const double p0 = p->Pix[c], p1 = p->Pix[3 + c], p2 = p->Pix[6 + c];
    EXPECT_EQ(r->Pix[c], static_cast<float>((p0 + 0.5 * p1) / 1.5));
    EXPECT_EQ(r->Pix[3 + c], static_cast<float>((0.5 * p1 + p2) / 1.5));
  }
}

TEST(Resize, MixedDirectionsTakeAreaPath) {
  // Half the width, twice the height: pairs of columns are averaged and each
  // source row is repeated, not interpolated.
  auto p = Ramp(4, 3);
  auto r = p->Resize(2, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 3; ++c) {
        const double want = (static_cast<double>(p->At(2 * x, y / 2)[c]) + p->At(2 * x + 1, y / 2)[c]) / 2;
        EXPECT_EQ(r->At(x, y)[c], static_cast<float>(want)) << x << "," << y;
      }
}

TEST(Resize, GrowingUsesBilinear) {
  auto p = Ramp(3, 2);
  auto r = p->Resize(6, 5);
  const double sx = 3.0 / 6, sy = 2.0 / 5;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(r->At(x, y), p->Bilinear(sx * (x + 0.5), sy * (y + 0.5)));
}

TEST(Resize, InfraredPlane) {
  auto p = Ramp(4, 2);
  p->IR = {0, 1, 2, 3, 4, 5, 6, 7};
  auto r = p->Resize(2, 1);
  EXPECT_EQ(r->IR, (Samples{2.5f, 4.5f}));
  // Growing carries it too, through the same filter.
  auto g = p->Resize(8, 4);
  ASSERT_EQ(g->IR.size(), 32u);
  EXPECT_EQ(g->IR[0], 0.0f);
  EXPECT_EQ(g->IR[31], 7.0f);
  // A plane of another length is dropped.
  p->IR = {1, 2, 3};
  EXPECT_TRUE(p->Resize(2, 1)->IR.empty());
  // A picture without pixels resizes to zeros and no plane.
  auto e = NewRGB(0, 0)->Resize(3, 2);
  EXPECT_EQ(e->Pix, Samples(18, 0.0f));
  EXPECT_TRUE(e->IR.empty());
}

// ---- FitLongEdge ----

TEST(FitLongEdge, Sizes) {
  struct Case {
    int w, h, m, ow, oh;
  };
  const std::vector<Case> cases = {
      {3000, 7000, 2000, 857, 2000},
      {7000, 3000, 2000, 2000, 857},
      {10, 5, 5, 5, 3},  // 2.5 rounds away from zero
      {5, 10, 5, 3, 5},
      {10, 1, 1, 1, 1},  // at least 1
      {6, 6, 3, 3, 3},
  };
  for (const auto& c : cases) {
    auto p = NewRGB(c.w, c.h);
    auto r = p->FitLongEdge(c.m);
    EXPECT_EQ(r->W, c.ow) << c.w << "x" << c.h << " at " << c.m;
    EXPECT_EQ(r->H, c.oh) << c.w << "x" << c.h << " at " << c.m;
  }
}

TEST(FitLongEdge, ReturnsSamePictureWhenItFits) {
  auto p = NewRGB(4096, 3000);
  EXPECT_EQ(p->FitLongEdge(4096).get(), p.get());
  auto q = NewRGB(10, 10);
  EXPECT_EQ(q->FitLongEdge(11).get(), q.get());
  EXPECT_NE(q->FitLongEdge(9).get(), q.get());
}

// ---- Rotate90 ----

TEST(Rotate90, Mappings) {
  // 3 x 2 with red = letter index:  a b c / d e f
  auto p = NewRGB(3, 2);
  for (int i = 0; i < 6; ++i) p->Pix[static_cast<size_t>(i) * 3] = static_cast<float>(i);
  p->IR = {1, 1, 1, 1, 1, 1};
  auto reds = [](const RGBPtr& r) {
    std::vector<int> v;
    for (size_t i = 0; i < r->Pix.size(); i += 3) v.push_back(static_cast<int>(r->Pix[i]));
    return v;
  };
  struct Case {
    int k;
    bool mirror;
    int w, h;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {1, false, 2, 3, {3, 0, 4, 1, 5, 2}},   // clockwise: d a / e b / f c
      {2, false, 3, 2, {5, 4, 3, 2, 1, 0}},
      {3, false, 2, 3, {2, 5, 1, 4, 0, 3}},
      {-1, false, 2, 3, {2, 5, 1, 4, 0, 3}},  // -1 is 3
      {7, false, 2, 3, {2, 5, 1, 4, 0, 3}},
      {0, true, 3, 2, {2, 1, 0, 5, 4, 3}},    // mirror only
      {4, true, 3, 2, {2, 1, 0, 5, 4, 3}},
      {1, true, 2, 3, {5, 2, 4, 1, 3, 0}},    // flip first, then turn: f c / e b / d a
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " mirror=" << c.mirror);
    auto r = p->Rotate90(c.k, c.mirror);
    EXPECT_NE(r.get(), p.get());
    EXPECT_EQ(r->W, c.w);
    EXPECT_EQ(r->H, c.h);
    EXPECT_EQ(reds(r), c.want);
    EXPECT_TRUE(r->IR.empty());
  }
  EXPECT_EQ(p->Rotate90(0, false).get(), p.get());
  EXPECT_EQ(p->Rotate90(-4, false).get(), p.get());
}

// ---- Curves and matrices ----

TEST(Curves, SRGB) {
  EXPECT_EQ(SRGBToLinear(0.04045), 0.04045 / 12.92);
  EXPECT_NEAR(SRGBToLinear(0.04045), 0.0031308, 1e-7);
  EXPECT_EQ(LinearToSRGB(1), 0.9999999999999999);
  EXPECT_NEAR(SRGBToLinear(128.0 / 255), 0.2158605, 1e-6);
  EXPECT_EQ(SRGBToLinear(-0.5), -0.5 / 12.92);  // no clamping
  EXPECT_GT(LinearToSRGB(2), 1.0);
  for (double v : {0.001, 0.01, 0.2, 0.5, 0.9}) EXPECT_NEAR(SRGBToLinear(LinearToSRGB(v)), v, 1e-12);
}

TEST(Matrix, Invert3) {
  using M = std::array<double, 9>;
  const M id = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(invert3(M{2, 0, 0, 0, 4, 0, 0, 0, 8}), (M{0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125}));
  EXPECT_EQ(invert3(M{1, 2, 3, 2, 4, 6, 0, 1, 1}), id);  // singular
  EXPECT_EQ(invert3(M{1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1e-3}), id);  // |det| = 1e-13
  const M a = {0.6, 0.3, 0.1, 0.2, 0.7, 0.1, 0.05, 0.15, 0.8};
  const M inv = invert3(a);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += a[r * 3 + k] * inv[k * 3 + c];
      EXPECT_NEAR(s, r == c ? 1 : 0, 1e-12);
    }
}

}  // namespace
}  // namespace pelorin::imgproc
