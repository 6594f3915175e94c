/*
 * Runs the Nikon driver against a simulated camera and checks what it returns, which status and
 * error texts it shows and which PTP requests reach the camera. Most tests build a Rig, which
 * joins a responder, a camera model, a fake clock and an in-memory transport, and change the
 * camera before or after connect(). Calls that may sleep go through run(), which advances the fake
 * clock while they work; mark() then limits the log checks to requests sent after it. The USB
 * tests put the same camera behind a fake libusb, and the last groups compare results with
 * external tools and run several threads at once.
 */
#include "camera/nikon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/testing/clockdrive.h"
#include "base/testing/testutil.h"
#include "ptp/testing/nikon.h"
#include "ptp/testing/ptpip_responder.h"
#include "ptp/testing/responder.h"
#include "ptp/testing/summary.h"
#include "ptp/testing/usbloop.h"
#include "usb/testing/fake.h"

namespace pelorin::camera {
namespace {

using namespace std::chrono_literals;
using ptptest::NikonSpeed;
using testutil::DriveClock;
using testutil::errorText;

// A Nikon test camera on the in-memory transport and a driver made on it.
struct Rig {
  // Members are destroyed in reverse order, so the driver d goes first, while the transport, the
  // clock it borrows and the camera still exist. Moving d up would let its destructor use objects
  // that are already gone.
  ptptest::Responder r;
  ptptest::NikonCamera cam;
  base::FakeClock clock;
  std::shared_ptr<ptptest::MemoryTransport> t = std::make_shared<ptptest::MemoryTransport>(r);
  std::shared_ptr<Nikon> d;

  // Sets up the camera side alone. The driver is made in connect(), so a test can first change
  // properties, operations or hooks and have the driver meet them during its connection.
  explicit Rig(ptptest::NikonSetup setup = {}) : cam(r, setup) {}

  // Polling is off by default: the log then holds just what the test's own calls caused, and the
  // test takes the turns itself with pollTurn() or refresh(). When newNikon throws, the assignment
  // doesn't happen and d stays null.
  std::string connect(bool poll = false) {
    return run([&] { d = newNikon(t, "NIKON DSC D850", NikonOptions{&clock, poll}); });
  }
  // fn on the fake clock, 10 ms at a time; "OK" or the error.
  std::string run(const std::function<void()>& fn) {
    // The driver's sleeps end only when the fake clock moves, so fn has to run while DriveClock
    // advances it. Called directly, a driver call that sleeps would wait for time that never
    // passes.
    std::string e = errorText([&] { DriveClock(clock, 10ms, fn); });
    return e.empty() ? "OK" : e;
  }
  std::vector<ptptest::Request> since(size_t from) {
    // The log is copied, so the result stays valid while further requests arrive. A from beyond
    // the end is cut to the size and gives an empty list.
    auto l = r.Log();
    return {l.begin() + std::ptrdiff_t(std::min(from, l.size())), l.end()};
  }
  // The number of requests so far, which is also the index of the next one. Passing it as from to
  // since(), ops() or writes() leaves out everything that came earlier.
  size_t mark() { return r.Log().size(); }
  std::vector<ptptest::Request> ops(size_t from, uint16_t op) {
    std::vector<ptptest::Request> out;
    for (auto& q : since(from)) {
      if (q.Op == op) out.push_back(q);
    }
    return out;
  }
  // Property writes (code, value) among the requests from `from` on.
  std::vector<std::pair<uint32_t, int64_t>> writes(size_t from) {
    // Values are put together from little-endian bytes: 0x90 0x01 becomes 0x90 | 0x01 << 8 = 0x190
    // = 400. The width comes from the data's length, a request without data counts as 0, and
    // nothing is sign-extended.
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (const auto& q : ops(from, ptp::kOpSetDevicePropValue)) {
      int64_t v = 0;
      for (size_t i = 0; q.Data && i < q.Data->size(); i++) v |= int64_t((*q.Data)[i]) << (8 * i);
      out.emplace_back(q.Params.at(0), v);
    }
    return out;
  }
  // Changes the value in the camera, not in the driver, which goes on using its cached descriptor
  // until the next refresh. The property must exist, as the lookup is dereferenced unchecked.
  void setCurrent(uint16_t code, int64_t v) {
    auto p = *r.Property(code);
    p.Current = v;
    r.SetProperty(p);
  }
};

// The defaults make the plain request: an empty mode, which takes one picture just as "single"
// does, and no frames, stops or shutter given.
CaptureRequest cr(std::string mode = "", int frames = 0, std::vector<double> stops = {}, std::string shutter = "") {
  return CaptureRequest{std::move(mode), frames, std::move(stops), std::move(shutter), false};
}

// Compares the end of each line, so that whatever the ring puts before the text doesn't matter.
// The length test has to come first: with a shorter line the subtraction would wrap around.
bool hasLine(const std::vector<std::string>& ring, const std::string& tail) {
  for (const auto& l : ring) {
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

TEST(NikonConnect, InitStatusAndSettings) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  // Skips the first two requests of the log and checks the next two. The vendor property list is
  // read before the startup request with argument 1; its counterpart with argument 0 is sent at
  // Close.
  const auto l = g.since(2);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0].Op, ptp::kOpNikonVendorProps);
  EXPECT_EQ(l[1].Op, ptp::kOpNikonStartup);
  EXPECT_EQ(l[1].Params, std::vector<uint32_t>{1});
  EXPECT_EQ(g.d->tvCode(), 0xD100);
  EXPECT_TRUE(hasLine(g.d->DebugEvents(), "connected to D850, shutter via 0xd100"));
  const Status st = g.d->Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_FALSE(st.Lost);
  EXPECT_EQ(st.Model, "D850");
  EXPECT_EQ(st.Serial, "3012345");
  EXPECT_EQ(st.Transport, "USB NIKON DSC D850");
  EXPECT_EQ(st.Battery, 80);
  EXPECT_EQ(st.Zoom, 1);
  EXPECT_TRUE(st.CanShutterMode);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Settings.at("iso").Label, "100");
  EXPECT_EQ(st.Settings.at("iso").Options.size(), 8u);
  // Nikon's shutter property packs the fraction into one number, which the status hands on
  // unchanged as Value; the label is the readable form.
  EXPECT_EQ(st.Settings.at("tv").Value, NikonSpeed(1, 60));
  EXPECT_EQ(st.Settings.at("tv").Label, "1/60");
  EXPECT_EQ(st.Settings.at("tv").Options.back().Label, "Bulb");
  EXPECT_EQ(st.Settings.at("av").Label, "f/5.6");
  EXPECT_EQ(st.Settings.at("av").Options.front().Label, "f/2.8");
}

