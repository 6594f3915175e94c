/*
 * Checks the Canon driver against a simulated camera, comparing the operations and property writes
 * that reach the responder, the files, errors and warnings that come back, and the status. Most
 * tests build a Rig, set up the simulated camera, connect, take a mark in the request log, act,
 * and compare what was logged since the mark. Time is a fake clock that Rig::run moves on in 1 ms
 * steps while the code under test sleeps, so waits of up to 90 s pass quickly and can be measured.
 * The Wi-Fi tests run on the system clock over loopback instead. The polling thread is off in a
 * Rig unless a test asks for it, which keeps the log down to what the test's own calls cause.
 */
#include "camera/eos.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "ptp/ptpip.h"
#include "ptp/testing/canon.h"
#include "ptp/testing/capture.h"
#include "ptp/testing/ptpip_responder.h"
#include "ptp/testing/responder.h"
#include "ptp/usb.h"
#include "usb/testing/fake.h"

namespace pelorin::camera {
namespace {

using namespace std::chrono_literals;
using ptptest::CanonShot;
using ptptest::Request;

// A start-of-image marker and an APP0 marker over filler, enough for the content check to call it
// a JPEG. The four bytes are stored without a length check, so n must be at least 4.
std::vector<uint8_t> jpegBytes(size_t n) {
  std::vector<uint8_t> b(n, 0x11);
  b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF, b[3] = 0xE0;
  return b;
}
// The start of an ISO media file with the brand "crx ", then filler. n must be at least 12, the
// length of the header copied over it.
std::vector<uint8_t> cr3Bytes(size_t n) {
  std::vector<uint8_t> b(n, 0x22);
  // The literal is split after \x18 because a hex escape takes in all hex digits that follow, and
  // the f of "ftyp" is one.
  const char hdr[] = "\0\0\0\x18" "ftypcrx ";
  std::copy(hdr, hdr + 12, b.begin());
  return b;
}

// Gives the text of the base::Error that f throws, or "no error", so a test can compare either
// outcome as a string. Exceptions of other types pass through.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "no error";
}

// The driver over the Canon personality, in memory, on a fake clock.
struct Rig {
  // The order of the members matters. The camera holds references to the clock and the responder,
  // so both come first; cam comes last and is released first, so the driver's closing traffic
  // still finds a responder.
  base::FakeClock clock;
  ptptest::Responder r;
  ptptest::CanonCamera canon{r, clock};
  std::shared_ptr<EOS> cam;

  // This initializer replaces the default one of canon, so the model name is in place from the
  // start.
  explicit Rig(std::string model = "Canon EOS R5") : canon(r, clock, std::move(model)) {}
  // Camera properties that a test wants in the first status must be set before this call, since
  // connecting drains the pending events. With poll false no thread adds 0x9116 requests between a
  // mark and a check.
  void connect(EOSOptions o = {}, bool poll = false, const std::string& spec = "usb:1-1") {
    EOSLinks l;
    l.Clock = &clock;
    l.Poll = poll;
    l.Open = [this](const std::string&) { return std::make_shared<ptptest::MemoryTransport>(r); };
    // ConnectEOSWith returns the Camera interface; the tests also need options(), which EOS
    // declares.
    cam = std::dynamic_pointer_cast<EOS>(ConnectEOSWith(spec, o, l));
  }
  // Runs fn on a thread and moves the fake clock on by 1 ms whenever that
  // many threads wait on it, until fn returns.
  void run(const std::function<void()>& fn, size_t sleepers = 1) {
    // sleepers is the number of threads that should be asleep before time moves: 1 for the
    // caller's work alone, 2 when the polling thread runs beside a call that sleeps. With too low
    // a number the clock would run on while the other thread is still working, and measured times
    // would grow. fn has to catch its own exceptions, because one that leaves a std::thread ends
    // the program.
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    while (!done) {
      if (clock.PendingTimers() >= sleepers) {
        // Steps of 1 ms let a test compare waits to the millisecond; one large step could jump
        // over several deadlines at once.
        clock.Advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    // Joining also makes what fn wrote to the test's variables visible to the caller.
    t.join();
  }
  // The requests logged after the first n. n must not exceed the length of the log, which holds
  // for a value from mark() because the log is compared later in the same test.
  std::vector<Request> since(size_t n) {
    auto log = r.Log();
    return {log.begin() + static_cast<std::ptrdiff_t>(n), log.end()};
  }
  std::vector<uint16_t> ops(size_t from = 0) {
    std::vector<uint16_t> o;
    for (const auto& q : since(from)) o.push_back(q.Op);
    return o;
  }
  // The (property, value) of every 0x9110 since from.
  std::vector<std::pair<uint32_t, uint32_t>> writes(size_t from = 0) {
    std::vector<std::pair<uint32_t, uint32_t>> w;
    for (const auto& q : since(from)) {
      // The data of a property write is read as little-endian 32-bit words: the first is passed
      // over, the property is at offset 4 and the value at offset 8. Requests the camera refused
      // are listed too, as the live-view test relies on.
      if (q.Op == ptp::kOpEOSSetProp && q.Data && q.Data->size() >= 12) {
        w.emplace_back(base::LE32(*q.Data, 4), base::LE32(*q.Data, 8));
      }
    }
    return w;
  }
  // A position in the log to hand to since, ops or writes, so that the traffic of connecting stays
  // out of a comparison.
  size_t mark() { return r.Log().size(); }
};

// The two rounds differ in the value written to 0xD11C, 2 with SaveToCard and 4 without, and in
// the last request: 0x911A is sent when pictures go to the computer and left out when they go to
// the card.
TEST(EOSDriver, ConnectSequenceAndCaptureDestination) {
  for (bool card : {false, true}) {
    Rig g;
    EOSOptions o;
    o.SaveToCard = card;
    g.connect(o);
    auto ops = g.ops();
    // Guards the slice of five elements below.
    ASSERT_GE(ops.size(), 6u);
    EXPECT_EQ(std::vector<uint16_t>(ops.begin(), ops.begin() + 5),
              (std::vector<uint16_t>{0x1002, 0x1001, 0x9114, 0x9115, 0x9116}));
    // Compares the complete list of writes, so a further property write during connect would fail
    // here.
    EXPECT_EQ(g.writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0xD11C, card ? 2u : 4u}}));
    auto log = g.r.Log();
    const bool sentCapacity = log.back().Op == 0x911A;
    EXPECT_EQ(sentCapacity, !card);
    if (!card) {
      EXPECT_EQ(log.back().Params, (std::vector<uint32_t>{0x0FFFFFFF, 0x1000, 1}));
    }
    EXPECT_TRUE(g.canon.RemoteMode());
    EXPECT_EQ(g.cam->Status().Transport, "usb:1-1");
  }
}

TEST(EOSDriver, R5OptionsFilledOnlyWhereZero) {
  struct Case {
    std::string model;
    EOSOptions in;
    EOSOptions want;
  };
  // The initializers are positional, so a change to the order of the fields in EOSOptions changes
  // what these two lines mean. own brings its own High-Res values and leaves the shutter fields
  // zero; ownFilled shows that just the shutter fields are then filled in.
  EOSOptions r5{false, 0xD2A3, 1, 0, 0xD21A, 0, 3, false};
  EOSOptions own{false, 0xD999, 5, 6, 0, 0, 0, false};
  EOSOptions ownFilled = own;
  ownFilled.ShutterProp = 0xD21A, ownFilled.ShutterMech = 0, ownFilled.ShutterElec = 3;
  // Trailing spaces in the model name do not matter, but the rest must match as a whole: "Canon
  // EOS R5 Mark II" begins with the R5's name and still gets nothing filled in.
  const Case cases[] = {
      {"Canon EOS R5", {}, r5},
      {"Canon EOS R5   ", {}, r5},
      {"Canon EOS R5 Mark II", {}, {}},
      {"Canon EOS R6", {}, {}},
      {"Canon EOS R5", own, ownFilled},
  };
  for (const auto& c : cases) {
    Rig g(c.model);
    g.connect(c.in);
    EXPECT_EQ(g.cam->options(), c.want) << c.model;
  }
}

