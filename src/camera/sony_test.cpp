/*
 * Runs the driver against a simulated Sony camera and checks both what it returns and the requests
 * it sends. Rig joins responder, camera, in-memory transport, fake clock and driver: run() drives
 * the clock while a call sleeps and turns its error into text, and mark(), since() and presses()
 * pick out and decode the requests of one step. Unless a test turns polling on, the log holds just
 * the requests the test itself causes. Bus puts the same simulated camera behind the USB layer,
 * and the last test compares the driver's view with gphoto2's.
 */
#include "camera/sony.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/testing/clockdrive.h"
#include "base/testing/testutil.h"
#include "ptp/testing/ptpip_responder.h"
#include "ptp/testing/responder.h"
#include "ptp/testing/sony.h"
#include "ptp/testing/usbloop.h"
#include "usb/testing/fake.h"

namespace pelorin::camera {
namespace {

using namespace std::chrono_literals;
using ptptest::SonySpeed;
using testutil::DriveClock;
using testutil::errorText;

// A Sony test camera on the in-memory transport and a driver made on it.
struct Rig {
  // The order of the members matters: the camera and the transport are built on r, and the driver
  // comes last so that it is destroyed first, while the clock it borrows and the transport still
  // exist.
  ptptest::Responder r;
  ptptest::SonyCamera cam{r};
  base::FakeClock clock;
  std::shared_ptr<ptptest::MemoryTransport> t = std::make_shared<ptptest::MemoryTransport>(r);
  std::shared_ptr<Sony> d;

  // newSony on the fake clock; "OK" or the error.
  std::string connect(bool poll = false, const std::string& name = "ILCE") {
    // Polling is off by default, so no second thread adds requests to the log or moves the stored
    // properties between two lines of a test.
    return run([&] { d = newSony(t, name, SonyOptions{&clock, poll}); });
  }
  // fn on the fake clock, 10 ms at a time; "OK" or the error.
  std::string run(const std::function<void()>& fn) {
    // The driver's sleeps wait on the fake clock, so a call that sleeps would hang without
    // DriveClock moving it. Success is spelled OK, which lets one comparison cover both outcomes.
    std::string e = errorText([&] { DriveClock(clock, 10ms, fn); });
    return e.empty() ? "OK" : e;
  }
  // The requests from index `from` on.
  std::vector<ptptest::Request> since(size_t from) {
    // Works on a copy of the log, so requests arriving meanwhile don't disturb it. The min gives
    // an empty result when from lies past the end.
    auto l = r.Log();
    return {l.begin() + std::ptrdiff_t(std::min(from, l.size())), l.end()};
  }
  // Taken just before a step; since() with this value then returns the requests sent from there
  // on.
  size_t mark() { return r.Log().size(); }
};

// The controls (code, signed value) and property writes among requests.
std::vector<std::pair<uint32_t, int64_t>> presses(const std::vector<ptptest::Request>& l, uint16_t op) {
  std::vector<std::pair<uint32_t, int64_t>> out;
  for (const auto& q : l) {
    // Requests of other operations, and those that carried no data, are left out, so an index into
    // the result counts only the writes or controls asked for.
    if (q.Op != op || !q.Data) continue;
    int64_t v = 0;
    // The bytes are little-endian: 20 03 gives 0x0320, which is 800. Only two-byte values are then
    // read as signed, so F9 FF becomes -7, while one-byte and four-byte values stay as they are.
    for (size_t i = 0; i < q.Data->size(); i++) v |= int64_t((*q.Data)[i]) << (8 * i);
    if (q.Data->size() == 2) v = int16_t(v);
    out.emplace_back(q.Params.at(0), v);
  }
  return out;
}

// Called without arguments it gives an empty mode and no frames, stops or shutter type, which
// Capture handles as a single picture at the current settings.
CaptureRequest cr(std::string mode = "", int frames = 0, std::vector<double> stops = {}, std::string shutter = "",
                  bool highRes = false) {
  return CaptureRequest{std::move(mode), frames, std::move(stops), std::move(shutter), highRes};
}

// Compares only the end of each line, because many ring lines begin with a time stamp. Lines
// shorter than the tail are skipped before the subtraction, which would wrap around otherwise.
bool hasLine(const std::vector<std::string>& ring, const std::string& tail) {
  for (const auto& l : ring) {
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

// The first offer, protocol 300, fails and the second, 200, is taken; the ring has to tell both in
// that order, with 200 shown as 0xc8. The connection then counts as a full success, so Status
// carries no error.
TEST(SonyConnect, HandshakeFallsBackTo200) {
  Rig g;
  g.cam.SetHandshake(1, true);
  ASSERT_EQ(g.connect(), "OK");
  const auto ring = g.d->DebugEvents();
  ASSERT_GE(ring.size(), 2u);
  EXPECT_EQ(ring[0],
            "PTP 3 handshake failed (Sony camera didn't answer GetExtDeviceInfo (is it set to PC "
            "Remote?)), trying PTP 2");
  EXPECT_EQ(ring[1], "connected, protocol 0xc8");
  // 0xD25A and 0xD268 set to 1 as one byte each.
  const auto sets = presses(g.r.Log(), ptp::kOpSonySetProp);
  // Exactly two writes: connecting must not change any other property of the camera.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], (std::pair<uint32_t, int64_t>{0xD25A, 1}));
  EXPECT_EQ(sets[1], (std::pair<uint32_t, int64_t>{0xD268, 1}));
  for (const auto& q : g.r.Log()) {
    if (q.Op == ptp::kOpSonySetProp) {
      EXPECT_EQ(q.Data->size(), 1u);
    }
  }
  const Status st = g.d->Status();
  EXPECT_TRUE(st.Connected);
  // Model and serial come from the camera's device information, while the transport line keeps the
  // USB name given to connect().
  EXPECT_EQ(st.Model, "ILCE-7RM4");
  EXPECT_EQ(st.Serial, "0123456789");
  EXPECT_EQ(st.Transport, "USB ILCE");
  EXPECT_EQ(st.Error, "");
  // Protocol 200's list (one form-2 list) reads the same.
  EXPECT_EQ(st.Settings.at("iso").Options.size(), 8u);
  EXPECT_EQ(st.Settings.at("tv").Label, "1/60");
}

// Each case breaks a different stage of newSony: both handshakes, the first phase of both
// handshakes, and the property read after a good handshake. In all of them the caller must get the
// error of the stage that failed and no connection may stay open.
TEST(SonyConnect, Failures) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string want;
  };
  const Case cases[] = {
      // Both offers refused: the first failure comes back.
      {"no PC remote", [](Rig& g) { g.cam.SetHandshake(1000, false); },
       "Sony camera didn't answer GetExtDeviceInfo (is it set to PC Remote?)"},
      {"phase 1 refused twice", [](Rig& g) {
         // The two refusals carry different codes, so the expected 0x2019 proves that the error of
         // the first offer is reported and not that of the second.
         g.r.Refuse(ptp::kOpSonySDIOConnect, 0x2019);
         g.r.Refuse(ptp::kOpSonySDIOConnect, 0x2002);
       },
       "SDIO connect 1: ptp: op 0x9201 failed: DeviceBusy (0x2019)"},
      {"first property read", [](Rig& g) { g.cam.FailReads(true); },
       "ptp: op 0x9209 failed: AccessDenied (0x200f)"},
  };
  for (const auto& tc : cases) {
    Rig g;
    tc.setup(g);
    EXPECT_EQ(g.connect(), tc.want) << tc.name;
    // By now the half-made driver has been destroyed as well, and its destructor calls Close. The
    // transport closed exactly once, with CloseSession as the last request, shows that this second
    // closing did nothing and sent no remote-off write.
    EXPECT_EQ(g.t->closed, 1) << tc.name;
    EXPECT_EQ(g.r.Log().back().Op, ptp::kOpCloseSession) << tc.name;
  }
}

TEST(SonyConnect, ModelNameAndCardOnlyWarning) {
  {
    Rig g;
    g.r.Manufacturer = "CANON";  // a Canon answering as a Sony keeps the USB name
    // 0x10 has bit 0 clear, which means card only. The driver must warn in Status and still
    // connect.
    g.cam.SetCurrent(0xD222, 0x10);
    ASSERT_EQ(g.connect(false, "Alpha 7"), "OK");
    const Status st = g.d->Status();
    EXPECT_EQ(st.Model, "Alpha 7");
    EXPECT_EQ(st.Error,
              "the camera saves to its card only \u2014 set Still Img. Save Dest. to PC (or PC+Camera) in "
              "the camera's Remote Shoot Setting menu");
    EXPECT_TRUE(st.Connected);
  }
  {
    Rig g;
    // An empty model in the device information must not blank the name, so the USB name stays.
    g.r.Model = "";
    ASSERT_EQ(g.connect(false, "Alpha 7"), "OK");
    EXPECT_EQ(g.d->Status().Model, "Alpha 7");
  }
}

// The USB façade with a Canon and a Sony on the bus: the fake libusb lists
// and opens them, and hands the bulk transfers of the opened camera (the
// Sony, the only one opened) to the test camera through the loopback pipe.
using ptptest::LoopbackApi;
using ptptest::stillImage;

// The Canon is added first, so code that simply took the first device on the bus would pick the
// wrong one. api keeps a pointer to pipe and cam a reference to r, so a Bus has to stay where it
// was made.
struct Bus {
  ptptest::Responder r;
  ptptest::SonyCamera cam{r};
  ptptest::LoopbackPipe pipe{&r, 512};
  LoopbackApi api;