// Each case alters the camera before the driver connects. want is the result of connect(); tv and
// lastErr are compared only when that is "OK", so the failing cases leave them at 0 and empty.
TEST(NikonConnect, Variants) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string want;
    uint16_t tv;
    std::string lastErr;
  };
  const Case cases[] = {
      {"no remote capture", [](Rig& g) {
         // Both release operations have to go for the refusal, since the next case shows that
         // 0x90C0 by itself is accepted.
         std::erase(g.r.Operations, uint16_t(0x9207));
         std::erase(g.r.Operations, uint16_t(0x90C0));
       },
       "this camera doesn't offer Nikon remote capture over USB (set its USB mode to MTP/PTP)", 0, ""},
      {"0x90C0 only is enough", [](Rig& g) { std::erase(g.r.Operations, uint16_t(0x9207)); }, "OK", 0xD100, ""},
      // Listed in the vendor codes, but the camera refuses its descriptor.
      {"shutter falls back to 0x500D", [](Rig& g) {
         // Under 0x500D the values count units of 1/10000 s, so 167 is 0.0167 s, about 1/60, and
         // 40 is 0.004 s or 1/250.
         auto p = *g.r.Property(0xD100);
         p.Code = 0x500D;
         p.Values = {40, 80, 167, 333};
         p.Current = 167;
         g.r.SetProperty(p);
         // The hook takes over every descriptor request, not just those for 0xD100, so it has to
         // answer for the other properties too: with their real descriptor, or with 0x200A
         // (property not supported) when there is none.
         g.r.Hook(ptp::kOpGetDevicePropDesc, [&g](const ptptest::Request& q) {
           if (q.Params[0] == 0xD100) return ptptest::Answer{0x200A, {}, nullptr};
           auto d = g.r.Property(uint16_t(q.Params[0]));
           if (!d) return ptptest::Answer{0x200A, {}, nullptr};
           return ptptest::Answer{ptp::kRespOK, {}, ptptest::Bytes(ptptest::EncodePropDesc(*d))};
         });
       },
       "OK", 0x500D, ""},
      {"not in M", [](Rig& g) { g.setCurrent(0x500E, 3); }, "OK", 0xD100,
       "the camera isn't in M \u2014 Pelorin AI can't set shutter speed or aperture until the mode dial is on M"},
      {"first refresh fails", [](Rig& g) { g.r.FailLink("cable pulled", 100); }, "cable pulled", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    c.setup(g);
    EXPECT_EQ(g.connect(), c.want);
    if (c.want != "OK") {
      // A connection that fails must still close the transport it was given, and exactly once. The
      // rest of the loop is skipped because there is no driver to ask.
      EXPECT_EQ(g.t->closed, 1);
      continue;
    }
    EXPECT_EQ(g.d->tvCode(), c.tv);
    // A mode dial that isn't on M doesn't stop the connection; it shows up here, as the error text
    // of an otherwise working driver.
    EXPECT_EQ(g.d->Status().Error, c.lastErr);
  }
}

// A DeviceInfo that lists no operations: everything counts as present but
// 0x90C2, which must be listed.
TEST(NikonConnect, DeviceInfoWithoutOperations) {
  Rig g;
  const auto saved = g.r.Operations;
  // The list is empty just while the DeviceInfo is encoded and is put back right after. The hook
  // then replays those bytes, so the driver sees no operations while the responder has its full
  // list again.
  g.r.Operations.clear();
  const auto info = g.r.DeviceInfoBytes();
  g.r.Operations = saved;
  g.r.Hook(ptp::kOpGetDeviceInfo, [info](const ptptest::Request&) {
    return ptptest::Answer{ptp::kRespOK, {}, ptptest::Bytes(info)};
  });
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_TRUE(g.d->Status().Connected);
  EXPECT_FALSE(g.ops(0, ptp::kOpNikonEvents).empty());  // idle events drained
  const size_t m = g.mark();
  std::vector<File> files;
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr()); }), "OK");
  ASSERT_EQ(files.size(), 1u);
  const auto rel = g.ops(m, 0x9207);
  ASSERT_EQ(rel.size(), 1u);
  // The normal release has two arguments. An empty operation list therefore doesn't push the
  // driver into the one-argument form, which needs a refusal by the camera.
  EXPECT_EQ(rel[0].Params, (std::vector<uint32_t>{0xFFFFFFFF, 1}));
  ASSERT_EQ(g.run([&] { g.d->SetLiveView(true); }), "OK");
  g.d->Close();
  // Reads the log from its beginning, so it covers connecting and closing: neither the startup
  // request nor its counterpart at Close may be sent when the operation isn't listed.
  EXPECT_TRUE(g.ops(0, ptp::kOpNikonStartup).empty());
}

TEST(NikonTv, SecondsUnderEitherProperty) {
  Rig a;
  ASSERT_EQ(a.connect(), "OK");
  Rig b(ptptest::NikonSetup{.vendorShutter = false});
  // The vendor list still names 0xD100; without its descriptor the driver
  // falls back.
  ASSERT_EQ(b.connect(), "OK");
  ASSERT_EQ(b.d->tvCode(), 0x500D);
  TvSeconder* ta = a.d.get();
  TvSeconder* tb = b.d.get();
  // Nikon's own property holds the numerator in the high 16 bits and the denominator in the low
  // 16: 1 << 16 | 250 is 1/250 = 0.004 s. The standard property reaches the same time as 40 units
  // of 1/10000 s.
  EXPECT_DOUBLE_EQ(ta->TvSeconds(1 << 16 | 250), 0.004);
  EXPECT_DOUBLE_EQ(tb->TvSeconds(40), 0.004);
  // The special values must be caught before any arithmetic. Taken as fractions, 0xFFFFFFFF would
  // be 65535/65535 = 1 s and 0xFFFFFFFD 65535/65533, just over 1 s, both believable exposures; 0
  // says that there is no set time.
  EXPECT_EQ(ta->TvSeconds(0xFFFFFFFF), 0);
  EXPECT_EQ(tb->TvSeconds(0xFFFFFFFF), 0);
  EXPECT_EQ(ta->TvSeconds(0xFFFFFFFD), 0);
  EXPECT_EQ(ta->TvSeconds(30 << 16), 0);  // denominator 0
  EXPECT_EQ(b.d->Status().Settings.at("tv").Label, "1/60");
}