// Eight shutter codes make one stop, and a higher code is a shorter time: 96 is 1/30, 104 is 1/60
// and 112 is 1/125.
TEST(EOSDriver, StatusFromTheEventMirror) {
  Rig g;
  g.canon.Set(0xD103, 72);
  g.canon.Set(0xD102, 104);
  g.canon.Set(0xD101, 56);
  g.canon.Set(0xD11B, 321);
  g.canon.Avail(0xD102, {96, 104, 112});
  g.connect();
  auto st = g.cam->Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_FALSE(st.Lost);
  EXPECT_EQ(st.Model, "Canon EOS R5");
  // No battery property was set, and an unknown level reads as -1 rather than 0.
  EXPECT_EQ(st.Battery, -1);
  EXPECT_EQ(st.Shots, 321);
  EXPECT_EQ(st.Settings.at("iso").Label, "100");
  EXPECT_EQ(st.Settings.at("tv").Label, "1/60");
  EXPECT_EQ(st.Settings.at("av").Label, "f/8");
  EXPECT_EQ(st.Settings.at("tv").Options,
            (std::vector<SettingOption>{{96, "1/30"}, {104, "1/60"}, {112, "1/125"}}));
  // A setting with a reported value but no list of allowed values still has its label and simply
  // offers no options.
  EXPECT_TRUE(st.Settings.at("iso").Options.empty());
  EXPECT_TRUE(st.CanShutterMode);
  EXPECT_TRUE(st.CanHighRes);
}

// Small codes are levels, and not in rising order: 3 gives 100 while 4 gives 75. The rows 6, 50
// and 100 pass through as percentages, and 5 and 101 give -1. A reading of 4 therefore means 75,
// not 4 percent.
TEST(EOSDriver, BatteryMap) {
  const std::pair<uint32_t, int> cases[] = {{0, 5}, {1, 25}, {2, 50}, {3, 100}, {4, 75},
                                            {5, -1}, {6, 6}, {50, 50}, {100, 100}, {101, -1}};
  for (const auto& [v, want] : cases) {
    Rig g;
    g.canon.Set(0xD111, v);
    g.connect();
    EXPECT_EQ(g.cam->Status().Battery, want) << v;
  }
}

TEST(EOSDriver, LiveViewZoomFocusAndSettings) {
  Rig g;
  g.connect();
  size_t m = g.mark();
  g.r.Refuse(0x9110, 0x2019);  // the 0xD1B3 write: ignored
  g.cam->SetLiveView(true);
  // The refused write comes first and the 0xD1B0 write must follow it all the same, since that is
  // the one the live-view state depends on. Switching off writes 0xD1B0 alone.
  EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, uint32_t>>{{0xD1B3, 1}, {0xD1B0, 2}}));
  EXPECT_TRUE(g.cam->Status().LiveView);
  m = g.mark();
  g.cam->SetLiveView(false);
  EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, uint32_t>>{{0xD1B0, 1}}));
  EXPECT_FALSE(g.cam->Status().LiveView);

  struct Zoom {
    int level;
    double x, y;
    std::vector<std::vector<uint32_t>> params;  // of 0x9158, then 0x9159
    int zoom;
  };
  // Level 3 is not taken over and becomes 1, which sends no position. For the others the position
  // is a fraction of 8192 by 5464: x 0.5 and y 0.25 give 4096 and 1366, and 1, 1 gives the far
  // corner itself.
  const Zoom zooms[] = {{3, 0.5, 0.5, {{1}}, 1}, {5, 0.5, 0.25, {{5}, {4096, 1366}}, 5}, {10, 1, 1, {{10}, {8192, 5464}}, 10}};
  for (const auto& z : zooms) {
    m = g.mark();
    g.cam->SetZoom(z.level, z.x, z.y);
    auto log = g.since(m);
    // Stops here on a different count, because the loop indexes params by the log's position.
    ASSERT_EQ(log.size(), z.params.size());
    for (size_t i = 0; i < log.size(); i++) {
      EXPECT_EQ(log[i].Op, i == 0 ? 0x9158 : 0x9159);
      EXPECT_EQ(log[i].Params, z.params[i]);
    }
    EXPECT_EQ(g.cam->Status().Zoom, z.zoom);
  }
  // The sign chooses the direction: negative steps send 1 to 3, positive ones the same with 0x8000
  // added. The size is capped at 3, so -7 sends 3 and 5 sends 0x8003, and 0 sends nothing.
  // INT32_MIN is listed because negating it overflows an int, so the cap must not depend on a
  // plain negation.
  const std::pair<int, std::optional<uint32_t>> focus[] = {
      {-7, 3}, {2, 0x8002}, {0, std::nullopt}, {-1, 1}, {5, 0x8003}, {INT32_MIN, 3}};
  for (const auto& [steps, want] : focus) {
    m = g.mark();
    g.cam->Focus(steps);
    auto log = g.since(m);
    if (!want) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Op, 0x9155);
    EXPECT_EQ(log[0].Params, std::vector<uint32_t>{*want}) << steps;
  }
  m = g.mark();
  g.cam->SetSetting("tv", 112);
  EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, uint32_t>>{{0xD102, 112}}));
  // An unknown name is rejected with the name quoted in the text, in contrast to the refusal
  // below, which comes from the camera.
  EXPECT_EQ(errorText([&] { g.cam->SetSetting("shutter", 1); }), "unknown setting \"shutter\"");
  g.r.Refuse(0x9110, 0x2019);
  bool refused = false;
  try {
    g.cam->SetSetting("iso", 80);
  } catch (const base::Error& e) {
    // The response code must survive in the error that reaches the caller, not just its text.
    refused = ptp::IsCode(e, 0x2019);
  }
  EXPECT_TRUE(refused);
}

TEST(EOSDriver, AutoFocus) {
  {  // Manual focus: nothing sent.
    Rig g;
    g.canon.Set(0xD108, 3);
    g.connect();
    size_t m = g.mark();
    // base::Is needs the error object, so the text that errorText returns would not do here.
    EXPECT_TRUE(base::Is(*[&]() -> std::optional<base::Error> {
      try {
        g.cam->AutoFocus();
      } catch (const base::Error& e) {
        return e;
      }
      return std::nullopt;
    }(), ErrManualFocus));
    EXPECT_TRUE(g.since(m).empty());
  }
  {  // No focus status ever: about 1.31 s, then 0x9160.
    Rig g;
    g.canon.ReportFocusStatus = false;
    g.connect();
    size_t m = g.mark();
    const base::Time t0 = g.clock.Now();
    g.run([&] { g.cam->AutoFocus(); });
    const auto took = g.clock.Since(t0);
    // The window of 20 ms around 1.31 s leaves room for the 1 ms clock steps but would show a
    // changed number of waiting rounds.
    EXPECT_GE(took, 1300ms);
    EXPECT_LE(took, 1320ms);
    // No 0x9116 appears between the two requests: AutoFocus does not fetch events itself while it
    // waits. The focus status has to arrive through the polling thread, which is why the next
    // block connects with polling on.
    EXPECT_EQ(g.ops(m), (std::vector<uint16_t>{0x9154, 0x9160}));
    auto lines = g.cam->DebugEvents();
    EXPECT_NE(lines.back().find("AfCancel -> OK (focus info \"\")"), std::string::npos) << lines.back();
  }
  for (const std::string info : {"{}", "{1}"}) {  // With the polling thread bringing the focus status in.
    Rig g;
    g.canon.FocusInfo = info;
    g.connect({}, true);
    std::string err = "none";
    // Two threads sleep here, the polling thread and the one in AutoFocus. An empty focus list
    // "{}" means no point locked and gives ErrNoAFLock; "{1}" counts as locked.
    g.run([&] { err = errorText([&] { g.cam->AutoFocus(); }); }, 2);
    EXPECT_EQ(err, info == "{}" ? ErrNoAFLock.Text() : "no error");
    g.cam->Close();
  }
}

TEST(EOSDriver, TwentyFirstFailedPollLosesTheCamera) {
  Rig g;
  g.connect({}, true);
  // Twenty failures are the most that the driver puts up with in a row; one more ends the
  // connection, as the second half shows.
  g.r.FailLink("link down", 20);
  // 20 failures, then a success: still open.
  g.run([&] {
    while (g.r.Log().size() < 40) std::this_thread::yield();
  }, 1);
  EXPECT_TRUE(g.cam->Status().Connected);
  // The text of the last failure stays in the status although later polls went through.
  EXPECT_EQ(g.cam->Status().Error, "link down");
  g.r.FailLink("link down", 21);
  // Losing the camera happens on the polling thread and no call reports it, so the test watches
  // Status. That loop does not sleep, which leaves the polling thread as the single sleeper.
  g.run([&] {
    while (!g.cam->Status().Lost) std::this_thread::yield();
  }, 1);
  auto st = g.cam->Status();
  EXPECT_TRUE(st.Lost);
  EXPECT_FALSE(st.Connected);
}

