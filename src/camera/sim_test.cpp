/*
 * Tests the simulated camera by driving its settings, focus, zoom, live view and captures, and
 * comparing what it reports or samples with worked values. Most tests run on a fake clock with a
 * fixed noise seed, so live-view ticks and film movement progress only when the test advances the
 * clock, while capture and plate sampling run for real. Where the clock drives a frame, the test
 * first waits for the ticker to be pending and only then advances. JSON, JPEG and PNG output goes
 * through a temporary directory to outside command-line tools, and a test whose tool is missing
 * ends early.
 */
#include "camera/sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "neg/colour.h"

namespace pelorin::camera {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// The range constructor keeps zero bytes, so binary JPEG and PNG data reach writeFile whole.
std::string str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// A simulator on a fake clock with a fixed noise seed.
struct SimRig {
  // The member order matters: clock and seed are built before sim and destroyed after it, as the
  // Sim constructor requires of both.
  base::FakeClock clock;
  std::function<uint64_t()> seed = [] { return uint64_t(12345); };
  // The wrapper looks up the seed member on each call instead of copying it, so a test can replace
  // r.seed after construction and the next sample uses the new function.
  Sim sim{clock, [this] { return seed(); }};
};

TEST(Sim, StatusAndItsJSON) {
  SimRig r;
  Status st = r.sim.Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Model, "Simulated EOS R5");
  EXPECT_EQ(st.Serial, "SIM0001");
  EXPECT_EQ(st.Transport, "simulator");
  EXPECT_EQ(st.Battery, 87);
  EXPECT_EQ(st.Shots, 999);
  EXPECT_FALSE(st.LiveView);
  EXPECT_EQ(st.Zoom, 1);
  EXPECT_FALSE(st.Busy);
  EXPECT_TRUE(st.Simulated);
  EXPECT_FALSE(st.Lost);
  EXPECT_EQ(st.Settings.at("iso").Value, 72u);
  EXPECT_EQ(st.Settings.at("tv").Value, 104u);
  EXPECT_EQ(st.Settings.at("av").Value, 56u);
  EXPECT_EQ(st.Settings.at("iso").Label, "100");
  EXPECT_EQ(st.Settings.at("tv").Label, "1/60");
  EXPECT_EQ(st.Settings.at("av").Label, "f/8");
  EXPECT_EQ(st.Settings.at("tv").Options.front(), (SettingOption{56, "1\""}));
  EXPECT_EQ(st.Settings.at("tv").Options.back(), (SettingOption{152, "1/4000"}));

  // The checks above need no tool; only the JSON half is skipped without jq.
  if (!testutil::haveTool("jq")) GTEST_SKIP() << "jq missing";
  TempDir dir;
  testutil::writeFile(dir / "st.json", base::json::Marshal(st));
  auto jq = [&](const std::string& filter) {
    return testutil::output("jq -c '" + filter + "' " + dir / "st.json");
  };
  // Pins the key order as well as the names. Lost is false and has no key at all, whereas busy,
  // also false, keeps its key.
  EXPECT_EQ(jq("keys_unsorted"),
            R"(["connected","model","serial","transport","battery","shots","liveView","zoom",)"
            R"("settings","busy","simulated"])"
            "\n");
  EXPECT_EQ(jq(".settings|keys_unsorted"), "[\"av\",\"iso\",\"tv\"]\n");
  // Codes step by 8, so tv from 56 to 152 gives (152 - 56) / 8 + 1 = 13 options, and iso from 72
  // to 104 gives 5.
  EXPECT_EQ(jq("[.settings.av,.settings.iso,.settings.tv|.options|length]"), "[7,5,13]\n");
  EXPECT_EQ(jq("[.settings.iso.options[].value]"), "[72,80,88,96,104]\n");

  // The same after Close.
  r.sim.Close();
  // A second Close must be harmless, and the status afterwards must equal the one taken at the
  // start, Connected included.
  r.sim.Close();
  EXPECT_EQ(r.sim.Status(), st);
}

TEST(Sim, GainFollowsTheExposureCodes) {
  SimRig r;
  EXPECT_EQ(r.sim.gain(), 1);
  struct Case {
    const char* name;
    uint32_t code;
    double gain;
  };
  // Each case is a distance from the starting codes in steps of 8, one stop each. For tv 0 that is
  // 104 / 8 = 13 stops brighter, and 2^13 = 8192; the code need not be one of the listed options.
  const Case cases[] = {{"tv", 104, 1}, {"tv", 96, 2}, {"tv", 112, 0.5}, {"iso", 80, 2},
                        {"av", 64, 0.5}, {"tv", 0, 8192}};
  for (const auto& c : cases) {
    r.sim.SetSetting(c.name, c.code);
    EXPECT_DOUBLE_EQ(r.sim.gain(), c.gain) << c.name << " " << c.code;
    // Puts all three codes back, so each case is measured from a gain of 1 and does not build on
    // the one before.
    for (auto [name, code] : {std::pair{"iso", 72}, {"tv", 104}, {"av", 56}}) {
      r.sim.SetSetting(name, uint32_t(code));
    }
  }
}

