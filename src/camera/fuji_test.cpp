/*
 * Checks the Fujifilm driver against an emulated camera, by what it returns and by what reaches
 * the camera: the request log, property values and action codes. Most tests go through Rig, which
 * joins the camera to a driver over an in-memory transport; one test runs the USB path with a
 * loopback device, another compares the driver's cached properties with what gphoto2 reads. Time
 * comes from a fake clock, so waits can be compared exactly. Camera changes that connecting should
 * notice are made before connect; a change made later reaches the driver at its next property
 * read. Without the polling thread a test calls pollTurn or refresh itself.
 */
#include "camera/fuji.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/testing/clockdrive.h"
#include "base/testing/testutil.h"
#include "ptp/testing/fuji.h"
#include "ptp/testing/nikon.h"
#include "ptp/testing/ptpip_responder.h"
#include "ptp/testing/responder.h"
#include "ptp/testing/summary.h"
#include "ptp/testing/usbloop.h"
#include "usb/testing/fake.h"

namespace pelorin::camera {
namespace {

using namespace std::chrono_literals;
using testutil::DriveClock;
using testutil::errorText;

// A Fujifilm test camera on the in-memory transport and a driver made on it.
struct Rig {
  // Declaration order matters here: cam and t are built from r, and d borrows clock. Members are
  // destroyed in reverse, so the driver's last reference in the rig goes first, while camera and
  // clock still exist.
  ptptest::Responder r;
  ptptest::FujiCamera cam{r};
  base::FakeClock clock;
  std::shared_ptr<ptptest::MemoryTransport> t = std::make_shared<ptptest::MemoryTransport>(r);
  std::shared_ptr<Fuji> d;