// One exposure that delivers two objects. Both carry the name IMG_0001.CR3, so the JPEG can get
// its .JPG from its content alone. The default 300 ms falls inside the driver's wait for a second
// file; the caller passes 3 s to fall outside it.
std::vector<CanonShot> rawJpeg(base::Duration jpegDelay = 300ms) {
  return {CanonShot{"IMG_0001.CR3", cr3Bytes(3000), 0xB108, 0xC1A9, 100ms},
          CanonShot{"IMG_0001.CR3", jpegBytes(2000), 0x3801, 0xC1A9, jpegDelay}};
}

TEST(EOSDriver, SingleCaptureRawAndJpegNamedByContent) {
  Rig g;
  g.canon.Set(0xD102, 104);
  g.canon.Shots = {rawJpeg()};
  g.connect();
  size_t m = g.mark();
  std::vector<File> files;
  // Polling is off, so Capture has to read the camera's events by itself for the files to be
  // found.
  g.run([&] { files = g.cam->Capture(base::Background(), CaptureRequest{}); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "IMG_0001.CR3");
  EXPECT_EQ(files[1].Name, "IMG_0001.JPG");
  EXPECT_EQ(files[1].Data, jpegBytes(2000));
  EXPECT_EQ(g.canon.Transferred().size(), 2u);
  EXPECT_FALSE(g.cam->Status().Busy);
  // Half press, full press without autofocus, then let go 2 and 1.
  std::vector<std::vector<uint32_t>> rel;
  for (const auto& q : g.since(m)) {
    // Puts the operation in front of its parameters, so one comparison covers the order of presses
    // and releases as well as their arguments.
    if (q.Op == 0x9128 || q.Op == 0x9129) rel.push_back([&] { auto p = q.Params; p.insert(p.begin(), q.Op); return p; }());
  }
  EXPECT_EQ(rel, (std::vector<std::vector<uint32_t>>{{0x9128, 1, 1}, {0x9128, 2, 1}, {0x9129, 2}, {0x9129, 1}}));
  // A JPEG later than 1.5 s after the raw download is not waited for.
  Rig late;
  late.canon.Shots = {rawJpeg(3s)};
  late.connect();
  late.run([&] { files = late.cam->Capture(base::Background(), CaptureRequest{}); });
  EXPECT_EQ(files.size(), 1u);
}

// The stops are given out of order and must be shot in rising order. At eight codes a stop from
// 104, -2 gives 120, 0 gives 104 and +2 gives 88; the final 104 puts the starting code back.
TEST(EOSDriver, HDRSortsStopsAndRestoresTheShutterCode) {
  Rig g;
  g.canon.Set(0xD102, 104);
  g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(100), 0xB108, 0xC1A9, 50ms}}};
  g.connect();
  size_t m = g.mark();
  std::vector<File> files;
  CaptureRequest req;
  req.Mode = "hdr";
  req.HDRStops = {2, -2, 0};
  g.run([&] { files = g.cam->Capture(base::Background(), req); });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].EV, -2);
  EXPECT_EQ(files[1].EV, 0);
  EXPECT_EQ(files[2].EV, 2);
  std::vector<uint32_t> tv;
  for (const auto& [p, v] : g.writes(m)) if (p == 0xD102) tv.push_back(v);
  EXPECT_EQ(tv, (std::vector<uint32_t>{120, 104, 88, 104}));
}

TEST(EOSDriver, HDRStepOutsideTheRangeKeepsTheFilesTaken) {
  Rig g;
  // From code 20 the step of 0 stays at 20 and can be shot, while +1 leads to 20 - 8 = 12, which
  // is labelled Bulb and refused before it is written.
  g.canon.Set(0xD102, 20);
  g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(100), 0xB108, 0xC1A9, 50ms}}};
  g.connect();
  size_t m = g.mark();
  CaptureRequest req;
  req.Mode = "hdr";
  req.HDRStops = {0, 1};
  // Filled on the thread of run and checked after it, since the exception must be caught inside
  // that thread.
  std::optional<CaptureError> got;
  g.run([&] {
    try {
      g.cam->Capture(base::Background(), req);
    } catch (const CaptureError& e) {
      got = e;
    }
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text(), "HDR step +1EV (Bulb) is outside the shutter range the camera allows now");
  ASSERT_EQ(got->Files().size(), 1u);
  EXPECT_EQ(got->Files()[0].Name, "A.CR3");
  std::vector<uint32_t> tv;
  for (const auto& [p, v] : g.writes(m)) if (p == 0xD102) tv.push_back(v);
  // One write for the step of 0 and one that restores the code. The refused step leaves no write,
  // and the restore happens although the capture failed.
  EXPECT_EQ(tv, (std::vector<uint32_t>{20, 20}));
  EXPECT_FALSE(g.cam->Status().Busy);

  // A refusal after the first file: the response code is still found.
  Rig r;
  // Code 40 leaves room for both steps, 40 and 32, so the failure comes from the second release
  // and not from the range check.
  r.canon.Set(0xD102, 40);
  r.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(100), 0xB108, 0xC1A9, 50ms}}};
  r.canon.RefuseReleasesAfter = 1;
  r.connect();
  // Without this the error of the first half could satisfy the checks below.
  got.reset();
  r.run([&] {
    try {
      r.cam->Capture(base::Background(), req);
    } catch (const CaptureError& e) {
      got = e;
    }
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text(), "shutter release: ptp: op 0x9128 failed: DeviceBusy (0x2019)");
  // The capture error wraps the camera's refusal, and callers must still be able to find the
  // response code through it.
  EXPECT_TRUE(ptp::IsCode(*got, 0x2019));
  EXPECT_EQ(got->Files().size(), 1u);
}

// The simulated camera sends no status after a release and fires just when autofocus is allowed.
// The first press therefore goes unanswered, and the driver has to notice the silence and press
// again with autofocus.
TEST(EOSDriver, MissingStatusRecordBringsTheAFRelease) {
  Rig g;
  g.canon.Set(0xD102, 104);
  g.canon.StatusOnRelease = false;
  g.canon.FireOnlyWithAF = true;
  g.canon.Shots = {{CanonShot{"B.CR3", cr3Bytes(100), 0xB108, 0xC1A9, 50ms}}};
  g.connect();
  std::vector<File> files;
  g.run([&] { files = g.cam->Capture(base::Background(), CaptureRequest{}); });
  ASSERT_EQ(files.size(), 1u);
  auto presses = g.canon.Presses();
  // Four presses are indexed below: half and full without autofocus, then half and full with it.
  ASSERT_GE(presses.size(), 4u);
  EXPECT_EQ(presses[1].Stage, 2u);
  EXPECT_EQ(presses[1].NoAF, 1u);
  EXPECT_EQ(presses[2].NoAF, 0u);  // the AF retry
  // Events are read for 150 ms between half and full press, 500 ms with AF.
  EXPECT_EQ(presses[1].At.Sub(presses[0].At), 150ms);
  EXPECT_EQ(presses[3].At.Sub(presses[2].At), 500ms);
  // Due at exposure (1/64 s) + 2.5 s after the first release returned.
  const auto gap = presses[2].At.Sub(presses[1].At);
  // 1/64 s is about 16 ms, so the retry is due roughly 2516 ms after the first full press. The
  // upper limit leaves some 180 ms for the interval at which the driver looks for events.
  EXPECT_GE(gap, 2500ms);
  EXPECT_LE(gap, 2700ms);
}

// Captures a request on the rig; the error (or "no error") and the files,
// also those a CaptureError holds.
struct Shot {
  std::string err = "no error";
  std::vector<File> files;
  bool captureError = false;
  std::vector<uint16_t> codes;  // response codes of 0x2009 and 0x2019 found by IsCode
};
// Errors are caught inside the thread that run starts. Pass sleepers as 2 when the rig was
// connected with polling, or the clock moves while one of the two threads is still at work.
Shot capture(Rig& g, const CaptureRequest& req, const base::Context& ctx = base::Background(), size_t sleepers = 1) {
  Shot s;
  g.run([&] {
    try {
      s.files = g.cam->Capture(ctx, req);
    } catch (const base::Error& e) {
      s.err = e.Text();
      // Looks for a CaptureError in what was caught, so the files saved before the failure can be
      // checked next to the error text.
      if (const auto* ce = base::As<CaptureError>(e)) {
        s.captureError = true;
        s.files = ce->Files();
      }
      // The codes are tried in a fixed order, which makes the resulting list comparable.
      for (uint16_t c : {0x2009, 0x2019}) {
        if (ptp::IsCode(e, c)) s.codes.push_back(c);
      }
    }
  }, sleepers);
  return s;
}

std::vector<std::string> names(const std::vector<File>& files) {
  std::vector<std::string> n;
  for (const auto& f : files) n.push_back(f.Name);
  return n;
}

