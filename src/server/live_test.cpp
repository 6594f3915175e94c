// The live analyser: the picture conversions and brightness measure, and
// the worker on a fake camera and a fake clock, with scripted detectors.
#include "server/live.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/sink.h"
#include "base/testing/testutil.h"
#include "camera/fake.h"
#include "imgproc/encode.h"
#include "server/app.h"
#include "server/testing/apitest.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using NJ = nlohmann::ordered_json;

std::vector<uint8_t> toBytes(const std::string& s) { return {s.begin(), s.end()}; }

// A flat w x h sRGB JPEG of linear value v in every channel.
std::vector<uint8_t> flatJPEG(int w, int h, float v) {
  // The same value in all three channels gives a neutral grey. Its luma equals the channel value
  // and its chroma is flat, so neither the JPEG's chroma sampling nor its block transform can move
  // a level the tests check.
  imgproc::RGB p;
  p.W = w;
  p.H = h;
  p.Pix.assign(static_cast<size_t>(w) * h * 3, v);
  std::string out;
  base::StringSink sink(out);
  imgproc::ToOutput(p, imgproc::Spaces.at("srgb")).JPEG(sink, 95);
  return toBytes(out);
}

TEST(LivePicture, MeasuredWidthFollowsTheStep) {
  struct Case {
    int w, outW, outH;
  };
  // The step is the smallest s whose integer quotient width / s is at most 640. 1922 / 3 is still
  // 640, so s is 3 and 16 rows become 5; 1923 / 3 is 641, so s goes to 4 and the result is 480 x
  // 4. 641 just misses s = 1 and drops to 320 x 8.
  for (const Case c : {Case{1920, 640, 5}, Case{1922, 640, 5}, Case{1923, 480, 4}, Case{640, 640, 16},
                       Case{641, 320, 8}}) {
    SCOPED_TRACE(c.w);
    const auto jpeg = toBytes(testing::jpegBytes(c.w, 16));
    const auto pic = toLinear(decodeLive(jpeg));
    EXPECT_EQ(pic->W, c.outW);
    EXPECT_EQ(pic->H, c.outH);
  }
}

TEST(LivePicture, WhiteAndBlackLevels) {
  // At width 64 the step is max(1, 64 / 320) = 1, so all 2048 pixels are sampled. They are equal
  // whole numbers, so mean and share come out without rounding and can be compared exactly.
  const LumaStats white = lumaStats(flatJPEG(64, 32, 1.0f));
  EXPECT_EQ(white.level, 255);
  EXPECT_EQ(white.clipped, 1.0);
  EXPECT_EQ(white.mean, 255.0);
  const LumaStats black = lumaStats(flatJPEG(64, 32, 0.0f));
  EXPECT_EQ(black.level, 0);
  EXPECT_EQ(black.clipped, 0.0);
  EXPECT_EQ(black.mean, 0.0);
}

TEST(LivePicture, BadBytesAreRefused) {
  auto good = flatJPEG(64, 32, 0.5f);
  // The first half of a valid file keeps its JPEG signature, so the refusal has to come from the
  // missing data and not from the opening bytes.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  // A header declaring 20000 x 8 pixels (SOF0 height and width fields).
  std::vector<uint8_t> huge = good;
  // After the two marker bytes come two of length, one of precision and two of height, which puts
  // the width at offsets 7 and 8, high byte first: 20000 is 0x4E, 0x20. The height stays 32, so
  // the picture is far below the pixel limit and it is the 16384 side limit that refuses it. The
  // bound i + 8 keeps the last write inside the vector.
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 7] = 20000 >> 8;
      huge[i + 8] = 20000 & 0xFF;
      break;
    }
  }
  // Both entry points get each input, because lumaStats has to refuse the same pictures as
  // decodeLive.
  for (const auto& b : {std::vector<uint8_t>{}, truncated, huge, toBytes("not a jpeg")}) {
    EXPECT_THROW(lumaStats(b), base::Error);
    EXPECT_THROW(decodeLive(b), base::Error);
  }
}