  // Without poll no thread runs, so the request log holds just what the test's own calls cause. A
  // connect that throws leaves d null; the returned text must be checked before d is used.
  std::string connect(bool poll = false) {
    return run([&] { d = newFuji(t, "X-T4 USB", FujiOptions{&clock, poll}); });
  }
  // Runs fn while DriveClock moves the fake clock in 10 ms steps; a driver sleep inside fn would
  // otherwise have nobody to advance the time. A thrown error comes back as its text, and no error
  // as "OK", so one string comparison covers both outcomes.
  std::string run(const std::function<void()>& fn) {
    std::string e = errorText([&] { DriveClock(clock, 10ms, fn); });
    return e.empty() ? "OK" : e;
  }
  // A start beyond the end of the log is cut to its size and gives an empty list rather than an
  // iterator past the end.
  std::vector<ptptest::Request> since(size_t from) {
    auto l = r.Log();
    return {l.begin() + std::ptrdiff_t(std::min(from, l.size())), l.end()};
  }
  // Taken just before the call under test, so that since, ops and writes leave out the traffic of
  // connecting.
  size_t mark() { return r.Log().size(); }
  std::vector<ptptest::Request> ops(size_t from, uint16_t op) {
    std::vector<ptptest::Request> out;
    for (auto& q : since(from)) {
      if (q.Op == op) out.push_back(q);
    }
    return out;
  }
  // Property writes (code, value) from `from` on, the action property left out.
  std::vector<std::pair<uint32_t, int64_t>> writes(size_t from) {
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (const auto& q : ops(from, ptp::kOpSetDevicePropValue)) {
      if (q.Params.at(0) == ptp::kFujiPropAction) continue;
      int64_t v = 0;
      // Puts the bytes together lowest first: EC 03 gives 0xEC + 0x03 * 256 = 1004. There is no
      // sign extension, so a four-byte FF FF FF FF reads as 4294967295 and not as -1; a write
      // without data reads as 0.
      for (size_t i = 0; q.Data && i < q.Data->size(); i++) v |= int64_t((*q.Data)[i]) << (8 * i);
      out.emplace_back(q.Params.at(0), v);
    }
    return out;
  }
  void setProp(ptp::PropDesc p) { r.SetProperty(p); }
  // Changes the value in the camera, not in the driver's cache. The property must exist, since the
  // lookup is dereferenced unchecked.
  void setCurrent(uint16_t code, int64_t v) {
    auto p = *r.Property(code);
    p.Current = v;
    r.SetProperty(p);
  }
};

// The defaults leave mode, frame count and stops for the driver to choose. The fixed last field is
// HighRes, which the pixel shift refusal below sets by hand.
CaptureRequest cr(std::string mode = "", int frames = 0, std::vector<double> stops = {}) {
  return CaptureRequest{std::move(mode), frames, std::move(stops), "", false};
}

// Compares line ends only, so that whatever stands before the message, such as a time stamp,
// doesn't matter.
bool hasLine(const std::vector<std::string>& ring, const std::string& tail) {
  for (const auto& l : ring) {
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

TEST(FujiConnect, ModesStatusAndSettings) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  const auto w = g.writes(0);
  ASSERT_GE(w.size(), 2u);
  // The two mode writes are checked by position: 0xD38C must come before 0xD207, and both before
  // any other property write.
  EXPECT_EQ(w[0], (std::pair<uint32_t, int64_t>{0xD38C, 1}));
  EXPECT_EQ(w[1], (std::pair<uint32_t, int64_t>{0xD207, 2}));
  EXPECT_TRUE(hasLine(g.d->DebugEvents(), "connected: X-T4"));
  const Status st = g.d->Status();
  EXPECT_EQ(st.Model, "X-T4");
  EXPECT_EQ(st.Serial, "5A123456");
  EXPECT_EQ(st.Transport, "USB X-T4 USB");
  EXPECT_EQ(st.Battery, 80);
  EXPECT_EQ(st.Shots, 123);
  EXPECT_EQ(st.Zoom, 1);
  EXPECT_EQ(st.Settings.at("iso").Label, "160");
  EXPECT_EQ(st.Settings.at("iso").Options[1].Label, "Auto \u22646400");
  EXPECT_EQ(st.Settings.at("iso").Options[2].Label, "80 (ext)");
  EXPECT_EQ(st.Settings.at("tv").Label, "1/60");
  EXPECT_EQ(st.Settings.at("tv").Options.back().Label, "2m");
  EXPECT_EQ(st.Settings.at("av").Label, "f/5.6");
  EXPECT_EQ(st.Error, "");
}

// Each setup changes the camera before the driver connects. The two tether cases fail for
// different causes, a missing operation and a refused property description, yet must give the same
// advice.
TEST(FujiConnect, Variants) {
  const std::string tether =
      "the Fujifilm camera isn't in USB tether mode \u2014 on the camera set CONNECTION SETTING > PC CONNECTION "
      "MODE to USB TETHER SHOOTING AUTO (or FIXED), then reconnect the cable";
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"no InitiateCapture", [](Rig& g) { std::erase(g.r.Operations, ptp::kOpInitiateCapture); }, tether},
      {"action property refused", [](Rig& g) { g.r.Refuse(ptp::kOpGetDevicePropDesc, 0x200A); }, tether},
      {"link fails", [](Rig& g) { g.r.FailLink("usb: pipe error", 100); }, "usb: pipe error"},
      {"modes refused", [](Rig& g) {
         // The property is copied, changed and stored back. Refusing this write must not stop the
         // connection, so the case expects "OK" and the reason in the debug ring.
         auto p = *g.r.Property(0xD38C);
         p.Writable = false;
         g.r.SetProperty(p);
       },
       "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    c.setup(g);
    // A link failure breaks the session itself, before the driver exists.
    EXPECT_EQ(g.connect(), c.want);
    if (c.want == "OK") {
      EXPECT_TRUE(hasLine(g.d->DebugEvents(), "PC mode (D38C) not set: ptp: op 0x1016 failed: AccessDenied (0x200f)"));
    } else if (c.want == tether) {
      // After the tether refusal the driver must still end its session: the last request the
      // camera saw has to be CloseSession.
      EXPECT_EQ(g.r.Log().back().Op, ptp::kOpCloseSession);
    }
  }
}

TEST(FujiConnect, DeviceInfoWithoutOperations) {
  Rig g;
  const auto saved = g.r.Operations;
  // The list is emptied just long enough to encode a device info without operations, then put back
  // so that the camera still carries them out. The hook serves the saved bytes, and connecting
  // must succeed: an empty list doesn't count as a missing capture operation.
  g.r.Operations.clear();
  const auto info = g.r.DeviceInfoBytes();
  g.r.Operations = saved;
  g.r.Hook(ptp::kOpGetDeviceInfo, [info](const ptptest::Request&) {
    return ptptest::Answer{ptp::kRespOK, {}, ptptest::Bytes(info)};
  });
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_EQ(g.d->Status().Model, "X-T4 USB");
  EXPECT_EQ(g.d->Status().Serial, "");
}

TEST(FujiConnect, ShutterNotWritableWarns) {
  Rig g;
  auto p = *g.r.Property(0x500D);
  p.Writable = false;
  g.r.SetProperty(p);
  // 255 is no percentage from 0 to 100, so Status must report the battery as -1.
  g.setCurrent(0x5001, 255);
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_EQ(g.d->Status().Error,
            "the camera won't take a shutter speed from the PC \u2014 set the shutter dial to T (or A) and the mode to M");
  EXPECT_EQ(g.d->Status().Battery, -1);
}

TEST(FujiLiveView, StartAttempts) {
  struct Case {
    std::string name;
    int n;
    uint16_t code;
    std::string want;
    size_t attempts;
    base::Duration waited;
  };
  // Busy is retried up to five attempts with waits in between: four gaps make 200 ms, or 50 ms for
  // each gap. So five busy answers fail after 200 ms, and four are followed by a success after the
  // same time. The answer 0x2005 ends the start at once, without a second attempt.
  const Case cases[] = {
      {"not offered", 1, 0x2005, "this camera doesn't offer live view over USB (it may need newer firmware)", 1, 0ms},
      {"busy five times", 5, 0x2019, "ptp: op 0x101c failed: DeviceBusy (0x2019)", 5, 200ms},
      {"busy four times", 4, 0x2019, "OK", 5, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    ASSERT_EQ(g.connect(), "OK");
    g.cam.RefuseLiveView(c.n, c.code);
    const size_t m = g.mark();
    const base::Time start = g.clock.Now();
    EXPECT_EQ(g.run([&] { g.d->SetLiveView(true); }), c.want);
    EXPECT_EQ(g.ops(m, ptp::kOpInitiateOpenCapture).size(), c.attempts);
    // An exact comparison works because the fake clock doesn't run by itself.
    EXPECT_EQ(g.clock.Now().Sub(start), c.waited);
    EXPECT_EQ(g.d->Status().LiveView, c.want == "OK");
  }
}

TEST(FujiLiveView, WithoutTransactionIDsStopNamesZero) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  ASSERT_EQ(g.run([&] { g.d->SetLiveView(true); }), "OK");
  EXPECT_TRUE(hasLine(g.d->DebugEvents(),
                      "live view: transport doesn't report transaction IDs; TerminateOpenCapture will name 0"));
  // No polling thread runs, so this turn is what fetches the frame that LiveFrame hands out below.
  ASSERT_EQ(g.run([&] { g.d->pollTurn(); }), "OK");
  auto f = g.d->LiveFrame(base::Background(), 0);
  ASSERT_NE(f.JPEG, nullptr);
  EXPECT_EQ(*f.JPEG, ptptest::NikonTestJPEG());
  // The frame object was read and deleted.
  const auto del = g.ops(0, ptp::kOpDeleteObject);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].Params, (std::vector<uint32_t>{ptp::kFujiLiveViewObject, 0}));
  ASSERT_EQ(g.run([&] { g.d->SetLiveView(false); }), "OK");
  // A further turn after the stop must not end the capture a second time: the list of ended
  // transactions has to hold a single 0.
  ASSERT_EQ(g.run([&] { g.d->pollTurn(); }), "OK");
  EXPECT_EQ(g.cam.Terminated(), std::vector<uint32_t>{0});
  EXPECT_FALSE(g.cam.LiveOpen());
  EXPECT_EQ(g.run([&] { g.d->SetZoom(2, 0, 0); }),
            "live-view magnification isn't supported for Fujifilm cameras \u2014 use the camera's focus check (press the "
            "rear command dial)");
}

