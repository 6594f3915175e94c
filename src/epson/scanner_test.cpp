/*
 * Tests opening, recovery, limits, focus, the lamp wait, auto-focus and closing without hardware.
 * Most tests run a Scanner against Sim, which records the commands it receives, so they can check
 * both the result and the exact traffic. Where a particular reply is needed, a ScriptedPipe hands
 * out queued bytes instead, often with an identity block borrowed from the simulator. Tests that
 * would really wait use a fake clock, moved on by drive while the scanner blocks on another
 * thread.
 */
#include "epson/scanner.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "coolscan/testing/scripted.h"
#include "epson/sim.h"

namespace pelorin::epson {
namespace {

using coolscan::testing::ScriptedPipe;

struct Opened {
  // Points into the pipe that s owns, so it is valid only as long as s exists. Close doesn't
  // destroy the pipe, so the simulator can still be inspected afterwards.
  Sim* sim;
  std::unique_ptr<Scanner> s;
};

Opened openSim(const std::string& model, base::Clock& clock = base::SystemClock()) {
  auto sim = Sim::NewSim(model);
  // Taken before the move, which leaves sim empty.
  Sim* raw = sim.get();
  std::unique_ptr<Pipe> pipe = std::move(sim);
  auto s = Scanner::Open(pipe, raw->M.Protocol, clock);
  return {raw, std::move(s)};
}

// The 80-byte identity the simulator of a model answers to FS I.
std::vector<uint8_t> simIdentity(const std::string& model) {
  // Talks to a fresh simulator directly, without a Scanner, so the block can be edited and
  // replayed through a scripted pipe.
  auto sim = Sim::NewSim(model);
  const uint8_t fsi[2] = {FS, 'I'};
  sim->Write(fsi);
  std::vector<uint8_t> b(80);
  EXPECT_EQ(sim->Read(b).count, 80);
  return b;
}

// Runs fn on a thread and moves the clock on in steps while it waits.
void drive(base::FakeClock& clock, const std::function<void()>& fn, base::Duration step) {
  std::atomic<bool> done = false;
  std::thread t([&] {
    fn();
    done = true;
  });
  while (!done) {
    // Time moves only while something is waiting on the clock, so the elapsed fake time reflects
    // the waits and not how fast the threads run.
    if (clock.PendingTimers() > 0) clock.Advance(step);
    else std::this_thread::yield();
  }
  t.join();
}

TEST(EpsonScanner, OpenSimulatedModels) {
  struct Case {
    std::string sim, model, holder;
    double focusMin, focusMax;
    bool has16, ir;
    std::vector<std::string> focusKeys;
  } cases[] = {
      {"V850", "Perfection V800/V850 (GT-X980)", "v700-35mm", -2, 6, true, true,
       {"mm:0.0", "mm:1.0", "mm:1.5", "mm:2.0", "mm:2.5", "mm:3.0", "mm:3.5", "mm:4.0"}},
      {"V800", "Perfection V800/V850 (GT-X980)", "v700-35mm", -2, 6, true, true,
       {"mm:0.0", "mm:1.0", "mm:1.5", "mm:2.0", "mm:2.5", "mm:3.0", "mm:3.5", "mm:4.0"}},
      {"V700", "Perfection V700/V750 (GT-X900)", "v700-35mm", 0, 0, true, true, {"holder", "glass"}},
      {"V750", "Perfection V700/V750 (GT-X900)", "v700-35mm", 0, 0, true, true, {"holder", "glass"}},
      {"V600", "Perfection V600", "v600-35mm", 0, 0, true, false, {"holder", "glass"}},
      {"ESCI2", "Perfection V ESCI2 sim", "v700-35mm", 0, 0, true, true, {"holder", "glass"}},
  };
  for (const auto& c : cases) {
    auto o = openSim(c.sim);
    Scanner& s = *o.s;
    EXPECT_EQ(s.Model, c.model);
    EXPECT_EQ(HolderKey(s.Holder), c.holder) << c.sim;
    EXPECT_EQ(s.FocusMin, c.focusMin);
    EXPECT_EQ(s.FocusMax, c.focusMax);
    EXPECT_EQ(s.Has16Bit, c.has16);
    EXPECT_EQ(s.HasIR, c.ir);
    std::vector<std::string> keys;
    for (const auto& f : s.FocusPositions()) keys.push_back(f.Key);
    EXPECT_EQ(keys, c.focusKeys) << c.sim;
    // The streamed text is evaluated only when the check fails, so an empty Err is not
    // dereferenced.
    EXPECT_FALSE(o.sim->Err) << o.sim->Err->Text();
    if (o.sim->M.Protocol == Protocol::ESCI) {
      // Opening over ESC/I sends a reset and one identity request, nothing more.
      EXPECT_EQ(o.sim->Commands, (std::vector<std::string>{"E@", "FI"})) << c.sim;
    }
  }
  auto v850 = openSim("V850");
  auto pos = v850.s->FocusPositions();
  EXPECT_EQ(pos[0].Name, "On the glass (fluid or glass mount)");
  EXPECT_EQ(pos[4].Name, "2.5 mm above the glass (film holders)");
  EXPECT_EQ(pos[3].Name, "2.0 mm above the glass");
  // Still the same two commands after FocusPositions, which shows that listing the heights doesn't
  // talk to the scanner.
  EXPECT_EQ(v850.sim->Commands, (std::vector<std::string>{"E@", "FI"}));
  EXPECT_EQ(v850.s->GuideW, 38400);
  EXPECT_EQ(v850.s->FlatW, 4800 * 85 / 10);

  auto esci2 = openSim("ESCI2");
  EXPECT_EQ(esci2.s->Protocol, Protocol::ESCI2);
  // The ESC/I-2 information sets no guide, flatbed or width limit, so these stay at zero.
  EXPECT_EQ(esci2.s->GuideW, 0);
  EXPECT_EQ(esci2.s->FlatW, 0);
  EXPECT_EQ(esci2.s->MaxWidth, 0);
  EXPECT_EQ(esci2.s->Optical, 6400);
  EXPECT_EQ(esci2.s->TPUW, 51200);
}

TEST(EpsonScanner, FocusPositionsJSONKeys) {
  auto o = openSim("V850");
  std::string js = base::json::Marshal(o.s->FocusPositions());
  // Needs a shell with jq. The JSON sits inside single quotes, so this works only while no focus
  // name contains one. keys_unsorted keeps the order in which the keys were written, which plain
  // keys would sort away.
  std::string cmd = "printf '%s' '" + js + "' | jq -c 'map(keys_unsorted)'";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ASSERT_EQ(pclose(f), 0);
  std::string row = R"(["key","name","mm"])";
  std::string want = "[";
  // One row for each of the eight heights of the V850. Fields such as code and tok must not appear
  // in the JSON.
  for (int i = 0; i < 8; ++i) want += (i ? "," : "") + row;
  want += "]\n";
  EXPECT_EQ(out, want);
}

TEST(EpsonScanner, OpenFailures) {
  // The first reply refuses ESC @. The second accepts it and refuses the identity request, so each
  // case stops at a different step with its own prefix.
  struct Case {
    std::vector<uint8_t> reply;
    std::string err;
  } cases[] = {
      {{NAK}, "not an Epson ESC/I scanner: E@: scanner refused the command (NAK)"},
      {{ACK, NAK}, "extended identity: FS I: scanner refused the command (NAK)"},
  };
  for (const auto& c : cases) {
    auto sp = std::make_unique<ScriptedPipe>();
    ScriptedPipe* raw = sp.get();
    sp->Queue(c.reply);
    std::unique_ptr<Pipe> pipe = std::move(sp);
    EXPECT_EQ(testutil::errorText([&] { Scanner::Open(pipe, Protocol::ESCI); }), c.err);
    ASSERT_EQ(pipe.get(), raw);  // a failed Open leaves the pipe open, with the caller
    EXPECT_FALSE(raw->closed);
  }
  // A model outside the V series, and one without a transparency unit.
  auto id = simIdentity("V600");
  std::string name = "GT-S600";
  name.resize(16, ' ');
  // The model name takes 16 bytes from offset 46, padded with spaces. The rest of the block still
  // describes a V600, so the transparency unit check passes and the name check is the one that
  // fails.
  std::copy(name.begin(), name.end(), id.begin() + 46);
  auto sp = std::make_unique<ScriptedPipe>();
  sp->Queue({ACK});
  sp->Queue(id);
  std::unique_ptr<Pipe> pipe = std::move(sp);
  EXPECT_EQ(testutil::errorText([&] { Scanner::Open(pipe, Protocol::ESCI); }), "\"GT-S600\" is not a Perfection V-series scanner");
  auto noTPU = simIdentity("V600");
  // With these bytes zero the scanner counts as having no transparency unit. The name is left
  // alone, so the error can come only from that check.
  std::fill(noTPU.begin() + 36, noTPU.begin() + 40, 0);
  sp = std::make_unique<ScriptedPipe>();
  sp->Queue({ACK});
  sp->Queue(noTPU);
  pipe = std::move(sp);
  EXPECT_EQ(testutil::errorText([&] { Scanner::Open(pipe, Protocol::ESCI); }), "Perfection V600: no transparency unit");

  // The V600 simulator speaks ESC/I, so it refuses the lock that opens an ESC/I-2 session.
  auto sim = Sim::NewSim("V600");
  pipe = std::move(sim);
  EXPECT_EQ(testutil::errorText([&] { Scanner::Open(pipe, Protocol::ESCI2); }),
            "not an Epson ESC/I-2 scanner: lock: scanner refused the command (NAK)");
}

// The calls a pipe handed to OpenFound saw; it outlives the pipe.
struct PipeLog {
  ScriptedPipe script;
  // Calls in the order they came, so a test can check the order of timeouts, resets and closing.
  std::vector<std::string> calls;
};

// Offers timeouts and resets besides plain reading and writing, so that OpenFound can go through
// its whole recovery. Data comes from the shared script, and control calls are only noted.
class LoggedPipe : public Pipe, public coolscan::TimeoutSetter, public coolscan::PipeResetter {
 public:
  explicit LoggedPipe(PipeLog& log) : log_(log) {}
  void Close() override { log_.calls.push_back("close"); }
  coolscan::PipeResult Read(std::span<uint8_t> b) override { return log_.script.Read(b); }
  coolscan::PipeResult Write(std::span<const uint8_t> b) override { return log_.script.Write(b); }
  // Only the first of the two durations is recorded.
  void SetTimeout(base::Duration r, base::Duration) override {
    log_.calls.push_back(base::Sprintf("timeout %v", r));
  }
  void ResetPipes() override { log_.calls.push_back("reset"); }