TEST(NikonStatus, BatteryAboveAHundredIsUnknown) {
  Rig g;
  // 255 can't be a percentage, so the status reports -1 in its place; the 80 of the connect test
  // passes through as it is.
  g.setCurrent(0x5001, 255);
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_EQ(g.d->Status().Battery, -1);
}

TEST(NikonCapture, SingleFreesTheBufferPicture) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  const size_t m = g.mark();
  std::vector<File> files;
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr("single")); }), "OK");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "DSC_0001.NEF");
  EXPECT_EQ(files[0].Data, (std::vector<uint8_t>{'N', 'E', 'F', 1, 2, 3}));
  // The handle is the one the camera gave the picture in its buffer. Its low 16 bits, 0001, also
  // make the file name, because this camera gives none that the driver could use instead.
  EXPECT_EQ(g.cam.Freed(), std::vector<uint32_t>{0xFFFF0001});
  EXPECT_EQ(g.cam.BufferSize(), 0u);
  const auto del = g.ops(m, ptp::kOpDeleteObject);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].Params, (std::vector<uint32_t>{0xFFFF0001, 0}));
  EXPECT_TRUE(g.ops(m, 0x90C3).empty());
  EXPECT_FALSE(g.d->Status().Busy);

  // A refused DeleteObject falls back to 0x90C3.
  g.cam.RefuseDelete(true);
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr()); }), "OK");
  EXPECT_EQ(g.cam.Freed().back(), 0xFFFF0002u);
  // Counts from the mark before the first capture. That capture sent no 0x90C3, as checked above,
  // so the single one belongs to the picture whose DeleteObject was refused.
  EXPECT_EQ(g.ops(m, 0x90C3).size(), 1u);
}

TEST(NikonCapture, WithoutEventsFetchesTheBufferHandleOnce) {
  // Without an event list the driver can't be told about new pictures and has to try the buffer's
  // handle itself. The same handle may be tried many times during the wait, yet the picture must
  // be downloaded just once.
  Rig g(ptptest::NikonSetup{.events = false});
  ASSERT_EQ(g.connect(), "OK");
  const size_t m = g.mark();
  std::vector<File> files;
  base::Time start, end;
  ASSERT_EQ(g.run([&] {
    // Both times are taken inside the driven function, so clock steps before or after the capture
    // don't count.
    start = g.clock.Now();
    files = g.d->Capture(base::Background(), cr());
    end = g.clock.Now();
  }), "OK");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(g.ops(m, ptp::kOpGetObject).size(), 1u);
  EXPECT_EQ(g.ops(m, ptp::kOpGetObject)[0].Params, std::vector<uint32_t>{0xFFFF0001});
  EXPECT_TRUE(g.ops(m, ptp::kOpNikonEvents).empty());
  // Downloaded at once, then 50 ms polls until more than 400 ms passed.
  EXPECT_EQ(end.Sub(start), 450ms);
}

TEST(NikonCapture, ParameterNotSupportedSwitchesToOneArgument) {
  Rig g;
  g.cam.OneArgOnly(true);
  ASSERT_EQ(g.connect(), "OK");
  const size_t m = g.mark();
  ASSERT_EQ(g.run([&] { g.d->Capture(base::Background(), cr()); }), "OK");
  auto rel = g.ops(m, 0x9207);
  // One capture, two release requests: the refused form with two arguments, then at once the form
  // with one. The refusal must not reach the caller as an error.
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0].Params, (std::vector<uint32_t>{0xFFFFFFFF, 1}));
  EXPECT_EQ(rel[1].Params, std::vector<uint32_t>{0xFFFFFFFF});
  EXPECT_TRUE(g.d->oneArg());
  // The driver remembers the switch, so the second capture starts with the one-argument form and
  // spends no request on a refusal it already knows.
  const size_t m2 = g.mark();
  ASSERT_EQ(g.run([&] { g.d->Capture(base::Background(), cr()); }), "OK");
  rel = g.ops(m2, 0x9207);
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].Params, std::vector<uint32_t>{0xFFFFFFFF});
}