TEST(FujiFocus, StepLengthsAndClamping) {
  struct Case {
    bool ranged;
    int64_t at;
    int step;
    int64_t want;
  };
  // With a range the steps 1, 2 and 3 move by 4, 20 and 80, which is 0.2, 1 and 4 percent of 0 to
  // 2000. Results are held inside the range: 1990 + 80 gives 2000, and 10 - 80 gives 0. Without a
  // range the lengths are 2, 10 and 40 and nothing is held back, so 1990 + 40 gives 2030. Step 0
  // moves like 1, and -9 like -3.
  const Case cases[] = {
      {true, 1000, 1, 1004},  {true, 1000, -2, 980}, {true, 1000, 3, 1080}, {true, 1990, 3, 2000},
      {true, 10, -3, 0},      {true, 1000, 0, 1004}, {true, 1000, -9, 920}, {false, 1000, 1, 1002},
      {false, 1000, 2, 1010}, {false, 1000, -3, 960}, {false, 1990, 3, 2030},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("ranged %t at %d step %d", c.ranged, c.at, c.step));
    Rig g;
    auto p = *g.r.Property(0xD171);
    p.Current = c.at;
    // Form 0 takes the range away, which makes the driver fall back to its fixed step lengths.
    if (!c.ranged) p.Form = 0;
    g.r.SetProperty(p);
    ASSERT_EQ(g.connect(), "OK");
    const size_t m = g.mark();
    ASSERT_EQ(g.run([&] { g.d->Focus(c.step); }), "OK");
    EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, int64_t>>{{0xD171, c.want}}));
    ptp::PropDesc now;
    // The cached position must already be the new one, without a refresh in between, because the
    // next focus step starts from it.
    ASSERT_TRUE(g.d->prop(0xD171, now));
    EXPECT_EQ(now.Current, c.want);
  }
  Rig none;
  auto p = *none.r.Property(0xD171);
  p.Writable = false;
  none.r.SetProperty(p);
  ASSERT_EQ(none.connect(), "OK");
  EXPECT_EQ(none.run([&] { none.d->Focus(1); }),
            "this camera doesn't offer focus drive over USB \u2014 focus with the lens ring and peaking");
}