TEST(EOSDriver, HDRStepRange) {
  struct Case {
    uint32_t start;
    std::vector<double> stops;
    std::vector<uint32_t> avail;
    std::string err;
    size_t files;
  };
  // From 152, -2 stops gives 168 and is refused, while 160 itself is accepted. 17 passes at the
  // low end. With the list {96, 104}, one stop from 104 gives 96 and is allowed, but two give 88
  // and fail after the first file. 1e300 does not fit an integer once multiplied by eight, so the
  // range has to be settled before a conversion; 20 - 24 falls below zero.
  const Case cases[] = {
      {152, {-2}, {}, "HDR step -2EV (1/16000) is outside the shutter range the camera allows now", 0},
      {160, {0}, {}, "no error", 1},
      {24, {0, 0.9}, {}, "no error", 2},  // 0.9 stop: trunc(7.2) = 7 codes, 17
      {104, {1}, {96, 104}, "no error", 1},
      {104, {0, 2}, {96, 104}, "HDR step +2EV (1/15) is outside the shutter range the camera allows now", 1},
      {104, {1e300}, {}, "HDR step +1e+300EV (Auto) is outside the shutter range the camera allows now", 0},
      {20, {3}, {}, "HDR step +3EV (1/4) is outside the shutter range the camera allows now", 0},
  };
  for (const auto& c : cases) {
    Rig g;
    g.canon.EnforceAvail = false;
    g.canon.Set(0xD102, c.start);
    if (!c.avail.empty()) g.canon.Avail(0xD102, c.avail);
    g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms}}};
    g.connect();
    CaptureRequest req;
    req.Mode = "hdr";
    req.HDRStops = c.stops;
    Shot s = capture(g, req);
    EXPECT_EQ(s.err, c.err) << c.start;
    EXPECT_EQ(s.files.size(), c.files) << c.start;
    // The starting code is the last thing written in each row, also where no picture was taken.
    EXPECT_EQ(g.writes().back(), (std::pair<uint32_t, uint32_t>{0xD102, c.start})) << c.start;
  }
}

TEST(EOSDriver, ObjectQueueRules) {
  for (bool card : {false, true}) {
    Rig g;
    // The folder entry must be skipped in both rounds. The second object is announced with 0xC181
    // instead of 0xC1A9 and counts just when pictures are saved to the card.
    std::vector<CanonShot> set = {CanonShot{"FOLDER", {}, 0x3001, 0xC1A9, 50ms},
                                  CanonShot{"CARD.JPG", jpegBytes(10), 0x3801, 0xC181, 50ms}};
    // Seventeen raw files, one more than the queue holds, all with the same delay so that they
    // pile up before downloads can make room.
    for (int i = 0; i < 17; i++) set.push_back(CanonShot{base::Sprintf("IMG_%04d.CR3", i), cr3Bytes(50), 0xB108, 0xC1A9, 50ms});
    g.canon.Shots = {set};
    EOSOptions o;
    o.SaveToCard = card;
    g.connect(o);
    Shot s = capture(g, CaptureRequest{});
    ASSERT_EQ(s.files.size(), 16u) << card;  // the queue holds 16; more are dropped
    EXPECT_EQ(s.files.front().Name, card ? "CARD.JPG" : "IMG_0000.CR3");
    // The newest objects are the ones dropped. Without the card file the queue takes 0000 to 0015;
    // with it, CARD.JPG uses one place and the last raw file is 0014.
    EXPECT_EQ(s.files.back().Name, card ? "IMG_0014.CR3" : "IMG_0015.CR3");
  }
}

TEST(EOSDriver, FailuresAfterTheFirstDownloadKeepTheFiles) {
  {  // A download that fails after the first file.
    Rig g;
    // The true at the end of the second object makes its download fail, so the error arrives with
    // one file already held.
    g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms},
                      CanonShot{"A.JPG", jpegBytes(50), 0x3801, 0xC1A9, 200ms, true}}};
    g.connect();
    Shot s = capture(g, CaptureRequest{});
    EXPECT_TRUE(s.captureError);
    EXPECT_EQ(names(s.files), std::vector<std::string>{"A.CR3"});
    // A failed GetObject is followed by a second attempt with Canon's own operation. When both
    // fail, the text names both, and the response code can still be found.
    EXPECT_EQ(s.err,
              "GetObject: ptp: op 0x1009 failed: InvalidObjectHandle (0x2009) / EOS_GetObject: ptp: op 0x9104 failed: "
              "InvalidObjectHandle (0x2009)");
    EXPECT_EQ(s.codes, std::vector<uint16_t>{0x2009});
  }
  {  // The context ends right after the first download.
    Rig g;
    g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms}}};
    g.connect();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // 0x9117 is sent once an object has been fetched, so cancelling there ends the context with
    // exactly one file in hand.
    g.r.Hook(0x9117, [cancel = cancel](const Request&) {
      cancel();
      return ptptest::Answer{};
    });
    CaptureRequest req;
    // Average mode still has exposures to make at that point, so the capture has to notice the
    // cancelled context and cannot simply finish.
    req.Mode = "average";
    Shot s = capture(g, req, ctx);
    EXPECT_TRUE(s.captureError);
    EXPECT_EQ(s.err, "context canceled");
    EXPECT_EQ(s.files.size(), 1u);
    EXPECT_FALSE(g.cam->Status().Busy);
  }
  {  // Nothing downloaded yet: the plain error.
    Rig g;
    // The very first release is refused. With no file to keep, the error stays a plain one and is
    // not wrapped in a CaptureError.
    g.canon.RefuseReleasesAfter = 0;
    g.connect();
    Shot s = capture(g, CaptureRequest{});
    EXPECT_FALSE(s.captureError);
    EXPECT_EQ(s.err, "shutter release: ptp: op 0x9128 failed: DeviceBusy (0x2019)");
    EXPECT_EQ(s.codes, std::vector<uint16_t>{0x2019});
  }
}

// Busy answers that follow a release must not end the capture: the file is still fetched and no
// error comes out.
TEST(EOSDriver, DeviceBusyWhileWritingIsIgnored) {
  Rig g;
  g.canon.BusyAfterRelease = 5;
  g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms}}};
  g.connect();
  Shot s = capture(g, CaptureRequest{});
  EXPECT_EQ(s.err, "no error");
  EXPECT_EQ(s.files.size(), 1u);
}

TEST(EOSDriver, AverageAndHighResModes) {
  // Fewer than two frames cannot be averaged, so 0 and 1 fall back to four exposures, while 3 is
  // taken as given.
  for (int frames : {0, 1, 3}) {
    Rig g;
    g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms}}};
    g.connect();
    CaptureRequest req;
    req.Mode = "average";
    req.Frames = frames;
    Shot s = capture(g, req);
    EXPECT_EQ(s.files.size(), frames < 2 ? 4u : 3u) << frames;
    EXPECT_EQ(g.canon.Releases(), frames < 2 ? 4 : 3);
  }
  {  // No High-Res property: one ordinary exposure, waited for up to 90 s.
    // No shots are set up, so the capture runs into its deadline. That is 90 s in this mode,
    // against 20 s for an ordinary picture at 1/60.
    Rig g("Canon EOS R6");
    g.connect();
    CaptureRequest req;
    req.Mode = "highres";
    const base::Time t0 = g.clock.Now();
    Shot s = capture(g, req);
    EXPECT_NE(s.err.find("the camera didn't take a picture"), std::string::npos);
    EXPECT_GE(g.clock.Since(t0), 90s);
    EXPECT_LT(g.clock.Since(t0), 91s);
    EXPECT_EQ(g.canon.Releases(), 1);
  }
  {  // With the property: on before, off after, unconfirmed.
    Rig g;
    g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms}}};
    g.connect();
    size_t m = g.mark();
    CaptureRequest req;
    req.Mode = "highres";
    req.Shutter = "elec";  // ignored in this mode
    Shot s = capture(g, req);
    EXPECT_EQ(s.files.size(), 1u);
    // The list is complete, so it also shows that the requested shutter mode led to no write to
    // 0xD21A.
    EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, uint32_t>>{{0xD2A3, 1}, {0xD2A3, 0}}));
  }
  {  // A refused switch ends the capture.
    Rig g;
    g.connect();
    // Set after connecting, because connecting makes a 0x9110 write of its own that would meet the
    // refusal instead.
    g.r.Refuse(0x9110, 0x2019);
    CaptureRequest req;
    req.Mode = "highres";
    Shot s = capture(g, req);
    EXPECT_EQ(s.err, "enable high-res: ptp: op 0x9110 failed: DeviceBusy (0x2019)");
    // The refusal must come before the shutter is touched; a picture in the wrong mode would be
    // worse than none.
    EXPECT_EQ(g.canon.Releases(), 0);
  }
}