TEST(LivePicture, ClippedIsStrictlyAbove097) {
  struct Case {
    float g;
    double want;
  };
  // One pixel of four is 25 percent. As a float, 0.97f is about 0.97000003, slightly more than the
  // double 0.97, so the first case holds only while the limit is compared in float precision.
  for (const Case c : {Case{0.97f, 0}, Case{0.9701f, 25}, Case{1.0f, 25}}) {
    imgproc::RGB p;
    p.W = 2;
    p.H = 2;
    // Twelve values are 2 x 2 pixels of three channels. Red and blue stay at 0.5, so the pixel can
    // count through its green value alone.
    p.Pix.assign(12, 0.5f);
    p.Pix[4] = c.g;  // green of pixel (1, 0)
    EXPECT_EQ(clippedPercent(p), c.want) << c.g;
  }
}

// ----- The worker -----

constexpr size_t kWorkers = apitest::kIdleTimers;

// Runs the whole application on a fake clock and a fake camera, with a queue subscribed to its
// events. A test pushes a frame, moves the clock and calls measured() before it reads events();
// reading earlier would race with the worker thread.
struct Live {
  base::FakeClock clock;
  std::shared_ptr<camera::FakeCanon> cam = std::make_shared<camera::FakeCanon>();
  std::unique_ptr<apitest::FakeEnv> env;
  hub::Queue q;

  // The application gets a plain pointer to clock, which therefore has to outlive env. The
  // subscription is made before a test can push a frame, so no live event is missed, and the final
  // settle lets the workers reach their first sleep before time is moved.
  explicit Live(LiveDetectors det = {}) {
    Seams seams;
    seams.clock = &clock;
    seams.camera = cam;
    seams.detectors = std::move(det);
    env = std::make_unique<apitest::FakeEnv>("", std::move(seams));
    q = app().Hub().subscribe();
    settle();
  }
  // Members are destroyed in reverse order, which would drop q before env. Resetting env first
  // ends the application while the queue, the camera and the clock still exist.
  ~Live() { env.reset(); }
  App& app() { return env->app(); }
  // Blocks until kWorkers timers wait on the fake clock, which means the workers have gone back to
  // sleep. Advancing while one is still busy would let it set its timer from the later time, and
  // the test would depend on thread timing.
  void settle() { clock.BlockUntilTimers(kWorkers); }
  void advance(base::Duration d) {
    clock.Advance(d);
    settle();
  }
  // The "live" payloads received so far.
  std::vector<NJ> events() {
    std::vector<NJ> out;
    while (auto f = q->tryPop()) {
      if (f->starts_with("event: live\n")) {
        const auto at = f->find("data: ");
        // Skips the six characters of "data: "; the line ends after the JSON text are whitespace
        // to the parser.
        out.push_back(NJ::parse(f->substr(at + 6)));
      }
    }
    return out;
  }
  // Waits until frame seq has been measured and the worker sleeps again.
  void measured(uint64_t seq) {
    // The worker runs on a real thread, so this polls instead of moving the fake clock. The
    // comparison is for equality: a worker that has gone past seq fails the wait. A failed ASSERT
    // leaves only this helper, and the test goes on.
    ASSERT_TRUE(testutil::eventually([&] { return app().liveInfo().seq == seq; }));
    settle();
  }
};

// Detectors that ignore the picture and return set answers. They capture by value because they are
// called long after this function has returned. The frame of 0.8 x 0.75 gives a fill of 60
// percent, and the base values are exact in binary, so their JSON compares equal.
LiveDetectors fixed(double angle, double conf, double focus) {
  LiveDetectors d;
  d.angle = [=](const imgproc::RGB&, double) { return imgproc::AngleResult{angle, conf}; };
  d.focus = [=](const imgproc::RGB&, const imgproc::Rect&) { return focus; };
  d.base = [](const imgproc::RGB&, bool) { return imgproc::BaseColor{0.5f, 0.25f, 0.125f}; };
  d.frame = [](const imgproc::RGB&, const imgproc::BaseColor&) {
    return imgproc::FrameResult{true, imgproc::Rect{0.1, 0.125, 0.8, 0.75}};
  };
  return d;
}