TEST(FujiAutoFocus, ActionsAndOutcomes) {
  struct Case {
    std::string name;
    int64_t focusMode;
    uint16_t af;
    std::vector<uint16_t> actions;
    bool locked;
    base::Duration waited;
  };
  // The focus mode picks the pair of actions: mode 2 uses 0x9300 and ends with 0x0005, mode 1 uses
  // 0xA000 and ends with 0x0006. The state is read every 30 ms, so a camera that stays at 1 is
  // given up after 134 waits, 4020 ms, the first multiple of 30 beyond 4 s. The end action is
  // expected on failures too.
  const Case cases[] = {
      {"AF-S", 2, 2, {0x9300, 0x0005}, true, 0ms},
      {"manual", 1, 2, {0xA000, 0x0006}, true, 0ms},
      {"failed", 2, 3, {0x9300, 0x0005}, false, 0ms},
      // Still focusing after 4 s: the end action, then no lock.
      {"stays focusing", 1, 1, {0xA000, 0x0006}, false, 4020ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    g.setCurrent(0x500A, c.focusMode);
    g.cam.SetFocusResult(2, c.af);
    ASSERT_EQ(g.connect(), "OK");
    const base::Time start = g.clock.Now();
    const std::string got = g.run([&] { g.d->AutoFocus(); });
    EXPECT_EQ(got, c.locked ? "OK" : ErrNoAFLock.Text());
    EXPECT_EQ(g.cam.Actions(), c.actions);
    EXPECT_EQ(g.clock.Now().Sub(start), c.waited);
  }
}

TEST(FujiCapture, FocusFailureDoesNotRelease) {
  Rig g;
  g.cam.SetFocusResult(3, 2);
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_EQ(g.run([&] { g.d->Capture(base::Background(), cr()); }),
            "the Fujifilm couldn't focus, so it won't release \u2014 set the focus mode switch to M (manual) and focus "
            "with peaking, or add contrast under the AF point");
  // The half press 0x0200 is followed by 0x0004 and never by the release 0x0304, so no picture is
  // taken without focus.
  EXPECT_EQ(g.cam.Actions(), (std::vector<uint16_t>{0x0200, 0x0004}));
  EXPECT_FALSE(g.d->Status().Busy);
}

TEST(FujiCapture, RAFWithJPEGAndRAFAlone) {
  struct Case {
    std::string name;
    std::vector<ptptest::FujiPicture> files;
    std::vector<std::string> names;
    base::Duration after;  // from the release to the end of the shot
  };
  // Names the camera leaves empty are made from the file's place in the shot, counted over named
  // files too: after DSCF1234.RAF the second file is DSCF0001. It has no extension because its
  // format is 0x3000.
  const Case cases[] = {
      {"RAF and JPEG", {{"", 0xB103, {1, 2}}, {"", 0x3801, {0xFF, 0xD8, 0xFF, 0xD9}}}, {"DSCF0000.RAF", "DSCF0001.JPG"}, 0ms},
      // Polls every 100 ms until more than 1.5 s passed.
      {"RAF alone", {{"", 0xB103, {1, 2}}}, {"DSCF0000.RAF"}, 1600ms},
      {"named", {{"DSCF1234.RAF", 0xB103, {1}}, {"", 0x3000, {2}}}, {"DSCF1234.RAF", "DSCF0001"}, 1600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    g.cam.SetShotFiles(c.files);
    ASSERT_EQ(g.connect(), "OK");
    for (int shot = 0; shot < 2; shot++) {
      std::vector<File> files;
      base::Time end;
      ASSERT_EQ(g.run([&] {
        files = g.d->Capture(base::Background(), cr());
        end = g.clock.Now();
      }), "OK");
      std::vector<std::string> names;
      for (const auto& f : files) names.push_back(f.Name);
      // The numbering restarts with every shot.
      EXPECT_EQ(names, c.names);
      std::string released;
      for (const auto& l : g.d->DebugEvents()) {
        if (l.ends_with(" released (S1, S2-to-S0)")) released = l;
      }
      ASSERT_FALSE(released.empty());
    }
    // Two shots, each one a half press and a release, with no other action between them.
    EXPECT_EQ(g.cam.Actions(), (std::vector<uint16_t>{0x0200, 0x0304, 0x0200, 0x0304}));
    // 0xD207 = 2 again at every capture.
    size_t prio = 0;
    // Adds 1 for every write of 2 to 0xD207: one from connecting and one from each of the two
    // captures make 3.
    for (const auto& w : g.writes(0)) prio += w == std::pair<uint32_t, int64_t>{0xD207, 2};
    EXPECT_EQ(prio, 3u);
  }
}

TEST(FujiCapture, ShotTiming) {
  Rig g;
  g.cam.SetShotFiles({{"", 0xB103, {1, 2}}});
  ASSERT_EQ(g.connect(), "OK");
  base::Time start, end;
  ASSERT_EQ(g.run([&] {
    // Both times are taken inside the driven call, next to Capture, so that clock steps outside it
    // don't count.
    start = g.clock.Now();
    g.d->Capture(base::Background(), cr());
    end = g.clock.Now();
  }), "OK");
  // At 1500 ms the wait isn't yet longer than 1.5 s, so one more poll of 100 ms follows and the
  // shot ends at 1600 ms.
  EXPECT_EQ(end.Sub(start), 1600ms);
  // A busy handle list counts as empty.
  g.cam.BusyHandlesAfterRelease(2);
  std::vector<File> files;
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr()); }), "OK");
  EXPECT_EQ(files.size(), 1u);
}