 private:
  PipeLog& log_;
};

TEST(EpsonScanner, OpenFoundRefusesVendorDriverModels) {
  bool opened = false;
  PipeOpener opener = [&](const coolscan::Found&) -> std::unique_ptr<Pipe> {
    opened = true;
    return nullptr;
  };
  // The device path stays the same while the description changes, so the product ID must come from
  // the description.
  for (const char* desc : {"pid:013a USB", "pid:0130 USB", "pid:013b USB", "pid:0153 USB"}) {
    try {
      Scanner::OpenFound({"usb:04b8:013a@1.1", "libusb", desc}, opener);
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, errVendorDriver));
      if (std::string(desc) == "pid:013a USB") {
        EXPECT_EQ(e.Text(),
                  "Perfection V600 Photo: this Epson loads its firmware from Epson's own driver at every connection, "
                  "so Pelorin AI can't drive it directly: install Epson Scan 2 and choose its TWAIN source in "
                  "Settings \u2192 Film scanner (Windows), or use SANE with Epson's plugin (Linux)");
      }
    }
  }
  // The opener was never called: the refusal comes before any pipe is opened.
  EXPECT_FALSE(opened);
  // The path still contains 013a, but a description without an ID is an error and not a reason to
  // look there.
  EXPECT_EQ(testutil::errorText([&] { Scanner::OpenFound({"usb:04b8:013a@1.1", "libusb", "USB"}, opener); }),
            "no product ID in \"USB\"");
}