TEST(LiveAnalyser, MeasuresOnlyWhileWatched) {
  Live l(fixed(0.1234, 0.5, 12.34));
  l.cam->SetLiveView(true);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  // 600 ms pass with live view on and a frame waiting, so the missing viewer is the one condition
  // left that can hold the worker back.
  l.advance(300ms);
  l.advance(300ms);
  EXPECT_TRUE(l.events().empty()) << "nobody watches";
  l.app().addViewer(1);
  l.advance(300ms);
  // Sequence 1 is the frame pushed before anyone watched: it is kept and measured once a viewer
  // arrives.
  l.measured(1);
  auto ev = l.events();
  ASSERT_EQ(ev.size(), 1u);
  const NJ& e = ev[0];
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order they were parsed, so this checks the order on the
  // wire as well as the names.
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "angle", "angleConf", "focus", "focusPeak", "frame", "fill",
                                            "clipped", "base", "fps", "level", "roi"}));
  EXPECT_EQ(e["seq"], 1);
  EXPECT_EQ(e["angle"], 0.12);
  EXPECT_EQ(e["angleConf"], 0.5);
  EXPECT_EQ(e["focus"], 12.3);
  EXPECT_EQ(e["focusPeak"], 12.3);
  EXPECT_EQ(e["fill"], 60);
  EXPECT_EQ(e["fps"], 0) << "the first frame";
  EXPECT_EQ(e["base"], NJ::parse("[0.5,0.25,0.125]"));
  EXPECT_EQ(e["roi"], NJ::parse(R"({"X":0,"Y":0,"W":0,"H":0})"));
  // Linear 0.3 is about 149 as an 8-bit sRGB value, clearly above 100, and as linear light it is
  // far below the clipping limit.
  EXPECT_GT(e["level"].get<double>(), 100);
  EXPECT_EQ(e["clipped"], 0);

  // The next frame 110 ms later: the rate's average starts.
  l.advance(110ms);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  // The clock does not move after the push, so the new frame is taken without any more fake time
  // passing.
  l.measured(2);
  l.advance(110ms);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.measured(3);
  ev = l.events();
  // Frames 110 ms apart are 9.09 a second. The average starts from 0 and takes 0.3 of each new
  // rate: 0.3 x 9.09 = 2.73, shown as 2.7, then 0.7 x 2.73 + 0.3 x 9.09 = 4.64, shown as 4.6.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["seq"], 2);
  EXPECT_EQ(ev[0]["fps"], 2.7);  // 0.3 x 1 / 0.11 s
  EXPECT_EQ(ev[1]["fps"], 4.6);  // 0.7 x 2.727 + 0.3 x 1 / 0.22 s
  // Live view off: idle again.
  l.cam->SetLiveView(false);
  // The viewer is still registered here, so live view being off is what keeps the worker idle.
  l.advance(110ms);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.advance(300ms);
  EXPECT_TRUE(l.events().empty());
}

TEST(LiveAnalyser, BadFrameCostsOnePass) {
  Live l(fixed(0, 0, 1));
  l.cam->SetLiveView(true);
  l.app().addViewer(1);
  // The undecodable frame uses up sequence number 1 without an event, which is why the next good
  // frame is number 2.
  l.cam->PushLiveFrame(toBytes("garbage"));
  l.advance(300ms);
  l.settle();
  EXPECT_TRUE(l.events().empty());
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.measured(2);
  auto ev = l.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["seq"], 2);
}

TEST(LiveAnalyser, RegionSetDuringAPassRestartsThePeak) {
  // app and pass are declared before l and so outlive the worker that uses them through the
  // detector. app can be filled in after construction because no detector runs until a viewer is
  // added. pass is atomic since the worker's thread counts it.
  App* app = nullptr;
  std::atomic<int> pass{0};
  LiveDetectors d = fixed(0, 0, 0);
  d.focus = [&](const imgproc::RGB&, const imgproc::Rect&) {
    // Setting the region from inside the second focus call places the change in the middle of a
    // pass, after the pass has begun with the old region.
    if (++pass == 2) app->SetLiveROI(imgproc::Rect{0.25, 0.25, 0.5, 0.5});
    return pass == 1 ? 9.0 : 5.0;
  };
  Live l(d);
  app = &l.app();
  l.cam->SetLiveView(true);
  l.app().addViewer(1);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.advance(300ms);
  l.measured(1);
  l.advance(110ms);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.measured(2);
  auto ev = l.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["focusPeak"], 9);
  // Carrying on the old peak would give max(9, 5) = 9. The 5 shows that the peak was cleared
  // during the pass and that this pass's own score still counts towards the new one.
  EXPECT_EQ(ev[1]["focusPeak"], 5) << "the peak restarted from 0";
  EXPECT_EQ(ev[1]["roi"], NJ::parse(R"({"X":0.25,"Y":0.25,"W":0.5,"H":0.5})"));
}

