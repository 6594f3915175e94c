// Auto exposure against fake cameras with a brightness model: each
// live-view frame is a flat picture whose level follows the shutter code in
// force, on a fake clock that a helper thread keeps moving.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sink.h"
#include "camera/fake.h"
#include "imgproc/encode.h"
#include "server/app.h"
#include "server/live.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;

// A 320 x 16 JPEG: the first whiteCols columns white, the rest of sRGB code
// v. Its measured level is whatever lumaStats says (the tests read it back).
std::vector<uint8_t> picture(int v, int whiteCols = 0) {
  imgproc::RGB p;
  p.W = 320;
  p.H = 16;
  const double c = v / 255.0;
  const float l = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  p.Pix.assign(static_cast<size_t>(p.W) * p.H * 3, l);
  for (int y = 0; y < p.H; ++y) {
    for (int x = 0; x < whiteCols; ++x) {
      for (int k = 0; k < 3; ++k) p.Pix[3 * (static_cast<size_t>(y) * p.W + x) + k] = 1.0f;
    }
  }
  std::string out;
  base::StringSink sink(out);
  imgproc::ToOutput(p, imgproc::Spaces.at("srgb")).JPEG(sink, 100);
  return {out.begin(), out.end()};
}

// A camera whose every LiveFrame call gives a new frame drawn by model from
// the shutter code in force, and whose "tv" label follows the code.
template <class Base>
class Bright : public Base {
 public:
  std::function<std::vector<uint8_t>(uint32_t code)> model;
  std::vector<camera::SettingOption> options;
  std::atomic<uint64_t> seq{0};

  void setTv(uint32_t code) {
    camera::Status st = Base::Status();
    st.LiveView = true;
    st.Settings["tv"].Value = code;
    Base::SetStatus(st);
  }
  camera::LiveImage LiveFrame(const base::Context&, uint64_t) override {
    camera::LiveImage f;
    f.Seq = ++seq;
    f.JPEG = std::make_shared<const std::vector<uint8_t>>(model(Base::Status().Settings["tv"].Value));
    return f;
  }
  camera::Status Status() override {
    camera::Status st = Base::Status();
    auto& tv = st.Settings["tv"];
    tv.Options = options;
    for (const auto& o : options) {
      if (o.Value == tv.Value) {
        tv.Label = o.Label;
        break;
      }
    }
    return st;
  }
  std::vector<std::string> tvCalls() {
    std::vector<std::string> out;
    for (const auto& c : Base::Calls()) {
      if (c.starts_with("SetSetting tv")) out.push_back(c);
    }
    return out;
  }
};

// Canon-like codes from..to in steps of 8, labelled by their code.
std::vector<camera::SettingOption> codes(uint32_t from, uint32_t to) {
  std::vector<camera::SettingOption> o;
  for (uint32_t c = from; c <= to; c += 8) o.push_back({c, "c" + std::to_string(c)});
  return o;
}

// Runs AutoExpose on an App with that camera; the fake clock moves while it
// runs.
AEResult run(std::shared_ptr<camera::Camera> cam) {
  base::FakeClock clock;
  Seams seams;
  seams.clock = &clock;
  seams.camera = cam;
  apitest::FakeEnv env("", std::move(seams));
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      clock.Advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  AEResult r;
  try {
    r = env.app().AutoExpose(base::Background());
  } catch (...) {
    done = true;
    mover.join();
    throw;
  }
  done = true;
  mover.join();
  return r;
}

int levelOf(const std::vector<uint8_t>& jpeg) { return lumaStats(jpeg).level; }

TEST(AutoExpose, OnTargetAtOnce) {
  auto cam = std::make_shared<Bright<camera::FakeCanon>>();
  cam->options = codes(16, 160);
  cam->setTv(104);
  const auto onTarget = picture(232);
  ASSERT_EQ(levelOf(onTarget), 232);
  cam->model = [&](uint32_t) { return onTarget; };
  const AEResult r = run(cam);
  EXPECT_EQ(r.stops, 0);
  EXPECT_EQ(r.iter, 1);
  EXPECT_EQ(r.level, 232);
  EXPECT_EQ(r.tv, "c104");
  EXPECT_EQ(r.limited, "");
  EXPECT_TRUE(cam->tvCalls().empty());
}