TEST(Sim, SetSettingLogsAndRefusesOtherNames) {
  SimRig r;
  r.sim.SetSetting("iso", 80);
  r.sim.SetSetting("av", 0xFFFFFFFF);  // any code is taken
  auto lines = r.sim.DebugEvents();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d PropValueChanged iso=0x50)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" PropValueChanged av=0xffffffff")) << lines[1];
  EXPECT_EQ(r.sim.Status().Settings.at("iso").Value, 80u);
  // A refused name must throw and must also leave the event log untouched, which the line count
  // below confirms.
  EXPECT_EQ(testutil::errorText([&] { r.sim.SetSetting("shutter", 1); }),
            R"(unknown setting "shutter")");
  EXPECT_EQ(r.sim.DebugEvents().size(), 2u);
}

TEST(Sim, FocusSteps) {
  SimRig r;
  EXPECT_EQ(r.sim.focus(), 2.5);
  struct Case {
    std::vector<int> steps;
    double change;
  };
  // Sizes 1, 2 and 3 move the focus by 0.08, 0.4 and 1.5, with the sign giving the direction; 0
  // and sizes above 3 do nothing. INT_MIN is included because negating it to get its size would
  // overflow an int.
  const Case cases[] = {
      {{2, -2}, 0}, {{5}, 0},     {{0}, 0},          {{INT_MIN, INT_MAX}, 0},
      {{1}, 0.08},  {{-2}, -0.4}, {{3, 3, 3}, 4.5},  {{-3, -3, -3, -3, -3}, -7.5},
  };
  for (const auto& c : cases) {
    // The focus is not reset between cases, so each is judged by its change. The changes add up to
    // the final position checked after the loop, 2.5 + 0.08 - 0.4 + 4.5 - 7.5 = -0.82.
    const double before = r.sim.focus();
    for (int s : c.steps) r.sim.Focus(s);
    EXPECT_NEAR(r.sim.focus() - before, c.change, 1e-12) << c.steps.front();
  }
  // No bounds: the sum of the cases went below zero; the blur follows |focus|.
  EXPECT_NEAR(r.sim.focus(), 2.5 + 0.08 - 0.4 + 4.5 - 7.5, 1e-12);
  EXPECT_NEAR(r.sim.liveArea().blur, 3 * 0.82, 1e-12);
  r.sim.AutoFocus();
  EXPECT_EQ(r.sim.focus(), 0.03);
  EXPECT_EQ(r.sim.liveArea().blur, 3 * 0.03);  // below 0.5: a single tap, sharp
}

TEST(Sim, ZoomShowsItsArea) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int level;
    double x, y;
    int zoom;
    double x0, y0, spanW, spanH;
  };
  // The span is 3600 × 2400 divided by the zoom, centred on (x, y) and then pushed back inside the
  // plate. Zoom 10 at (0.5, 0.5) spans 360 × 240 and starts at 1800 - 180 = 1620 and 1200 - 120 =
  // 1080; at the right edge the start is limited to 3600 - 360 = 3240. A level of 7 falls back to
  // zoom 1.
  const Case cases[] = {
      {5, 0, 0, 5, 0, 0, 720, 480},            // the top-left fifth
      {7, 2, -1, 1, 0, 0, 3600, 2400},         // zoom 1, centre limited to (1, 0)
      {10, 2, -1, 10, 3240, 0, 360, 240},      // the top-right corner
      {10, 0.5, 0.5, 10, 1620, 1080, 360, 240},
      {5, inf, -inf, 5, 2880, 0, 720, 480},
  };
  SimRig r;
  for (const auto& c : cases) {
    r.sim.SetZoom(c.level, c.x, c.y);
    EXPECT_EQ(r.sim.Status().Zoom, c.zoom);
    auto a = r.sim.liveArea();
    EXPECT_EQ(a.x0, c.x0) << c.level << " " << c.x;
    EXPECT_EQ(a.y0, c.y0);
    EXPECT_EQ(a.spanW, c.spanW);
    EXPECT_EQ(a.spanH, c.spanH);
  }
  // NaN centres reach the sampler, which stays defined and makes a frame.
  r.sim.SetZoom(5, nan, nan);
  auto jpeg = r.sim.liveJPEG();
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xff);
  EXPECT_EQ(jpeg[1], 0xd8);
  // The sampler itself with coordinates beyond any integer.
  auto plate = r.sim.plate();
  for (double v : {nan, inf, -inf, 1e300, -1e300}) {
    // The same value serves as origin and span. Only the size is checked, 4 × 4 pixels of 4
    // samples = 64, since no particular colours are promised for such an area.
    auto px = sample(*plate, 1, 4, 4, v, v, v, v, 0, 0, 1);
    EXPECT_EQ(px.size(), 64u);
  }
}