TEST(EpsonScanner, OpenFoundRecoversOnce) {
  PipeLog log;
  PipeOpener opener = [&](const coolscan::Found&) -> std::unique_ptr<Pipe> { return std::make_unique<LoggedPipe>(log); };
  coolscan::Found f{"usb:04b8:0151@1.1", "libusb", "pid:0151 USB"};

  log.script.Queue({NAK});  // first ESC @
  log.script.Queue({});     // first drain
  log.script.Queue({});     // second drain
  log.script.Queue({ACK});
  log.script.Queue(simIdentity("V850"));
  auto s = Scanner::OpenFound(f, opener);
  EXPECT_TRUE(s->Recovered());
  EXPECT_EQ(s->Model, "Perfection V800/V850 (GT-X980)");
  // The first minute is set by OpenFound. The short timeout, the reset and the return to one
  // minute belong to the recovery.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"timeout 1m0s", "timeout 2s", "reset", "timeout 1m0s"}));
  // ESC @, refused; then 0x18 from the recovery; then ESC @ again and FS I, which succeed.
  std::vector<uint8_t> want = {0x1B, 0x40, 0x18, 0x1B, 0x40, 0x1C, 0x49};
  EXPECT_EQ(log.script.written, want);
  s->Close();
  EXPECT_EQ(log.calls.back(), "close");

  PipeLog first;
  opener = [&](const coolscan::Found&) -> std::unique_ptr<Pipe> { return std::make_unique<LoggedPipe>(first); };
  first.script.Queue({ACK});
  first.script.Queue(simIdentity("V850"));
  // A scanner that answers at the first attempt must not be reported as recovered.
  EXPECT_FALSE(Scanner::OpenFound(f, opener)->Recovered());

  PipeLog twice;
  opener = [&](const coolscan::Found&) -> std::unique_ptr<Pipe> { return std::make_unique<LoggedPipe>(twice); };
  twice.script.Queue({NAK});
  twice.script.Queue({});
  twice.script.Queue({});
  // The second refusal ends it: the pipe is closed and the error carries the product name from the
  // table.
  twice.script.Queue({NAK});
  EXPECT_EQ(testutil::errorText([&] { Scanner::OpenFound(f, opener); }),
            "Perfection V800/V850 Photo: not an Epson ESC/I scanner: E@: scanner refused the command (NAK)");
  EXPECT_EQ(twice.calls.back(), "close");

  // Without ResetPipes there is no second attempt; the pipe is closed.
  struct Plain : ScriptedPipe {
    // Points to a variable outside the pipe, because the pipe is gone by the time the test looks.
    bool* closedFlag;
    void Close() override { *closedFlag = true; }
  };
  bool closed = false;
  opener = [&](const coolscan::Found&) -> std::unique_ptr<Pipe> {
    auto p = std::make_unique<Plain>();
    p->closedFlag = &closed;
    p->Queue({NAK});
    // Left unread when all goes well. If a second attempt were made, it would get this
    // acknowledgement and fail with a different message.
    p->Queue({ACK});
    return p;
  };
  EXPECT_EQ(testutil::errorText([&] { Scanner::OpenFound({"usb:04b8:0142@1.1", "libusb", "pid:0142 USB"}, opener); }),
            ": not an Epson ESC/I scanner: E@: scanner refused the command (NAK)");
  EXPECT_TRUE(closed);
}