  Bus() {
    api.pipe = &pipe;
    auto& canon = api.Add(0x04A9, 0x32F5, 1);
    canon.address = 2;
    canon.active = stillImage();
    auto& s = api.Add(0x054C, 0x0CCC, 1);
    s.address = 5;
    s.active = stillImage();
  }
};

// Follows one driver from the device search to the release of the USB interface, with the polling
// thread on because live frames come from it. The steps build on each other: the single capture's
// shot shows up again in the list of speeds after the HDR run.
TEST(SonyUSB, EmptySpecPicksTheSonyAndRunsEndToEnd) {
  Bus b;
  ptp::USBCameras usb(b.api);
  base::FakeClock clock;
  std::shared_ptr<Camera> cam;
  b.cam.SetLiveObject(ptptest::SonyLiveObject({0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9}));
  DriveClock(clock, 10ms, [&] { cam = connectSony("", usb, SonyOptions{&clock, true}); });
  EXPECT_EQ(cam->Status().Transport, "USB PTP camera");
  EXPECT_EQ(cam->Status().Model, "ILCE-7RM4");
  EXPECT_EQ(b.api.Claimed(), 1);
  // The Sony (listed second) was opened, not the Canon.
  EXPECT_EQ(b.api.Dev(1).autoDetach, 1);
  // -1 is the untouched value: the Canon was listed but its handle was not set up for use.
  EXPECT_EQ(b.api.Dev(0).autoDetach, -1);

  cam->SetLiveView(true);
  LiveImage frame;
  // Asking for a frame after 0 waits for the first one. Asking again after its number must wait
  // for a newer one instead of returning the same frame.
  DriveClock(clock, 10ms, [&] { frame = cam->LiveFrame(base::Background(), 0); });
  ASSERT_NE(frame.JPEG, nullptr);
  EXPECT_EQ(*frame.JPEG, (std::vector<uint8_t>{0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9}));
  const uint64_t first = frame.Seq;
  DriveClock(clock, 10ms, [&] { frame = cam->LiveFrame(base::Background(), first); });
  EXPECT_GT(frame.Seq, first);

  std::vector<uint8_t> raw(700000);
  // i * 13 repeats every 256 bytes, so the added i >> 10 changes the pattern from one KiB to the
  // next. A lost or repeated KiB would then show in the comparison below.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = uint8_t(i * 13 + (i >> 10));
  b.cam.SetShotFiles({{"DSC00042.ARW", 0xB101, raw}});
  std::vector<File> files;
  DriveClock(clock, 10ms, [&] { files = cam->Capture(base::Background(), cr("single")); });
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "DSC00042.ARW");
  EXPECT_EQ(files[0].Data, raw);