TEST(Sim, LiveFramesComeOnTheTickerAndReachEveryReader) {
  SimRig r;
  r.clock.BlockUntilTimers(1);  // the ticker waits
  // Live view off: a tick makes no frame.
  r.clock.Advance(40ms);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  // The fake clock stands still during this wait; the context's own 20 ms limit ends it.
  EXPECT_TRUE(testutil::isError([&] { r.sim.LiveFrame(ctx, 0); }, base::ErrDeadlineExceeded));
  cancel();

  r.sim.SetLiveView(true);
  EXPECT_TRUE(r.sim.Status().LiveView);
  std::atomic<int> started{0};
  std::vector<std::future<LiveImage>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      // Counted just before the call, so a reader may not be waiting yet when the tick comes. That
      // does no harm: each asks for a frame after 0, and frame 1 answers it early or late.
      ++started;
      return r.sim.LiveFrame(base::Background(), 0);
    }));
  }
  testutil::eventually([&] { return started == 8; });
  r.clock.BlockUntilTimers(1);
  r.clock.Advance(40ms);
  std::shared_ptr<const std::vector<uint8_t>> first;
  for (auto& f : readers) {
    LiveImage img = f.get();
    EXPECT_EQ(img.Seq, 1u);
    if (!first) first = img.JPEG;
    // Comparing pointers, not bytes, shows that the frame is encoded once and its buffer shared by
    // all eight readers.
    EXPECT_EQ(img.JPEG.get(), first.get());
  }

  if (!testutil::haveTool("djpeg")) GTEST_SKIP() << "djpeg missing";
  TempDir dir;
  testutil::writeFile(dir / "live.jpg", str(*first));
  EXPECT_EQ(testutil::output("djpeg -pnm " + dir / "live.jpg" + " | head -c 11"), "P6\n960 640\n");

  // After Close no more frames arrive.
  r.sim.Close();
  r.clock.Advance(40ms);
  auto [c2, cancel2] = base::WithTimeout(base::Background(), 20ms);
  // Asks for a frame after 1 because frame 1 has already been made and would satisfy a request
  // after 0.
  EXPECT_TRUE(testutil::isError([&] { r.sim.LiveFrame(c2, 1); }, base::ErrDeadlineExceeded));
  cancel2();
}

TEST(Sim, AdvanceMirrorsThePlateAndBlursLiveViewWhileMoving) {
  SimRig r;
  // Holding this reference keeps the old plate alive and unchanged, as Advance puts a new plate in
  // place instead of editing the shared one.
  auto first = r.sim.plate();
  EXPECT_EQ(r.sim.liveArea().blur, 7.5);
  r.sim.Advance();
  auto mirrored = r.sim.plate();
  EXPECT_NE(first.get(), mirrored.get());
  const size_t w = 3600;
  for (size_t y : {0u, 1200u, 2399u}) {
    for (size_t x : {0u, 17u, 1800u, 3599u}) {
      for (size_t c = 0; c < 4; ++c) {
        // Column x must equal column 3599 - x of the original in all four channels. The sampled
        // rows and columns include both edges, where an index off by one would show.
        EXPECT_EQ(mirrored->Pix[(y * w + x) * 4 + c], first->Pix[(y * w + (3599 - x)) * 4 + c]);
      }
    }
  }
  const double moving = r.sim.liveArea().blur;
  // While the film moves, between 6 and 10 is added to the focus distance before the factor 3, so
  // the blur lies between 25.5 and 37.5 instead of 7.5.
  EXPECT_GE(moving, 3 * (2.5 + 6));
  EXPECT_LE(moving, 3 * (2.5 + 10));
  r.clock.Advance(799ms);
  EXPECT_GE(r.sim.liveArea().blur, 3 * (2.5 + 6));
  // The deadline is exclusive: at 799 ms the film still moves, at exactly 800 ms the blur is back
  // to that of the focus alone.
  r.clock.Advance(1ms);
  EXPECT_EQ(r.sim.liveArea().blur, 7.5);

  r.sim.Advance();
  auto back = r.sim.plate();
  // Two mirrorings cancel out, so every sample must match although the plate is a different
  // object.
  EXPECT_EQ(back->Pix, first->Pix);
  if (!testutil::haveTool("sha256sum")) return;
  TempDir dir;
  auto raw = [](const Plate& p) {
    return std::string(reinterpret_cast<const char*>(p.Pix.data()), p.Pix.size() * 2);
  };
  testutil::writeFile(dir / "a", raw(*first));
  testutil::writeFile(dir / "b", raw(*back));
  testutil::writeFile(dir / "m", raw(*mirrored));
  auto hash = [&](const std::string& f) {
    return testutil::output("sha256sum < " + dir / f + " | cut -c1-64");
  };
  EXPECT_EQ(hash("a"), hash("b"));
  EXPECT_NE(hash("a"), hash("m"));
}