TEST(EOSDriver, HDRWithHighRes) {
  {  // No High-Res property: fails before any exposure.
    Rig g("Canon EOS R6");
    g.canon.Set(0xD102, 104);
    g.connect();
    size_t m = g.mark();
    CaptureRequest req;
    req.Mode = "hdr";
    req.HighRes = true;
    Shot s = capture(g, req);
    EXPECT_EQ(s.err, "High-Res isn't available for this camera");
    EXPECT_EQ(g.canon.Releases(), 0);
    // The code is restored even though no step was reached, so leaving the HDR path has one and
    // the same ending.
    EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, uint32_t>>{{0xD102, 104}}));  // the starting code back
  }
  {  // Picture style to 0x84 and High-Res on, confirmed; put back in order.
    Rig g;
    g.canon.Set(0xD102, 104);
    g.canon.Set(0xD110, 0x81);
    g.canon.Set(0xD2A3, 0);
    g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms}}};
    g.connect();
    size_t m = g.mark();
    CaptureRequest req;
    req.Mode = "hdr";
    req.HighRes = true;
    req.HDRStops = {0};
    Shot s = capture(g, req);
    EXPECT_EQ(s.err, "no error");
    // The changes are undone in the reverse order of making them: style, High-Res, shutter code,
    // then shutter code, High-Res, style. The two writes of 104 are the step of 0 and the restore.
    EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, uint32_t>>{
                               {0xD110, 0x84}, {0xD2A3, 1}, {0xD102, 104}, {0xD102, 104}, {0xD2A3, 0}, {0xD110, 0x81}}));
  }
  {  // The camera does not take High-Res: the refusal text, the style put back.
    Rig g;
    g.canon.Set(0xD102, 104);
    g.canon.Set(0xD110, 0x81);
    g.canon.Set(0xD2A3, 0);
    // The camera accepts this write but keeps its old value, so the driver can find out just by
    // checking the reported property afterwards.
    g.canon.IgnoreWrites = {0xD2A3};
    g.connect();
    size_t m = g.mark();
    CaptureRequest req;
    req.Mode = "hdr";
    req.HighRes = true;
    Shot s = capture(g, req);
    EXPECT_EQ(s.err,
              "the camera refused High-Res (it is blocked by Bulb, bracketing, multi-shot NR, HDR mode or HDR PQ)");
    // High-Res never came on, so no write switches it off; the shutter code and the picture style
    // are still put back.
    EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, uint32_t>>{
                               {0xD110, 0x84}, {0xD2A3, 1}, {0xD102, 104}, {0xD110, 0x81}}));
    EXPECT_EQ(g.cam->TakeWarnings(), std::vector<std::string>{"The camera didn't accept the High-Res change."});
    // Taking the warnings empties the list, so each one is handed out once.
    EXPECT_TRUE(g.cam->TakeWarnings().empty());
  }
}

TEST(EOSDriver, ShutterModeAndHDRPQ) {
  struct Case {
    std::string name;
    std::string shutter;
    std::vector<uint32_t> avail;        // of 0xD21A
    std::optional<uint32_t> current;    // reported 0xD21A
    bool ignore;                        // the camera does not take the write
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::vector<std::string> warnings;
  };
  const std::string w1 =
      "Electronic shutter isn't available in the camera's current mode (it is disabled while HDR PQ is on) \u2014 "
      "used electronic 1st-curtain instead.";
  const std::string w2 = "The camera doesn't allow the requested shutter mode right now \u2014 shot with its current setting.";
  const std::string w3 = "The camera didn't accept the shutter-mode change \u2014 check its Shutter mode menu.";
  // An empty list of allowed values means no restriction. Electronic falls back to the mechanical
  // value 0 when that is allowed, with a warning, but a forbidden mechanical mode does not fall
  // back to electronic. A mode that is already reported is not written again, and one that was
  // never reported is written without a comparison. Where nothing suitable is allowed, the picture
  // is taken with the current setting.
  const Case cases[] = {
      {"elec", "elec", {}, 0, false, {{0xD21A, 3}}, {}},
      {"elec not allowed, mech is", "elec", {0, 1}, 1, false, {{0xD21A, 0}}, {w1}},
      {"neither allowed", "elec", {1, 2}, 1, false, {}, {w2}},
      {"mech not allowed", "mech", {3}, 3, false, {}, {w2}},
      {"already set", "mech", {}, 0, false, {}, {}},
      {"never reported", "mech", {}, std::nullopt, false, {{0xD21A, 0}}, {}},
      {"not taken", "elec", {}, 0, true, {{0xD21A, 3}}, {w3}},
      {"empty leaves it alone", "", {}, 0, false, {}, {}},
  };
  for (const auto& c : cases) {
    Rig g;
    g.canon.EnforceAvail = false;
    // Left unset, the property is never reported, which is a different case from a reported 0.
    if (c.current) g.canon.Set(0xD21A, *c.current);
    if (!c.avail.empty()) g.canon.Avail(0xD21A, c.avail);
    if (c.ignore) g.canon.IgnoreWrites = {0xD21A};
    g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms}}};
    g.connect();
    size_t m = g.mark();
    CaptureRequest req;
    req.Shutter = c.shutter;
    Shot s = capture(g, req);
    EXPECT_EQ(s.err, "no error") << c.name;
    EXPECT_EQ(g.writes(m), c.writes) << c.name;
    EXPECT_EQ(g.cam->TakeWarnings(), c.warnings) << c.name;
  }
  {  // A refused write ends the capture.
    // In contrast to a change that is silently not taken, a refused shutter-mode write stops the
    // capture. The HDR PQ rows below show the milder rule, where a refusal becomes a warning and
    // the picture is still taken.
    Rig g;
    g.connect();
    g.r.Refuse(0x9110, 0x2019);
    CaptureRequest req;
    req.Shutter = "mech";
    Shot s = capture(g, req);
    EXPECT_EQ(s.err, "set shutter mode: ptp: op 0x9110 failed: DeviceBusy (0x2019)");
  }
  // HDR PQ: never reported, nothing written; reported on, switched off; not
  // taken, a warning; refused, a warning.
  struct PQ {
    std::optional<uint32_t> reported;
    bool ignore, refuse;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::vector<std::string> warnings;
  };
  const PQ pqs[] = {
      {std::nullopt, false, false, {}, {}},
      {1, false, false, {{0xD20C, 0}}, {}},
      {0, false, false, {}, {}},
      {1, true, false, {{0xD20C, 0}}, {"The camera didn't accept the HDR PQ change."}},
      {1, false, true, {{0xD20C, 0}}, {"Couldn't set HDR PQ: ptp: op 0x9110 failed: DeviceBusy (0x2019)"}},
  };
  for (const auto& p : pqs) {
    // The R6 gets no shutter or High-Res options filled in, so the writes to 0xD20C stand alone in
    // the comparison.
    Rig g("Canon EOS R6");
    if (p.reported) g.canon.Set(0xD20C, *p.reported);
    if (p.ignore) g.canon.IgnoreWrites = {0xD20C};
    g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(50), 0xB108, 0xC1A9, 50ms}}};
    EOSOptions o;
    o.ManageHDRPQ = true;
    g.connect(o);
    // Comes after connect so that the refusal meets the HDR PQ write and not the write of the
    // capture destination.
    if (p.refuse) g.r.Refuse(0x9110, 0x2019);
    size_t m = g.mark();
    Shot s = capture(g, CaptureRequest{});
    EXPECT_EQ(s.err, "no error");
    EXPECT_EQ(g.writes(m), p.writes);
    EXPECT_EQ(g.cam->TakeWarnings(), p.warnings);
  }
}

TEST(EOSDriver, RingLines) {
  Rig g;
  g.canon.Set(0xD102, 104);
  g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(3000), 0xB108, 0xC1A9, 100ms}}};
  g.connect();
  capture(g, CaptureRequest{});
  const auto lines = g.cam->DebugEvents();
  // Matches the text of a line exactly after its 13-character time stamp. The length is tested
  // first, so the fixed positions can be read and an empty line cannot match.
  auto has = [&lines](const std::string& tail) {
    for (const auto& l : lines) {
      // "HH:MM:SS.mmm " and the text.
      if (l.size() > 13 && l[2] == ':' && l[8] == '.' && l.substr(13) == tail) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("PropValueChanged D102 ShutterSpeed=0x68"));
  EXPECT_TRUE(has("half-press RemoteReleaseOn(1,1) -> OK"));
  EXPECT_TRUE(has("full-press RemoteReleaseOn(2,1) -> OK"));
  EXPECT_TRUE(has("Event C18B len=4"));
  bool downloading = false;
  // The time since the press varies, so the line is matched in two parts around the number. The
  // result adds up over the lines, and one match is enough.
  for (const auto& l : lines) downloading |= l.find("downloading 0x90000001 (3000 bytes, ") != std::string::npos &&
                                             l.find("ms after press)") != std::string::npos;
  EXPECT_TRUE(downloading);
}