// Only a busy camera is asked again, up to 100 attempts in total; the other codes end the capture
// at the first one. The "busy 99 times" case sits on the edge, where the last permitted attempt
// succeeds.
TEST(NikonCapture, ReleaseFailures) {
  struct Case {
    std::string name;
    int n;
    uint16_t code;
    std::string want;
    size_t attempts;
  };
  const Case cases[] = {
      {"busy 100 times", 100, 0x2019,
       "the camera stayed busy and didn't release \u2014 check it isn't showing a menu or playing back pictures: "
       "ptp: op 0x9207 failed: DeviceBusy (0x2019)",
       100},
      {"busy 99 times", 99, 0x2019, "OK", 100},
      {"card full", 1, 0x200C,
       "the camera's buffer or card is full \u2014 free some space and try again: ptp: op 0x9207 failed: "
       "StoreFull (0x200c)",
       1},
      {"bulb", 1, 0xA008,
       "the shutter is on Bulb/Time \u2014 choose a shutter speed: ptp: op 0x9207 failed: Nikon_ShutterSpeedBulb "
       "(0xa008)",
       1},
      {"other", 1, 0x2002, "release: ptp: op 0x9207 failed: GeneralError (0x2002)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    ASSERT_EQ(g.connect(), "OK");
    g.cam.RefuseReleases(c.n, c.code);
    const size_t m = g.mark();
    base::Time start, end;
    EXPECT_EQ(g.run([&] {
      start = g.clock.Now();
      try {
        g.d->Capture(base::Background(), cr());
      } catch (...) {
        // Notes the time at which the capture gave up and passes the error on, so that run() can
        // still return its text. When nothing is thrown, end stays unset, and it is read just for
        // the case that uses up all attempts.
        end = g.clock.Now();
        throw;
      }
    }), c.want);
    EXPECT_EQ(g.ops(m, 0x9207).size(), c.attempts);
    if (c.n == 100) {
      // Sleeps lie between attempts and not after the last one, so 100 attempts take 99 × 20 ms =
      // 1980 ms.
      EXPECT_EQ(end.Sub(start), 99 * 20ms);
    }
    // The busy flag has to be cleared on the failing paths as well, or the driver would look
    // occupied forever after one refused release.
    EXPECT_FALSE(g.d->Status().Busy);
  }
}

TEST(NikonCapture, HDRSortsStopsAndRestoresShutter) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  std::vector<File> files;
  // The stops are given out of order on purpose: the pictures must come darkest first. From 1/60,
  // -1 stop asks for 1/120 and the nearest allowed value is 1/125, about 0.06 stop away; +2 stops
  // is 4/60 = 1/15 exactly.
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr("hdr", 0, {2, -1})); }), "OK");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].EV, -1);
  EXPECT_EQ(files[1].EV, 2);
  EXPECT_EQ(g.cam.ShotSpeeds(), (std::vector<uint32_t>{NikonSpeed(1, 125), NikonSpeed(1, 15)}));
  EXPECT_EQ(g.r.Property(0xD100)->Current, NikonSpeed(1, 60));
  // Without stops the driver uses a bracket of its own, with three exposures.
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr("hdr")); }), "OK");
  EXPECT_EQ(files.size(), 3u);
  // Averaging with 0 or 1 frames takes 4.
  ASSERT_EQ(g.run([&] { files = g.d->Capture(base::Background(), cr("average", 1)); }), "OK");
  EXPECT_EQ(files.size(), 4u);
}

TEST(NikonCapture, HDRRefusals) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  const size_t m = g.mark();
  // 2^12 / 60 = 4096 / 60 = 68.27 s, the time in the message. No allowed value lies within 0.4
  // stop of it, so the step is refused rather than replaced by the nearest value.
  EXPECT_EQ(g.run([&] { g.d->Capture(base::Background(), cr("hdr", 0, {12})); }),
            "HDR step +12EV (68.27s) is outside the shutter range the camera allows now");
  g.setCurrent(0xD100, 0xFFFFFFFF);
  // The change was made in the camera alone; the refresh brings it into the driver's cache before
  // the HDR request is tried.
  ASSERT_EQ(g.run([&] { g.d->refresh(); }), "OK");
  EXPECT_EQ(g.run([&] { g.d->Capture(base::Background(), cr("hdr")); }),
            "HDR needs a set shutter speed (not Bulb or Time) in M mode");
  // Both HDR refusals must come before the first release, so that no half bracket is left behind.
  EXPECT_TRUE(g.ops(m, 0x9207).empty());
  EXPECT_EQ(g.run([&] { g.d->Capture(base::Background(), CaptureRequest{"highres", 0, {}, "", false}); }),
            "Pixel Shift isn't supported for Nikon cameras in Pelorin AI yet \u2014 use Single, Average or HDR");
}

// A bracket failing at its third release returns the two pictures already
// taken off the camera (and freed there) with the failure, and the shutter
// goes back to where it was.
TEST(NikonCapture, FailedThirdHDRStepKeepsTheEarlierFiles) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  g.cam.RefuseShot(3, 0x2002);
  std::vector<File> kept;
  std::string text;
  bool coded = false;
  // The result of run() isn't used, because the inner handler keeps the error. If Capture
  // succeeded or threw another type, text would stay empty and the checks below would fail.
  g.run([&] {
    try {
      g.d->Capture(base::Background(), cr("hdr"));
    } catch (const CaptureError& e) {
      kept = e.Files();
      text = e.Text();
      // CaptureError wraps the failure without hiding it: the PTP code can still be found through
      // it, along with the pictures it carries.
      coded = ptp::IsCode(e, 0x2002);
    }
  });
  EXPECT_EQ(text, "release: ptp: op 0x9207 failed: GeneralError (0x2002)");
  EXPECT_TRUE(coded);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].EV, -2);
  EXPECT_EQ(kept[1].EV, 0);
  EXPECT_EQ(g.cam.Freed().size(), 2u);
  EXPECT_EQ(g.r.Property(0xD100)->Current, NikonSpeed(1, 60));
  EXPECT_FALSE(g.d->Status().Busy);
}