  b.cam.SetShotFiles({{"", 0x3801, {0xFF, 0xD8, 0xFF, 0xD9}}});
  // The stops are given out of order. The files must come back as -2, 0, 2, and as the camera
  // names none of them, each release starts its own numbering at DSC00000.
  DriveClock(clock, 10ms, [&] { files = cam->Capture(base::Background(), cr("hdr", 0, {2, -2, 0})); });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].EV, -2);
  EXPECT_EQ(files[2].EV, 2);
  EXPECT_EQ(files[1].Name, "DSC00000.JPG");
  // The first entry is the single capture at 1/60. For -2 stops the target is 1/240 s, and the
  // nearest speed on the ladder is 1/250.
  EXPECT_EQ(b.cam.ShotSpeeds(),
            (std::vector<int64_t>{SonySpeed(1, 60), SonySpeed(1, 250), SonySpeed(1, 60), SonySpeed(1, 15)}));
  EXPECT_EQ(b.cam.Get(0xD20D)->Current, SonySpeed(1, 60));

  cam->Close();
  const auto log = b.r.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back().Op, ptp::kOpCloseSession);
  const auto sets = presses(log, ptp::kOpSonySetProp);
  // The last property write must be remote mode off, sent before the CloseSession checked above;
  // after that request the camera would no longer accept it.
  EXPECT_EQ(sets.back(), (std::pair<uint32_t, int64_t>{0xD25A, 0}));
  EXPECT_TRUE(cam->Status().Lost);
  EXPECT_EQ(b.api.Claimed(), 0);
  EXPECT_EQ(b.api.OpenHandles(), 0);
  // Later calls return no error and send nothing.
  cam->Close();
  EXPECT_EQ(b.r.Log().size(), log.size());
}

// Plain usb leaves an empty id after the prefix is cut, so the list is searched; with only a Canon
// on it the result must be ErrNoCamera and not an opened Canon.
TEST(SonyUSB, NoSonyOnTheBus) {
  usb::testing::FakeApi api;
  auto& canon = api.Add(0x04A9, 0x32F5, 1);
  canon.active = stillImage();
  ptp::USBCameras usb(api);
  EXPECT_TRUE(testutil::isError([&] { connectSony("usb", usb); }, ErrNoCamera));
  // A named id is opened as it stands.
  EXPECT_EQ(errorText([&] { connectSony("usb:9-9", usb); }), "ptp/usb: device 9-9 not found");
}

TEST(SonyStatus, BatterySettingsAndShutterMode) {
  struct Case {
    std::optional<int64_t> battery;
    int want;
  };
  // 0 and 100 are the ends of the accepted range, and 101 and -1 lie just outside it. The last
  // case removes the property altogether; 999 only marks that case in a failure message.
  for (const Case& c : {Case{80, 80}, Case{101, -1}, Case{-1, -1}, Case{0, 0}, Case{100, 100}, Case{std::nullopt, -1}}) {
    Rig g;
    if (c.battery) {
      g.cam.SetCurrent(0xD218, *c.battery);
    } else {
      g.cam.Remove(0xD218);
    }
    ASSERT_EQ(g.connect(), "OK");
    EXPECT_EQ(g.d->Status().Battery, c.want) << (c.battery ? *c.battery : 999);
  }
  Rig g;
  // Removed before connecting, because refresh() keeps entries it has once read: removing them
  // later would leave the old values in Status.
  g.cam.Remove(0x5007);
  g.cam.Remove(0xD0DF);
  // The value has a bit set above the ISO number. The label must show both parts, 3200 and the
  // MFNR mark, while the list of choices stays the same.
  g.cam.SetCurrent(0xD21E, 0x01000000 | 3200);
  ASSERT_EQ(g.connect(), "OK");
  Status st = g.d->Status();
  EXPECT_EQ(st.Zoom, 1);
  EXPECT_EQ(st.Shots, 0);
  EXPECT_FALSE(st.CanShutterMode);
  EXPECT_EQ(st.Settings.at("av"), Setting{});
  EXPECT_EQ(st.Settings.at("iso").Label, "3200 (MFNR)");
  ASSERT_EQ(st.Settings.at("iso").Options.size(), 8u);
  EXPECT_EQ(st.Settings.at("iso").Options[0], (SettingOption{0xFFFFFF, "Auto"}));
  EXPECT_EQ(st.Settings.at("tv").Label, "1/60");
  EXPECT_EQ(st.Settings.at("tv").Options.back(), (SettingOption{0, "Bulb"}));
  Rig h;
  ASSERT_EQ(h.connect(), "OK");
  st = h.d->Status();
  EXPECT_TRUE(st.CanShutterMode);
  EXPECT_EQ(st.Settings.at("av").Label, "f/5.6");
  // The f-number is kept in hundredths, so code 800 is f/8 and the current 560 reads f/5.6.
  EXPECT_EQ(st.Settings.at("av").Options[2], (SettingOption{800, "f/8"}));
}

// Zoom level 5 is refused but level 1 passes, as it asks for no magnification. Switching live view
// on only sets a flag, so with polling off the log must not grow.
TEST(SonyLiveView, ZoomAndLiveViewRefusals) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  const size_t m = g.mark();
  EXPECT_EQ(errorText([&] { g.d->SetZoom(5, 0.5, 0.5); }),
            "live-view magnification isn't supported for Sony cameras yet \u2014 use the camera's focus "
            "magnifier");
  EXPECT_EQ(errorText([&] { g.d->SetZoom(1, 0.5, 0.5); }), "");
  EXPECT_EQ(errorText([&] { g.d->SetLiveView(true); }), "");
  EXPECT_TRUE(g.d->Status().LiveView);
  EXPECT_TRUE(g.since(m).empty());  // nothing goes to the camera
  Rig h;
  h.cam.SetCurrent(0xD221, 2);
  ASSERT_EQ(h.connect(), "OK");
  EXPECT_EQ(errorText([&] { h.d->SetLiveView(true); }), "this camera doesn't offer live view over USB");
  // Switching off must work even on a camera that offers no live view, so that a caller can do it
  // without asking first.
  EXPECT_EQ(errorText([&] { h.d->SetLiveView(false); }), "");
}