TEST(FujiCapture, HDRFromSixtySecondsPicksTheLongCode) {
  Rig g;
  g.setCurrent(0x500D, 64000000);
  g.cam.SetShotFiles({{"", 0xB103, {1}}, {"", 0x3801, {0xFF, 0xD8, 0xFF, 0xD9}}});
  ASSERT_EQ(g.connect(), "OK");
  std::vector<File> files;
  // The stops are given out of order on purpose. The driver sorts them, so stop 0 is shot first at
  // 64000000 and stop +1 second at 64000030; two files for each step make 4.
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr("hdr", 0, {1, 0})); }), "OK");
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(g.cam.ShotSpeeds(), (std::vector<uint32_t>{64000000, 64000030}));
  EXPECT_EQ(g.r.Property(0x500D)->Current, 64000000);
  EXPECT_EQ(fujiShutterStep(64000000, ptptest::FujiShutterValues(), 1), 64000030u);
  // 16667 microseconds times 2^14 is about 273.1 s. No allowed value lies within 0.4 stop of that,
  // so the step throws instead of taking the longest speed there is.
  EXPECT_EQ(errorText([] { fujiShutterStep(16667, ptptest::FujiShutterValues(), 14); }),
            "HDR step +14EV (273.1s) is outside the shutter range the camera allows now");
}