TEST(LiveAnalyser, NonFiniteDetectorValuesArePublishedAsZero) {
  // JSON has no form for NaN or infinity, so one such value would spoil the event and the state
  // reply for every reader.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LiveDetectors d = fixed(nan, nan, std::numeric_limits<double>::infinity());
  // Just one channel is NaN: the other two have to come through unchanged, so the replacement is
  // made per channel.
  d.base = [](const imgproc::RGB&, bool) {
    return imgproc::BaseColor{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f};
  };
  Live l(d);
  l.cam->SetLiveView(true);
  l.app().addViewer(1);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.advance(300ms);
  l.measured(1);
  auto ev = l.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["angle"], 0);
  EXPECT_EQ(ev[0]["angleConf"], 0);
  EXPECT_EQ(ev[0]["focus"], 0);
  EXPECT_EQ(ev[0]["base"], NJ::parse("[0,0.5,0.5]"));
  // The state reply carries the same measurement, so it has to remain parseable too.
  auto r = l.env->fx->call("GET", "/api/state");
  EXPECT_EQ(r.Code(), 200);
  EXPECT_EQ(NJ::parse(r.BodyText())["live"]["seq"], 1);
}


// ----- Checks by tools we did not write (numpy, cjpeg, djpeg) -----

bool haveNumpy() { return testutil::run("/usr/bin/python3 -c 'import numpy' 2>/dev/null") == 0; }

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  // The length is passed explicitly because the pixel data may contain zero bytes. The stream
  // closes when the function returns, so the file is complete before a tool reads it.
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// ycc for every (Y, Cb, Cr), against the fixed-point formula evaluated by
// numpy in 64-bit integers with an explicit range test: a sum below 0 gives
// 0, above 16,777,215 gives 255, else it is shifted right by 16.
TEST(LivePicture, YccEqualsNumpyForEveryInput) {
  if (!haveNumpy()) GTEST_SKIP() << "needs /usr/bin/python3 with numpy";
  testutil::TempDir dir;
  // 256 x 256 x 256 inputs of three bytes are 50,331,648 bytes. The loops run Y, Cb, Cr, channel
  // from slowest to fastest, the order in which the script reshapes the file.
  std::string rgb(size_t{3} << 24, '\0');
  size_t i = 0;
  for (int y = 0; y < 256; ++y) {
    for (int cb = 0; cb < 256; ++cb) {
      for (int cr = 0; cr < 256; ++cr) {
        const auto c = ycc(static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr));
        rgb[i++] = static_cast<char>(c[0]);
        rgb[i++] = static_cast<char>(c[1]);
        rgb[i++] = static_cast<char>(c[2]);
      }
    }
  }
  writeFile(dir / "ours.bin", rgb);
  // 255 x 65793 is exactly 16,777,215, so white with neutral chroma sits on the upper limit and
  // still shifts down to 255. The script prints the first difference and a total instead of up to
  // millions of lines.
  writeFile(dir / "check.py",
            "import sys, numpy as np\n"
            "ours = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(256, 256, 256, 3)\n"
            "cb, cr = np.meshgrid(np.arange(256, dtype=np.int64) - 128, np.arange(256, dtype=np.int64) - 128,\n"
            "                     indexing='ij')\n"
            "def clip(v):\n"
            "    return np.where(v < 0, 0, np.where(v > 16777215, 255, v >> 16)).astype(np.uint8)\n"
            "bad = 0\n"
            "for y in range(256):\n"
            "    y1 = np.int64(y) * 65793\n"
            "    want = np.stack([clip(y1 + 91881 * cr), clip(y1 - 22554 * cb - 46802 * cr),\n"
            "                     clip(y1 + 116130 * cb)], axis=-1)\n"
            "    diff = np.argwhere(ours[y] != want)\n"
            "    if len(diff) and not bad:\n"
            "        b, r, c = diff[0]\n"
            "        print('first difference at Y=%d Cb=%d Cr=%d channel %d: %d, want %d' %\n"
            "              (y, b, r, c, ours[y][b, r, c], want[b, r, c]))\n"
            "    bad += len(diff)\n"
            "print('ok' if bad == 0 else 'bad %d' % bad)\n");
  // The / of TempDir binds tighter than +, so each path is built before the command is joined.
  // Comparing the whole output makes a script that stops early fail as well.
  EXPECT_EQ(testutil::output("/usr/bin/python3 " + dir / "check.py" + " " + dir / "ours.bin"), "ok\n");
}