TEST(EpsonScanner, FocusByKey) {
  auto o = openSim("V850");
  // The V850 range is -2 to 6, so 7 and -2.1 fall just outside. The next keys fail because no
  // number follows the prefix, and the last is not in the table.
  EXPECT_FALSE(o.s->focusByKey("mm:7"));
  EXPECT_FALSE(o.s->focusByKey("mm:-2.1"));
  EXPECT_FALSE(o.s->focusByKey("mm:abc"));
  EXPECT_FALSE(o.s->focusByKey("mm:"));
  EXPECT_FALSE(o.s->focusByKey("lens"));
  auto f = o.s->focusByKey("mm:2.50");
  ASSERT_TRUE(f);
  // The key is kept as it was given, while the name and the code come from the number.
  EXPECT_EQ(f->Key, "mm:2.50");
  EXPECT_EQ(f->MM, 2.5);
  EXPECT_EQ(f->Name, "2.5 mm above the glass (film holders)");
  EXPECT_EQ(f->code, 0x59);
  EXPECT_EQ(f->tok, "d025");
  f = o.s->focusByKey("mm:-2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 44);
  // A value on a rounding edge: the name shows 1.1 and the token gives 11 tenths, but the code
  // comes out as 74.
  f = o.s->focusByKey("mm:1.05");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "1.1 mm above the glass");
  EXPECT_EQ(f->code, 74);
  EXPECT_EQ(f->tok, "d011");
  EXPECT_TRUE(o.s->FocusOK("holder"));
  EXPECT_TRUE(o.s->FocusOK("glass"));

  auto v600 = openSim("V600");
  // Without a focus range no height in millimetres is accepted, yet the table keys still work.
  EXPECT_FALSE(v600.s->FocusOK("mm:2.5"));
  EXPECT_EQ(v600.s->focusByKey("holder")->code, 0x59);
}