TEST(SonyFocus, StepsAndRefusal) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  // Pairs of requested steps and the amount sent. 0 is sent as the smallest positive step, sizes
  // 1, 2 and 3 map to 1, 3 and 7, and 9 is held at the largest; the sign carries over.
  const std::pair<int, int64_t> cases[] = {{0, 1}, {1, 1}, {-1, -1}, {2, 3}, {-2, -3}, {3, 7}, {9, 7}, {-9, -7}};
  for (const auto& [steps, want] : cases) {
    const size_t m = g.mark();
    g.d->Focus(steps);
    const auto p = presses(g.since(m), ptp::kOpSonyControl);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], (std::pair<uint32_t, int64_t>{0xD2D1, want})) << steps;
    EXPECT_TRUE(hasLine(g.d->DebugEvents(), base::Sprintf(" near/far %+d -> OK", want))) << steps;
  }
  // A refused step must still leave its line in the ring, with the error in place of OK, and reach
  // the caller as an error.
  g.r.Refuse(ptp::kOpSonyControl, 0x2019);
  EXPECT_EQ(errorText([&] { g.d->Focus(1); }), "ptp: op 0x9207 failed: DeviceBusy (0x2019)");
  EXPECT_TRUE(hasLine(g.d->DebugEvents(), " near/far +1 -> ptp: op 0x9207 failed: DeviceBusy (0x2019)"));
  g.cam.SetCurrent(0xD235, 2);
  // Focus looks at the stored property and not at the camera, so without a polling thread the new
  // value has to be read in by hand first.
  g.d->refresh();
  const size_t m = g.mark();
  EXPECT_EQ(errorText([&] { g.d->Focus(1); }),
            "the camera won't drive focus now \u2014 set the lens/body to MF or DMF");
  // The refusal comes from the driver itself: no control may reach the camera.
  EXPECT_TRUE(g.since(m).empty());
}

TEST(SonyAutoFocus, Outcomes) {
  struct Case {
    std::string name;
    int64_t focusMode;
    uint16_t result;
    std::string want;
    bool pressed;
  };
  // 2 and 6 mean in focus, 3 and 7 failed, and 1 stands for an indication that never settles. In
  // manual focus the good result 2 is set on purpose, so the error can only come from the focus
  // mode check.
  const Case cases[] = {
      {"locks", 2, 2, "", true},
      {"locks (6)", 2, 6, "", true},
      {"fails", 2, 3, ErrNoAFLock.Text(), true},
      {"fails (7)", 2, 7, ErrNoAFLock.Text(), true},
      {"never decides", 2, 1, ErrNoAFLock.Text(), true},
      {"manual focus", 1, 2, ErrManualFocus.Text(), false},
  };
  for (const auto& tc : cases) {
    Rig g;
    g.cam.SetCurrent(0x500A, tc.focusMode);
    g.cam.SetFocusResult(tc.result);
    ASSERT_EQ(g.connect(), "OK");
    const size_t m = g.mark();
    const base::Time start = g.clock.Now();
    EXPECT_EQ(g.run([&] { g.d->AutoFocus(); }), tc.want.empty() ? "OK" : tc.want) << tc.name;
    const auto p = presses(g.since(m), ptp::kOpSonyControl);
    if (!tc.pressed) {
      EXPECT_TRUE(p.empty()) << tc.name;
      continue;
    }
    // Half press, then let go on every way out.
    ASSERT_EQ(p.size(), 2u) << tc.name;
    EXPECT_EQ(p[0], (std::pair<uint32_t, int64_t>{0xD2C1, 2}));
    EXPECT_EQ(p[1], (std::pair<uint32_t, int64_t>{0xD2C1, 1}));
    if (tc.name == "never decides") {
      // Exact because reads take no time on the fake clock and 80 ms is a whole number of its 10
      // ms steps: after 50 sleeps the elapsed time is no longer below 4 s.
      EXPECT_EQ(g.clock.Now().Sub(start), 4s) << "50 rounds of 80 ms";
    }
  }
}

TEST(SonySetSetting, Cases) {
  {
    Rig g;
    ASSERT_EQ(g.connect(), "OK");
    EXPECT_EQ(g.run([&] { g.d->SetSetting("iso", 400); }), "OK");
    // The new value is already in Status without a poll, because the wait for the setting reads
    // the properties back into the driver's copy.
    EXPECT_EQ(g.d->Status().Settings.at("iso").Value, 400u);
    EXPECT_EQ(g.run([&] { g.d->SetSetting("tv", SonySpeed(1, 125)); }), "OK");
    EXPECT_EQ(g.run([&] { g.d->SetSetting("av", 800); }), "OK");
    const auto sets = presses(g.r.Log(), ptp::kOpSonySetProp);
    // Two writes from connecting plus one each for iso, tv and av, so the settings sit at index 2
    // to 4.
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets[2], (std::pair<uint32_t, int64_t>{0xD21E, 400}));
    EXPECT_EQ(sets[4], (std::pair<uint32_t, int64_t>{0x5007, 800}));
    auto l = g.r.Log();
    size_t widths = 0;
    for (const auto& q : l) {
      if (q.Op == ptp::kOpSonySetProp && q.Params[0] == 0xD20D) widths = q.Data->size();
    }
    // The shutter speed holds two 16-bit parts, so it has to go out as four bytes; a shorter write
    // would lose one of them.
    EXPECT_EQ(widths, 4u);
    EXPECT_EQ(errorText([&] { g.d->SetSetting("shutter", 1); }), "unknown setting \"shutter\"");
  }
  {
    Rig g;
    auto iso = *g.cam.Get(0xD21E);
    // The property stays settable, but the driver also requires Enabled to be 1. That refusal must
    // come before any request, which the empty log shows.
    iso.Enabled = 2;
    g.cam.Put(iso);
    ASSERT_EQ(g.connect(), "OK");
    const size_t m = g.mark();
    EXPECT_EQ(g.run([&] { g.d->SetSetting("iso", 400); }),
              "the camera won't change iso now (check the mode dial is on M and Position Key is PC)");
    EXPECT_TRUE(g.since(m).empty());
  }
  {
    // Accepted but never taken: 2 s of reads 100 ms apart.
    Rig g;
    g.cam.IgnoreWrites(0xD21E);
    ASSERT_EQ(g.connect(), "OK");
    const base::Time start = g.clock.Now();
    EXPECT_EQ(g.run([&] { g.d->SetSetting("iso", 400); }), "the camera didn't take the new value for 0xd21e");
    // Reads fall at 0, 100 and so on up to 1900 ms; the sleep after the last one brings the clock
    // to 2 s and ends the loop.
    EXPECT_EQ(g.clock.Now().Sub(start), 2s);
  }
  {
    // An unknown property is written all the same.
    Rig g;
    g.cam.Remove(0x5007);
    ASSERT_EQ(g.connect(), "OK");
    const size_t m = g.mark();
    // The write goes out, but the property never appears in the camera's list, so the wait can't
    // find it and runs to its end.
    EXPECT_EQ(g.run([&] { g.d->SetSetting("av", 800); }), "the camera didn't take the new value for 0x5007");
    EXPECT_EQ(presses(g.since(m), ptp::kOpSonySetProp).at(0), (std::pair<uint32_t, int64_t>{0x5007, 800}));
  }
}

