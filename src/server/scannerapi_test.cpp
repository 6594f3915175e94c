/*
 * Drives the scanner routes and the operation runner through in-process HTTP calls, with a fake
 * unit standing for the Coolscan and simulators for the Epson and SANE devices. Hooks on the fake
 * unit let a test block, cancel or fail an operation at a chosen point. Operations run on their
 * own thread, so a test starts one by a POST, waits until scan.busy is empty and only then checks
 * the status and the recorded calls. State shared with that thread, such as scan and the
 * configuration, is accessed under its mutex. The last test runs the simulated scanner through the
 * real driver instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/testing/testutil.h"
#include "coolscan/sense.h"
#include "epson/scanner.h"
#include "epson/sim.h"
#include "sane/scanner.h"
#include "sane/sim.h"
#include "server/scanner.h"
#include "server/testing/apitest.h"
#include "server/testing/scannerfakes.h"
#include "server/testing/scannersession.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using apitest::errorOf;
using ojson = nlohmann::ordered_json;

// A gate an operation waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags stay set once set, and both are read and written under mu. So neither side can miss
  // the other: a release that comes before pass lets it straight through.
  bool entered = false, open = false;
  void pass() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// The session starts with the spec "none", so a test begins without a scanner and connects when it
// needs one. The member u is taken from s and has to be declared after it.
struct ScannerAPI : ::testing::Test {
  testing::Session s{"none"};
  std::shared_ptr<testing::FakeUnit> u = s.fake.sim;

  // A failing ASSERT returns only from this helper, not from the test that called it.
  void connect() {
    s.app().scannerConnect("sim", true);
    ASSERT_TRUE(s.app().scannerStatus().connected);
  }
  http::Recorder call(const std::string& method, const std::string& target, std::string body = {}) {
    return s.fx->call(method, target, std::move(body));
  }
  // Waits until no operation runs (the operation thread ends by itself).
  void waitIdle() {
    // Gives up after 20000 sleeps of 1 ms, so 20 seconds at the least, and a hanging operation
    // fails the test instead of blocking it for good.
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard l(s.app().scan.mu);
        if (s.app().scan.busy.empty()) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the operation never ended";
  }
  ojson status() { return ojson::parse(call("GET", "/api/scanner").BodyText()); }
};

// The gate holds the first eject inside the unit, so the second request meets a busy scanner
// without depending on timing.
TEST_F(ScannerAPI, TwoEjectsThenBusy) {
  connect();
  Gate g;
  u->onEject = [&](const base::Context&) { g.pass(); };
  {
    // Gives the eject a preview to drop; the empty list at the end proves that it did.
    std::lock_guard l(s.app().scan.mu);
    s.app().scan.previews[1] = "x";
  }
  auto first = call("POST", "/api/scanner/eject");
  EXPECT_EQ(first.Code(), 200);
  EXPECT_EQ(first.BodyText(), "{\"ok\":true}\n");
  g.waitEntered();
  auto second = call("POST", "/api/scanner/eject");
  EXPECT_EQ(second.Code(), 409);
  EXPECT_EQ(errorOf(second), "scanner busy (eject)");
  EXPECT_EQ(status()["busy"], "eject");
  // Must come before waitIdle, or the eject would stay at the gate until the wait gives up.
  g.release();
  waitIdle();
  ojson st = status();
  // The status leaves out empty fields, so an idle scanner has neither key.
  EXPECT_FALSE(st.contains("busy"));
  EXPECT_FALSE(st.contains("error"));
  EXPECT_EQ(st["previews"].dump(), "[]");
  // One call only: the refused eject never reached the unit.
  EXPECT_EQ(u->calls, (std::vector<std::string>{"eject"}));
}

TEST_F(ScannerAPI, CancelLeavesNoError) {
  connect();
  // Blocks until the cancel route ends the context, then fails as a driver would. The %w keeps the
  // cancel inside the new error, which is how the runner recognises it despite the prefix.
  u->onLoad = [](const base::Context& ctx) {
    ctx.Wait();
    throw base::Errorf("load: %w", *ctx.Err());
  };
  EXPECT_EQ(call("POST", "/api/scanner/load").Code(), 200);
  // It doesn't matter whether the hook has been reached yet: the cancel function is stored before
  // the load request is answered, and a context canceled early ends the wait at once.
  EXPECT_EQ(call("POST", "/api/scanner/cancel").BodyText(), "{\"ok\":true}\n");
  waitIdle();
  ojson st = status();
  EXPECT_FALSE(st.contains("error")) << st.dump();
  EXPECT_TRUE(st["connected"].get<bool>());
  // With nothing running, cancel is still fine.
  EXPECT_EQ(call("POST", "/api/scanner/cancel").Code(), 200);
}

TEST_F(ScannerAPI, FailuresAreShownAndLinkErrorsDrop) {
  // The exception_ptr keeps the concrete type, so a SenseError reaches the runner as one. An empty
  // shown text means that only the beginning of the message is compared.
  struct Case {
    std::exception_ptr err;
    std::string shown;
    bool connected;
  };
  const Case cases[] = {
      {std::make_exception_ptr(coolscan::SenseError(coolscan::Sense{3, 0x3a, 0})), "", true},
      {std::make_exception_ptr(coolscan::errNoFilm), std::string(coolscan::errNoFilm.Text()), true},
      {std::make_exception_ptr(base::Error("usb: broken pipe")), "connection lost: usb: broken pipe", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own session, since the broken pipe drops the scanner and would spoil the
    // cases after it.
    testing::Session s2;
    s2.app().scannerConnect("sim", true);
    // Holds c by reference, which is sound because the loop below waits for the operation before
    // the next case begins.
    s2.fake.sim->onReset = [&](const base::Context&) { std::rethrow_exception(c.err); };
    EXPECT_EQ(s2.fx->call("POST", "/api/scanner/reset").Code(), 200);
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard l(s2.app().scan.mu);
        if (s2.app().scan.busy.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    // No further wait is needed: busy is cleared and a lost scanner forgotten under the same hold
    // of scan.mu.
    ScannerStatus st = s2.app().scannerStatus();
    EXPECT_EQ(st.connected, c.connected) << c.shown;
    if (!c.shown.empty()) {
      EXPECT_EQ(st.error, c.shown);
    } else {
      EXPECT_TRUE(st.error.starts_with("scanner medium error")) << st.error;
    }
  }
}

TEST_F(ScannerAPI, AThrowingOperationLeavesTheSessionUsable) {
  connect();
  // A std::logic_error is no base::Error, so it gets past the operation's own handler and takes
  // the runner's last-resort path.
  u->onEject = [](const base::Context&) { throw std::logic_error("vector index out of range"); };
  EXPECT_EQ(call("POST", "/api/scanner/eject").Code(), 200);
  waitIdle();
  ojson st = status();
  EXPECT_EQ(st["error"], "internal error: vector index out of range");
  EXPECT_TRUE(st["connected"].get<bool>());
  // The device lock is free and the next operation runs.
  {
    // try_to_lock reports a lock left behind as a failure, where a plain lock would hang. The
    // scope gives it back before the next eject needs it.
    std::unique_lock op(s.app().scan.op, std::try_to_lock);
    EXPECT_TRUE(op.owns_lock());
  }
  u->onEject = nullptr;
  EXPECT_EQ(call("POST", "/api/scanner/eject").Code(), 200);
  waitIdle();
  EXPECT_FALSE(status().contains("error"));
}

TEST_F(ScannerAPI, RefusalsByDeviceKind) {
  for (std::string path : {"/api/scanner/eject", "/api/scanner/load", "/api/scanner/reset", "/api/scanner/probe"}) {
    auto rec = call("POST", path);
    EXPECT_EQ(rec.Code(), 409) << path;
    EXPECT_EQ(errorOf(rec), "no scanner connected") << path;
  }
  // An Epson.
  {
    std::unique_ptr<epson::Pipe> pipe = epson::Sim::NewSim("V600");
    std::shared_ptr<epson::Scanner> ep = epson::Scanner::Open(pipe, epson::Protocol::ESCI);
    {
      std::lock_guard l(s.app().scan.mu);
      // Put into the session directly, without a connect, because only the refusal text matters
      // here.
      s.app().scan.ep = ep;
    }
    auto rec = call("POST", "/api/scanner/eject");
    EXPECT_EQ(rec.Code(), 409);
    EXPECT_EQ(errorOf(rec), "not available on the " + ep->Model +
                                " (a flatbed: no focus motor, film transport or calibration service)");
    // Needed before the SANE part: the runner looks at ep before sn and would go on naming the
    // flatbed.
    s.app().scannerDisconnect();
  }
  // A SANE device.
  {
    auto daemon = sane::Sim::New();
    std::shared_ptr<sane::Scanner> sn = sane::Scanner::Open(base::Background(), daemon->Addr(), "");
    {
      std::lock_guard l(s.app().scan.mu);
      s.app().scan.sn = sn;
    }
    // This route reads its body before it starts the operation, so it takes valid JSON to get as
    // far as the 409.
    auto rec = call("POST", "/api/scanner/focus", R"({"auto":true})");
    EXPECT_EQ(rec.Code(), 409);
    EXPECT_EQ(errorOf(rec), "not available on SANE devices (" + sn->Device + "): scan and preview only");
    s.app().scannerDisconnect();
    daemon->Close();
  }
}

TEST_F(ScannerAPI, Focus) {
  connect();
  struct Case {
    std::string body;
    int focus;
    std::string call;
  };
  // The fake unit's focus range shows in the results: 5000 is cut to 900 and -5 raised to 10,
  // while 455 passes unchanged. The 321 is what its autofocus returns. The last two bodies leave
  // out "auto", which then counts as false.
  const Case cases[] = {
      {R"({"frame":0,"auto":true})", 321, "autofocus"},
      {R"({"auto":false,"position":5000})", 900, "setfocus"},
      {R"({"position":-5})", 10, "setfocus"},
      {R"({"position":455})", 455, "setfocus"},
  };
  for (const auto& c : cases) {
    auto rec = call("POST", "/api/scanner/focus", c.body);
    ASSERT_EQ(rec.Code(), 200) << c.body;
    waitIdle();
    EXPECT_EQ(status()["focus"], c.focus) << c.body;
    // Safe to read only after waitIdle, when the operation's thread has finished adding to the
    // list.
    EXPECT_EQ(u->calls.back(), c.call);
  }
  EXPECT_EQ(u->autoFrameX, 1000);  // the centre of frame 1
  // Cut-off JSON is refused with 400 before any operation starts, so there is nothing to wait for.
  auto bad = call("POST", "/api/scanner/focus", "{\"frame\":");
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(errorOf(bad), "unexpected EOF");
}

TEST_F(ScannerAPI, Diagnostics) {
  // Without a probe so far the route answers a JSON null and not an error.
  EXPECT_EQ(call("GET", "/api/scanner/probe").BodyText(), "null\n");
  connect();
  ASSERT_EQ(call("POST", "/api/scanner/probe").Code(), 200);
  waitIdle();
  const std::string lib = s.fx->dir / "lib";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(lib)) {
    std::string n = e.path().filename();
    if (n.starts_with("scanner-diagnostics-")) files.push_back(n);
  }
  ASSERT_EQ(files.size(), 1u);
  // The serial part is optional in the pattern, and the time stamp is matched by shape only.
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(^scanner-diagnostics-LS-40ED(-sn[0-9]+)?-[0-9]{8}-[0-9]{6}\.json$)")))
      << files[0];
  std::ifstream in(lib + "/" + files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ojson saved = ojson::parse(text);
  EXPECT_EQ(saved["Model"], "LS-40 ED");
  EXPECT_NE(text.find("\n  \"Model\""), std::string::npos);  // indented by two
  EXPECT_EQ(std::filesystem::status(lib + "/" + files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(ojson::parse(call("GET", "/api/scanner/probe").BodyText())["Model"], "LS-40 ED");

  // A probe that ends early keeps its report and shows its error; a tag with
  // path characters stays a file name in the library folder.
  {
    // The hook and the tag are changed under the unit's own mutex.
    std::lock_guard l(u->mu);
    u->tag = "../LS 40/x";
    u->onProbe = [](const base::Context&) {
      coolscan::ProbeResult r;
      r.report.Model = "partial";
      // Returned in the result and not thrown, so the partial report comes back together with the
      // error.
      r.err = base::Wrap("positioning", coolscan::errNoFilm);
      return r;
    };
  }
  ASSERT_EQ(call("POST", "/api/scanner/probe").Code(), 200);
  waitIdle();
  EXPECT_EQ(status()["error"], "positioning: " + coolscan::errNoFilm.Text());
  // Missing film is not a link error, so the scanner stays connected.
  EXPECT_TRUE(status()["connected"].get<bool>());
  EXPECT_EQ(ojson::parse(call("GET", "/api/scanner/probe").BodyText())["Model"], "partial");
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator(lib)) {
    std::string n = e.path().filename();
    // The tag "../LS 40/x" ends up as "..-LS-40-x": the slashes and the blank become dashes, and
    // the dots alone are harmless without a separator.
    if (n.starts_with("scanner-diagnostics-..-LS-40-x-")) ++found;
  }
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(std::filesystem::exists(s.fx->dir / "LS 40"));
}

TEST_F(ScannerAPI, ConnectAndDisconnectRoutes) {
  // No body: the spec "auto", stored; nothing attached answers 409.
  auto rec = call("POST", "/api/scanner/connect");
  EXPECT_EQ(rec.Code(), 409);
  EXPECT_TRUE(errorOf(rec).starts_with("no Coolscan, Epson V-series or TWAIN film scanner found"));
  {
    // The spec is in the file although the connect was answered with 409, because the route saves
    // before it tries.
    std::ifstream in(s.fx->configPath());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"scannerSpec\": \"auto\""), std::string::npos) << text;
  }
  // The route clears lastTry: a listed scanner that failed is tried again
  // at once.
  s.fake.attach("usb:04b0:4001@1");
  s.app().scannerWatch();
  s.app().scannerDisconnect();
  // Counted after the watcher's pass, so the check below sees exactly the one open made by the
  // route.
  int opens = s.fake.openCount();
  rec = call("POST", "/api/scanner/connect", R"({"spec":"auto"})");
  EXPECT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(s.fake.openCount(), opens + 1);
  ojson st = ojson::parse(rec.BodyText());
  EXPECT_TRUE(st["connected"].get<bool>());
  EXPECT_EQ(st["spec"], "auto");
  // Disconnect: the session's spec is "none", the configuration keeps its.
  EXPECT_EQ(call("POST", "/api/scanner/disconnect").BodyText(), "{\"ok\":true}\n");
  st = status();
  EXPECT_FALSE(st["connected"].get<bool>());
  EXPECT_EQ(st["spec"], "none");
  std::lock_guard l(s.app().cfgMu);
  EXPECT_EQ(s.app().Cfg.ScannerSpec, "auto");
}

TEST_F(ScannerAPI, DevicesAndSaneServers) {
  auto rec = call("GET", "/api/scanner/devices");
  // With no address in the query or the configuration, SANE isn't asked at all, and its error
  // stays empty.
  EXPECT_EQ(rec.BodyText(), R"({"devices":[],"saneError":"","saneAddr":"","twainError":""})"
                            "\n");
  s.fake.attach("usb:04b0:4001@1.2");
  s.fake.attach("scsitask:3", "scsitask");
  // Two models with different outcomes: 013a is in the vendor driver table and gets the hint, 012c
  // keeps the plain libusb label.
  s.fake.usb = {
      {"usb:04b8:013a@2", "libusb", "pid:013a USB"},
      {"usb:04b8:012c@3", "libusb", "pid:012c USB"},
  };
  // The second device has nothing but a name, which checks the trimming of the built text down to
  // "()".
  s.fake.saneDevices = {{"test:0", "Noname", "frontend-tester", "virtual device"}, {"x", "", "", ""}};
  rec = call("GET", "/api/scanner/devices?sane=me:secret@127.0.0.1:6566");
  // The listing gets the complete address, password included; the reply below must show it
  // without.
  EXPECT_EQ(s.fake.saneAddrSeen, "me:secret@127.0.0.1:6566");
  ojson got = ojson::parse(rec.BodyText());
  EXPECT_EQ(got["saneAddr"], "me@127.0.0.1:6566");
  EXPECT_EQ(got["saneError"], "");
  // The comparison covers order as well, both of the entries (Nikon, Epson, SANE) and of the keys
  // in each, since ordered_json keeps keys as they come.
  ojson want = ojson::parse(R"J([
    {"spec":"nikon|usb:04b0:4001@1.2","maker":"Nikon","name":"Coolscan","driver":"USB (libusb)"},
    {"spec":"nikon|scsitask:3","maker":"Nikon","name":"Coolscan","driver":"FireWire / SCSI (Linux SCSI generic)"},
    {"spec":"epson|usb:04b8:013a@2","maker":"Epson","name":"Perfection V600 Photo",
     "driver":"needs Epson's driver - use its TWAIN source (Epson Scan 2)"},
    {"spec":"epson|usb:04b8:012c@3","maker":"Epson","name":"Perfection V700/V750 Photo","driver":"USB (libusb)"},
    {"spec":"sane:me@127.0.0.1:6566|test:0","maker":"SANE","name":"Noname frontend-tester (virtual device)",
     "driver":"saned at me@127.0.0.1:6566: test:0"},
    {"spec":"sane:me@127.0.0.1:6566|x","maker":"SANE","name":"()","driver":"saned at me@127.0.0.1:6566: x"}
  ])J");
  EXPECT_EQ(got["devices"], want);
  EXPECT_EQ(rec.BodyText().find("secret"), std::string::npos);
  // The configured address when the query has none; a listing failure is
  // the "saneError" and the rest is still listed.
  {
    std::lock_guard l(s.app().cfgMu);
    s.app().Cfg.SaneAddr = "10.1.1.1";
  }
  s.fake.saneErr = base::Error("dial tcp 10.1.1.1:6566: connection refused");
  got = ojson::parse(call("GET", "/api/scanner/devices").BodyText());
  EXPECT_EQ(s.fake.saneAddrSeen, "10.1.1.1");
  EXPECT_EQ(got["saneError"], "dial tcp 10.1.1.1:6566: connection refused");
  // The two Nikon and two Epson entries; the failed SANE listing adds none.
  EXPECT_EQ(got["devices"].size(), 4u);

  EXPECT_EQ(call("GET", "/api/scanner/sane-servers").BodyText(), "{\"servers\":[]}\n");
  // The %20 on either side decodes to a blank, which the route trims before it passes the address
  // on.
  got = ojson::parse(call("GET", "/api/scanner/sane-servers?also=%20127.0.0.1:7000%20").BodyText());
  EXPECT_EQ(s.fake.discoverGiven, std::vector<std::string>{"127.0.0.1:7000"});
  EXPECT_EQ(got["servers"][0]["addr"], "127.0.0.1:7000");
  EXPECT_EQ(got["servers"][0]["devices"][0]["Vendor"], "Noname");
  EXPECT_FALSE(got["servers"][0].contains("error"));
}

TEST_F(ScannerAPI, StateCarriesTheStatus) {
  connect();
  ojson state = ojson::parse(call("GET", "/api/state").BodyText());
  // Both routes must give the same scanner object, down to the order of its keys.
  EXPECT_EQ(state["scanner"], status());
}

// The command-level simulator through the real driver: the session's
// contract with it.
TEST(ScannerSim, RealSimulatorConnects) {
  base::FakeClock clock;
  Seams seams;
  // Throwing at the "scanner" pass keeps the app's own watcher from working alongside, so only the
  // test connects and disconnects.
  seams.onPass = [](std::string_view w) {
    if (w == "scanner") throw base::Error("the test runs the scanner watcher");
  };
  apitest::Fixture fx(std::move(seams), [](Config& c) { c.ScannerSpec = "sim"; });
  fx.app->scannerConnect("sim", true);
  ScannerStatus st = fx.app->scannerStatus();
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.model, "LS-40 ED");
  EXPECT_EQ(st.transport, "USB (simulated LS-40)");
  EXPECT_TRUE(st.simulated);
  EXPECT_EQ(st.maker, "Nikon");
  EXPECT_FALSE(st.resolutions.empty());
  // A reset re-reads the limits under the device lock while the status is
  // read meanwhile from the session's copy (ThreadSanitizer checks that the
  // two never touch the same fields).
  ASSERT_EQ(fx.call("POST", "/api/scanner/reset").Code(), 200);
  // Reads the status again and again while the reset runs, which creates the overlap described
  // above. If the tries run out, the check for an empty busy below fails.
  for (int i = 0; i < 20000; ++i) {
    auto rec = fx.call("GET", "/api/scanner");
    ASSERT_EQ(rec.Code(), 200);
    if (rec.BodyText().find("\"busy\"") == std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  st = fx.app->scannerStatus();
  EXPECT_EQ(st.busy, "");
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.model, "LS-40 ED");
  fx.app->scannerDisconnect();
  EXPECT_FALSE(fx.app->scannerStatus().connected);
}

}  // namespace
}  // namespace pelorin::server