TEST(EpsonScanner, Resolutions) {
  auto o = openSim("V850");
  std::vector<int> withGuide = {6400, 4800, 3200, 2400, 1600, 1200, 800, 600, 400, 300, 200, 100};
  EXPECT_EQ(o.s->Resolutions(), withGuide);
  // Without the guide the limit drops back to the optical resolution, which removes only 6400.
  o.s->GuideW = 0;
  std::vector<int> without(withGuide.begin() + 1, withGuide.end());
  EXPECT_EQ(o.s->Resolutions(), without);
  // Both limits are inclusive: 300 and 2400 themselves stay in the list.
  o.s->ResMin = 300;
  o.s->ResMax = 2400;
  EXPECT_EQ(o.s->Resolutions(), (std::vector<int>{2400, 1600, 1200, 800, 600, 400, 300}));
}

TEST(EpsonScanner, InfraredAndOptionUnit) {
  auto o = openSim("V850");
  Scanner& s = *o.s;
  struct Case {
    const char* holder;
    bool ir;
    int option;
  } cases[] = {{"v700-guide", false, 5}, {"flatbed", false, 0}, {"v700-35mm", true, 1}, {"v700-4x5", false, 5}};
  // On ESC/I infrared goes with option unit 1 only, so the guide and flatbed holders lose it even
  // though the scanner has it.
  for (const auto& c : cases) {
    s.Holder = &Holders().at(c.holder);
    EXPECT_EQ(s.InfraredOK(), c.ir) << c.holder;
    EXPECT_EQ(s.optionUnit(), c.option) << c.holder;
  }
  s.Holder = nullptr;
  EXPECT_EQ(s.optionUnit(), 1);
  s.Holder = &Holders().at("flatbed");
  s.FlatW = 0;
  EXPECT_EQ(s.optionUnit(), 1);  // no flatbed area known
  // scanArea depends only on the unit passed in; the flatbed holder still in use makes no
  // difference.
  EXPECT_EQ(s.scanArea(5), (std::pair<int64_t, int64_t>{38400, 48000}));

  auto e2 = openSim("ESCI2");
  // On ESC/I-2 the holder doesn't restrict infrared.
  for (const char* h : {"v700-guide", "flatbed", "v700-35mm"}) {
    e2.s->Holder = &Holders().at(h);
    EXPECT_TRUE(e2.s->InfraredOK()) << h;
  }
  auto v600 = openSim("V600");
  EXPECT_FALSE(v600.s->InfraredOK());
}

TEST(EpsonScanner, LinesPerBlock) {
  struct Case {
    int64_t bytes;
    // Lines of 0 and 1 byte reach the cap of 255 and are made even, giving 254. 3000 bytes give
    // 87, then 86; 262144 / 3 gives 3, then 2. 200000 bytes fit once, and 300000 don't fit at all
    // but still give 1.
    int lines;
  } cases[] = {{1, 254}, {0, 254}, {1024, 254}, {1029, 254}, {2048, 128}, {1770 * 3, 48},
               {3000, 86}, {262144 / 3, 2}, {200000, 1}, {300000, 1}, {5304, 48}};
  for (const auto& c : cases) EXPECT_EQ(linesPerBlock(c.bytes), c.lines) << c.bytes;
}

TEST(EpsonScanner, WaitReadyOnVirtualClock) {
  base::FakeClock clock;
  auto o = openSim("V850", clock);
  base::Time start = clock.Now();
  std::string err = "unset";
  drive(clock, [&] { err = testutil::errorText([&] { o.s->waitReady(base::Background(), std::chrono::seconds(180)); }); },
        std::chrono::milliseconds(500));
  EXPECT_EQ(err, "");
  // The lamp is ready at the third status reading, so there are two waits of 500 ms.
  EXPECT_EQ(clock.Now().Sub(start), std::chrono::seconds(1));
  EXPECT_EQ(o.sim->Commands, (std::vector<std::string>{"E@", "FI", "FF", "FF", "FF"}));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // One more warming poll makes waitReady reach its sleep, where the cancelled context is noticed.
  // No driving is needed, since that sleep ends at once.
  o.sim->WarmPolls = 1;
  EXPECT_EQ(testutil::errorText([&] { o.s->waitReady(ctx, std::chrono::seconds(180)); }), "context canceled");

  // More polls than fit into two seconds, so the limit is what ends the wait.
  o.sim->WarmPolls = 100;
  drive(clock, [&] { err = testutil::errorText([&] { o.s->waitReady(base::Background(), std::chrono::seconds(2)); }); },
        std::chrono::milliseconds(500));
  EXPECT_EQ(err, "the lamp never finished warming up");
}