// Level 2 asks for +5 stops: from code 104 the target is 64. Codes below 16
// are never chosen on a camera without shutter times, even listed first.
TEST(AutoExpose, DarkAsksForFiveStops) {
  auto cam = std::make_shared<Bright<camera::FakeCanon>>();
  cam->options = {{0, "bulb"}, {4, "x"}};
  for (const auto& o : codes(48, 160)) cam->options.push_back(o);
  cam->setTv(104);
  const auto dark = picture(2), onTarget = picture(232);
  ASSERT_LE(levelOf(dark), 3);
  cam->model = [&](uint32_t code) { return code == 104 ? dark : onTarget; };
  const AEResult r = run(cam);
  EXPECT_EQ(cam->tvCalls(), std::vector<std::string>{"SetSetting tv 64"});
  EXPECT_EQ(r.tv, "c64");
  EXPECT_EQ(r.iter, 2);
  EXPECT_EQ(r.stops, 0);
}

// Clipped pictures: −1 − 3 × min(2 × share, 1) stops, reported when no
// faster speed exists.
TEST(AutoExpose, ClippedCorrections) {
  struct Case {
    int whiteCols;
    double stops;
  };
  for (const Case c : {Case{128, -3.4}, Case{192, -4}}) {
    SCOPED_TRACE(c.whiteCols);
    auto cam = std::make_shared<Bright<camera::FakeCanon>>();
    cam->options = codes(16, 104);
    cam->setTv(104);
    const auto pic = picture(100, c.whiteCols);
    cam->model = [&](uint32_t) { return pic; };
    const AEResult r = run(cam);
    EXPECT_EQ(r.level, 255);
    EXPECT_EQ(r.stops, c.stops);
    EXPECT_EQ(r.limited, "fastest shutter reached — stop down, lower ISO or dim the light");
    EXPECT_EQ(r.iter, 1);
  }
}

TEST(AutoExpose, SlowestShutterReasons) {
  struct Case {
    std::string label;
    bool note;
  };
  for (const Case& c : {Case{"0.5", true}, Case{"0.5\"", true}, Case{"0.", false}, Case{"1/2", false}}) {
    SCOPED_TRACE(c.label);
    auto cam = std::make_shared<Bright<camera::FakeCanon>>();
    cam->options = {{16, c.label}, {24, "a"}, {32, "b"}};
    cam->setTv(16);
    const auto pic = picture(100);
    cam->model = [&](uint32_t) { return pic; };
    const AEResult r = run(cam);
    EXPECT_EQ(r.limited, std::string("slowest shutter reached — raise ISO, open the aperture or brighten the light") +
                             (c.note ? " (the electronic shutter can't go longer than 0.5 s)" : ""));
    EXPECT_EQ(r.tv, c.label);
  }
}

// Two options at the same place on the scale: the earlier one is taken.
TEST(AutoExpose, TiesKeepTheEarlierOption) {
  auto cam = std::make_shared<Bright<camera::FakeCanon>>();
  cam->options = {{104, "now"}, {64, "first"}, {64, "second"}};
  cam->setTv(104);
  const auto dark = picture(2), onTarget = picture(232);
  cam->model = [&](uint32_t code) { return code == 104 ? dark : onTarget; };
  EXPECT_EQ(run(cam).tv, "first");
  // Equally near on either side.
  auto cam2 = std::make_shared<Bright<camera::FakeCanon>>();
  cam2->options = {{104, "now"}, {56, "a"}, {72, "b"}};  // both 1 stop from 64
  cam2->setTv(104);
  cam2->model = [&](uint32_t code) { return code == 104 ? dark : onTarget; };
  EXPECT_EQ(run(cam2).tv, "a");
}