TEST(SonyShutterStep, Ladder) {
  const auto ladder = ptptest::SonyShutterLadder();
  struct Case {
    uint32_t speed;
    double stop;
    uint32_t want;
  };
  // Steps up and down from several speeds. A third of a stop from 1/60 is 1/47.6 s, nearest to
  // 1/50. One second at +5 stops is 32 s, and the 30 s entry is only 0.09 stop away, so it is
  // accepted.
  const Case cases[] = {
      {SonySpeed(1, 60), 1, SonySpeed(1, 30)},     {SonySpeed(1, 60), -2, SonySpeed(1, 250)},
      {SonySpeed(1, 60), 2, SonySpeed(1, 15)},     {SonySpeed(1, 60), 0, SonySpeed(1, 60)},
      {SonySpeed(1, 60), 1.0 / 3, SonySpeed(1, 50)}, {SonySpeed(1, 2), 2, SonySpeed(20, 10)},
      {SonySpeed(10, 10), 5, SonySpeed(300, 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(sonyShutterStep(c.speed, ladder, c.stop), c.want) << c.stop;
  // Equally near: the first in the list wins.
  EXPECT_EQ(sonyShutterStep(SonySpeed(1, 60), {SonySpeed(2, 120), SonySpeed(1, 60)}, 0), SonySpeed(2, 120));
  // 1/60 s times 8192 is 136.5 s, far beyond the longest entry of the ladder.
  EXPECT_EQ(errorText([&] { sonyShutterStep(SonySpeed(1, 60), ladder, 13); }),
            "HDR step +13EV (136.5s) is outside the shutter range the camera allows now");
  // The longest allowed time is 1/30 s, one full stop short of the 1/15 s wanted, and so over the
  // limit.
  EXPECT_EQ(errorText([&] { sonyShutterStep(SonySpeed(1, 60), {SonySpeed(1, 60), SonySpeed(1, 30)}, 2); }),
            "HDR step +2EV (0.06667s) is outside the shutter range the camera allows now");
  // The 0.4-stop limit.
  EXPECT_EQ(sonyShutterStep(SonySpeed(1, 60), {SonySpeed(1, 60)}, 0.39), SonySpeed(1, 60));
  EXPECT_EQ(errorText([&] { sonyShutterStep(SonySpeed(1, 60), {SonySpeed(1, 60)}, -0.41); }),
            "HDR step -0.41EV (0.01254s) is outside the shutter range the camera allows now");
  // A list holding only Bulb has no usable time, so nothing is found and the same error must come
  // back instead of a Bulb exposure.
  EXPECT_EQ(errorText([&] { sonyShutterStep(SonySpeed(1, 60), {0}, -1); }),
            "HDR step -1EV (0.008333s) is outside the shutter range the camera allows now");
}

// One release that gives two unnamed files. The names must count up within the release and take
// their extension from each file's own format, and neither file may be marked as a stray.
TEST(SonyCapture, RawAndJPEGFromOneRelease) {
  Rig g;
  g.cam.SetShotFiles({{"", 0xB101, std::vector<uint8_t>(300, 1)}, {"", 0x3801, std::vector<uint8_t>(200, 2)}});
  ASSERT_EQ(g.connect(), "OK");
  const size_t m = g.mark();
  std::vector<File> files;
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr("single", 0, {}, "elec")); }), "OK");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (File{"DSC00000.ARW", std::vector<uint8_t>(300, 1), 0, false}));
  EXPECT_EQ(files[1], (File{"DSC00001.JPG", std::vector<uint8_t>(200, 2), 0, false}));
  // The elec option of the request must have reached the shutter type property before the release;
  // 3 is electronic.
  EXPECT_EQ(g.cam.Get(0xD0DF)->Current, 3);
  // The reads of the release: count 2, count 1, 300 ms, count 0.
  const auto l = g.since(m);
  int buffered = 0;
  for (const auto& q : l) {
    // Counts two files from the moment the full press goes down and takes one off for each object
    // read, so the final 0 means exactly two downloads after the press.
    if (q.Op == ptp::kOpSonyControl && q.Params[0] == 0xD2C2 && (*q.Data)[0] == 2) buffered = 2;
    if (q.Op == ptp::kOpGetObject) buffered--;
  }
  EXPECT_EQ(buffered, 0);
  EXPECT_EQ(g.cam.BufferSize(), 0u);
  const auto ring = g.d->DebugEvents();
  EXPECT_TRUE(hasLine(ring, "released (S1, S2 down/up)"));
  // 0s because the driver saw two files waiting and fetched the second without a pause; the 300 ms
  // check comes only after it.
  EXPECT_TRUE(hasLine(ring, "downloaded DSC00001.JPG (200 bytes, 0s after release)"));
  EXPECT_FALSE(g.d->Status().Busy);
}

// The simulated camera has its files ready when the buttons go up, so none of the 100 ms waits for
// a picture take part in the total.
TEST(SonyCapture, ReleaseTimingAndWaits) {
  Rig g;
  g.cam.SetShotFiles({{"", 0xB101, {1}}, {"", 0x3801, {2}}});
  ASSERT_EQ(g.connect(), "OK");
  const base::Time start = g.clock.Now();
  ASSERT_EQ(g.run([&] { g.d->Capture(base::Background(), cr()); }), "OK");
  // 200 ms held down, then the 300 ms check after the last picture.
  EXPECT_EQ(g.clock.Now().Sub(start), 500ms);
}

