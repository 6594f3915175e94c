// Sub-line super-resolution: the motor offset and its undo against a
// scripted scanner that models the coil and position bytes, the measured
// line offset against ImageMagick shifts, and the interleave and widening
// against ImageMagick's Catmull-Rom resize.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "base/bytes.h"
#include "base/testing/testutil.h"
#include "coolscan/combine.h"
#include "coolscan/commands.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"
#include "coolscan/testing/fixture.h"
#include "coolscan/testing/images.h"

namespace pelorin::coolscan {
namespace {

using namespace std::chrono_literals;
using testing::Textured;

// A clock on which every short wait (up to a second) passes at once, moving
// the time on; longer timers (deadlines) fire when the time passes them.
class SteppingClock final : public base::Clock {
 public:
  base::Time Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Counts only the short waits that pass at once. A timer put into later_ isn't counted, so a
  // deadline doesn't disturb the totals a test checks.
  int sleeps = 0;

 protected:
  void Schedule(std::shared_ptr<base::detail::TimerState> timer, base::Duration d) override {
    std::vector<std::shared_ptr<base::detail::TimerState>> due;
    {
      std::lock_guard l(mu_);
      // The 100 ms park polls fall below this limit and pass at once, while the 120 s limit of
      // undoSubLine is stored with its due time. Without the split, setting a deadline would fire
      // it immediately and the undo would start with an expired context.
      if (d > 1s) {
        later_.push_back({now_.Add(d), std::move(timer)});
        return;
      }
      ++sleeps;
      now_ = now_.Add(d);
      for (auto it = later_.begin(); it != later_.end();) {
        // A timer due exactly now counts as due, since only one strictly after now_ is kept.
        if (!it->first.After(now_)) {
          due.push_back(it->second);
          it = later_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The timers fire after the lock is released: mu_ isn't recursive, so a callback that asked
    // this clock for the time or set a new timer would deadlock. Expired deadlines go before the
    // wait that carried the time past them.
    for (auto& t : due) t->Fire();
    timer->Fire();
  }

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::Date(2006, 1, 2, 15, 4, 5, 0);
  // Absolute due times with their timers, in order of arrival and not sorted, which is why
  // Schedule walks the whole list.
  std::vector<std::pair<base::Time, std::shared_ptr<base::detail::TimerState>>> later_;
};

// The scan motor as the scripted scanner shows it: the carriage position
// and coil byte in RAM, WRITE BUFFER into RAM, and the vendor carriage move.
struct Motor {
  // The callbacks set below capture this, so a Motor has to stay where it was built; copying or
  // moving it would leave them pointing at the old object.
  Motor(Model m, uint16_t position, uint8_t coilByte) : f(m), pos(position), coil(coilByte) {
    f.s.clock = &clock;
    const subLineRAMEntry* e = subLineFor(m);
    // A model without an entry is allowed, because the refusal tests build a Motor for one;
    // SubLine throws there before it reads memory.
    if (e != nullptr) ram = *e;
    f.dev->readMemory = [this](uint32_t addr, uint32_t len) {
      std::vector<uint8_t> b(len, 0);
      if (addr == ram.pos && len == 2) {
        // The position changes before each reading, so no two readings in a row agree and
        // carriageParked starts its run again every time.
        if (wander) ++pos;
        b = {uint8_t(pos >> 8), uint8_t(pos)};
        ++posReads;
      } else if (addr == ram.coil && len == 1) {
        b = {coil};
      }
      return b;
    };
    f.dev->writeMemory = [this](uint32_t addr, std::span<const uint8_t> b) {
      // Only a one-byte write to the coil address changes the motor; a write elsewhere is dropped
      // and so shows up as a missing entry in coilWrites.
      if (addr == ram.coil && b.size() == 1) {
        coil = b[0];
        coilWrites.push_back(b[0]);
      }
    };
    f.dev->hook = [this](const testing::Call& c) -> std::optional<testing::Reply> {
      // The move takes two commands: the parameters arrive here with the target big-endian in
      // bytes 1 to 4, and the carriage moves only at the execute that follows.
      if (c.cdb[0] == opSetOperation && c.out.size() == 11 && c.out[0] == 0x40) {
        pending = base::BE32(c.out, 1);
        params = c.out;
      }
      if (c.cdb[0] == opExecute && pending) {
        // failMove counts from 0 and is compared with the moves already done: 0 fails the first, 1
        // lets the approach move through and fails the second. A failed move is not recorded and
        // leaves pos alone.
        if (int(moves.size()) == failMove) return testing::Reply::Failure(base::Error("motor stalled"));
        moves.push_back(*pending);
        // The carriage arrives at once, so the next parked wait sees steady readings from its
        // first poll.
        pos = uint16_t(*pending);
        pending.reset();
      }
      return std::nullopt;
    };
  }
  // A scan function that notes the coil byte each scan saw.
  ScanFunc scans(std::vector<Image> images, int failAt = 0, base::CancelFunc cancel = nullptr) {
    return [this, images, failAt, cancel](const Request& r) {
      // The coil byte is noted before any failure is thrown, so a failed scan still counts in
      // scanCoils.
      scanCoils.push_back(coil);
      requests.push_back(r);
      // failAt counts from 1, unlike failMove; the list already holds this scan, so the default 0
      // matches none.
      if (int(scanCoils.size()) == failAt) {
        if (cancel) {
          cancel();
          throw base::ErrCanceled;
        }
        throw base::Error("lamp failed");
      }
      // Scans beyond the end of the list get the last image again. The list must not be empty if a
      // scan is made, or the index would wrap around.
      return images[std::min(images.size(), scanCoils.size()) - 1];
    };
  }

  testing::ScannerFixture f;
  SteppingClock clock;
  subLineRAMEntry ram;
  uint16_t pos;
  uint8_t coil;
  bool wander = false;
  // Index of the move that fails; -1 matches none, since moves.size() starts at 0.
  int failMove = -1;
  int posReads = 0;
  // The target set by the last parameter block, held until an execute carries it out.
  std::optional<uint32_t> pending;
  std::vector<uint8_t> params;
  std::vector<uint32_t> moves;
  std::vector<uint8_t> coilWrites;
  std::vector<uint8_t> scanCoils;
  std::vector<Request> requests;
};

const base::Context bg = base::Background();

// 2900 dpi passes SubLine's full-resolution check on the models it is used with here; Frame is
// only handed through to the scan function.
Request fullRes() {
  Request r;
  r.DPI = 2900;
  r.Frame = 1;
  return r;
}

TEST(SubLine, HappyPath) {
  Motor m(ModelLS40, 1000, 0x07);
  const Image a = Textured(60, 40, 12, 1);
  std::vector<double> progress;
  Request r = fullRes();
  r.Progress = [&](double v) { progress.push_back(v); };
  const Image out = m.f.s.SubLine(bg, m.scans({a, a}), r);
  // 0x07 is entry 4 of coilPhases; two steps forward on this model go down the table to entry 2,
  // 0x24, and the undo goes back up to entry 4.
  EXPECT_EQ(m.scanCoils, (std::vector<uint8_t>{0x07, 0x24}));  // the second scan ran offset
  EXPECT_EQ(m.coilWrites, (std::vector<uint8_t>{0x24, 0x07}));
  // The undo first goes 283 steps below the parked position, 1000 - 283 = 717, then up to it, so
  // the backlash is taken up in the same direction.
  EXPECT_EQ(m.moves, (std::vector<uint32_t>{717, 1000}));
  // Only the last move's parameters are kept: 0x03E8 is 1000, the position parked at before the
  // poke.
  EXPECT_EQ(m.params, (std::vector<uint8_t>{0x40, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.coil, 0x07);
  EXPECT_EQ(out.W, 120);
  EXPECT_EQ(out.H, 80);
  EXPECT_EQ(out.DPI, 5800);
  // Identical scans measure no offset, far from the expected -0.5: the
  // expected one is used.
  EXPECT_EQ(out.Pix, InterleaveAt(a, a, -0.5).Pix);
  EXPECT_TRUE(progress.empty()) << "the scan function reports, not SubLine";
  // Four parked waits of 30 identical readings after the first.
  EXPECT_EQ(m.posReads, 4 * 31);
}

TEST(SubLine, ProgressIsHalved) {
  Motor m(ModelLS40, 1000, 0x07);
  const Image a = Textured(30, 20, 12, 1);
  std::vector<double> progress;
  Request r = fullRes();
  r.Progress = [&](double v) { progress.push_back(v); };
  auto inner = m.scans({a, a});
  m.f.s.SubLine(
      bg,
      [&](const Request& q) {
        q.Progress(0.5);
        q.Progress(1);
        return inner(q);
      },
      r);
  // The first scan's f becomes f / 2 and the second's 0.5 + f / 2. All four values are exact in
  // binary, so they can be compared for equality.
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1}));
}

TEST(SubLine, PokeTable) {
  struct Case {
    Model model;
    uint8_t from;
    int steps, dir;
    uint8_t want;
  };
  // The rows cover both directions, the reversed LS2000 (entry 4 goes to 6, 0x25, instead of 2),
  // wrapping at both ends (entry 0 less 2 is 14, 0x2C; entry 15 plus 2 is 1, 0x10), an odd step
  // count and a full turn of 16 that ends where it began.
  const std::vector<Case> cases{
      {ModelLS40, 0x07, 2, 1, 0x24},    {ModelLS40, 0x24, 2, -1, 0x07},  {ModelLS2000, 0x07, 2, 1, 0x25},
      {ModelLS2000, 0x25, 2, -1, 0x07}, {ModelLS40, 0x30, 2, 1, 0x2C},   {ModelLS40, 0x2C, 2, -1, 0x30},
      {ModelLS50, 0x18, 2, -1, 0x10},   {ModelLS4000, 0x10, 3, 1, 0x2C}, {ModelLS40, 0x02, 16, 1, 0x02},
  };
  for (const auto& c : cases) {
    Motor m(c.model, 100, c.from);
    m.f.s.pokeCoils(bg, c.steps, c.dir);
    EXPECT_EQ(m.coil, c.want) << c.model.String() << " " << int(c.from);
  }
  Motor bad(ModelLS40, 100, 0x42);
  EXPECT_EQ(testutil::errorText([&] { bad.f.s.pokeCoils(bg, 2, 1); }),
            "0x404f1c holds 0x42, not a coil pattern - firmware not as analysed");
  // A byte below 0x10 shows that the message pads it to two hex digits.
  Motor low(ModelLS2000, 100, 0x05);
  EXPECT_EQ(testutil::errorText([&] { low.f.s.pokeCoils(bg, 2, 1); }),
            "0x40646c holds 0x05, not a coil pattern - firmware not as analysed");
}

TEST(SubLine, UndoApproachesFromBelow) {
  struct Case {
    uint16_t p;
    std::vector<uint32_t> moves;
  };
  // The two branches meet at 333, where 333 - 283 is 50 as well; below that the fixed 50 keeps the
  // unsigned subtraction from wrapping, and 334 is the first to give 51.
  const std::vector<Case> cases{{300, {50, 300}}, {1000, {717, 1000}}, {332, {50, 332}},
                                {333, {50, 333}}, {334, {51, 334}},    {0, {50, 0}}};
  for (const auto& c : cases) {
    // The motor starts in the offset state, 0x24, as SubLine leaves it for the undo.
    Motor m(ModelLS40, c.p, 0x24);
    m.f.s.undoSubLine(c.p);
    EXPECT_EQ(m.moves, c.moves) << c.p;
    EXPECT_EQ(m.coil, 0x07) << c.p;
  }
}

TEST(SubLine, ReverseMotorOfTheLS2000) {
  Motor m(ModelLS2000, 1000, 0x07);
  const Image a = Textured(40, 30, 12, 2);
  m.f.s.SubLine(bg, m.scans({a, a}), fullRes());
  // The entry's rev flag flips the sign, so the offset goes up the table, from entry 4 to entry 6,
  // and the undo comes back down.
  EXPECT_EQ(m.coilWrites, (std::vector<uint8_t>{0x25, 0x07}));
  EXPECT_EQ(m.scanCoils, (std::vector<uint8_t>{0x07, 0x25}));
}

TEST(SubLine, Failures) {
  const Image a = Textured(40, 30, 12, 3);
  const std::string undoFailed =
      "sub-line: taking the carriage offset out: carriage move: motor stalled (power-cycle the scanner to clear it)";
  struct Case {
    const char* name;
    uint8_t coil;
    bool wander;
    int failScan, failMove;
    std::string text;
    std::vector<uint32_t> moves;
    int scans;
  };
  // Failures up to and including the poke leave the motor as it was, so no move is expected. Once
  // it is offset the undo runs whatever the second scan did, and an undo that fails hides the
  // scan's own error, because the user must hear about the power cycle first. The first scan's
  // error comes through without a prefix.
  const std::vector<Case> cases{
      {"unknown coil byte",
       0x42,
       false,
       0,
       -1,
       "sub-line: 0x404f1c holds 0x42, not a coil pattern - firmware not as analysed",
       {},
       1},
      {"carriage never settles", 0x07, true, 0, -1, "sub-line: the scan carriage doesn't come to rest", {}, 1},
      {"first scan fails", 0x07, false, 1, -1, "lamp failed", {}, 1},
      {"second scan fails", 0x07, false, 2, -1, "offset pass: lamp failed", {717, 1000}, 2},
      {"undo fails", 0x07, false, 0, 0, undoFailed, {}, 2},
      {"undo fails after a failed scan", 0x07, false, 2, 1, undoFailed, {717}, 2},
  };
  for (const auto& c : cases) {
    Motor m(ModelLS40, 1000, c.coil);
    m.wander = c.wander;
    m.failMove = c.failMove;
    EXPECT_EQ(testutil::errorText([&] {
                m.f.s.SubLine(bg, m.scans({a, a}, c.failScan), fullRes());
              }),
              c.text)
        << c.name;
    EXPECT_EQ(m.moves, c.moves) << c.name;
    EXPECT_EQ(int(m.scanCoils.size()), c.scans) << c.name;
    // Holds for the case in which the second scan fails and the undo succeeds.
    if (c.scans == 2 && c.failMove < 0) {
      EXPECT_EQ(m.coil, 0x07) << c.name;
    }
  }
}

TEST(SubLine, CarriageThatNeverSettles) {
  Motor m(ModelLS40, 1000, 0x07);
  m.wander = true;
  const base::Time start = m.clock.Now();
  EXPECT_EQ(testutil::errorText([&] { m.f.s.carriageParked(bg); }), "the scan carriage doesn't come to rest");
  EXPECT_EQ(m.posReads, 1200);
  // carriageParked waits before every poll but the first, hence one sleep fewer than the 1200
  // position readings.
  EXPECT_EQ(m.clock.sleeps, 1199);
  EXPECT_EQ(m.clock.Now().Sub(start), 1199 * 100ms);
}

TEST(SubLine, CarriageWaitEndsWithTheContext) {
  testing::ScannerFixture f(ModelLS40);
  // Constant readings would count as parked at the 31st poll, so the cancel at the tenth READ
  // BUFFER has to come well before that.
  f.dev->readMemory = [&](uint32_t, uint32_t len) { return std::vector<uint8_t>(len, 0x07); };
  auto [ctx, cancel] = base::WithCancel(bg);
  int polls = 0;
  f.dev->hook = [&, cancel = cancel](const testing::Call& c) -> std::optional<testing::Reply> {
    if (c.cdb[0] == opReadBuffer && ++polls == 10) cancel();
    return std::nullopt;
  };
  const auto ex = f.drive([&, ctx = ctx] { f.s.carriageParked(ctx); });
  EXPECT_EQ(testing::textOf(ex), base::ErrCanceled.Text());
}

TEST(SubLine, CancelledSecondScanStillPutsTheMotorBack) {
  Motor m(ModelLS40, 1000, 0x07);
  auto [ctx, cancel] = base::WithCancel(bg);
  const Image a = Textured(40, 30, 12, 4);
  // The second scan cancels the very context SubLine was given. The moves below can still happen
  // because undoSubLine makes its own context from Background.
  const std::string text = testutil::errorText([&] { m.f.s.SubLine(ctx, m.scans({a, a}, 2, cancel), fullRes()); });
  EXPECT_EQ(text, "offset pass: " + base::ErrCanceled.Text());
  EXPECT_EQ(m.moves, (std::vector<uint32_t>{717, 1000}));
  EXPECT_EQ(m.coil, 0x07);
}

TEST(SubLine, RefusedBeforeAnyCommand) {
  struct Case {
    Model model;
    int dpi;
    std::string text;
  };
  // The LS5000 at 1450 dpi breaks both rules and shows that the model is checked before the
  // resolution.
  const std::vector<Case> cases{
      {ModelLS5000, 2900, "sub-line super-resolution isn't known for this scanner"},
      {ModelLS5000, 1450, "sub-line super-resolution isn't known for this scanner"},
      {ModelLS8000, 2900, "sub-line super-resolution isn't known for this scanner"},
      {ModelLS40, 1450, "sub-line super-resolution works at full resolution (2900 dpi)"},
  };
  for (const auto& c : cases) {
    Motor m(c.model, 1000, 0x07);
    Request r = fullRes();
    r.DPI = c.dpi;
    // The empty image list is fine only because no scan is made.
    EXPECT_EQ(testutil::errorText([&] { m.f.s.SubLine(bg, m.scans({}), r); }), c.text);
    EXPECT_TRUE(m.f.dev->calls.empty());
    EXPECT_TRUE(m.scanCoils.empty());
  }
}

TEST(SubLine, SimulatorHasNoMotorRAM) {
  auto sim = NewSim(2);
  std::unique_ptr<Device> dev = NewSimulatedScanner(sim);
  Scanner s = Scanner::Open(dev);
  Request r;
  r.DPI = 2900;
  r.Window = {800, 3000, 64, 48};
  int scans = 0;
  const std::string text = testutil::errorText([&] {
    s.SubLine(
        bg,
        [&](const Request& q) {
          ++scans;
          return s.Scan(bg, q);
        },
        r);
  });
  // Only the prefix is compared, which places the failure between the first scan and the second
  // without fixing its wording.
  EXPECT_EQ(text.rfind("sub-line: ", 0), 0u) << text;
  EXPECT_EQ(scans, 1);
  // The failure has to come before the coil byte is written, as the undo doesn't run on this path.
  EXPECT_EQ(sim->Commands()[opWriteBuffer], 0);
}

// ---- The measured offset and the interleave ----

Image shiftedRows(const Image& img, double dy, const std::string& dir) {
  char srt[64];
  // The SRT arguments are origin 0,0, scale 1, angle 0 and new origin 0,dy: a pure vertical shift,
  // downwards for a positive dy. The single quotes keep the shell from splitting them.
  std::snprintf(srt, sizeof srt, "'0,0 1 0 0,%g'", dy);
  // Direct Catmull-Rom interpolation: ImageMagick's default elliptical
  // resampling of a distortion moves sub-pixel shifts by about 0.01 line.
  return testing::Converted(
      img, std::string("-filter point -interpolate catrom -virtual-pixel edge -distort SRT ") + srt, dir);
}

TEST(LineOffset, AgainstImageMagickShifts) {
  if (!testutil::haveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  testutil::TempDir dir;
  const Image first = Textured(200, 160, 12, 8, false, 4);
  // Content moved down by 0.42 line: row y of the second shows the first's
  // row y - 0.42.
  const Image early = shiftedRows(first, 0.42, dir.path());
  // lineOffset compares the first's row j with the second's row j - o. Here the second shows the
  // first's row j at j + 0.42, so o is -0.42. Candidates lie 1/200 line apart, so the tolerance is
  // two of them.
  EXPECT_NEAR(lineOffset(first, early), -0.42, 0.01);
  const Image late = shiftedRows(first, -0.3, dir.path());
  EXPECT_NEAR(lineOffset(first, late), 0.3, 0.01);
  EXPECT_NEAR(lineOffset(first, first), 0, 0.01);
  // The picture itself drawn 0.42 line lower.
  EXPECT_NEAR(lineOffset(first, Textured(200, 160, 12, 8, false, 4, 0.42)), -0.42, 0.01);

  // SubLine uses a measured offset near the expected -0.5 and replaces one
  // far from it.
  const Image far = shiftedRows(first, 0.2, dir.path());
  EXPECT_NEAR(lineOffset(first, far), -0.2, 0.01);
  Motor m(ModelLS40, 1000, 0x07);
  // -0.42 is 0.08 from the expected -0.5, within the tolerance of 0.15, so it is used; -0.2 below
  // is 0.3 away and gives way to -0.5.
  EXPECT_EQ(m.f.s.SubLine(bg, m.scans({first, early}), fullRes()).Pix,
            InterleaveAt(first, early, lineOffset(first, early)).Pix);
  Motor m2(ModelLS40, 1000, 0x07);
  EXPECT_EQ(m2.f.s.SubLine(bg, m2.scans({first, far}), fullRes()).Pix, InterleaveAt(first, far, -0.5).Pix);
}

TEST(InterleaveAt, IdenticalScansAtHalfALine) {
  Image a = Textured(50, 40, 12, 9, true);
  a.Focus = 42;
  // An offset of -0.5 makes the row shift 0.5 + 0.5 = 1, so the second scan is read at whole rows
  // and nothing is blended vertically.
  const Image out = InterleaveAt(a, a, -0.5);
  EXPECT_EQ(out.W, 100);
  EXPECT_EQ(out.H, 80);
  EXPECT_EQ(out.Bits, 12);
  EXPECT_EQ(out.Focus, 42);
  EXPECT_EQ(out.Exposure, a.Exposure);
  // InterleaveAt shifts the odd rows sideways by this value; the row comparisons below hold to
  // within 1 only while it is close to zero.
  EXPECT_LT(std::abs(Register(a, a, 4).DX), 0.01);
  ASSERT_EQ(out.IR.size(), 100u * 80u);
  // Row 2i + 1 is the first's row i + 1 (the last row repeats): after
  // widening, output row 2i + 1 equals output row 2i + 2.
  const size_t row = 3 * 100;
  for (int i = 0; i < 40; ++i) {
    const size_t odd = row * size_t(2 * i + 1);
    // For the last i there is no row 2i + 2, so row 79 is compared with row 78, both showing the
    // first's row 39.
    const size_t next = row * size_t(i + 1 < 40 ? 2 * i + 2 : 2 * i);
    for (size_t k = 0; k < row; ++k) ASSERT_NEAR(out.Pix[odd + k], out.Pix[next + k], 1) << i << " " << k;
    for (size_t k = 0; k < 100; ++k) {
      // next is an offset into Pix; dividing it by row gives back the row number, as IR has one
      // sample per pixel and not three.
      ASSERT_NEAR(out.IR[100 * size_t(2 * i + 1) + k], out.IR[100 * (next / row) + k], 1) << i << " " << k;
    }
  }
  // Even rows are the first scan, widened.
  std::vector<double> g(50);
  for (int x = 0; x < 50; ++x) g[size_t(x)] = a.Pix[3 * size_t(x) + 1];
  const auto wide = widenRow(g, 12);
  // Exact equality is right here: the first scan's rows get neither gain nor resampling before
  // they are widened.
  for (size_t j = 0; j < 100; ++j) EXPECT_EQ(out.Pix[3 * j + 1], wide[j]) << j;
}

TEST(InterleaveAt, GainsSizesAndInfrared) {
  Image a = Textured(30, 20, 12, 10, true);
  Image dark = a;
  // The integer halving drops the low bit of odd values, so the gain is only about 2 and the
  // comparison below needs some slack.
  for (auto& v : dark.Pix) v = uint16_t(v / 2);
  dark.IR.clear();  // only one scan has infrared: none in the result
  const Image out = InterleaveAt(a, dark, -0.5);
  EXPECT_TRUE(out.IR.empty());
  const Image same = InterleaveAt(a, a, -0.5);
  // The gain (about 2) brings the darker scan to the first's level.
  for (size_t k = 0; k < out.Pix.size(); ++k) ASSERT_NEAR(out.Pix[k], same.Pix[k], 4) << k;
  // A second scan of zeros keeps gain 1.
  Image black = a;
  std::fill(black.Pix.begin(), black.Pix.end(), 0);
  const Image withBlack = InterleaveAt(a, black, -0.5);
  // The output is 60 pixels wide, so this is the first sample of row 1. Without the check for a
  // zero sum the gain would be infinite, and infinity times 0 is not a number.
  EXPECT_EQ(withBlack.Pix[3 * 60 * 1], 0);  // row 1 comes from the black scan
  Image other = Textured(30, 21, 12, 11);
  EXPECT_EQ(testutil::errorText([&] { InterleaveAt(a, other, -0.5); }), "interleave: the scans differ in size");
}

TEST(InterleaveAt, FullFrameSize) {
  Image a;
  a.W = 1000;
  a.H = 1500;
  a.Bits = 14;
  a.DPI = 2900;
  a.Pix.assign(3 * 1000 * 1500, 5000);
  const Image out = InterleaveAt(a, a, -0.5);
  EXPECT_EQ(out.W, 2000);
  EXPECT_EQ(out.H, 3000);
  EXPECT_EQ(out.DPI, 5800);
  // Interpolating equal samples gives the same value at every position, so each output sample must
  // be 5000 whatever shift Register finds in a flat picture.
  EXPECT_EQ(out.Pix, std::vector<uint16_t>(3 * 2000 * 3000, 5000));
}

TEST(WidenRow, MatchesImageMagickCatrom) {
  if (!testutil::haveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  testutil::TempDir dir;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> v(0, 65535);
  // Lengths 1 and 2 have fewer samples than the four taps, so several taps fall on the same end
  // sample.
  for (int len : {1, 2, 5, 64, 301}) {
    std::vector<uint16_t> row(static_cast<size_t>(len));
    for (auto& s : row) s = uint16_t(v(rng));
    // ImageMagick's resize renormalises the kernel at the ends of a row
    // instead of repeating the end samples: the row is handed over with its
    // end samples repeated twice (the kernel's reach), and the middle of the
    // result compared.
    std::vector<uint16_t> padded{row.front(), row.front()};
    padded.insert(padded.end(), row.begin(), row.end());
    padded.insert(padded.end(), {row.back(), row.back()});
    testutil::writeFile(dir / "row.pgm", testing::PGMRow(padded));
    ASSERT_EQ(testutil::run("/usr/bin/convert " + (dir / "row.pgm") + " -filter Catrom -resize 200%x100% -depth 16 " +
                            (dir / "wide.pgm")),
              0);
    const auto want = testing::ReadNetpbm(testutil::readFile(dir / "wide.pgm"));
    // Two samples added at each end make len + 4, doubled to 2 * len + 8; the first 4 wide samples
    // come from the left padding, hence the j + 4 below.
    ASSERT_EQ(want.W, 2 * len + 8);
    const std::vector<double> d(row.begin(), row.end());
    const auto got = widenRow(d, 16);
    for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want.samples[j + 4], 1) << len << " " << j;
  }
}

TEST(CatmullRom, Formula) {
  const std::vector<double> v{0, 10, 20, 40};
  EXPECT_DOUBLE_EQ(catmullRom(v, 1), 10);
  // The neighbours are 0, 10, 20 and 40 with u = 0.5: the inner terms are -10 and 10, so 10 + 0.25
  // * (20 + 0.5 * (-10 + 0.5 * 10)) = 14.375.
  EXPECT_DOUBLE_EQ(catmullRom(v, 1.5), 14.375);  // 10 + 0.25*(20 + 0.5*(... ))
  // Far outside the sequence all four indices clamp to the same end sample, so the result is that
  // sample and not an extrapolation.
  EXPECT_DOUBLE_EQ(catmullRom(v, -5), 0);
  EXPECT_DOUBLE_EQ(catmullRom(v, 9), 40);
  EXPECT_DOUBLE_EQ(catmullRom({}, 1), 0);
}

}  // namespace
}  // namespace pelorin::coolscan