TEST(Sim, SceneShowsTheChartAtEachPatchCentre) {
  const auto& chart = neg::CheckerLinearSRGB();
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 6; ++col) {
      // The chart covers u from 0.52 to 0.95 and v from 0.55 to 0.92 in 6 columns and 4 rows. The
      // first patch centre is therefore u = 0.52 + 0.43 / 12, about 0.556, and v = 0.55 + 0.37 /
      // 8, about 0.596. Exact equality holds only while scene returns the chart values unscaled.
      const double u = 0.52 + (col + 0.5) / 6 * 0.43, v = 0.55 + (row + 0.5) / 4 * 0.37;
      const auto got = scene(u, v);
      for (size_t c = 0; c < 3; ++c) EXPECT_EQ(got[c], chart[size_t(row * 6 + col)][c]);
    }
  }
  // Between patches: the dark surround.
  EXPECT_EQ(scene(0.52 + 0.43 / 6, 0.6), (std::array<double, 3>{0.01, 0.01, 0.01}));
  // The sun.
  EXPECT_EQ(scene(0.25, 0.25), (std::array<double, 3>{4, 3.8, 3.2}));
}

TEST(Sim, RenderNegativeIsTheSameEveryTime) {
  auto a = renderNegative(360, 240);
  auto b = renderNegative(360, 240);
  EXPECT_EQ(a->Pix, b->Pix);
  // Outside the strip: 0.0002 + 0.0015 of the light.
  EXPECT_EQ(a->Pix[0], uint16_t(0.95 * 0.0017 * 65535 + 0.5));
  EXPECT_EQ(a->Pix[3], 65535);
}

// The mean of the top 20 rows (outside the film strip) of a PNG, by
// ImageMagick.
double topMean(const TempDir& dir, const File& f) {
  testutil::writeFile(dir / f.Name, str(f.Data));
  return std::stod(testutil::output("convert " + dir / f.Name +
                                    " -crop 3600x20+0+0 -format '%[fx:mean]' info:"));
}

// A capture samples 3600 × 2400 pixels. At the starting focus the blur is 7.5, which means 17 taps
// for each of them; after AutoFocus it is 0.09, below the 0.5 limit, which means one.
TEST(Sim, CapturesAreSixteenBitPNGsThatFollowTheShutter) {
  if (!testutil::haveTool("pngcheck") || !testutil::haveTool("convert")) {
    GTEST_SKIP() << "pngcheck or imagemagick missing";
  }
  SimRig r;
  r.sim.AutoFocus();  // single-tap samples keep the captures quick
  TempDir dir;
  auto files = r.sim.Capture(base::Background(), CaptureRequest{"single", 0, {}, "", false});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "SIM_0001.PNG");
  EXPECT_EQ(files[0].EV, 0);
  testutil::writeFile(dir / "SIM_0001.PNG", str(files[0].Data));
  const std::string check = testutil::output("pngcheck -v " + dir / "SIM_0001.PNG");
  EXPECT_NE(check.find("3600 x 2400 image, 64-bit RGB+alpha, non-interlaced"), std::string::npos)
      << check;
  EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
  EXPECT_EQ(testutil::output("identify -format '%w %h %z' " + dir / "SIM_0001.PNG"), "3600 2400 16");

  const double base = topMean(dir, files[0]);
  r.sim.SetSetting("tv", 96);
  const double twice = topMean(dir, r.sim.Capture(base::Background(), {}).at(0));
  r.sim.SetSetting("tv", 112);
  const double half = topMean(dir, r.sim.Capture(base::Background(), {}).at(0));
  // The tv code 96 is 8 below the starting 104 and doubles the light, while 112 is 8 above and
  // halves it. Both ratios are taken against the first capture.
  EXPECT_NEAR(twice / base, 2, 0.03);
  EXPECT_NEAR(half / base, 0.5, 0.01);
  // Three exposures were made, and each lowers the remaining count by one from 999.
  EXPECT_EQ(r.sim.Status().Shots, 996);
}