TEST(NikonNames, FileNames) {
  struct Case {
    std::string name;
    uint16_t format;
    uint32_t handle;
    std::vector<uint8_t> data;
    std::string want;
  };
  // The start of an ISO media file: four bytes of box size, "ftyp" and a four-letter brand. All 12
  // bytes are needed to recognise a HEIF picture, so the copy that is one byte short falls back to
  // NEF.
  const std::vector<uint8_t> ftyp12 = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'};
  const std::vector<uint8_t> ftyp11(ftyp12.begin(), ftyp12.end() - 1);
  // A name from the camera wins once it is trimmed, and one of spaces counts as none. Otherwise
  // the format 0x3801 gives JPG without any data, while for 0x3000 the data decides: FF D8 FF
  // means JPG, and FF D8 alone is too short and leaves NEF. The number is the handle's low half,
  // so 0x1234BEEF becomes BEEF.
  const Case cases[] = {
      {"  DSC_1234.NEF \n", 0x3000, 1, {}, "DSC_1234.NEF"},
      {"", 0x3801, 0xFFFF00AB, {}, "DSC_00AB.JPG"},
      {"", 0x3000, 0x1234BEEF, {0xFF, 0xD8, 0xFF, 0xE1}, "DSC_BEEF.JPG"},
      {"", 0x3000, 2, ftyp12, "DSC_0002.HIF"},
      {"", 0x3000, 2, ftyp11, "DSC_0002.NEF"},
      {" ", 0x3000, 3, {0xFF, 0xD8}, "DSC_0003.NEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(nikonFileName(c.name, c.format, c.handle, c.data), c.want);
  }
}

TEST(NikonZoom, PicksByLevel) {
  Rig g;
  auto z = *g.r.Property(0xD1A3);
  // The values are out of order so that the driver can't rely on their positions: level 1 must
  // find the smallest, 10 the largest and 5 the 4 in between.
  z.Values = {8, 1, 4, 2};
  g.r.SetProperty(z);
  ASSERT_EQ(g.connect(), "OK");
  const size_t m = g.mark();
  for (int level : {1, 5, 10}) ASSERT_EQ(g.run([&] { g.d->SetZoom(level, 0.5, 0.5); }), "OK");
  EXPECT_EQ(g.writes(m), (std::vector<std::pair<uint32_t, int64_t>>{{0xD1A3, 1}, {0xD1A3, 4}, {0xD1A3, 8}}));
  EXPECT_TRUE(g.ops(m, 0x9205).empty());  // no live frame yet
  // The status shows the level that was asked for, 10, not the 8 that was written to the camera.
  EXPECT_EQ(g.d->Status().Zoom, 10);

  // Two values: every level from 2 to 9 writes the larger.
  Rig two;
  z.Values = {1, 2};
  two.r.SetProperty(z);
  ASSERT_EQ(two.connect(), "OK");
  const size_t m2 = two.mark();
  for (int level = 2; level <= 9; level++) ASSERT_EQ(two.run([&] { two.d->SetZoom(level, 0, 0); }), "OK");
  for (const auto& w : two.writes(m2)) EXPECT_EQ(w.second, 2);

  // Without the property only level 1 works.
  Rig none;
  auto one = z;
  // The property is still there, but with 1 as its sole value, which offers no magnification.
  // Level 1 then succeeds and level 2 is refused with a hint to the user.
  one.Values = {1};
  none.r.SetProperty(one);
  ASSERT_EQ(none.connect(), "OK");
  EXPECT_EQ(none.run([&] { none.d->SetZoom(1, 0, 0); }), "OK");
  EXPECT_EQ(none.run([&] { none.d->SetZoom(2, 0, 0); }),
            "this Nikon doesn't offer live-view magnification over USB \u2014 use the camera's zoom button");
}

TEST(NikonLiveView, FramesSizeAndAFArea) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  ASSERT_EQ(g.run([&] { g.d->SetLiveView(true); }), "OK");
  // Read from the start of the log, so this also shows that connecting writes no property before
  // live view does.
  EXPECT_EQ(g.writes(0).front(), (std::pair<uint32_t, int64_t>{0xD10B, 1}));
  // No polling thread runs in this rig, so one turn by hand fetches the frame. LiveFrame can then
  // be called off the driven clock, as a frame newer than 0 is already waiting.
  ASSERT_EQ(g.run([&] { g.d->pollTurn(); }), "OK");
  LiveImage f = g.d->LiveFrame(base::Background(), 0);
  ASSERT_NE(f.JPEG, nullptr);
  EXPECT_EQ(*f.JPEG, ptptest::NikonTestJPEG());
  const size_t m = g.mark();
  // 16 × 8 frame: 0.53 × 16 = 8.48 → 8, 0.5625 × 8 = 4.5 → 5 (half away from zero).
  ASSERT_EQ(g.run([&] { g.d->SetZoom(5, 0.53, 0.5625); }), "OK");
  auto af = g.ops(m, 0x9205);
  ASSERT_EQ(af.size(), 1u);
  EXPECT_EQ(af[0].Params, (std::vector<uint32_t>{8, 5}));
  ASSERT_EQ(g.run([&] { g.d->SetLiveView(false); }), "OK");
  // Turning live view off also takes the zoom back from level 5 to 1.
  EXPECT_EQ(g.d->Status().Zoom, 1);
  EXPECT_FALSE(g.d->Status().LiveView);
}

TEST(NikonLiveView, ProhibitAndMissing) {
  Rig g;
  // 0x120 has two bits set, 5 and 8, but the message names a single reason. The failed start must
  // also leave the status without live view.
  g.cam.SetProhibit(0x120);
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_EQ(g.run([&] { g.d->SetLiveView(true); }), "the camera won't start live view: battery exhausted");
  EXPECT_FALSE(g.d->Status().LiveView);
  g.cam.SetProhibit(0x1000000);  // bit 24 alone prohibits nothing
  EXPECT_EQ(g.run([&] { g.d->SetLiveView(true); }), "OK");

  Rig no(ptptest::NikonSetup{.liveView = false});
  ASSERT_EQ(no.connect(), "OK");
  EXPECT_EQ(no.run([&] { no.d->SetLiveView(true); }), "this Nikon doesn't offer live view over USB");
  // Turning live view off is accepted even by a camera that has none, so callers may do it without
  // asking first.
  EXPECT_EQ(no.run([&] { no.d->SetLiveView(false); }), "OK");
}

TEST(NikonFocus, Steps) {
  struct Case {
    int step;
    std::vector<uint32_t> want;  // empty: nothing sent
  };
  // The sign gives the first argument, 1 for negative and 2 for positive steps. The size gives the
  // second: 1 is 30, 2 is 200, and 3 or more is 1000, so -7 is treated like -3.
  const Case cases[] = {{0, {}}, {-7, {1, 1000}}, {2, {2, 200}}, {1, {2, 30}}, {-1, {1, 30}}, {3, {2, 1000}}};
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const size_t m = g.mark();
    ASSERT_EQ(g.run([&] { g.d->Focus(c.step); }), "OK");
    const auto drv = g.ops(m, 0x9204);
    if (c.want.empty()) {
      // Looks at every request, not just 0x9204: a step of 0 must not touch the camera at all.
      EXPECT_TRUE(g.since(m).empty());
      continue;
    }
    ASSERT_EQ(drv.size(), 1u);
    EXPECT_EQ(drv[0].Params, c.want);
  }
}

TEST(NikonFocus, RefusalTexts) {
  struct Case {
    uint16_t code;
    std::string want;
  };
  // Codes with a known cause are replaced by advice to the user; the last one has none and comes
  // through as the plain PTP error. One rig serves all cases, so a refusal must also leave the
  // driver usable.
  const Case cases[] = {
      {0xA00B, "Nikon focus steps work only in live view \u2014 turn live view on"},
      {0xA00C, "the lens is at the end of its focus range"},
      {0xA00E, "that focus step is too small for this lens \u2014 use a larger step"},
      {0xA004, "the camera won't drive focus now \u2014 set the lens/body to AF (the camera drives the motor) and "
               "turn live view on"},
      {0x2002, "ptp: op 0x9204 failed: GeneralError (0x2002)"},
  };
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    g.r.Refuse(0x9204, c.code);
    EXPECT_EQ(g.run([&] { g.d->Focus(1); }), c.want);
  }
}

