/*
 * Runs whole scans against the simulator and checks the commands sent, the picture returned and
 * the error texts. openSim puts a Tap between Scanner and Sim, which records the host's writes and
 * can replace IMG replies, so a test can compare the simulator's command list, the raw writes or
 * the image. Lamp waits run on a fake clock that drive moves forward from a second thread. The
 * last test compares samples with values computed by a Python script, which has to be runnable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/testing/testutil.h"
#include "epson/scanner.h"
#include "epson/sim.h"

namespace pelorin::epson {
namespace {

using Strings = std::vector<std::string>;

// Forwards to a simulator and records what the host wrote. IMG requests can
// be answered by img instead (the simulator then never sees them).
class Tap : public Pipe {
 public:
  explicit Tap(std::unique_ptr<Sim> s) : sim(std::move(s)) {}
  void Close() override { sim->Close(); }
  coolscan::PipeResult Write(std::span<const uint8_t> b) override {
    // Recorded before the branch, so requests answered by img are in the list as well.
    writes.emplace_back(b.begin(), b.end());
    if (img && b.size() == 12 && std::string(b.begin(), b.begin() + 4) == "IMG ") {
      auto r = img();
      own.insert(own.end(), r.begin(), r.end());
      return {static_cast<int>(b.size()), std::nullopt};
    }
    return sim->Write(b);
  }
  coolscan::PipeResult Read(std::span<uint8_t> b) override {
    // Bytes queued from img go out before the simulator is read again. A read may get fewer bytes
    // than it asked for.
    if (own.empty()) return sim->Read(b);
    size_t n = std::min(b.size(), own.size());
    std::copy(own.begin(), own.begin() + static_cast<ptrdiff_t>(n), b.begin());
    own.erase(own.begin(), own.begin() + static_cast<ptrdiff_t>(n));
    return {static_cast<int>(n), std::nullopt};
  }
  // ESC e option bytes, FS W, FS G, ACK and CAN as short names, in order.
  Strings events() const {
    // Works on whole writes: a command code and its parameter are separate ones, so the option
    // byte of ESC e is found in the write after it.
    Strings out;
    for (size_t i = 0; i < writes.size(); ++i) {
      const auto& w = writes[i];
      if (w.size() == 2 && w[0] == ESC && w[1] == 'e' && i + 1 < writes.size()) {
        out.push_back(base::Sprintf("e%d", writes[i + 1][0]));
      } else if (w.size() == 2 && w[0] == FS && (w[1] == 'W' || w[1] == 'G')) {
        out.push_back(base::Sprintf("F%c", w[1]));
      } else if (w.size() == 1 && (w[0] == ACK || w[0] == CAN) &&
                 !(i > 0 && writes[i - 1].size() == 2 && writes[i - 1][0] == ESC)) {
        // A one-byte parameter can have the same value as ACK or CAN, so a byte that follows a
        // two-byte ESC command is left out.
        out.push_back(w[0] == ACK ? "ACK" : "CAN");
      }
    }
    return out;
  }

  std::unique_ptr<Sim> sim;
  std::vector<std::vector<uint8_t>> writes;
  std::deque<uint8_t> own;
  std::function<std::vector<uint8_t>()> img;
};

// sim and tap point into the pipe that s has taken over, so they can be used only as long as s
// lives.
struct Opened {
  Sim* sim;
  Tap* tap;
  std::unique_ptr<Scanner> s;
};

Opened openSim(const std::string& model, base::Clock& clock = base::SystemClock()) {
  auto tap = std::make_unique<Tap>(Sim::NewSim(model));
  Tap* t = tap.get();
  Sim* raw = t->sim.get();
  std::unique_ptr<Pipe> pipe = std::move(tap);
  auto s = Scanner::Open(pipe, raw->M.Protocol, clock);
  // Opening has its own exchange. Clearing both records afterwards leaves just the commands of the
  // scan for the tests to compare.
  raw->WarmPolls = 0;
  raw->Commands.clear();
  t->writes.clear();
  return {raw, t, std::move(s)};
}

// An ESC/I-2 reply: the 64-byte header and its data.
std::vector<uint8_t> reply2(const std::string& code, const std::string& tokens, size_t n, uint8_t fill = 7) {
  // The code takes 4 characters, then come x and the data length as 7 hex digits, so tokens start
  // at byte 12: 384 bytes of data give IMG x0000180. Zeros fill the header up to 64.
  std::string h = base::Sprintf("%-4sx%07X%s", code, n, tokens);
  h.resize(64, '\0');
  std::vector<uint8_t> out(h.begin(), h.end());
  out.resize(64 + n, fill);
  return out;
}

ScanRequest frameReq(int dpi, int frame, bool ir = false) {
  ScanRequest r;
  r.DPI = dpi;
  r.Frame = frame;
  r.IR = ir;
  return r;
}
ScanRequest areaReq(int dpi, int64_t x, int64_t y, int64_t w, int64_t h) {
  ScanRequest r;
  r.DPI = dpi;
  r.X = x;
  r.Y = y;
  r.W = w;
  r.H = h;
  return r;
}

// Runs fn on a thread and moves the clock on while it waits.
void drive(base::FakeClock& clock, const std::function<void()>& fn) {
  // Time moves in steps of 500 ms, and just while a timer is pending, so the clock does not run
  // ahead of code that is not waiting. fn must not throw: an exception leaving the thread would
  // end the program, which is why the caller wraps the scan in errorText.
  std::atomic<bool> done = false;
  std::thread t([&] {
    fn();
    done = true;
  });
  while (!done) {
    if (clock.PendingTimers() > 0) clock.Advance(std::chrono::milliseconds(500));
    else std::this_thread::yield();
  }
  t.join();
}

// One ESC z for each of the tables M, R, G and B.
const Strings kGamma = {"Ez", "Ez", "Ez", "Ez"};
Strings cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EpsonScan, EverySimulatedModel) {
  const Strings one = cat({{"Ee", "FF"}, kGamma, {"FW", "FG"}});
  // The three further Ee select unit 4 for colour, unit 3 for infrared and then the first unit
  // again.
  const Strings withIR = cat({{"Ee", "FF"}, kGamma, {"Ee", "FW", "FG", "Ee", "FW", "FG", "Ee"}});
  // 64 lines per IMG chunk; infrared arrives in one more chunk.
  const Strings frame2 = {"PARA", "STAT", "TRDT", "IMG", "IMG", "IMG", "IMG", "IMG", "IMG", "IMG", "FIN"};
  // 448 lines make 7 colour chunks, and the infrared chunk is the eighth. The area scan further
  // down has 900 lines, so 15 chunks and one more.
  const Strings frame2IR = cat({{"PARA", "STAT", "TRDT"}, Strings(8, "IMG"), {"FIN"}});
  struct Case {
    std::string model;
    int frame;
    bool ir, eight;
    Strings commands;
    int w, h;
  } cases[] = {
      {"V600", 1, false, false, one, 304, 448},
      {"V600", 0, false, true, one, 168, 850},
      {"V700", 1, false, false, one, 304, 448},
      {"V700", 1, true, false, withIR, 304, 448},
      {"V700", 0, true, true, withIR, 488, 870},
      {"V750", 1, true, false, withIR, 304, 448},
      {"V750", 0, false, true, one, 488, 870},
      {"V800", 1, true, false, withIR, 304, 448},
      {"V800", 0, false, false, one, 456, 836},
      {"V850", 1, true, true, withIR, 304, 448},
      {"V850", 0, true, false, withIR, 456, 836},
      {"ESCI2", 1, false, false, frame2, 304, 448},
      {"ESCI2", 1, true, true, frame2IR, 304, 448},
      {"ESCI2", 0, true, false, cat({{"PARA", "STAT", "TRDT"}, Strings(16, "IMG"), {"FIN"}}), 696, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s frame %d ir %v 8-bit %v", c.model, c.frame, c.ir, c.eight));
    auto o = openSim(c.model);
    if (c.eight) o.s->Has16Bit = false;
    ScanRequest req;
    req.DPI = c.frame ? 300 : 100;
    req.Frame = c.frame;
    // On the V600 this leaves 17280 - 6400 = 10880 px, which is 170 at 100 dpi and 168 after
    // rounding to a multiple of 8; the height is (60800 - 6400) / 64 = 850.
    req.X = req.Y = 6400;  // area scans: from here to the area's end
    req.IR = c.ir;
    coolscan::Image img;
    EXPECT_EQ(testutil::errorText([&] { img = o.s->Scan(base::Background(), req); }), "");
    EXPECT_FALSE(o.sim->Err) << o.sim->Err->what();
    EXPECT_EQ(o.sim->Commands, c.commands);
    EXPECT_EQ(img.W, c.w);
    EXPECT_EQ(img.H, c.h);
    EXPECT_EQ(img.Bits, c.eight ? 8 : 16);
    EXPECT_EQ(img.DPI, req.DPI);
    ASSERT_EQ(img.Pix.size(), size_t(3) * img.W * img.H);
    EXPECT_EQ(img.IR.size(), c.ir ? size_t(img.W) * img.H : 0u);
    // A sample above 255 shows that both bytes of 16-bit data were used; 8-bit samples must not
    // have been widened.
    uint16_t top = *std::max_element(img.Pix.begin(), img.Pix.end());
    if (c.eight) EXPECT_LE(top, 255);
    else EXPECT_GT(top, 255);
    if (c.ir && c.model != "ESCI2") {
      // ESC/I infrared is 8-bit, widened by 257.
      for (uint16_t v : img.IR) ASSERT_EQ(v % 257, 0) << v;
    }
  }
}

TEST(EpsonScan, ResolutionChoice) {
  auto o = openSim("V600");
  struct {
    int wish, got;
  } cases[] = {{5000, 4800}, {50, 100}, {0, 6400}, {-3, 6400}, {12800, 6400}, {2400, 2400}, {101, 100}};
  for (auto c : cases) EXPECT_EQ(o.s->resFor(c.wish), c.got) << c.wish;
}

// Follows frame 1 from optical pixels to the block sent: 1007 x 2400 / 6400 is 377.6 and becomes
// 377, and 9574 becomes 3590. The width 6551 gives 2456, already a multiple of 8.
TEST(EpsonScan, WindowAndScaling) {
  auto o = openSim("V600");
  ScanRequest req;
  req.Frame = 1;
  req.DPI = 2400;
  EXPECT_EQ(o.s->rect(req), (std::array<int64_t, 4>{1007, 1511, 6551, 9574}));
  // The FS W block of the scan carries the window scaled to 2400 dpi.
  o.s->Has16Bit = false;
  EXPECT_EQ(testutil::errorText([&] { o.s->Scan(base::Background(), req); }), "");
  scanParams p;
  // The window block is recognised by its length of 64 bytes; the gamma tables have 257.
  for (const auto& w : o.tap->writes) {
    if (w.size() == 64) p = parseScanParams(w);
  }
  EXPECT_EQ(p.X, 377u);
  EXPECT_EQ(p.Y, 566u);
  EXPECT_EQ(p.W, 2456u);
  EXPECT_EQ(p.H, 3590u);
  EXPECT_EQ(p.ResMain, 2400u);
  EXPECT_EQ(p.Lines, linesPerBlock(2456 * 3));

  // 8000 px in three 16-bit channels are 48000 bytes a row.
  EXPECT_EQ(linesPerBlock(8000 * 16 * 3 / 8), 4);
  // An area W of 0 keeps x and y and takes the rest of the area.
  ScanRequest area;
  area.X = 1000;
  area.Y = 2000;
  area.H = 50;
  // H was 50, but the zero width replaces both sides.
  EXPECT_EQ(o.s->rect(area), (std::array<int64_t, 4>{1000, 2000, 17280 - 1000, 60800 - 2000}));
  area.X = -5;
  area.W = 100000;
  area.H = 10;
  // x rises from -5 to 0 and the width is cut to the area's 17280, while y and H fit and stay.
  EXPECT_EQ(o.s->rect(area), (std::array<int64_t, 4>{0, 2000, 17280, 10}));
}

// Each request must fail before a command reaches the simulator. An area starting at x 17280 has
// no width left, and 150 px at 6400 dpi shrink to 7 at 300 dpi, which rounds down to 0.
TEST(EpsonScan, Refusals) {
  struct Case {
    std::string model, holder;
    ScanRequest req;
    int64_t maxWidth;
    std::string err;
  } cases[] = {
      {"V600", "", frameReq(300, 13), 0, "no frame 13 in the holder"},
      {"V600", "", areaReq(300, 17280, 0, 10, 10), 0, "the area is outside the transparency unit"},
      {"V600", "", areaReq(300, 0, 0, 150, 150), 0, "the area is too small at this resolution"},
      {"V600", "", frameReq(300, 1), 300, "the area is 304 px wide at 300 dpi; the scanner takes at most 300"},
      {"V600", "", frameReq(300, 1, true), 0, "Perfection V600 has no infrared channel"},
      {"V700", "v700-4x5", frameReq(300, 1, true), 0,
       "Digital ICE works in the transparency unit's normal area, not the 8x10 in area guide"},
  };
  for (const auto& c : cases) {
    auto o = openSim(c.model);
    if (!c.holder.empty()) o.s->Holder = &Holders().at(c.holder);
    // 0 switches the width limit off, so one row alone meets it.
    o.s->MaxWidth = c.maxWidth;
    EXPECT_EQ(testutil::errorText([&] { o.s->Scan(base::Background(), c.req); }), c.err);
    EXPECT_TRUE(o.sim->Commands.empty()) << c.err;
  }
}

// Builds FS G replies byte by byte, lowest byte first. The third case puts the largest value in
// each number: the count becomes 2^32, which would wrap to 0 in 32 bits.
TEST(EpsonScan, BlockPlan) {
  auto reply = [](uint8_t status, uint32_t block, uint32_t full, uint32_t last) {
    std::array<uint8_t, 14> r{STX, status};
    for (int i = 0; i < 4; ++i) {
      r[2 + i] = uint8_t(block >> (8 * i));
      r[6 + i] = uint8_t(full >> (8 * i));
      r[10 + i] = uint8_t(last >> (8 * i));
    }
    return r;
  };
  struct {
    uint32_t block, full, last;
    int64_t count, lastSize;
  } cases[] = {{100000, 10, 40000, 11, 40000}, {100000, 10, 0, 10, 100000}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                                                             0x100000000, 0xFFFFFFFF}};
  for (auto c : cases) {
    auto g = Scanner::parseStart(reply(0, c.block, c.full, c.last));
    EXPECT_EQ(g.count, c.count);
    EXPECT_EQ(g.block, c.block);
    EXPECT_EQ(g.last, c.lastSize);
  }
}

// The first FS G fails with status 0x92, which has the 0x80 bit but not 0x40, so pass asks for the
// status, waits and starts again. FS W stands once in the expected list because the window is not
// sent a second time.
TEST(EpsonScan, StartFailsOnceThenWaitsForTheLamp) {
  base::FakeClock clock;
  // The scanner keeps using the clock, which is declared first so that it outlives o.
  auto o = openSim("V700", clock);
  o.sim->FatalStarts = 1;
  std::vector<std::string> log;
  o.s->Log = [&](const std::string& l) { log.push_back(l); };
  base::Time start = clock.Now();
  std::string err = "unset";
  drive(clock, [&] { err = testutil::errorText([&] { o.s->Scan(base::Background(), frameReq(100, 1)); }); });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(o.sim->Err);
  // Fake time moves just when drive finds a pending timer, so any advance proves that the scan
  // waited.
  EXPECT_GT(clock.Now().Sub(start), base::Duration(0));
  EXPECT_EQ(o.sim->Commands, cat({{"Ee", "FF"}, kGamma, {"FW", "FG", "FF", "FF", "FF", "FG"}}));
  bool sawReply = false, sawRetry = false;
  for (const auto& l : log) {
    sawReply |= l.starts_with("FS G reply 02 92 ");
    sawRetry |= l.starts_with("FS G: start scan: scanner error (status 0x92, 0 blocks of 0 announced)");
  }
  EXPECT_TRUE(sawReply);
  EXPECT_TRUE(sawRetry);
}

TEST(EpsonScan, CancelledAtTheScannerResets) {
  auto o = openSim("V850");
  o.sim->CancelAfter = 2;
  EXPECT_EQ(testutil::errorText([&] { o.s->Scan(base::Background(), frameReq(1200, 1)); }),
            "scan cancelled at the scanner");
  EXPECT_FALSE(o.sim->Err);
  ASSERT_GE(o.sim->Commands.size(), 2u);
  // The reset after a failure sends ESC @ and then selects the option unit again.
  EXPECT_EQ(Strings(o.sim->Commands.end() - 2, o.sim->Commands.end()), (Strings{"E@", "Ee"}));
  EXPECT_EQ(o.tap->writes.back(), std::vector<uint8_t>{1});  // the remembered option unit
}

// The callback cancels after the first block. The scan needs more than one block for this, since
// pass does not look at the context after the last; CAN must then stand where the ACK would have
// been.
TEST(EpsonScan, ContextCancelledBetweenBlocks) {
  auto o = openSim("V700");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScanRequest req = frameReq(1200, 1);
  req.Progress = [&](double) { cancel(); };
  EXPECT_EQ(testutil::errorText([&] { o.s->Scan(ctx, req); }), "context canceled");
  EXPECT_FALSE(o.sim->Err);
  Strings ev = o.tap->events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(Strings(ev.begin(), ev.begin() + 4), (Strings{"e1", "FW", "FG", "CAN"}));
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "ACK"), 0);
}

TEST(EpsonScan, InfraredOrderAndProgress) {
  auto o = openSim("V750");
  std::vector<std::pair<double, size_t>> seen;  // progress, events so far
  ScanRequest req = frameReq(600, 2, true);
  // Storing the number of events so far ties each progress value to its place in the command
  // order.
  req.Progress = [&](double p) { seen.emplace_back(p, o.tap->events().size()); };
  std::vector<std::string> log;
  o.s->Log = [&](const std::string& l) { log.push_back(l); };
  EXPECT_EQ(testutil::errorText([&] { o.s->Scan(base::Background(), req); }), "");
  EXPECT_FALSE(o.sim->Err);
  Strings ev = o.tap->events();
  // The number of ACKs depends on how many blocks the passes take, so they are dropped before the
  // order is compared.
  ev.erase(std::remove(ev.begin(), ev.end(), "ACK"), ev.end());
  EXPECT_EQ(ev, (Strings{"e1", "e4", "FW", "FG", "e3", "FW", "FG", "e1"}));
  // Until ESC e 3 the progress stays within the colour pass's share.
  Strings all = o.tap->events();
  // The index is taken from the list that still has its ACKs, because the stored counts include
  // them. A count up to e3 means the callback ran before ESC e 3 was written.
  size_t e3 = size_t(std::find(all.begin(), all.end(), "e3") - all.begin());
  ASSERT_FALSE(seen.empty());
  for (auto [p, at] : seen) {
    if (at <= e3) {
      EXPECT_LE(p, 0.75);
    }
  }
  EXPECT_DOUBLE_EQ(seen.back().first, 1.0);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("infrared pass aligned onto the colour: shifted ")) << log.back();
}

// img plays a device that sends too little or does not stop. Nine chunks make 3456 bytes and ten
// make 3840. With colour alone the eleventh meets a limit of 0. With infrared due the limit still
// leaves 1280, so the check on the colour plane has to catch it.
TEST(EpsonScan, ESCI2ShortAndEndlessPages) {
  // 64 x 10 pixels at 6400 dpi, 16-bit: 3840 bytes of colour in chunks of
  // 384, and 1280 of infrared when asked.
  struct Case {
    std::string name;
    bool ir;
    int chunks;  // colour chunks; the last carries pen when pen is set
    bool pen;
    std::string err, last;
  } cases[] = {
      {"one short", false, 9, true, "got 3456 bytes of image, want 3840", "FIN"},
      {"whole", false, 10, true, "", "FIN"},
      // Nothing left to receive: the reply is refused before its data.
      {"no page end", false, 1000, false, "IMG : reply of 384 bytes, more than the 0 expected", "TRDT"},
      // Colour beyond its size while infrared is still due.
      {"colour overflow", true, 1000, false, "got 4224 bytes of image, want 3840", "CAN"},
  };
  for (const auto& c : cases) {
    auto o = openSim("ESCI2");
    int n = 0;
    // The lambda counts the requests in n, which shows below how soon the host gave up.
    o.tap->img = [&] {
      ++n;
      std::string t = tok("typ", {std::string("IMGA")});
      if (c.pen && n == c.chunks) t += tok("pen", {std::string("")});
      return reply2("IMG ", t, 384);
    };
    ScanRequest req = areaReq(6400, 0, 0, 64, 10);
    req.IR = c.ir;
    coolscan::Image img;
    EXPECT_EQ(testutil::errorText([&] { img = o.s->Scan(base::Background(), req); }), c.err) << c.name;
    // The simulator does not see the IMG requests, so its last command tells how the page ended:
    // TRDT means that neither FIN nor CAN followed.
    EXPECT_EQ(o.sim->Commands.back(), c.last) << c.name;
    EXPECT_LE(n, 11) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(img.W, 64);
      // reply2 fills the data with 7, so a 16-bit sample is 0x0707.
      EXPECT_EQ(img.Pix[0], 0x0707);
    }
  }
}

TEST(EpsonScan, ESCI2ContextCancelled) {
  auto o = openSim("ESCI2");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScanRequest req = frameReq(300, 1);
  req.Progress = [&](double) { cancel(); };
  EXPECT_EQ(testutil::errorText([&] { o.s->Scan(ctx, req); }), "context canceled");
  // The callback cancels during the first chunk, and the loop sees it before asking for a second
  // one.
  EXPECT_EQ(o.sim->Commands, (Strings{"PARA", "STAT", "TRDT", "IMG", "CAN"}));
  EXPECT_FALSE(o.sim->Err);
}

TEST(EpsonScan, ToImageSamples) {
  scanParams p;
  p.W = 1;
  p.H = 1;
  p.ResMain = 300;
  p.Bits = 16;
  // One pixel: three colour samples and one infrared sample, each with its low byte first.
  std::vector<uint8_t> c = {0x34, 0x12, 0xFF, 0x00, 0x00, 0xFF}, ir = {0x01, 0x02};
  auto img = toImage(c, &ir, p);
  EXPECT_EQ(img.Pix, (std::vector<uint16_t>{0x1234, 0x00FF, 0xFF00}));
  EXPECT_EQ(img.IR, (std::vector<uint16_t>{0x0201}));
  p.Bits = 8;
  auto img8 = toImage(std::vector<uint8_t>{255, 1, 2}, nullptr, p);
  EXPECT_EQ(img8.Pix, (std::vector<uint16_t>{255, 1, 2}));
  EXPECT_TRUE(img8.IR.empty());
  EXPECT_EQ(img8.DPI, 300);
}

}  // namespace
}  // namespace pelorin::epson

namespace pelorin::epson {
namespace {

// The samples of a V700 frame scan against the scene as an independent
// numpy model computes it, at every 7th row and column, 8 and 16 bits.
TEST(EpsonScan, PictureMatchesTheScene) {
  for (bool sixteen : {false, true}) {
    auto o = openSim("V700");
    o.s->Has16Bit = sixteen;
    coolscan::Image img;
    ASSERT_EQ(testutil::errorText([&] { img = o.s->Scan(base::Background(), frameReq(300, 3)); }), "");
    scanParams p;
    for (const auto& w : o.tap->writes) {
      // The script gets the window that was really sent, so the rounding done in Scan need not be
      // repeated here.
      if (w.size() == 64) p = parseScanParams(w);
    }
    std::string out = testutil::output(base::Sprintf(
        "/usr/bin/python3 %s/src/epson/testdata/scan_truth.py 6400 300 %d %d %d %d %d 7", PELORIN_SOURCE_DIR, p.X, p.Y,
        p.W, p.H, sixteen ? 16 : 8));
    std::istringstream in(out);
    int i, j, n = 0, disc = 0;
    std::array<int, 3> want;
    while (in >> i >> j >> want[0] >> want[1] >> want[2]) {
      ++n;
      for (int k = 0; k < 3; ++k) {
        // Samples are interleaved, three for each pixel, row by row.
        int got = img.Pix[(size_t(i) * img.W + j) * 3 + k];
        ASSERT_LE(std::abs(got - want[k]), 1) << i << "," << j << " channel " << k << " 16-bit " << sixteen;
      }
      // Counts the sampled points inside the disc, so that the test cannot pass without having met
      // it.
      if (want[1] > 5 * want[0]) ++disc;  // the red disc: on the negative, green passes, red barely
    }
    // Every 7th row from 0 on, rounded up: 448 rows give 64. Without this count, empty output from
    // the script would pass the loop unnoticed.
    EXPECT_EQ(n, ((img.H + 6) / 7) * ((img.W + 6) / 7));
    EXPECT_GT(disc, 0);
  }
}

}  // namespace
}  // namespace pelorin::epson