TEST(Sim, AverageNamesFilesByTheRunningCount) {
  SimRig r;
  r.sim.AutoFocus();  // single-tap samples keep the captures quick
  auto files = r.sim.Capture(base::Background(), CaptureRequest{"average", 3, {}, "", false});
  ASSERT_EQ(files.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(files[size_t(i)].Name, "SIM_000" + std::to_string(i + 1) + ".PNG");
    EXPECT_EQ(files[size_t(i)].EV, 0);
    EXPECT_FALSE(files[size_t(i)].Stray);
  }
  EXPECT_EQ(r.sim.Status().Shots, 996);
}

TEST(Sim, HDRKeepsTheGivenOrderAndRestoresTheShutter) {
  SimRig r;
  r.sim.AutoFocus();  // single-tap samples keep the captures quick
  // Starts from a code other than the initial 104, so that a capture which reset the shutter to
  // its default instead of restoring it would fail below.
  r.sim.SetSetting("tv", 112);
  auto files = r.sim.Capture(base::Background(), CaptureRequest{"hdr", 0, {2, -2}, "", false});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].EV, 2);
  EXPECT_EQ(files[1].EV, -2);
  EXPECT_EQ(files[0].Name, "SIM_0001.PNG");
  EXPECT_EQ(files[1].Name, "SIM_0002.PNG");
  EXPECT_EQ(r.sim.tv(), 112u);
}

TEST(Sim, ContextEndingBetweenExposuresKeepsTheFirstFile) {
  SimRig r;
  r.sim.AutoFocus();  // single-tap samples keep the captures quick
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context ends while the first exposure is sampled.
  std::atomic<int> samples{0};
  // Each sample asks for a seed, which gives the test a hook inside the first exposure. That
  // exposure still finishes and is kept; the ended context is noticed before the second.
  r.seed = [&, cancel = cancel] {
    if (samples++ == 0) cancel();
    return uint64_t(1);
  };
  r.sim.SetSetting("tv", 96);
  try {
    r.sim.Capture(ctx, CaptureRequest{"hdr", 0, {2, -2}, "", false});
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled));
    EXPECT_EQ(e.Text(), "context canceled");
    // The error is both the context's error and a CaptureError, so a caller can recognise the
    // cancellation and still collect the files already taken.
    const CaptureError* ce = base::As<CaptureError>(e);
    ASSERT_NE(ce, nullptr);
    ASSERT_EQ(ce->Files().size(), 1u);
    EXPECT_EQ(ce->Files()[0].Name, "SIM_0001.PNG");
    EXPECT_EQ(ce->Files()[0].EV, 2);
  }
  // The shutter is restored on the failing path too.
  EXPECT_EQ(r.sim.tv(), 96u);
  // An ended context takes no exposure at all.
  EXPECT_THROW(r.sim.Capture(ctx, {}), CaptureError);
  // Only the one finished exposure counts, 999 - 1 = 998; the refused capture uses none.
  EXPECT_EQ(r.sim.Status().Shots, 998);
}

TEST(Sim, OtherModesTakeOneExposure) {
  SimRig r;
  r.sim.AutoFocus();  // single-tap samples keep the captures quick
  for (const char* mode : {"foo"}) {
    // An unknown mode ignores both the count of 9 and the two exposure steps.
    EXPECT_EQ(r.sim.Capture(base::Background(), CaptureRequest{mode, 9, {1, 2}, "", false}).size(),
              1u)
        << mode;
  }
}

TEST(Sim, CloseConcurrentlyAndNewSim) {
  auto cam = NewSim();
  // The cast goes sideways from the Camera interface to Advancer and works because Sim derives
  // from both; callers holding only a Camera can find the film advance this way.
  EXPECT_NE(dynamic_cast<Advancer*>(cam.get()), nullptr);
  // Two overlapping Close calls must both return, and the camera still reports itself connected
  // afterwards.
  std::thread a([&] { cam->Close(); }), b([&] { cam->Close(); });
  a.join();
  b.join();
  EXPECT_TRUE(cam->Status().Connected);
}

}  // namespace
}  // namespace pelorin::camera