// A w x h binary PPM with gradients, hard edges, noise and a saturated
// block, so that the level, mean and clipped share all mean something.
std::string texturedPPM(int w, int h, uint32_t seed) {
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t r = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same picture
      // everywhere. The noise uses the top five bits, 0 to 31 less 16, because the low bits of
      // such a generator repeat quickly.
      r = r * 1664525u + 1013904223u;
      const int n = static_cast<int>(r >> 27) - 16;
      // At 300 x 40 the hot block covers columns 151 to 186 and rows 0 to 12. Its values are 252
      // to 255, inside the range counted as clipped.
      const bool hot = x > w / 2 && x < w / 2 + w / 8 && y < h / 3;
      const int edge = ((x / 13 + y / 7) % 3 == 0) ? 70 : 0;
      for (int c = 0; c < 3; ++c) {
        // Sums above 255 wrap around and make hard edges. C++ keeps the sign in %, so a small sum
        // can stay negative: at x = 13, y = 0 in a 300-wide picture, 8 - 16 = -8, which the clamp
        // turns into 0.
        int v = hot ? 255 - (n & 3) : (x * 200 / w + y * 50 / h + edge + n + 40 * c) % 256;
        out += static_cast<char>(std::clamp(v, 0, 255));
      }
    }
  }
  return out;
}

// lumaStats against the Y plane that djpeg -grayscale decodes, sampled by
// numpy at the same step from the top left: level, mean and clipped share
// exactly (printed by Python's repr, which reads back to the same double).
TEST(LivePicture, LumaStatsEqualsDjpegGrayscaleWithNumpy) {
  if (!haveNumpy() || !testutil::haveTool("cjpeg") || !testutil::haveTool("djpeg")) {
    GTEST_SKIP() << "needs /usr/bin/python3 with numpy, cjpeg and djpeg (libjpeg-turbo-progs)";
  }
  testutil::TempDir dir;
  // argmax on the comparison returns the first luma whose running count reaches 99.5 percent. The
  // sums are whole numbers divided once by n, so the C++ side can match the doubles bit for bit.
  writeFile(dir / "check.py",
            "import sys, numpy as np\n"
            "d = open(sys.argv[1], 'rb').read()\n"
            "parts = d.split(maxsplit=4)\n"
            "assert parts[0] == b'P5' and parts[3] == b'255', parts[:4]\n"
            "w, h = int(parts[1]), int(parts[2])\n"
            "y = np.frombuffer(parts[4][:w * h], dtype=np.uint8).reshape(h, w)\n"
            "s = max(1, w // 320)\n"
            "v = y[::s, ::s].ravel()\n"
            "hist = np.bincount(v, minlength=256)\n"
            "n = v.size\n"
            "level = int(np.argmax(np.cumsum(hist) >= 0.995 * n))\n"
            "mean = float(int(v.astype(np.int64).sum())) / n\n"
            "clipped = float(int(hist[250:].sum())) / n\n"
            "print(level, repr(mean), repr(clipped))\n");
  struct Case {
    int w, h;
    std::string cjpeg;  // options
  };
  // Steps 1, 2, 3 and 6 (1923 / 320), colour at 4:2:0 and 4:4:4, greyscale,
  // progressive.
  const Case cases[] = {
      {300, 40, "-sample 2x2"},        {641, 60, "-sample 1x1"},    {999, 51, "-sample 2x1 -quality 60"},
      {1923, 37, "-sample 2x2"},       {333, 45, "-grayscale"},     {700, 33, "-progressive -sample 2x2"},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.cjpeg);
    writeFile(dir / "in.ppm", texturedPPM(c.w, c.h, seed++));
    ASSERT_EQ(testutil::run("cjpeg " + c.cjpeg + " -outfile " + dir / "in.jpg" + " " + dir / "in.ppm"), 0);
    ASSERT_EQ(testutil::run("djpeg -grayscale -pnm -outfile " + dir / "y.pgm" + " " + dir / "in.jpg"), 0);
    std::ifstream f(dir / "in.jpg", std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const LumaStats got = lumaStats(jpeg);
    std::istringstream want(testutil::output("/usr/bin/python3 " + dir / "check.py" + " " + dir / "y.pgm"));
    // -1 is no possible level, and clipped, the last word printed, stays empty if the script
    // failed, so the check below catches missing output before the values are compared.
    int level = -1;
    std::string mean, clipped;
    want >> level >> mean >> clipped;
    ASSERT_FALSE(clipped.empty()) << "numpy gave nothing";
    EXPECT_EQ(got.level, level);
    EXPECT_EQ(got.mean, std::strtod(mean.c_str(), nullptr));
    EXPECT_EQ(got.clipped, std::strtod(clipped.c_str(), nullptr));
    // Without this, a picture that has no bright samples would pass with 0 equal to 0.
    EXPECT_GT(got.clipped, 0);  // the fixture reaches the clipped bins
  }
}