TEST(FujiCapture, HDRRefusals) {
  // Neither value is a time that could be doubled or halved. The refusal must come before any
  // action is sent, which the empty action list shows.
  for (int64_t v : {0LL, 0xFFFFFFFFLL}) {
    SCOPED_TRACE(v);
    Rig g;
    g.setCurrent(0x500D, v);
    ASSERT_EQ(g.connect(), "OK");
    EXPECT_EQ(g.run([&] { g.d->Capture(base::Background(), cr("hdr")); }),
              "HDR needs a set shutter speed (not Bulb): shutter dial on T, mode M");
    EXPECT_TRUE(g.cam.Actions().empty());
  }
  Rig g;
  EXPECT_EQ(g.connect(), "OK");
  // The HighRes flag alone brings the refusal, even though the mode asked for is "single".
  EXPECT_EQ(g.run([&] { g.d->Capture(base::Background(), CaptureRequest{"single", 0, {}, "", true}); }),
            "Pixel Shift Multi-Shot isn't supported for Fujifilm cameras in Pelorin AI \u2014 use Single, Average or HDR");
}

// A bracket failing at its third release returns the two earlier steps'
// pictures with the failure and puts the shutter back.
TEST(FujiCapture, FailedThirdHDRStepKeepsTheEarlierFiles) {
  Rig g;
  g.cam.SetShotFiles({{"", 0xB103, {1}}, {"", 0x3801, {0xFF, 0xD8, 0xFF, 0xD9}}});
  ASSERT_EQ(g.connect(), "OK");
  // The default stops are -2, 0 and +2, so the third release belongs to +2. The two steps before
  // it leave two files each, the four that the error must carry.
  g.cam.RefuseShot(3, 0x2002);
  std::vector<File> kept;
  std::string text;
  g.run([&] {
    // Caught inside the driven call, because run would reduce the error to its text and lose the
    // files.
    try {
      g.d->Capture(base::Background(), cr("hdr"));
    } catch (const CaptureError& e) {
      kept = e.Files();
      text = e.Text();
    }
  });
  EXPECT_EQ(text, "release: action 0x0304: ptp: op 0x100e failed: GeneralError (0x2002)");
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].EV, -2);
  EXPECT_EQ(kept[3].EV, 0);
  // 16667 is the speed before the bracket; it has to be back although the last step failed.
  EXPECT_EQ(g.r.Property(0x500D)->Current, 16667);
  EXPECT_FALSE(g.d->Status().Busy);
}

TEST(FujiSetSetting, Cases) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_EQ(g.run([&] { g.d->SetSetting("iso", 400); }), "OK");
  EXPECT_EQ(g.d->Status().Settings.at("iso").Value, 400u);
  EXPECT_EQ(g.run([&] { g.d->SetSetting("wb", 1); }), "unknown setting \"wb\"");
  // Here the camera itself turns the write down, so its response code reaches the caller.
  g.r.Refuse(ptp::kOpSetDevicePropValue, 0x2002);
  EXPECT_EQ(g.run([&] { g.d->SetSetting("av", 800); }), "ptp: op 0x1016 failed: GeneralError (0x2002)");
  auto p = *g.r.Property(0x500F);
  p.Writable = false;
  g.r.SetProperty(p);
  // Brings the read-only flag into the driver's cache. The next write is then refused from the
  // cache, which shows in a message with advice and no response code.
  ASSERT_EQ(g.run([&] { g.d->refresh(); }), "OK");
  EXPECT_EQ(g.run([&] { g.d->SetSetting("iso", 200); }),
            "the camera won't change iso now \u2014 set its dial to A/T (ISO A, shutter T, aperture ring A) and the "
            "mode to M");
}