TEST(EOSDriver, KeepAliveEveryThirtySecondsAlsoWhileCapturing) {
  Rig g("Canon EOS R6");
  g.connect({}, true);
  CaptureRequest req;
  req.Mode = "highres";  // no property: waits 90 s for a picture that never comes
  size_t m = g.mark();
  // The capture and the polling thread both sleep, hence 2.
  capture(g, req, base::Background(), 2);
  int keepAlives = 0;
  for (auto op : g.ops(m)) keepAlives += op == 0x911D;
  // Ninety seconds hold three intervals of thirty; a fourth keep-alive fits when the last one was
  // sent shortly before the capture began.
  EXPECT_GE(keepAlives, 3);
  EXPECT_LE(keepAlives, 4);
  g.cam->Close();
}

// The polling thread's pauses: 15 ms after "not ready" or no frame, 100 ms
// after any other live-view failure, 200 ms after a failed event poll.
TEST(EOSDriver, PollingPauses) {
  struct Case {
    std::string name;
    uint16_t liveCode;  // the answer of 0x9153 (OK: data without a frame)
    bool failPolls;
    base::Duration gap;  // between two 0x9153, or two 0x9116 when polls fail
    std::string err;
  };
  const Case cases[] = {
      {"not ready", 0xA102, false, 15ms, ""},
      {"no frame", ptp::kRespOK, false, 15ms, ""},
      {"refused", 0x2002, false, 100ms, "ptp: op 0x9153 failed: GeneralError (0x2002)"},
      {"failed polls", 0xA102, true, 200ms, "link down"},
  };
  for (const auto& c : cases) {
    Rig g;
    g.connect({}, true);
    g.cam->SetLiveView(true);
    // The hooks run on the polling thread while the test reads times from its own.
    std::mutex mu;
    std::vector<base::Time> times;
    const uint16_t watched = c.failPolls ? 0x9116 : 0x9153;
    g.r.Hook(0x9153, [&, code = c.liveCode](const Request&) {
      if (watched == 0x9153) {
        std::lock_guard l(mu);
        times.push_back(g.clock.Now());
      }
      // An OK answer carries a record that holds no picture, which must be treated like "not
      // ready"; the other codes come without data.
      return ptptest::Answer{code, {}, code == ptp::kRespOK ? ptptest::Bytes(ptptest::CanonRecord(5, {1})) : nullptr};
    });
    if (c.failPolls) {
      g.r.Hook(0x9116, [&](const Request&) -> ptptest::Answer {
        {
          std::lock_guard l(mu);
          times.push_back(g.clock.Now());
        }
        throw base::Error("link down");
      });
    }
    // Twelve samples are enough to measure and stay below the 21 failed polls in a row that would
    // lose the camera.
    g.run([&] {
      for (;;) {
        {
          std::lock_guard l(mu);
          if (times.size() >= 12) return;
        }
        std::this_thread::yield();
      }
    }, 1);
    std::vector<base::Duration> gaps;
    {
      std::lock_guard l(mu);
      // Takes the five gaps between samples 5 and 10 and leaves out the earlier ones, in which the
      // thread is still settling after live view was switched on.
      for (size_t i = 6; i < 11; i++) gaps.push_back(times[i].Sub(times[i - 1]));
    }
    for (auto d : gaps) {
      // A poll may fall between two frame reads; the pause itself is exact.
      EXPECT_GE(d, c.gap) << c.name;
      EXPECT_LE(d, c.gap + 41ms) << c.name;
    }
    // At least one gap must be free of other work, and that one shows the pause exactly. The
    // limits above would also accept a pause that is somewhat too long.
    EXPECT_EQ(*std::min_element(gaps.begin(), gaps.end()), c.gap) << c.name;
    EXPECT_EQ(g.cam->Status().Error, c.err) << c.name;
    // Lets polling succeed again, so the driver does not go on counting failures while it is
    // closed.
    g.r.Hook(0x9116, [](const Request&) { return ptptest::Answer{ptp::kRespOK, {}, ptptest::Bytes({})}; });
    // g is declared before mu and times and so outlives them. The polling thread has to be stopped
    // here, while the variables that the live-view hook uses still exist.
    g.cam->Close();
  }
}

TEST(EOSDriver, LiveViewErrorsStayInTheStatus) {
  Rig g;
  g.canon.LiveJPEG = jpegBytes(64);
  g.connect({}, true);
  g.cam->SetLiveView(true);
  g.r.FailLink("frame lost");  // the next transaction: a poll or a frame read
  g.run([&] {
    // The second call asks for a frame newer than the first, so two good frames have arrived after
    // the failure by the time the status is read.
    auto f = g.cam->LiveFrame(base::Background(), 0);
    g.cam->LiveFrame(base::Background(), f.Seq);
  }, 1);
  EXPECT_EQ(g.cam->Status().Error, "frame lost");  // never cleared by later successes
  g.cam->Close();
}

// The rig has no shots, so the releases succeed but no object follows. The message then has to
// arrive at 20 s, with one second of tolerance.
TEST(EOSDriver, NoPictureFailsAtTheDeadline) {
  Rig g;
  g.canon.Set(0xD102, 104);
  g.connect();
  const base::Time t0 = g.clock.Now();
  std::string err;
  g.run([&] { err = errorText([&] { g.cam->Capture(base::Background(), CaptureRequest{}); }); });
  EXPECT_EQ(err,
            "the camera didn't take a picture \u2014 check: mode dial on M, a card inserted (or 'Release shutter w/o "
            "card' enabled), lens in MF or AF able to lock, and see Settings \u2192 Property probe");
  EXPECT_GE(g.clock.Since(t0), 20s);
  EXPECT_LE(g.clock.Since(t0), 21s);
}

TEST(EOSDriver, Busy) {
  Rig g;
  g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(100), 0xB108, 0xC1A9, 50ms}}};
  g.connect();
  std::string second;
  std::vector<File> files;
  g.run([&] {
    // A second thread holds the first capture open. The other call waits for Busy, so it is
    // certain to meet a capture in progress, and it has to fail at once instead of queueing.
    std::thread t([&] { files = g.cam->Capture(base::Background(), CaptureRequest{}); });
    while (!g.cam->Status().Busy) std::this_thread::yield();
    second = errorText([&] { g.cam->Capture(base::Background(), CaptureRequest{}); });
    // Joined inside run, because the first capture still needs the clock to move before it can
    // finish.
    t.join();
  });
  EXPECT_EQ(second, "camera busy");
  EXPECT_EQ(files.size(), 1u);
}

TEST(EOSDriver, FileNames) {
  struct Case {
    std::string name;
    uint32_t handle;
    std::vector<uint8_t> data;
    std::string want;
  };
  auto ftyp = [](const char* brand) {
    std::vector<uint8_t> b(13);
    // The length is given for the first part since it begins with zero bytes, at which a plain C
    // string would end.
    const std::string head = std::string("\0\0\0\x18", 4) + "ftyp" + brand;
    for (size_t i = 0; i < 12; i++) b[i] = uint8_t(head[i]);
    return b;
  };
  // Recognised content decides the extension and replaces the one the camera gave, but just the
  // last part: "a.b.c" becomes "a.b.HIF". Unrecognised content keeps an existing extension, as
  // with .XYZ, and adds .CR3 where there is none. A leading dot does not start an extension,
  // spaces around the name are trimmed, and an empty name is built from the handle.
  const Case cases[] = {
      {"IMG_0001.JPG", 1, cr3Bytes(20), "IMG_0001.CR3"},
      {"", 0x1234, jpegBytes(10), "IMG_00001234.JPG"},
      {"", 0x1234, {1, 2}, "IMG_00001234.CR3"},
      {"NONAME", 1, {1, 2, 3}, "NONAME.CR3"},
      {"NONAME", 1, jpegBytes(4), "NONAME.JPG"},
      {"IMG_0002.XYZ", 1, {1, 2, 3}, "IMG_0002.XYZ"},
      {"  IMG_3.CR2 ", 1, {'I', 'I', 0x2A, 0}, "IMG_3.CR2"},
      {".hidden", 1, jpegBytes(4), ".hidden.JPG"},
      {"a.b.c", 1, ftyp("heic"), "a.b.HIF"},
      {"M", 1, ftyp("qt  "), "M.MOV"},
      {"M", 1, {'M', 'M', 0, 0x2A}, "M.CR2"},
      {"M", 1, ftyp("mif1"), "M.HIF"},
      {"M", 1, {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'c', 'r', 'x', ' '}, "M.CR3"},  // 12 bytes: "more than 11"
      {"M", 1, {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'c', 'r', 'x'}, "M.CR3"},       // 11: no content type, .CR3 appended
      {"M", 1, {0xFF, 0xD8}, "M.CR3"},
  };
  for (const auto& c : cases) EXPECT_EQ(EOS::fileName(c.name, c.handle, c.data), c.want) << c.name;
}