// Table of captures that must fail. released tells whether the full press was attempted: refusals
// of the request or the settings must come before it, while a rejected full press or a missing
// picture comes after it.
TEST(SonyCapture, Refusals) {
  struct Case {
    std::string name;
    CaptureRequest req;
    std::function<void(Rig&)> setup;
    std::string want;
    bool released;  // a full press was attempted
  };
  const Case cases[] = {
      {"highres", cr("highres"), nullptr,
       "Pixel Shift isn't supported for Sony cameras in Pelorin AI yet \u2014 use Single, Average or HDR", false},
      {"highRes flag", cr("single", 0, {}, "", true), nullptr,
       "Pixel Shift isn't supported for Sony cameras in Pelorin AI yet \u2014 use Single, Average or HDR", false},
      {"hdr on bulb", cr("hdr"), [](Rig& g) { g.cam.SetCurrent(0xD20D, 0); },
       "HDR needs a set shutter speed (not Bulb) in M mode", false},
      {"hdr without speed", cr("hdr"), [](Rig& g) { g.cam.Remove(0xD20D); },
       "HDR needs a set shutter speed (not Bulb) in M mode", false},
      {"shutter type refused", cr("single", 0, {}, "mech"), [](Rig& g) {
         // The driver doesn't look at Settable for the shutter type, so the write goes out and the
         // camera's own refusal comes back, with the step named in front.
         auto p = *g.cam.Get(0xD0DF);
         p.Settable = false;
         g.cam.Put(p);
       },
       "shutter type: ptp: op 0x9205 failed: AccessDenied (0x200f)", false},
      {"half press", cr(), [](Rig& g) { g.r.Refuse(ptp::kOpSonyControl, 0x2019); },
       "half press: ptp: op 0x9207 failed: DeviceBusy (0x2019)", false},
      {"full press", cr(), [](Rig& g) { g.cam.RefuseShot(1, 0x2002); },
       "full press: ptp: op 0x9207 failed: GeneralError (0x2002)", true},
      {"nothing delivered", cr(), [](Rig& g) { g.cam.SetShotFiles({}); },
       "the Sony didn't deliver a picture \u2014 check: PC Remote mode, Still Img. Save Dest. includes PC, mode dial "
       "on M, lens in MF or able to focus",
       true},
  };
  for (const auto& tc : cases) {
    Rig g;
    // Runs before connect() so that the first property read already stores the changed state; the
    // capture checks the speed in that copy.
    if (tc.setup) tc.setup(g);
    ASSERT_EQ(g.connect(), "OK");
    const size_t m = g.mark();
    const base::Time start = g.clock.Now();
    std::string got = g.run([&] { g.d->Capture(base::Background(), tc.req); });
    EXPECT_EQ(got, tc.want) << tc.name;
    const auto p = presses(g.since(m), ptp::kOpSonyControl);
    bool full = false;
    // Looks for any S2 control, down or up, since the refused press is in the log as well.
    for (const auto& x : p) full |= x.first == 0xD2C2;
    EXPECT_EQ(full, tc.released) << tc.name;
    if (tc.released) {
      // S1 is let go after the full press or its failure.
      EXPECT_EQ(p.back(), (std::pair<uint32_t, int64_t>{0xD2C1, 1})) << tc.name;
    }
    if (tc.name == "nothing delivered") {
      // release at 200 ms, deadline 1/60 s + 35 s later, reads 100 ms apart.
      EXPECT_GE(g.clock.Now().Sub(start), 35s + 200ms);
      // Released at 0.2 s, the deadline falls at about 35.22 s. With a read every 100 ms the first
      // one past it comes at 35.3 s, inside both bounds.
      EXPECT_LE(g.clock.Now().Sub(start), 35s + 400ms);
    }
    // A flag left set by a failed capture would block all later ones with "camera busy".
    EXPECT_FALSE(g.d->Status().Busy) << tc.name;
  }
}

TEST(SonyCapture, OneAtATime) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  // While the capture downloads, a second capture is refused at once.
  std::string second;
  bool busy = false;
  // The hook runs in the middle of the first capture's download and starts the second from there.
  // It must be refused before it sends anything, because the session handles one transaction at a
  // time and is still inside this one.
  g.r.Hook(ptp::kOpGetObjectInfo, [&](const ptptest::Request&) {
    busy = g.d->Status().Busy;
    second = errorText([&] { g.d->Capture(base::Background(), cr()); });
    return ptptest::Answer{ptp::kRespOK, {},
                           ptptest::Bytes(ptptest::EncodeObjectInfo({0, "A.ARW", 0xB101, ptptest::Bytes({1})}))};
  });
  std::vector<File> files;
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr()); }), "OK");
  EXPECT_TRUE(busy);
  EXPECT_EQ(second, "camera busy");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "A.ARW");
  EXPECT_FALSE(g.d->Status().Busy);
}

TEST(SonyCapture, BusyReadsCountAsNothingYet) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  // Three busy answers in all: the capture uses up the first and stops, which leaves two for the
  // direct call of shoot below.
  g.cam.BusyReads(3);
  std::vector<File> files;
  // The drain's read is the first busy one and fails the capture...
  EXPECT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr()); }),
            "ptp: op 0x9209 failed: DeviceBusy (0x2019)");
  // ...while during the release busy reads only wait.
  ASSERT_EQ(g.run([&] { g.d->shoot(base::Background(), 0, 0, files); }), "OK");
  EXPECT_EQ(files.size(), 1u);
}

// The stops come in descending order and must be shot in ascending order. The targets 1/120 and
// 1/30 s give 1/125 and 1/30 on the ladder, and the speed must be back at 1/60 afterwards.
TEST(SonyCapture, HDRSortsStopsAndRestoresSpeed) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  std::vector<File> files;
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr("hdr", 0, {1, -1})); }), "OK");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].EV, -1);
  EXPECT_EQ(files[1].EV, 1);
  EXPECT_EQ(g.cam.ShotSpeeds(), (std::vector<int64_t>{SonySpeed(1, 125), SonySpeed(1, 30)}));
  EXPECT_EQ(g.cam.Get(0xD20D)->Current, SonySpeed(1, 60));
  // Average: Frames below 2 means 4.
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr("average", 1)); }), "OK");
  EXPECT_EQ(files.size(), 4u);
}