// A status pipe: ESC/I status blocks of a given main and unit byte.
TEST(EpsonScanner, WaitReadyStatusChecks) {
  struct Case {
    const char* holder;
    uint8_t main, unit;
    std::string err;
  } cases[] = {
      {"v700-35mm", 0x00, 0x00, "the transparency unit isn't connected"},
      {"flatbed", 0x00, 0x00, ""},
      {"v700-35mm", 0x80, 0x00, "scanner error (status 0x80)"},
      {"v700-35mm", 0x00, 0x82, "the transparency unit (the lid) is open"},
      {"v700-35mm", 0x00, 0x80, ""},
  };
  for (const auto& c : cases) {
    auto sp = std::make_unique<ScriptedPipe>();
    ScriptedPipe* raw = sp.get();
    sp->Queue({ACK});
    sp->Queue(simIdentity("V850"));
    std::unique_ptr<Pipe> pipe = std::move(sp);
    auto s = Scanner::Open(pipe, Protocol::ESCI);
    s->Holder = &Holders().at(c.holder);
    std::vector<uint8_t> st(16);
    st[0] = c.main;
    st[2] = c.unit;
    raw->Queue(st);
    EXPECT_EQ(testutil::errorText([&] { s->waitReady(base::Background(), std::chrono::seconds(1)); }), c.err) << c.holder;
  }
}

TEST(EpsonScanner, AutoFocus) {
  base::FakeClock clock;
  auto o = openSim("V850", clock);
  o.sim->FilmMM = 1.7;
  base::Time start = clock.Now();
  double mm = 0;
  std::string err;
  drive(clock, [&] { err = testutil::errorText([&] { mm = o.s->AutoFocus(base::Background()); }); },
        std::chrono::milliseconds(500));
  EXPECT_EQ(err, "");
  EXPECT_DOUBLE_EQ(mm, 1.7);
  EXPECT_EQ(o.sim->AutoFocused, 1.7);
  EXPECT_EQ(clock.Now().Sub(start), std::chrono::seconds(31));  // 1 s of warm-up, 30 s of focusing
  EXPECT_EQ(o.sim->Commands,
            (std::vector<std::string>{"E@", "FI", "Ee", "FF", "FF", "FF", "FW", "Ep", "Eq"}));
  EXPECT_FALSE(o.sim->Err) << o.sim->Err->Text();

  auto v600 = openSim("V600");
  EXPECT_EQ(testutil::errorText([&] { v600.s->AutoFocus(base::Background()); }), "the Perfection V600 doesn't focus by itself");
  auto e2 = openSim("ESCI2");
  EXPECT_EQ(testutil::errorText([&] { e2.s->AutoFocus(base::Background()); }),
            "the Perfection V ESCI2 sim doesn't focus by itself");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = openSim("V850", clock);
  c.sim->WarmPolls = 0;
  std::thread t([&] { err = testutil::errorText([&] { c.s->AutoFocus(ctx); }); });
  clock.BlockUntilTimers(1);
  cancel();
  t.join();
  EXPECT_EQ(err, "context canceled");
}

TEST(EpsonScanner, CloseSendsFINOnlyWhenLocked) {
  auto o = openSim("ESCI2");
  EXPECT_EQ(o.sim->Commands, (std::vector<std::string>{"FS X", "INFO"}));
  o.s->e2->cmd("FIN ");
  size_t before = o.sim->Commands.size();
  o.s->Close();
  EXPECT_EQ(o.sim->Commands.size(), before);  // nothing sent
  auto w = o.sim->Write(std::vector<uint8_t>{1});
  EXPECT_TRUE(w.err);

  auto l = openSim("ESCI2");
  l.s->Close();
  EXPECT_EQ(l.sim->Commands.back(), "FIN");
  EXPECT_FALSE(l.sim->Err);
}

TEST(EpsonScanner, LogHookForwards) {
  auto o = openSim("V850");
  std::vector<std::string> lines;
  o.s->Log = [&](const std::string& l) { lines.push_back(l); };
  const uint8_t one[1] = {1};
  o.s->e->set(ESC, 'e', std::span<const uint8_t>(one));
  EXPECT_EQ(lines, std::vector<std::string>{"Ee 01: ok"});
}

}  // namespace
}  // namespace pelorin::epson
