// The front-end chip: line synthesis, table corrections, groups, output
// cells and the DAC routing, on a board with the LS-2000 RAM blocks.
#include "coolemu/asic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "coolemu/film.h"
#include "coolemu/noise.h"
#include "coolemu/testing/rig.h"
#include "h8/chip.h"

namespace pelorin::coolemu {
namespace {

constexpr uint32_t R = 0x200000;

struct Fixture {
  std::unique_ptr<Board> b = testing::LS2000Rig();
  ASIC& a = *b->ASIC;
  void reg(uint32_t off, uint32_t v, int width = 1) {
    for (int k = width - 1; k >= 0; k--) b->Write8(R + off + uint32_t(width - 1 - k), uint8_t(v >> (8 * k)));
  }
  // span, first pixel, step, LEDs, exposure, switches.
  void setup(uint32_t span, uint32_t first, uint32_t step, uint8_t leds, uint32_t exposure, uint8_t proc) {
    reg(0x80, span, 2);
    reg(0x82, first, 2);
    reg(0x86, step - 1);
    reg(0x87, leds);
    reg(0x88, exposure, 3);
    reg(0x84, proc);
  }
  void put16(uint32_t a, uint16_t v) {
    b->Write8(a, uint8_t(v >> 8));
    b->Write8(a + 1, uint8_t(v));
  }
  void cmd(uint8_t v) { reg(0x71, v); }
  // One line: start and stop an exposure.
  void line() {
    cmd(0xC0);
    cmd(0x80);
  }
  uint16_t word(const std::vector<uint8_t>& d, size_t i) { return uint16_t(d[2 * i] << 8 | d[2 * i + 1]); }
};

uint32_t expect(double X) {
  const double r = std::round(X);
  return r <= 0 ? 0 : r >= 4095 ? 4095 : uint32_t(r);
}

TEST(ASIC, SynthesisesALineThroughTheBus) {
  Fixture f;
  f.setup(64, 100, 2, 0x10 | 0x40, 2000, 0xE0);
  f.reg(0x8E, 0x000100, 3);
  f.line();
  ASSERT_EQ(f.a.lines.size(), 1u);
  const auto& d = f.a.lines[0].data;
  ASSERT_EQ(d.size(), 64u);
  for (size_t i = 0; i < 32; i++) {
    const int64_t x = 100 + int64_t(i) * 2;
    const double S = 1.0 * 2000 * 0.0225 * 1.0 * prnu(0, x) + 1.0 * 2000 * 0.0225 * 1.0 * prnu(2, x);
    EXPECT_EQ(f.word(d, i), expect(S + 0 + 3 * noise(0, x))) << i;
  }
  // The same bytes landed in bank A at the destination.
  EXPECT_EQ(std::vector<uint8_t>(f.b->rams[1].mem.begin() + 0x100, f.b->rams[1].mem.begin() + 0x140), d);
  EXPECT_EQ(f.a.Lines, 1);
}

TEST(ASIC, SpanLimits) {
  Fixture f;
  f.setup(8192, 0, 1, 0x10, 100, 0xE0);
  f.line();
  ASSERT_EQ(f.a.lines.size(), 1u);
  EXPECT_EQ(f.a.lines[0].data.size(), 8192u);
  // A span below the step gives nothing at all.
  Fixture g;
  g.setup(3, 0, 4, 0x10, 100, 0xE0);
  g.line();
  EXPECT_TRUE(g.a.lines.empty());
  EXPECT_EQ(g.a.Lines, 0);
  EXPECT_EQ(g.b->rams[1].mem[0], 0);
}

TEST(ASIC, TablesDarkAndNoLED) {
  Fixture f;
  f.setup(4, 35, 1, 0x00, 5000, 0x60);  // black only
  f.a.daCom = 200;
  f.a.daCh = 0;
  const double dk = (200 - 101.5) * 15.4 + (0 - 235) * 0.68;
  EXPECT_DOUBLE_EQ(f.a.dark(), dk);
  f.put16(0xA00000, 100);
  f.put16(0xA00002, 5000);
  f.line();
  const auto& d = f.a.lines[0].data;
  for (int64_t x = 35; x <= 37; x++) EXPECT_EQ(f.word(d, size_t(x - 35)), expect(dk + 3 * noise(0, x) - 100)) << x;
  EXPECT_EQ(f.word(d, 3), 0);  // x 38 uses index 1
  f.a.daCom = 0;
  EXPECT_EQ(f.a.dark(), 0.0);

  // Gain then output table, masked to 12 bits; table pages move the tables.
  Fixture g;
  g.setup(2, 0, 1, 0x00, 0, 0x80);
  g.a.daCom = 150;
  g.a.daCh = 235;
  g.reg(0x95, 1);
  g.reg(0x96, 2);
  g.put16(0xA01000, uint16_t(-2048));
  for (uint32_t v = 0; v < 4096; v++) g.put16(0xA02000 + 2 * v, uint16_t(0xF000 | (4095 - v)));
  g.line();
  const double X = ((150 - 101.5) * 15.4 + 3 * noise(0, 0)) * (-2048 + 4095) / 4095;
  EXPECT_EQ(g.word(g.a.lines[0].data, 0), 4095 - expect(X));
}

TEST(ASIC, AnalogGainAndDACFollowThePorts) {
  Fixture f;
  f.b->Chip = h8::NewChip(f.b.get());
  f.b->Chip->Write8(0xFFFFCB, 0x04);
  f.a.writeDAC(77);
  f.b->Chip->Write8(0xFFFFCB, 0x00);
  f.a.writeDAC(99);
  EXPECT_EQ(f.a.daCh, 77);
  EXPECT_EQ(f.a.daCom, 99);
  f.b->Chip->Write8(0xFFFFD7, 0x02);
  ASSERT_EQ(f.b->Chip->Reg(0xFFFFD7) & 2, 2);
  std::vector<std::string> texts;
  f.a.User = &texts;
  f.a.OnLine = [](void* u, const std::string& t) { static_cast<std::vector<std::string>*>(u)->push_back(t); };
  f.setup(2, 40, 1, 0x10, 1000, 0xE0);
  f.line();
  const double S = 1000 * 0.0225 * 2.0919 * prnu(0, 40);
  EXPECT_EQ(f.word(f.a.lines[0].data, 0), expect(S + f.a.dark() + 3 * noise(0, 40)));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].substr(0, 62), "line 0: leds 10 da 99/77 gain 2.09 exp 1000 proc e0 pitch 1 n ");
}