// Live view no longer brightens after lengthening the exposure: the second
// stall sets the speed before the last change back.
TEST(AutoExpose, SecondStallRevertsTheLastChange) {
  auto cam = std::make_shared<Bright<camera::FakeCanon>>();
  cam->options = codes(16, 160);
  cam->setTv(104);
  const auto pic = picture(100);
  cam->model = [&](uint32_t) { return pic; };
  const AEResult r = run(cam);
  // 100 → 232 is about +2.67 stops: 104 → 83 → code 80, then 80 → 59 → 56.
  EXPECT_EQ(cam->tvCalls(), (std::vector<std::string>{"SetSetting tv 80", "SetSetting tv 56", "SetSetting tv 80"}));
  EXPECT_EQ(r.tv, "c80");
  EXPECT_EQ(r.iter, 3);
  EXPECT_EQ(r.limited,
            "live view can't preview a longer exposure — raise ISO or brighten the light for a usable preview");
}

// A level that rises enough after the change resets the stall count.
TEST(AutoExpose, EnoughGainIsNoStall) {
  auto cam = std::make_shared<Bright<camera::FakeCanon>>();
  cam->options = codes(16, 160);
  cam->setTv(104);
  // Each shorter code darker: every change brightens by about what was asked
  // until the target, with no stall.
  std::map<uint32_t, std::vector<uint8_t>> pics = {{104, picture(60)}};
  cam->model = [&](uint32_t code) {
    if (!pics.count(code)) pics[code] = picture(232);
    return pics[code];
  };
  const AEResult r = run(cam);
  EXPECT_EQ(r.limited, "");
  EXPECT_EQ(r.stops, 0);
  EXPECT_EQ(r.iter, 2);
}

TEST(AutoExpose, EightChangesEndAtNine) {
  auto cam = std::make_shared<Bright<camera::FakeCanon>>();
  cam->options = codes(16, 400);
  cam->setTv(16);
  const auto pic = picture(100, 320);
  cam->model = [&](uint32_t) { return pic; };
  const AEResult r = run(cam);
  EXPECT_EQ(r.iter, 9);
  EXPECT_EQ(r.limited, "");
  EXPECT_EQ(cam->tvCalls().size(), 8u);
  EXPECT_EQ(r.tv, "c272");  // 8 × 4 stops × 8 codes above 16
}

// A camera with shutter times in seconds: −8 log2(seconds) is the scale,
// and code 4 is a valid speed there.
TEST(AutoExpose, SecondsScale) {
  auto cam = std::make_shared<Bright<camera::FakeNikon>>();
  std::map<uint32_t, double> secs;
  const double times[] = {1.0 / 1000, 1.0 / 250, 1.0 / 60, 1.0 / 8, 1.0 / 4, 1, 0};
  for (uint32_t i = 0; i < 7; ++i) {
    secs[i + 2] = times[i];
    cam->options.push_back({i + 2, "t" + std::to_string(i + 2)});
  }
  cam->SetTvSeconds(secs);
  cam->setTv(3);  // 1/250 s
  const auto dark = picture(2), onTarget = picture(232);
  cam->model = [&](uint32_t code) { return code == 3 ? dark : onTarget; };
  const AEResult r = run(cam);
  // +5 stops from 1/250 s is 1/8 s (code 5).
  EXPECT_EQ(cam->tvCalls(), std::vector<std::string>{"SetSetting tv 5"});
  EXPECT_EQ(r.tv, "t5");
}

TEST(AutoExpose, Errors) {
  {
    base::FakeClock clock;
    Seams seams;
    seams.clock = &clock;
    apitest::FakeEnv env("", std::move(seams));
    try {
      env.app().AutoExpose(base::Background());
      ADD_FAILURE();
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "camera not connected");
    }
  }
  auto cam = std::make_shared<Bright<camera::FakeCanon>>();
  cam->setTv(104);
  const auto pic = picture(100);
  cam->model = [&](uint32_t) { return pic; };
  try {
    run(cam);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "camera reports no shutter speeds (is the mode dial on M?)");
  }
  cam->options = codes(16, 160);
  cam->model = [](uint32_t) { return std::vector<uint8_t>{0xFF, 0xD8, 0xFF}; };
  EXPECT_THROW(run(cam), base::Error);
}

}  // namespace
}  // namespace pelorin::server