TEST(SonyCapture, FailedSecondHDRStepKeepsTheFirstFiles) {
  Rig g;
  // 1/60 and 1/30 only: the second step (+2 stops, 1/15 s) is out of range.
  auto tv = *g.cam.Get(0xD20D);
  // Changed before connecting, because the HDR run takes its list of allowed speeds from the
  // stored property.
  tv.Values = {SonySpeed(1, 60), SonySpeed(1, 30)};
  g.cam.Put(tv);
  g.cam.SetShotFiles({{"DSC00007.ARW", 0xB101, {7, 7}}});
  ASSERT_EQ(g.connect(), "OK");
  try {
    // Sorted, the 0 step goes first and succeeds, so one picture is already downloaded when the +2
    // step is refused.
    DriveClock(g.clock, 10ms, [&] { g.d->Capture(base::Background(), cr("hdr", 0, {2, 0})); });
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "HDR step +2EV (0.06667s) is outside the shutter range the camera allows now");
    // The original message is kept, and the error is also a CaptureError, which is how a caller
    // reaches the pictures that no longer exist on the camera.
    const CaptureError* ce = base::As<CaptureError>(e);
    ASSERT_NE(ce, nullptr);
    ASSERT_EQ(ce->Files().size(), 1u);
    EXPECT_EQ(ce->Files()[0], (File{"DSC00007.ARW", {7, 7}, 0, false}));
  }
  EXPECT_EQ(g.cam.Get(0xD20D)->Current, SonySpeed(1, 60));
  EXPECT_EQ(presses(g.r.Log(), ptp::kOpSonySetProp).back(), (std::pair<uint32_t, int64_t>{0xD20D, SonySpeed(1, 60)}));
  // A download failing in a later step keeps the earlier ones too.
  g.cam.SetShotFiles({{"A.ARW", 0xB101, {1}}});
  // The counter lives behind a shared pointer because a plain lambda can't change its own
  // captures, and copies of the hook must share one count. The second call fails, which is the
  // picture of the second step.
  g.r.Hook(ptp::kOpGetObjectInfo, [calls = std::make_shared<int>(0)](const ptptest::Request&) {
    return ptptest::Answer{uint16_t(++*calls == 2 ? 0x2002 : 0x2001), {},
                           ptptest::Bytes(ptptest::EncodeObjectInfo({0, "A.ARW", 0xB101, ptptest::Bytes({1})}))};
  });
  try {
    DriveClock(g.clock, 10ms, [&] { g.d->Capture(base::Background(), cr("hdr", 0, {1, 0})); });
    FAIL() << "no error";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.Text(), "ptp: op 0x1008 failed: GeneralError (0x2002)");
    ASSERT_EQ(e.Files().size(), 1u);
    // The file that survived belongs to the 0 step. The +1 step was exposed at 1/30, but its
    // download failed, so it isn't among the files.
    EXPECT_EQ(e.Files()[0].EV, 0);
    EXPECT_EQ(g.cam.ShotSpeeds().back(), SonySpeed(1, 30));
    // The response code must still be found although the error is now wrapped together with files.
    EXPECT_TRUE(ptp::IsCode(e, 0x2002));
  }
  // Here the failure came while the camera stood at 1/30, so 1/60 proves that the speed was put
  // back.
  EXPECT_EQ(g.cam.Get(0xD20D)->Current, SonySpeed(1, 60));
}

// Two pictures wait in the buffer before the capture starts. They must come first in the result,
// marked as strays, followed by the capture's own picture without the mark, so that a caller can
// tell them apart.
TEST(SonyCapture, WaitingPicturesComeBackAsStrays) {
  Rig g;
  g.cam.AddToBuffer({"DSC09998.ARW", 0xB101, {8, 8, 8}});
  g.cam.AddToBuffer({"DSC09999.JPG", 0x3801, {9}});
  g.cam.SetShotFiles({{"DSC10000.ARW", 0xB101, {1}}});
  ASSERT_EQ(g.connect(), "OK");
  std::vector<File> files;
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr()); }), "OK");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (File{"DSC09998.ARW", {8, 8, 8}, 0, true}));
  EXPECT_EQ(files[1], (File{"DSC09999.JPG", {9}, 0, true}));
  EXPECT_EQ(files[2], (File{"DSC10000.ARW", {1}, 0, false}));
  EXPECT_TRUE(hasLine(g.d->DebugEvents(), "kept a stale file from the camera buffer: DSC09999.JPG (1 bytes)"));
  // A failing capture hands its strays on inside the error.
  g.cam.AddToBuffer({"", 0xB110, {5}});
  // The drain has already taken the stray off the camera when the full press fails, so the error
  // is the only way left to hand it on.
  g.cam.RefuseShot(1, 0x2019);
  try {
    DriveClock(g.clock, 10ms, [&] { g.d->Capture(base::Background(), cr()); });
    FAIL() << "no error";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.Text(), "full press: ptp: op 0x9207 failed: DeviceBusy (0x2019)");
    ASSERT_EQ(e.Files().size(), 1u);
    EXPECT_EQ(e.Files()[0], (File{"DSC00000.HIF", {5}, 0, true}));
  }
}

TEST(SonyPolling, LostAtThe21stFailedRefresh) {
  Rig g;
  ASSERT_EQ(g.connect(true), "OK");
  // Set before the mark: the thread's first read may come before either.
  g.cam.FailReads(true);
  const size_t m = g.mark();
  // The polling thread sleeps on the fake clock, so the clock has to be driven while this loop
  // waits for it; yield lets that thread run.
  DriveClock(g.clock, 10ms, [&] {
    while (!g.d->Status().Lost) std::this_thread::yield();
  });
  const Status st = g.d->Status();
  EXPECT_TRUE(st.Lost);
  EXPECT_FALSE(st.Connected);
  // The text of the last failed read stays visible after the connection is lost, so a user can see
  // why.
  EXPECT_EQ(st.Error, "ptp: op 0x9209 failed: AccessDenied (0x200f)");
  size_t reads = 0;
  for (const auto& q : g.since(m)) reads += q.Op == ptp::kOpSonyAllProps;
  // Counts the reads since the mark: the connection is given up at the 21st failure and not read
  // again after that.
  EXPECT_EQ(reads, 21u);
  // Losing the connection goes through the ordinary Close: remote mode off is still attempted, and
  // then the session is closed.
  EXPECT_EQ(g.r.Log().back().Op, ptp::kOpCloseSession);
  EXPECT_EQ(presses(g.r.Log(), ptp::kOpSonySetProp).back(), (std::pair<uint32_t, int64_t>{0xD25A, 0}));
}