TEST(NikonAutoFocus, Outcomes) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_EQ(g.run([&] { g.d->AutoFocus(); }), "OK");
  g.r.Refuse(0x90C1, 0xA002);
  EXPECT_TRUE(testutil::isError([&] { DriveClock(g.clock, 10ms, [&] { g.d->AutoFocus(); }); }, ErrNoAFLock));
  // Busy until the 5 s limit: no lock.
  g.cam.BusyReady(10000, 0x2019);
  EXPECT_TRUE(testutil::isError([&] { DriveClock(g.clock, 10ms, [&] { g.d->AutoFocus(); }); }, ErrNoAFLock));
  g.cam.BusyReady(0);
  g.setCurrent(0xD161, 3);
  // Manual focus is recognised from the cached property, so the new value has to be read first.
  // The call after it needs no driven clock, since it is refused before any wait.
  ASSERT_EQ(g.run([&] { g.d->refresh(); }), "OK");
  EXPECT_TRUE(testutil::isError([&] { g.d->AutoFocus(); }, ErrManualFocus));
}

TEST(NikonReady, SilentBusyCountsAsReadyAndTimeoutWraps) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  g.cam.BusyReady(1, 0xA201);
  // waitReady expects io_ to be held. Calling it bare works here because the rig has no polling
  // thread that could send requests in between.
  EXPECT_EQ(g.run([&] { g.d->waitReady(20ms, 2s); }), "OK");
  g.cam.BusyReady(5, 0xA200);
  EXPECT_EQ(g.run([&] { g.d->waitReady(20ms, 2s); }), "OK");
  // 2 s at 20 ms per poll is about 100 polls, so 1000 busy answers outlast the limit. The timeout
  // adds its own words before the last busy error, whereas another code, as below, ends the wait
  // at once and is passed on unchanged.
  g.cam.BusyReady(1000, 0x2019);
  EXPECT_EQ(g.run([&] { g.d->waitReady(20ms, 2s); }),
            "the camera stayed busy: ptp: op 0x90c8 failed: DeviceBusy (0x2019)");
  g.cam.BusyReady(1, 0x2002);
  EXPECT_EQ(g.run([&] { g.d->waitReady(20ms, 2s); }), "ptp: op 0x90c8 failed: GeneralError (0x2002)");
}

TEST(NikonSetSetting, Cases) {
  struct Case {
    std::string name;
    uint32_t value;
    std::function<void(Rig&)> setup;
    std::string want;
  };
  // Where a want ends in a PTP error, the write did reach the camera: the driver sends even the
  // 401 and leaves it to the camera to refuse the value.
  const Case cases[] = {
      {"iso", 400, nullptr, "OK"},
      {"tv", NikonSpeed(1, 250), nullptr, "OK"},
      {"wb", 1, nullptr, "unknown setting \"wb\""},
      {"av", 800, [](Rig& g) { g.r.Refuse(ptp::kOpSetDevicePropValue, 0xA00A); },
       "the camera can't set the aperture now \u2014 set the lens aperture ring to its minimum (or use an E/G/Z "
       "lens) and the mode dial to M: ptp: op 0x1016 failed: Nikon_CameraModeNotAdjustFNumber (0xa00a)"},
      {"iso", 400, [](Rig& g) { g.r.Refuse(ptp::kOpSetDevicePropValue, 0xA005); },
       "the camera won't change iso now (check the mode dial is on M): ptp: op 0x1016 failed: "
       "Nikon_SetPropertyNotSupported (0xa005)"},
      {"iso", 401, [](Rig& g) { g.r.Refuse(ptp::kOpSetDevicePropValue, 0x201D); },
       "the camera doesn't allow that iso value now: ptp: op 0x1016 failed: InvalidParameter (0x201d)"},
      {"iso", 401, [](Rig& g) { g.r.Refuse(ptp::kOpSetDevicePropValue, 0x2002); },
       "ptp: op 0x1016 failed: GeneralError (0x2002)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.value));
    Rig g;
    ASSERT_EQ(g.connect(), "OK");
    // Applied after connecting, so that a refusal meets the tested write and not the connection.
    // An empty function has to be skipped, as calling it would throw.
    if (c.setup) c.setup(g);
    EXPECT_EQ(g.run([&] { g.d->SetSetting(c.name, c.value); }), c.want);
    if (c.want == "OK") {
      // The new value must show in the status right away, without waiting for the next refresh.
      EXPECT_EQ(g.d->Status().Settings.at(c.name).Value, c.value);
    }
  }
  // Read-only and unknown properties.
  Rig g;
  auto iso = *g.r.Property(0x500F);
  // Made read-only before connecting, so the driver knows it from the descriptor. The message
  // below has no PTP part, because the driver refuses by itself.
  iso.Writable = false;
  g.r.SetProperty(iso);
  ASSERT_EQ(g.connect(), "OK");
  EXPECT_EQ(g.run([&] { g.d->SetSetting("iso", 200); }),
            "the camera won't change iso now (check the mode dial is on M)");
}

TEST(NikonPolling, LostAtThe21stFailedRefresh) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  g.r.FailLink("usb: no device", 1000);
  const size_t m = g.mark();
  base::Time start = g.clock.Now();
  ASSERT_EQ(g.run([&] {
    // Stands in for the polling thread: turns are taken until one returns false, which happens
    // when the driver has given up on the camera.
    while (g.d->pollTurn()) {
    }
  }), "OK");
  // One failed transaction per refresh; the 21st closes the driver (whose
  // own CloseSession fails on the link too).
  size_t reads = 0;
  for (const auto& q : g.since(m)) reads += q.Op == ptp::kOpGetDevicePropDesc;
  // A dead link ends a refresh at its first read, unlike a refused code, which is skipped. One
  // descriptor read therefore stands for one failed refresh: 20 are tolerated and the 21st counts
  // the camera as lost.
  EXPECT_EQ(reads, 21u);
  const Status st = g.d->Status();
  EXPECT_TRUE(st.Lost);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.Error, "usb: no device");
  // Each failure sleeps 200 ms, and refreshes are more than 500 ms apart.
  EXPECT_GE(g.clock.Now().Sub(start), 20 * 500ms);
}