TEST(FujiPolling, LostAtThe21stFailedRefresh) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  // 1000 failures are more than the loop can use up, so the link can't recover before the driver
  // gives up.
  g.r.FailLink("usb: no device", 1000);
  const size_t m = g.mark();
  ASSERT_EQ(g.run([&] {
    while (g.d->pollTurn()) {
    }
  }), "OK");
  size_t reads = 0;
  for (const auto& q : g.since(m)) reads += q.Op == ptp::kOpGetDevicePropDesc;
  // A refresh on a broken link stops at its first property read, so the reads count the failed
  // refreshes: 20 are borne and the 21st ends the loop.
  EXPECT_EQ(reads, 21u);
  EXPECT_TRUE(g.d->Status().Lost);
  EXPECT_EQ(g.d->Status().Error, "usb: no device");
}

using ptptest::LoopbackApi;
using ptptest::stillImage;

TEST(FujiUSB, EmptySpecPicksTheFujifilmAndRunsEndToEnd) {
  ptptest::Responder r;
  ptptest::FujiCamera fuji(r);
  ptptest::LoopbackPipe pipe(&r, 512);
  LoopbackApi api;
  api.pipe = &pipe;
  // The Nikon comes first in the list, so an empty spec must pass over it by more than position.
  // Its autoDetach staying at -1 below shows that it was left alone.
  auto& nikon = api.Add(0x04B0, 0x0441, 1);
  nikon.address = 2;
  nikon.active = stillImage();
  auto& f = api.Add(0x04CB, 0x02E3, 1);
  f.address = 5;
  f.active = stillImage();
  ptp::USBCameras usb(api);
  base::FakeClock clock;
  std::shared_ptr<Camera> cam;
  DriveClock(clock, 10ms, [&] { cam = connectFuji("", usb, FujiOptions{&clock, true}); });
  EXPECT_EQ(cam->Status().Model, "X-T4");
  EXPECT_EQ(api.Dev(1).autoDetach, 1);
  EXPECT_EQ(api.Dev(0).autoDetach, -1);

  DriveClock(clock, 10ms, [&] { cam->SetLiveView(true); });
  LiveImage frame;
  DriveClock(clock, 10ms, [&] { frame = cam->LiveFrame(base::Background(), 0); });
  ASSERT_NE(frame.JPEG, nullptr);
  const uint64_t first = frame.Seq;
  // Asking for a frame after first makes the polling thread prove that it keeps delivering new
  // ones.
  DriveClock(clock, 10ms, [&] { frame = cam->LiveFrame(base::Background(), first); });
  EXPECT_GT(frame.Seq, first);

  fuji.SetShotFiles({{"", 0xB103, std::vector<uint8_t>(200000, 7)}, {"", 0x3801, {0xFF, 0xD8, 0xFF, 0xD9}}});
  std::vector<File> files;
  DriveClock(clock, 10ms, [&] { files = cam->Capture(base::Background(), cr("single")); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "DSCF0000.RAF");
  EXPECT_EQ(files[0].Data.size(), 200000u);
  // From 16667, stop -1 aims at about 8333 and picks 8000, and stop +1 aims at 33334 and picks
  // 33333. The leading 16667 in the list is the single shot before.
  DriveClock(clock, 10ms, [&] { files = cam->Capture(base::Background(), cr("hdr", 0, {1, -1})); });
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(fuji.ShotSpeeds(), (std::vector<uint32_t>{16667, 8000, 33333}));
  EXPECT_EQ(r.Property(0x500D)->Current, 16667);

  // Closing comes before the checks below because it ends the open capture, puts 0xD207 back to 1,
  // closes the session and releases the USB interface.
  cam->Close();
  // Every open capture was ended with the transaction id that started it.
  EXPECT_EQ(fuji.Terminated(), fuji.OpenTIDs());
  EXPECT_FALSE(fuji.Terminated().empty());
  EXPECT_EQ(r.Property(0xD207)->Current, 1);
  EXPECT_EQ(r.Log().back().Op, ptp::kOpCloseSession);
  EXPECT_TRUE(cam->Status().Lost);
  EXPECT_EQ(api.Claimed(), 0);
}

// gphoto2 reads the test camera over PTP-IP: its summary shows the maker,
// model and serial the driver reports, and every property the driver caches
// with the same type, access, enumeration or range and current value.
TEST(FujiOutside, Gphoto2SummaryMatchesTheCachedProperties) {
  // gphoto2 is an outside program, so a machine without it skips the test instead of failing it.
  if (!testutil::haveTool("gphoto2")) GTEST_SKIP() << "gphoto2 is not installed (scripts/install-deps.sh)";
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  const Status st = g.d->Status();
  std::map<uint16_t, ptp::PropDesc> cached;
  for (uint16_t code : std::vector<uint16_t>{0x500F, 0x500D, 0x5007, 0x500A, 0x5001, 0xD20E, 0xD207, 0xD171}) {
    ptp::PropDesc p;
    ASSERT_TRUE(g.d->prop(code, p)) << code;
    cached[code] = p;
  }
  g.d->Close();  // ends the session, so that gphoto2 opens its own
  EXPECT_EQ(cached[0xD207].Current, 2);
  cached[0xD207].Current = 1;  // USB priority goes back to 1 at Close
  // Serves the same emulated camera over PTP-IP, so both readers see one set of properties.
  ptptest::PTPIPServer srv(g.r);
  const std::string summary = testutil::output(
      base::Sprintf("gphoto2 --camera \"PTP/IP Camera\" --port ptpip:127.0.0.1:%d:%d --summary 2>&1", srv.Port(),
                    srv.Port()));
  EXPECT_NE(summary.find("Model: " + st.Model + "\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Serial Number: " + st.Serial + "\n"), std::string::npos) << summary;
  for (const auto& [code, p] : cached) {
    const std::string line = ptptest::SummaryLine(summary, code);
    ASSERT_FALSE(line.empty()) << base::Sprintf("%#04x", code) << "\n" << summary;
    EXPECT_EQ(ptptest::SummaryMismatch(line, p), "") << line;
  }
}

// The polling thread against captures, live view, focus and Close (run
// under ThreadSanitizer by the threads label).
TEST(FujiThreads, PollingCaptureLiveViewFocusAndClose) {
  Rig g;
  g.cam.SetShotFiles({{"", 0xB103, {1}}, {"", 0x3801, {0xFF, 0xD8, 0xFF, 0xD9}}});
  ASSERT_EQ(g.connect(true), "OK");
  std::vector<File> files;
  std::string capErr, lvErr, fErr;
  DriveClock(g.clock, 10ms, [&] {
    // Every thread catches its error as text, since an exception leaving a std::thread ends the
    // program. Each writes its own variables, which are read after the joins.
    std::thread a([&] { capErr = errorText([&] { files = g.d->Capture(base::Background(), cr("hdr")); }); });
    std::thread b([&] {
      lvErr = errorText([&] {
        g.d->SetLiveView(true);
        g.d->SetLiveView(false);
        g.d->SetLiveView(true);
      });
    });
    std::thread c([&] { fErr = errorText([&] { g.d->Focus(2); }); });
    std::thread s([&] {
      for (int i = 0; i < 50; i++) g.d->Status();
    });
    a.join();
    b.join();
    c.join();
    s.join();
    // Closed inside the driven call, so that waits during closing can still run out on the fake
    // clock.
    g.d->Close();
  });
  EXPECT_EQ(capErr, "");
  // The default three stops with two files each make 6, even with live view and focus running
  // alongside.
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(lvErr, "");
  EXPECT_EQ(fErr, "");
  EXPECT_TRUE(g.d->Status().Lost);
  EXPECT_FALSE(g.cam.LiveOpen());
}

}  // namespace
}  // namespace pelorin::camera