TEST(ASIC, StatusAndLatching) {
  Fixture f;
  f.reg(0x72, 0x55);
  EXPECT_EQ(f.b->Read8(R + 0x72), 0);
  EXPECT_EQ(f.b->Read8(R + 0x87), 0);
  f.setup(2, 40, 1, 0x10, 1000, 0xE0);
  f.cmd(0xC0);
  EXPECT_TRUE(f.a.lines.empty());
  f.reg(0x87, 0x00);  // not latched until the next start
  f.cmd(0xC0);
  ASSERT_EQ(f.a.lines.size(), 1u);
  EXPECT_GT(f.word(f.a.lines[0].data, 0), 15);  // lit: 1000 * 0.0225
  EXPECT_EQ(f.a.led, 0x00);
  // Two lines into the same bank without a stop form one group.
  f.reg(0x87, 0x10);
  f.cmd(0xC0);
  ASSERT_EQ(f.a.lines.size(), 1u);
  EXPECT_EQ(f.a.lines[0].data.size(), 8u);
  EXPECT_LT(f.word(f.a.lines[0].data, 2), 10);  // dark, latched with no LED
}

TEST(ASIC, Groups) {
  Fixture f;
  f.setup(2, 40, 1, 0x10, 1000, 0xE0);
  // Stop while idle still closes the newest group.
  f.cmd(0xC0);
  f.cmd(0xC0);
  ASSERT_FALSE(f.a.lines.back().closed);
  f.a.running = false;
  f.cmd(0x80);
  EXPECT_TRUE(f.a.lines.back().closed);
  // Five closed groups at positions 1..5: the oldest is gone.
  Fixture g;
  g.setup(2, 40, 1, 0x10, 1000, 0xE0);
  for (int p = 1; p <= 5; p++) {
    g.b->scanPos = p * 100;
    g.line();
  }
  ASSERT_EQ(g.a.lines.size(), 4u);
  EXPECT_EQ(g.a.lines.front().pos, 200);
  // Release with three closed groups: only the newest goes out.
  Fixture h;
  h.setup(2, 40, 1, 0x10, 1000, 0xE0);
  for (int p = 1; p <= 3; p++) {
    h.b->scanPos = p * 100;
    h.line();
  }
  const auto newest = h.a.lines.back().data;
  h.cmd(0x02);
  EXPECT_TRUE(h.a.lines.empty());
  EXPECT_TRUE(h.a.queue.empty());
  std::vector<uint8_t> got;
  for (auto n = h.a.Next(); n.second; n = h.a.Next()) got.push_back(n.first);
  EXPECT_EQ(got, newest);
  // Release with nothing closed does nothing; 0x80 to 0x70 drops the output.
  h.cmd(0xC0);
  h.cmd(0xC0);
  h.cmd(0x02);
  EXPECT_EQ(h.a.lines.size(), 1u);
  h.a.output({1, 2}, 0);
  h.a.queue.push_back(9);
  h.reg(0x70, 0x80);
  EXPECT_TRUE(h.a.queue.empty());
  EXPECT_TRUE(h.a.cell.empty());
  EXPECT_FALSE(h.a.Next().second);
}