TEST(NikonPolling, LiveViewRestartAndBusyFrames) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  ASSERT_EQ(g.run([&] { g.d->SetLiveView(true); }), "OK");
  // The camera left live view on its own: one restart, then a frame.
  g.setCurrent(0xD1A2, 0);
  const size_t m = g.mark();
  ASSERT_EQ(g.run([&] { g.d->pollTurn(); }), "OK");
  EXPECT_EQ(g.ops(m, 0x9201).size(), 1u);
  ASSERT_EQ(g.run([&] { g.d->pollTurn(); }), "OK");
  EXPECT_NE(g.d->LiveFrame(base::Background(), 0).JPEG, nullptr);
  // Busy frames are retried quietly; others are noted.
  g.cam.FailFrames(1, 0x2019);
  ASSERT_EQ(g.run([&] { g.d->pollTurn(); }), "OK");
  // A busy frame must leave the error text empty, or normal operation would keep flashing errors
  // at the user. The GeneralError below does show up there.
  EXPECT_EQ(g.d->Status().Error, "");
  g.cam.FailFrames(1, 0x2002);
  ASSERT_EQ(g.run([&] { g.d->pollTurn(); }), "OK");
  EXPECT_EQ(g.d->Status().Error, "ptp: op 0x9203 failed: GeneralError (0x2002)");
  // A capture makes the turn do nothing at all.
}

// Close during a capture that waits for a busy camera: the wait ends at
// once (it does not spin until its limit), then Close runs.
TEST(NikonClose, EndsAWaitingCapture) {
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  g.cam.BusyReady(1000000, 0x2019);
  std::string capErr;
  // Nothing advances the clock in this test, so the capture's sleep can't run out by itself and
  // only Close can end it.
  std::thread a([&] { capErr = errorText([&] { g.d->Capture(base::Background(), cr()); }); });
  g.clock.BlockUntilTimers(1);  // the capture sleeps between DeviceReady polls
  // Taken while the capture is known to sleep; any DeviceReady poll after this point would mean
  // that it went on after being woken.
  const size_t m = g.mark();
  g.d->Close();
  // The join must come before capErr is read, since the other thread writes it.
  a.join();
  EXPECT_NE(capErr, "");
  EXPECT_TRUE(g.d->Status().Lost);
  EXPECT_TRUE(g.ops(m, ptp::kOpNikonDeviceReady).empty());
  EXPECT_EQ(g.r.Log().back().Op, ptp::kOpCloseSession);
}

// The USB façade with a Canon and a Nikon on the bus: the fake libusb lists
// and opens them, and hands the bulk transfers of the opened camera to the
// test camera through the loopback pipe.
using ptptest::LoopbackApi;
using ptptest::stillImage;

TEST(NikonUSB, EmptySpecPicksTheNikonAndRunsEndToEnd) {
  ptptest::Responder r;
  ptptest::NikonCamera nikon(r);
  ptptest::LoopbackPipe pipe(&r, 512);
  LoopbackApi api;
  api.pipe = &pipe;
  auto& canon = api.Add(0x04A9, 0x32F5, 1);
  canon.address = 2;
  canon.active = stillImage();
  auto& n = api.Add(0x04B0, 0x0441, 1);
  n.address = 5;
  n.active = stillImage();
  ptp::USBCameras usb(api);
  // Declared before cam, so that it is destroyed after the driver, whose polling thread uses it.
  base::FakeClock clock;
  std::shared_ptr<Camera> cam;
  DriveClock(clock, 10ms, [&] { cam = connectNikon("", usb, NikonOptions{&clock, true}); });
  EXPECT_EQ(cam->Status().Model, "D850");
  // The Canon comes first on the bus, so taking the first device would be wrong: an empty spec has
  // to look for a Nikon and leave the other camera alone.
  EXPECT_EQ(api.Dev(1).autoDetach, 1);  // the Nikon, listed second
  EXPECT_EQ(api.Dev(0).autoDetach, -1);

  DriveClock(clock, 10ms, [&] { cam->SetLiveView(true); });
  LiveImage frame;
  // Here the real polling thread fetches the frames, so the clock has to move while LiveFrame
  // waits.
  DriveClock(clock, 10ms, [&] { frame = cam->LiveFrame(base::Background(), 0); });
  ASSERT_NE(frame.JPEG, nullptr);
  EXPECT_EQ(*frame.JPEG, ptptest::NikonTestJPEG());
  const uint64_t first = frame.Seq;
  // Passing the last sequence number asks for a newer frame, so the same picture isn't returned
  // twice.
  DriveClock(clock, 10ms, [&] { frame = cam->LiveFrame(base::Background(), first); });
  EXPECT_GT(frame.Seq, first);

  std::vector<uint8_t> raw(300000);
  // i * 7 repeats every 256 bytes, which would make all 512-byte blocks alike. Adding i >> 9
  // shifts each block by one, so a block that is lost, doubled or swapped with its neighbour
  // changes the result.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = uint8_t(i * 7 + (i >> 9));
  nikon.SetShotFiles({{"", 0x3000, raw}});
  std::vector<File> files;
  DriveClock(clock, 10ms, [&] { files = cam->Capture(base::Background(), cr("single")); });
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "DSC_0001.NEF");
  EXPECT_EQ(files[0].Data, raw);
  DriveClock(clock, 10ms, [&] { files = cam->Capture(base::Background(), cr("hdr", 0, {1, -1})); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].EV, -1);
  // The list includes the single shot before the bracket: 1/60, then -1 stop (1/120, nearest
  // 1/125) and +1 stop (1/30).
  EXPECT_EQ(nikon.ShotSpeeds(), (std::vector<uint32_t>{NikonSpeed(1, 60), NikonSpeed(1, 125), NikonSpeed(1, 30)}));
  EXPECT_EQ(r.Property(0xD100)->Current, NikonSpeed(1, 60));
  EXPECT_EQ(nikon.BufferSize(), 0u);

  cam->Close();
  const auto log = r.Log();
  ASSERT_GE(log.size(), 2u);
  // The order at the end matters: the request that undoes the startup needs the session and must
  // come before CloseSession, with nothing from the polling thread in between or after.
  EXPECT_EQ(log[log.size() - 2].Op, ptp::kOpNikonStartup);
  EXPECT_EQ(log[log.size() - 2].Params, std::vector<uint32_t>{0});
  EXPECT_EQ(log.back().Op, ptp::kOpCloseSession);
  EXPECT_TRUE(cam->Status().Lost);
  EXPECT_EQ(api.Claimed(), 0);
  EXPECT_EQ(api.OpenHandles(), 0);
}