// The content rule agrees with exiftool's file type for synthetic headers.
TEST(EOSDriver, FileNameExtensionsAgreeWithExiftool) {
  // The tool is optional on a build machine, so its absence skips the test and does not fail it.
  if (testutil::output("command -v exiftool >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "exiftool not installed";
  // ISO boxes: u32 size (big-endian, header included), 4-byte type, payload.
  auto box = [](const std::string& type, const std::vector<uint8_t>& payload) {
    // The size counts the eight header bytes as well. The ftyp box built below has 16 bytes of
    // payload, so its size is 24, or 0x18, the same value that cr3Bytes writes.
    const uint32_t n = uint32_t(8 + payload.size());
    std::vector<uint8_t> b(n);
    for (int i = 0; i < 4; i++) b[i] = uint8_t(n >> (24 - 8 * i));
    for (size_t i = 0; i < 4 && i < type.size(); i++) b[4 + i] = uint8_t(type[i]);
    for (size_t i = 0; i < payload.size(); i++) b[8 + i] = payload[i];
    return b;
  };
  auto bytes = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  auto ftypFile = [&](const std::string& brand) {
    // Major brand, minor version and two compatible brands, four bytes each.
    std::vector<uint8_t> p = bytes(brand + std::string("\0\0\0\1", 4) + brand + "isom");
    auto b = box("ftyp", p);
    if (brand == "crx ") {
      // exiftool tells CR3 from other Canon movies by the compressor version
      // in Canon's uuid box.
      std::vector<uint8_t> uuid = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                   0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
      auto cncv = box("CNCV", bytes("CanonCR3_001/01.09.00/00.00.00"));
      uuid.insert(uuid.end(), cncv.begin(), cncv.end());
      auto moov = box("moov", box("uuid", uuid));
      b.insert(b.end(), moov.begin(), moov.end());
    } else {
      auto f = box("free", {});
      b.insert(b.end(), f.begin(), f.end());
    }
    return b;
  };
  // The smallest complete little-endian TIFF: the header points to a directory at offset 8, which
  // has no entries and no successor.
  std::vector<uint8_t> tif = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::vector<uint8_t> data;
    std::vector<std::string> tool;  // exiftool's extension, upper case
    std::string ours;
  };
  // The tool's answer may differ between its versions, so several names are accepted for HEIF. A
  // bare TIFF header is a TIFF to the tool and a .CR2 to the driver.
  const Case cases[] = {
      {ftypFile("crx "), {"CR3"}, ".CR3"},
      {ftypFile("heic"), {"HEIC", "HEIF", "HEIFS", "HIF"}, ".HIF"},
      {ftypFile("mif1"), {"HEIC", "HEIF", "HEIFS", "HIF"}, ".HIF"},
      {ftypFile("qt  "), {"MOV"}, ".MOV"},
      {tif, {"TIF", "CR2"}, ".CR2"},
      {jpegBytes(64), {"JPG"}, ".JPG"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string p = ::testing::TempDir() + "eos_ft_" + std::to_string(i++);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(c.data.data()), std::streamsize(c.data.size()));
    std::string ext = testutil::output("exiftool -s3 -FileTypeExtension " + p);
    while (!ext.empty() && (ext.back() == '\n' || ext.back() == ' ')) ext.pop_back();
    // The cast keeps a negative char from reaching toupper, which is undefined for such values.
    for (auto& ch : ext) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(std::find(c.tool.begin(), c.tool.end(), ext), c.tool.end()) << "exiftool says " << ext << " for " << c.ours;
    const std::string name = EOS::fileName("F", 1, c.data);
    // The name passed in is the single letter F without an extension, so what follows the first
    // character is the extension the driver chose.
    EXPECT_EQ(name.substr(1), c.ours);
  }
}

TEST(EOSDriver, CloseSequence) {
  Rig g;
  g.connect({}, true);
  size_t m = g.mark();
  g.run([&] { g.cam->Close(); }, 2);
  // A second Close must return quietly and send nothing; the exact list below would show a
  // repeated shutdown.
  g.cam->Close();
  auto ops = g.ops(m);
  // The polling thread may add a poll before it sees the signal.
  ops.erase(std::remove(ops.begin(), ops.end(), uint16_t{0x9116}), ops.end());
  EXPECT_EQ(ops, (std::vector<uint16_t>{0x9110, 0x9114, 0x1003}));
  auto st = g.cam->Status();
  // A camera closed on purpose reads as lost as well, so Lost by itself does not tell a broken
  // link from a normal end.
  EXPECT_TRUE(st.Lost);
  EXPECT_FALSE(st.Connected);
}

// "usb" takes the Canon from a bus with a Sony and a Canon (listed through
// the libusb facade) and talks to it through the USB loopback pipe; a bus
// with only the Sony has no Canon.
TEST(EOSDriver, USBConnectFindsTheCanon) {
  // An interface of USB class 6, still image, with one bulk endpoint in each direction, which
  // makes the device count as a camera whatever its maker.
  auto still = [] {
    usb::ConfigDescriptor c;
    usb::InterfaceDescriptor alt;
    alt.bInterfaceClass = 6;
    alt.endpoints = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}};
    c.interfaces.push_back({{alt}});
    return c;
  };
  struct Case {
    std::string spec;
    bool withCanon;
    bool byName;  // a device of another vendor id whose product names Canon comes first
    std::string opened;  // empty: ErrNoCamera
    std::string label;
  };
  // "usb", an empty spec and "usb:" search the bus; the id is made of bus and address, such as
  // 20-3. The search takes the first match by vendor or by a product name containing Canon in any
  // case, so the device on bus 4 wins over the real Canon behind it. A spec that names a device is
  // opened without a search and labels the connection as written.
  const Case cases[] = {
      {"usb", true, false, "20-3", "USB EOS R5"},
      {"", true, false, "20-3", "USB EOS R5"},
      {"usb:", true, false, "20-3", "USB EOS R5"},
      {"usb", true, true, "4-5", "USB CANON PowerShot"},
      {"usb", false, false, "", ""},
      {"usb:2-9", false, false, "2-9", "usb:2-9"},  // named: opened whatever its maker
      {"2-9", false, false, "2-9", "2-9"},
  };
  for (const auto& c : cases) {
    usb::testing::FakeApi api;
    // The Sony is added first in each row, so simply taking the first camera in the list would
    // fail.
    auto& sony = api.Add(0x054C, 0x0CCC, 2);
    sony.address = 9;
    sony.active = still();
    if (c.byName) {
      auto& other = api.Add(0x1234, 0x0001, 4);
      other.address = 5;
      other.active = still();
      other.desc.iProduct = 2;
      other.strings[2] = {'C', 'A', 'N', 'O', 'N', ' ', 'P', 'o', 'w', 'e', 'r', 'S', 'h', 'o', 't'};
    }
    if (c.withCanon) {
      auto& canon = api.Add(0x04A9, 0x32F5, 20);
      canon.address = 3;
      canon.active = still();
      canon.desc.iProduct = 2;
      canon.strings[2] = {'E', 'O', 'S', ' ', 'R', '5'};
    }
    ptp::USBCameras cams(api);
    base::FakeClock clock;
    ptptest::Responder r;
    ptptest::CanonCamera canon(r, clock);
    std::vector<std::string> opened;
    EOSLinks l;
    l.Clock = &clock;
    l.Poll = false;
    l.List = [&cams] { return cams.ListUSB(); };
    l.Open = [&](const std::string& id) -> std::shared_ptr<ptp::Transport> {
      opened.push_back(id);
      return std::make_shared<ptp::usbTransport>(std::make_unique<ptptest::LoopbackPipe>(&r));
    };
    if (c.opened.empty()) {
      try {
        ConnectEOSWith(c.spec, {}, l);
        FAIL() << c.spec;
      } catch (const base::Error& e) {
        EXPECT_TRUE(base::Is(e, ErrNoCamera)) << c.spec;
      }
      // The failed search must not have opened the other maker's camera on the way.
      EXPECT_TRUE(opened.empty());
      continue;
    }
    auto cam = ConnectEOSWith(c.spec, {}, l);
    EXPECT_EQ(opened, std::vector<std::string>{c.opened}) << c.spec;
    EXPECT_EQ(cam->Status().Transport, c.label) << c.spec;
    // Shows that the connect steps really went through the USB transport and its packet framing,
    // not just that a device was chosen.
    EXPECT_TRUE(canon.RemoteMode());
    cam->Close();
  }
}