// toLinear against djpeg -nosmooth on fixtures made by ImageMagick from
// 16x16 colour blocks (whole MCUs at 2x2 and 1x1 sampling): every output
// pixel is the sRGB decoding of djpeg's pixel at (s x, s y) within one code.
TEST(LivePicture, ToLinearMatchesDjpegNosmooth) {
  for (const char* tool : {"convert", "cjpeg", "djpeg"}) {
    if (!testutil::haveTool(tool)) GTEST_SKIP() << "needs " << tool;
  }
  testutil::TempDir dir;
  // 80 x 4 blocks: 1280 x 64, so the step is 2.
  std::string blocks;
  uint32_t v = 12345;
  for (int row = 0; row < 4; ++row) {
    blocks += " \\(";
    for (int col = 0; col < 80; ++col) {
      v = v * 1664525u + 1013904223u;
      // Shifting by 8 leaves 24 bits, exactly six hex digits of colour. +append joins the 80
      // blocks of a row side by side and the final -append stacks the four rows.
      blocks += " -size 16x16 xc:" + base::Sprintf("'#%06x'", v >> 8);
    }
    blocks += " +append \\)";
  }
  ASSERT_EQ(testutil::run("convert" + blocks + " -append -depth 8 " + dir / "blocks.ppm"), 0);
  // The clamp lets callers ask for the code below 0 or above 255: at d = 0 the lower bound is the
  // value of 0 itself.
  auto srgb = [](int c) {
    const double x = std::clamp(c, 0, 255) / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  for (const char* sample : {"2x2", "1x1"}) {
    SCOPED_TRACE(sample);
    ASSERT_EQ(testutil::run(std::string("cjpeg -sample ") + sample + " -quality 90 -outfile " + dir / "b.jpg" + " " +
                            dir / "blocks.ppm"),
              0);
    ASSERT_EQ(testutil::run("djpeg -nosmooth -pnm -outfile " + dir / "b.ppm" + " " + dir / "b.jpg"), 0);
    std::ifstream f(dir / "b.jpg", std::ios::binary);
    const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto pic = toLinear(decodeLive(jpeg));
    ASSERT_EQ(pic->W, 640);
    ASSERT_EQ(pic->H, 32);
    const std::string ppm = testutil::readFile(dir / "b.ppm");
    const std::string head = "P6\n1280 64\n255\n";
    // The header and the total size are both checked before px is read, since the indexing below
    // relies on them.
    ASSERT_EQ(ppm.substr(0, head.size()), head);
    const auto* px = reinterpret_cast<const uint8_t*>(ppm.data() + head.size());
    ASSERT_EQ(ppm.size(), head.size() + size_t(1280) * 64 * 3);
    int off = 0;
    for (int y = 0; y < pic->H; ++y) {
      for (int x = 0; x < pic->W; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          // Output pixel (3, 1) is source pixel (6, 2), at byte (2 x 1280 + 6) x 3 = 7698. The
          // 1e-6 allows for comparing a float with a double.
          const int d = px[(size_t(2 * y) * 1280 + 2 * x) * 3 + ch];
          const float got = pic->Pix[(size_t(y) * pic->W + x) * 3 + ch];
          // Misses are counted rather than reported singly, as there are 61,440 samples.
          if (got < srgb(d - 1) - 1e-6 || got > srgb(d + 1) + 1e-6) ++off;
        }
      }
    }
    EXPECT_EQ(off, 0) << "samples more than one code from djpeg";
  }
}

}  // namespace
}  // namespace pelorin::server