TEST(NikonUSB, NoNikonOnTheBus) {
  usb::testing::FakeApi api;
  auto& canon = api.Add(0x04A9, 0x32F5, 1);
  canon.active = stillImage();
  ptp::USBCameras usb(api);
  // With no Nikon present the search ends in the known "no camera" error, whereas a spec that
  // names a bus position reports that device as not found.
  EXPECT_TRUE(testutil::isError([&] { connectNikon("usb", usb); }, ErrNoCamera));
  EXPECT_EQ(errorText([&] { connectNikon("usb:9-9", usb); }), "ptp/usb: device 9-9 not found");
}

// The live frame's size as the driver reads it (seen through the AF-area
// coordinates of a zoom to the frame's far corner) against ImageMagick's,
// for a baseline and a progressive frame; the extracted frames decode with
// djpeg.
TEST(NikonOutside, FrameSizeMatchesIdentifyAndDecodesWithDjpeg) {
  for (const char* tool : {"cjpeg", "djpeg", "identify"}) {
    if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  testutil::TempDir dir;
  std::string ppm = "P6\n40 24\n255\n";
  // Each pixel is three bytes, red, green and blue, so the 40 × 24 picture has 2880 of them after
  // the header.
  for (int i = 0; i < 40 * 24; i++) ppm += std::string{char(i), char(i * 3), char(200)};
  testutil::writeFile(dir / "in.ppm", ppm);
  // The two kinds of JPEG store their size behind different frame markers, and the driver has to
  // find it behind either.
  for (const char* flags : {"-baseline", "-progressive"}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(testutil::run(base::Sprintf("cjpeg %s %s > %s", flags, dir / "in.ppm", dir / "f.jpg")), 0);
    const std::string jpeg = testutil::readFile(dir / "f.jpg");
    const std::string wh = testutil::output("identify -format '%w %h' " + dir / "f.jpg");
    Rig g;
    g.cam.SetLiveJPEG({jpeg.begin(), jpeg.end()});
    ASSERT_EQ(g.connect(), "OK");
    ASSERT_EQ(g.run([&] { g.d->SetLiveView(true); }), "OK");
    ASSERT_EQ(g.run([&] { g.d->pollTurn(); }), "OK");
    const auto frame = g.d->LiveFrame(base::Background(), 0).JPEG;
    ASSERT_NE(frame, nullptr);
    testutil::writeFile(dir / "out.jpg", std::string(frame->begin(), frame->end()));
    EXPECT_EQ(testutil::run("djpeg -pnm " + dir / "out.jpg" + " > " + dir / "out.pnm"), 0);
    const size_t m = g.mark();
    // The far corner (1, 1) is scaled to the full width and height, so the AF-area request carries
    // exactly the frame's size, here 40 and 24. This needs the frame fetched above, without which
    // no such request is sent.
    ASSERT_EQ(g.run([&] { g.d->SetZoom(5, 1, 1); }), "OK");
    const auto af = g.ops(m, 0x9205);
    ASSERT_EQ(af.size(), 1u);
    EXPECT_EQ(base::Sprintf("%d %d", af[0].Params[0], af[0].Params[1]), wh);
  }
}

// gphoto2 reads the test camera over PTP-IP: its summary shows the maker,
// model and serial the driver reports, and every property the driver caches
// with the same type, access, enumeration or range and current value.
TEST(NikonOutside, Gphoto2SummaryMatchesTheCachedProperties) {
  if (!testutil::haveTool("gphoto2")) GTEST_SKIP() << "gphoto2 is not installed (scripts/install-deps.sh)";
  Rig g;
  ASSERT_EQ(g.connect(), "OK");
  const Status st = g.d->Status();
  std::map<uint16_t, ptp::PropDesc> cached;
  for (uint16_t code : std::vector<uint16_t>{0x500F, 0x5007, 0xD100, 0x5001, 0x500A, 0x500E, 0xD161, 0xD1A2, 0xD1A3, 0xD315}) {
    ptp::PropDesc p;
    // Taken from the driver's cache, so these are the values as the driver decoded them; gphoto2
    // later decodes the same properties on its own.
    ASSERT_TRUE(g.d->prop(code, p)) << code;
    cached[code] = p;
  }
  g.d->Close();  // ends the session, so that gphoto2 opens its own
  // Serves the responder that the driver was connected to, so both read the same camera state.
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

// The polling thread against a capture, live view, focus and Close (run
// under ThreadSanitizer by the threads label).
TEST(NikonThreads, PollingCaptureLiveViewFocusAndClose) {
  Rig g;
  ASSERT_EQ(g.connect(true), "OK");
  std::vector<File> files;
  // Each thread has its own error string and writes nothing that another one writes; they are read
  // after the joins.
  std::string capErr, lvErr, fErr;
  // The threads start inside the driven function because their sleeps need the clock to move until
  // the last of them is done.
  DriveClock(g.clock, 10ms, [&] {
    std::thread a([&] { capErr = errorText([&] { files = g.d->Capture(base::Background(), cr("hdr")); }); });
    std::thread b([&] { lvErr = errorText([&] { g.d->SetLiveView(true); }); });
    std::thread c([&] { fErr = errorText([&] { g.d->Focus(2); }); });
    std::thread s([&] {
      for (int i = 0; i < 50; i++) g.d->Status();
    });
    // All calls finish before Close, so each must succeed although they compete for the camera; an
    // error here would mean that one sequence disturbed another.
    a.join();
    b.join();
    c.join();
    s.join();
    g.d->Close();
  });
  EXPECT_EQ(capErr, "");
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(lvErr, "");
  EXPECT_EQ(fErr, "");
  EXPECT_TRUE(g.d->Status().Lost);
}

}  // namespace
}  // namespace pelorin::camera