// A session that cannot open closes the transport it was given.
TEST(EOSDriver, FailedSessionClosesTheTransport) {
  base::FakeClock clock;
  ptptest::Responder r;
  ptptest::CanonCamera canon(r, clock);
  r.Refuse(ptp::kOpOpenSession, 0x2002);
  // Kept outside the link function so that the transport can be looked at after the failed connect
  // has dropped its own reference.
  std::shared_ptr<ptptest::MemoryTransport> mt;
  EOSLinks l;
  l.Clock = &clock;
  l.Open = [&](const std::string&) {
    mt = std::make_shared<ptptest::MemoryTransport>(r);
    return mt;
  };
  EXPECT_EQ(errorText([&] { ConnectEOSWith("usb:1-1", {}, l); }), "ptp: op 0x1002 failed: GeneralError (0x2002)");
  ASSERT_NE(mt, nullptr);
  // Exactly one close: none would leave the device claimed, and a second would show two owners.
  EXPECT_EQ(mt->closed, 1);
}

// A failed EOSInit closes the session it opened and sends nothing more.
TEST(EOSDriver, FailedInitClosesTheSession) {
  base::FakeClock clock;
  ptptest::Responder r;
  ptptest::CanonCamera canon(r, clock);
  r.Refuse(0x9114, 0x2005);
  std::shared_ptr<ptptest::MemoryTransport> mt;
  EOSLinks l;
  l.Clock = &clock;
  l.Open = [&](const std::string&) {
    mt = std::make_shared<ptptest::MemoryTransport>(r);
    return mt;
  };
  EXPECT_EQ(errorText([&] { ConnectEOSWith("3-4", {}, l); }),
            "SetRemoteMode: ptp: op 0x9114 failed: OperationNotSupported (0x2005)");
  std::vector<uint16_t> ops;
  for (const auto& q : r.Log()) ops.push_back(q.Op);
  // The session was open when 0x9114 was refused, so 0x1003 has to follow. The steps that normally
  // come after 0x9114 must not appear.
  EXPECT_EQ(ops, (std::vector<uint16_t>{0x1002, 0x1001, 0x9114, 0x1003}));
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(mt->closed, 1);
}

// The polling thread, captures, Status and SetSetting at once (run under
// TSan in the threads label).
TEST(EOSDriver, ConcurrentUse) {
  Rig g;
  g.canon.Set(0xD102, 104);
  g.canon.LiveJPEG = jpegBytes(100);
  g.canon.Shots = {{CanonShot{"A.CR3", cr3Bytes(100), 0xB108, 0xC1A9, 50ms}}};
  g.connect({}, true);
  g.cam->SetLiveView(true);
  std::atomic<int> captured{0};
  g.run([&] {
    // Errors are swallowed because an exception would end the program; a failed capture still
    // shows, since the count then stays below 2.
    std::thread a([&] {
      for (int i = 0; i < 2; i++) {
        try {
          captured += int(g.cam->Capture(base::Background(), CaptureRequest{}).size());
        } catch (const base::Error&) {
        }
      }
    });
    std::thread b([&] {
      // This thread does not sleep, so it keeps reading and writing the shared state while the
      // captures run. The codes cycle through 72, 80 and 88.
      for (int i = 0; i < 200; i++) {
        (void)g.cam->Status();
        (void)g.cam->Props();
        try {
          g.cam->SetSetting("iso", 72 + 8 * (i % 3));
        } catch (const base::Error&) {
        }
      }
    });
    b.join();
    a.join();
  }, 2);
  EXPECT_EQ(captured.load(), 2);
  LiveImage frame;
  // The captures are over, so the polling thread that fetches the frame is the one sleeper left.
  g.run([&] { frame = g.cam->LiveFrame(base::Background(), 0); });
  EXPECT_EQ(*frame.JPEG, jpegBytes(100));
  g.cam->Close();
}

// Over Wi-Fi on loopback: live frames, a raw+JPEG capture named by content,
// Close; a closed port gives the dial error.
TEST(EOSDriver, WiFiEndToEnd) {
  // Real sockets do not follow a fake clock, so this test uses the system clock and keeps the
  // camera's delays to a few milliseconds.
  ptptest::Responder r;
  ptptest::CanonCamera canon(r, base::SystemClock());
  canon.Set(0xD102, 120);
  canon.LiveJPEG = jpegBytes(5000);
  // The sizes are far larger than one network read is likely to return, so the objects have to be
  // put together from many pieces. The JPEG is announced with 0xC186 and is collected like the raw
  // file.
  canon.Shots = {{CanonShot{"IMG_0007.CR3", cr3Bytes(1500000), 0xB108, 0xC1A9, 10ms},
                  CanonShot{"IMG_0007.CR3", jpegBytes(400000), 0x3801, 0xC186, 30ms}}};
  ptptest::PTPIPServer srv(r);
  auto cam = ConnectEOS("ip:" + srv.Address(), EOSOptions{});
  auto st = cam->Status();
  EXPECT_EQ(st.Transport, "Wi-Fi " + srv.Address());
  EXPECT_EQ(st.Model, "Canon EOS R5");
  ASSERT_EQ(srv.InitRequests().size(), 1u);
  cam->SetLiveView(true);
  // Bounds both frame reads, so a missing frame fails the test after ten seconds instead of
  // hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto f1 = cam->LiveFrame(ctx, 0);
  auto f2 = cam->LiveFrame(ctx, f1.Seq);
  EXPECT_EQ(*f2.JPEG, jpegBytes(5000));
  EXPECT_GT(f2.Seq, f1.Seq);
  auto files = cam->Capture(base::Background(), CaptureRequest{});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "IMG_0007.CR3");
  EXPECT_EQ(files[1].Name, "IMG_0007.JPG");
  EXPECT_EQ(files[0].Data, cr3Bytes(1500000));
  cam->Close();
  auto ops = r.Log();
  ASSERT_GE(ops.size(), 3u);
  // The last three requests are checked without filtering out polls, so the polling thread must
  // have finished before the shutdown sequence is sent.
  EXPECT_EQ(ops[ops.size() - 3].Op, 0x9110);
  EXPECT_EQ(ops[ops.size() - 2].Op, 0x9114);
  EXPECT_EQ(ops[ops.size() - 1].Op, 0x1003);
  // Read before the server stops, so that the dial below goes to a port where nothing listens any
  // more.
  const int port = srv.Port();
  srv.Stop();
  EXPECT_EQ(errorText([&] { ConnectEOS("ip:127.0.0.1:" + std::to_string(port), EOSOptions{}); }),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// Wireshark's dissector reads the operations of connect and Close in order.
TEST(EOSDriver, WiFiOperationsSeenByTshark) {
  ptptest::Responder r;
  ptptest::CanonCamera canon(r, base::SystemClock());
  ptptest::PTPIPServer srv(r);
  // Started before the connection, or the first operations would be missing from the recording.
  ptptest::TsharkCapture capture(srv.Port());
  if (!capture.Skip().empty()) GTEST_SKIP() << capture.Skip();
  {
    auto cam = ConnectEOS("ip:" + srv.Address(), EOSOptions{});
    std::this_thread::sleep_for(300ms);
    cam->Close();
  }
  std::string raw;
  std::vector<std::string> ops;
  for (const auto& f : capture.Stop(&raw)) {
    // Packet type 6 is the PTP-IP operation request; replies and data packets are left out so that
    // each operation counts once.
    if (ptptest::IsPacketType(f[0], 6)) ops.push_back(f[3]);
  }
  // Five operations at the start and three at the end are compared, so fewer than eight cannot be
  // right.
  ASSERT_GE(ops.size(), 8u) << raw;
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 5),
            (std::vector<std::string>{"0x1002", "0x1001", "0x9114", "0x9115", "0x9116"}))
      << raw;
  // Polls that overlap the close are left out of its tail.
  std::erase_if(ops, [](const std::string& o) { return o == "0x9116" || o == "0x9153"; });
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"0x9110", "0x9114", "0x1003"}))
      << raw;
}

}  // namespace
}  // namespace pelorin::camera