TEST(ASIC, CellsAverage) {
  Fixture f;
  f.reg(0x85, 1);
  f.a.output({0, 100}, 0);
  f.a.output({0, 101}, 3);
  EXPECT_TRUE(f.a.queue.empty());
  EXPECT_EQ(f.a.Next(), std::make_pair(uint8_t(0), true));
  EXPECT_EQ(f.a.Next(), std::make_pair(uint8_t(101), true));
  EXPECT_FALSE(f.a.Next().second);

  // Pitch 0 counts as 1: positions 0-3 one cell, 4-7 the next.
  Fixture g;
  std::vector<size_t> queued;
  for (int64_t p = 0; p < 8; p++) {
    g.a.output({0, uint8_t(p)}, p);
    queued.push_back(g.a.queue.size());
  }
  EXPECT_EQ(queued, (std::vector<size_t>{0, 0, 0, 0, 2, 2, 2, 2}));
  EXPECT_EQ(g.a.queue[1], 2);  // (0+1+2+3+2)/4
  // Negative positions truncate toward zero: -3 and 3 share cell 0.
  Fixture n;
  n.a.output({0, 10}, -3);
  n.a.output({0, 20}, 3);
  EXPECT_TRUE(n.a.queue.empty());
  n.a.output({0, 20}, -4);
  EXPECT_EQ(n.a.queue.size(), 2u);

  // Two blocks at one position are two lines; a later short block is
  // averaged only where it has words.
  Fixture u;
  u.a.output({0, 100, 0, 50, 7}, 0);
  u.a.output({1, 0}, 0);
  u.a.output({0, 102}, 1);
  u.a.flushCell();
  EXPECT_EQ(std::vector<uint8_t>(u.a.queue.begin(), u.a.queue.end()),
            (std::vector<uint8_t>{0, 101, 0, 50, 0, 1, 0}));
}

TEST(ASIC, SceneAndBlur) {
  Fixture f;
  struct Ctx {
    double blur;
    int calls = 0;
  } ctx{0};
  f.a.User = &ctx;
  f.a.Scene = [](void* u, int c, double x, double y) {
    static_cast<Ctx*>(u)->calls++;
    return x + 1000 * y + 0.25 * c;
  };
  f.a.Blur = [](void* u) { return static_cast<Ctx*>(u)->blur; };
  EXPECT_EQ(f.a.sample(1, 10, 2, 0.4), 10 + 2000 + 0.25);
  // Blur 3: d = -3..3 in steps of 1, two samples each: the mean is the
  // centre for a linear scene.
  ctx.calls = 0;
  EXPECT_NEAR(f.a.sample(0, 10, 2, 3), (10 + 2000 + (10 + 2000)) / 2.0, 1e-9);
  EXPECT_EQ(ctx.calls, 14);
  // The scan line is scanPos / 4.
  f.b->scanPos = 8;
  ctx.blur = 0;
  f.setup(2, 40, 1, 0x10, 10, 0xE0);
  f.line();
  const double S = (40 + 1000 * 2.0) * 10 * 0.0225 * 1.0 * prnu(0, 40);
  EXPECT_EQ(f.word(f.a.lines[0].data, 0), expect(S + 3 * noise(0, 40)));
}

// Four-LED lines over each film, twice on fresh boards: the same bytes, and
// the film shows through (lines over the picture differ from the mount's).
TEST(ASIC, LinesFromEachFilmAreDeterministic) {
  static const PanoFilm pano = PanoStrip("xpan", "");
  using SceneFn = double (*)(void*, int, double, double);
  const SceneFn scenes[] = {
      [](void*, int c, double x, double y) { return SlideScene(c, x, y); },
      [](void*, int c, double x, double y) { return StripScene(c, x, y + 700); },
      [](void*, int c, double x, double y) { return pano.At(c, (x - 1400) * 25.4 / 2700, y + 700); },
  };
  for (SceneFn scene : scenes) {
    std::vector<std::vector<uint8_t>> runs;
    for (int run = 0; run < 2; run++) {
      Fixture f;
      f.a.Scene = scene;
      f.setup(2800, 0, 1, 0xF0, 0x001000, 0xE0);
      std::vector<uint8_t> all;
      for (int pos : {0, 1500 * 4, 3000 * 4}) {
        f.b->scanPos = pos;
        f.line();
        all.insert(all.end(), f.a.lines.back().data.begin(), f.a.lines.back().data.end());
      }
      runs.push_back(all);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(std::vector<uint8_t>(runs[0].begin(), runs[0].begin() + 5600),
              std::vector<uint8_t>(runs[0].begin() + 5600, runs[0].begin() + 11200));
  }
}

}  // namespace
}  // namespace pelorin::coolemu