TEST(SonyPolling, RefreshKeepsMissingEntriesAndLiveFailures) {
  Rig g;
  ASSERT_EQ(g.connect(true), "OK");
  // Removed after connecting, so the value read at that time is already stored; the polls that
  // follow no longer contain it.
  g.cam.Remove(0xD218);
  // A camera that has no frame yet refuses quietly; a broken frame is noted.
  g.cam.SetLiveObject({});
  g.d->SetLiveView(true);
  // Lets the thread send 20 requests to the changed camera before the checks, so that it had the
  // chance to drop the battery value or note an error wrongly.
  DriveClock(g.clock, 10ms, [&] {
    const size_t m = g.mark();
    while (g.since(m).size() < 20) std::this_thread::yield();
  });
  EXPECT_EQ(g.d->Status().Battery, 80);  // kept from the first read
  EXPECT_EQ(g.d->Status().Error, "");
  // An object that is delivered but holds no JPEG is a real failure, unlike a refusal, and must
  // show up in Status.
  g.cam.SetLiveObject(ptptest::SonyLiveObject({0, 0, 0, 0}));
  DriveClock(g.clock, 10ms, [&] {
    while (g.d->Status().Error.empty()) std::this_thread::yield();
  });
  EXPECT_EQ(g.d->Status().Error, "ptp: bad Sony live-view frame");
  // A later success does not clear it.
  g.cam.SetLiveObject(ptptest::SonyLiveObject({0xFF, 0xD8, 0xFF, 0xD9}));
  // Returns only once a good frame has arrived, so the check after it really looks at the state
  // following a success.
  DriveClock(g.clock, 10ms, [&] { g.d->LiveFrame(base::Background(), 0); });
  EXPECT_EQ(g.d->Status().Error, "ptp: bad Sony live-view frame");
}

// The polling thread, a capture, a setting and autofocus at once (run under
// ThreadSanitizer by the threads label).
TEST(SonyThreads, PollingCaptureSettingAndFocusAtOnce) {
  Rig g;
  ASSERT_EQ(g.connect(true), "OK");
  g.d->SetLiveView(true);
  std::vector<File> files;
  // Each thread writes its own string and the main code reads them after the joins, so the test
  // itself adds no data race.
  std::string capErr, setErr, afErr;
  // All the threads run inside the driven section, because capture, setting and autofocus sleep on
  // the fake clock and would not finish without it.
  DriveClock(g.clock, 10ms, [&] {
    std::thread a([&] { capErr = errorText([&] { files = g.d->Capture(base::Background(), cr("hdr")); }); });
    std::thread b([&] { setErr = errorText([&] { g.d->SetSetting("iso", 800); }); });
    std::thread c([&] { afErr = errorText([&] { g.d->AutoFocus(); }); });
    std::thread s([&] {
      for (int i = 0; i < 50; i++) g.d->Status();
    });
    a.join();
    b.join();
    c.join();
    s.join();
  });
  EXPECT_EQ(capErr, "");
  // An HDR request without stops uses -2, 0 and 2, so three releases with one file each.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(setErr, "");
  // The capture's own presses may make autofocus read an idle indication
  // in between; it either locks or gives up, never fails otherwise.
  EXPECT_TRUE(afErr.empty() || afErr == ErrNoAFLock.Text()) << afErr;
  g.d->Close();
}

// gphoto2 reads the test camera over PTP-IP: its summary shows the maker,
// model and serial that the driver reports, and every property of the
// camera's list (which libgphoto2 reads with its own Sony parser) with the
// type, access, choices and value that ParseSonyProps finds in it.
TEST(SonyOutside, Gphoto2SummaryMatchesStatusAndPropertyList) {
  if (!testutil::haveTool("gphoto2")) GTEST_SKIP() << "gphoto2 is not installed (scripts/install-deps.sh)";
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  const Status st = g.d->Status();
  g.d->Close();  // ends the session, so that gphoto2 opens its own
  // Serves the same simulated camera that the driver just used, so both sides describe the same
  // state.
  ptptest::PTPIPServer srv(g.r);
  const std::string summary = testutil::output(
      base::Sprintf("gphoto2 --camera \"PTP/IP Camera\" --port ptpip:127.0.0.1:%d:%d --summary 2>&1", srv.Port(),
                    srv.Port()));
  EXPECT_NE(summary.find("Manufacturer: Sony Corporation\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Model: " + st.Model + "\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Serial Number: " + st.Serial + "\n"), std::string::npos) << summary;
  // gphoto2 offered protocol 200 and read the list in that form.
  bool listRead = false;
  for (const auto& q : g.r.Log()) listRead |= q.Op == ptp::kOpSonyAllProps;
  EXPECT_TRUE(listRead);
  const auto props = ptp::ParseSonyProps(ptptest::EncodeSonyProps(ptptest::SonyCamera::StandardProps()));
  ASSERT_EQ(props.size(), 11u);
  for (const auto& [code, p] : props) {
    // gphoto2 prints a property it has a name for with the code in brackets, and one without a
    // name as "Property 0x...:"; both forms are tried.
    const size_t at = summary.find(base::Sprintf("(0x%04x):", code)) != std::string::npos
                          ? summary.find(base::Sprintf("(0x%04x):", code))
                          : summary.find(base::Sprintf("Property 0x%04x:", code));
    ASSERT_NE(at, std::string::npos) << base::Sprintf("%#04x", code) << "\n" << summary;
    // Cuts out the whole line around the match. When the match is on the first line, rfind finds
    // nothing, and npos + 1 wraps to 0, the start of the text.
    const size_t bol = summary.rfind('\n', at) + 1;
    const std::string line = summary.substr(bol, summary.find('\n', at) - bol);
    EXPECT_NE(line.find(p.Settable ? "(readwrite)" : "(read only)"), std::string::npos) << line;
    EXPECT_NE(line.find(base::Sprintf("(type=%#x)", p.Type)), std::string::npos) << line;
    // Only form 2 carries a list of values. They are joined with commas in their order, so a
    // missing, extra or moved value fails the comparison.
    if (p.Form == 2) {
      std::string e = "Enumeration [";
      for (size_t i = 0; i < p.Values.size(); i++) e += (i ? "," : "") + std::to_string(p.Values[i]);
      EXPECT_NE(line.find(e + "]"), std::string::npos) << line;
    }
    const std::string cur = std::to_string(p.Current);
    // The current value appears in one of three ways: in brackets after a readable label, after
    // "value: ", or alone at the end of the line. The line was cut before its newline, so
    // ends_with can match.
    const bool shown = line.find("(" + cur + ")") != std::string::npos ||
                       line.find("value: " + cur) != std::string::npos ||
                       line.ends_with(" " + cur);
    EXPECT_TRUE(shown) << cur << " in " << line;
  }
}

}  // namespace
}  // namespace pelorin::camera
