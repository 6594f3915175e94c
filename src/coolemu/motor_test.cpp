// The stepper-motor models.
#include "coolemu/motor.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelorin::coolemu {
namespace {

TEST(Stepper, LearnsItsCycle) {
  Stepper s;
  // The fifth pattern repeats the first and closes the cycle. The four changes counted while
  // learning make Pos 4.
  for (uint8_t v : {1, 2, 4, 8, 1}) s.Phase(v);
  EXPECT_TRUE(s.learned);
  EXPECT_EQ(s.cycle, (std::vector<uint8_t>{1, 2, 4, 8}));
  EXPECT_EQ(s.Pos, 4);
  s.Phase(8);
  EXPECT_EQ(s.Pos, 3);
  s.Phase(2);  // two entries on: +2, counted once
  EXPECT_EQ(s.Pos, 5);
  // Four steps while learning, one back, and one double step.
  EXPECT_EQ(s.Steps, 6);
  s.Phase(0);  // all coils off: never a step
  s.Phase(4);
  EXPECT_EQ(s.Pos, 5);
  // 0x14 masked with 0x0F is 4, the same as last, so Phase returns early.
  s.Phase(0x14);  // pins outside the mask are ignored
  EXPECT_EQ(s.Pos, 5);
}

TEST(Stepper, HomePoint) {
  Stepper s;
  s.HomeAfter = 120;
  for (uint8_t v : {1, 2, 4, 8, 1}) s.Phase(v);
  const uint8_t back[] = {8, 4, 2, 1};
  // Learning ended at Pos 4 on pattern 1, so 124 backward steps reach -120, where step() records
  // the home point.
  for (int i = 0; s.Pos > -120; i++) s.Phase(back[i % 4]);
  EXPECT_EQ(s.homeSide, -1);
  EXPECT_EQ(s.homePos, -120);
  struct Case {
    int64_t pos;
    bool at;
    int64_t from;
  } cases[] = {{-120, true, 0}, {-121, true, -1}, {-119, false, 1}, {46, false, 166}, {-286, true, -166}};
  // Pos is written directly, so the home point stays at -120 and the signs can be checked on both
  // sides: 46 gives -1 * (-120 - 46) = 166.
  for (auto c : cases) {
    s.Pos = c.pos;
    EXPECT_EQ(s.AtHome(), c.at) << c.pos;
    EXPECT_EQ(s.FromHome(), c.from) << c.pos;
  }
  // With HomeAfter 0, homeSide stays 0 and FromHome multiplies out to 0.
  Stepper none;
  EXPECT_FALSE(none.AtHome());
  EXPECT_EQ(none.FromHome(), 0);
}

TEST(GrayStepper, Quadrature) {
  GrayStepper g;
  g.HomeAt = 2;
  EXPECT_FALSE(g.Phase(0));  // first index only recorded
  struct Case {
    uint8_t v;
    bool moved;
    int64_t pos;
  } cases[] = {{2, true, 1}, {3, true, 2}, {3, false, 2}, {2, true, 1}, {1, false, 1} /* two apart */};
  // The patterns map to indexes 1, 2, 2, 1, 3 after the first 0; the last is two away from 1, so
  // it is not counted.
  for (auto c : cases) {
    EXPECT_EQ(g.Phase(c.v), c.moved) << int(c.v);
    EXPECT_EQ(g.Pos, c.pos) << int(c.v);
  }
  g.Pos = 2;
  EXPECT_TRUE(g.AtHome());
}

TEST(TableStepper, Moves) {
  struct Case {
    uint8_t first, second;
    bool moved;
    int64_t pos;
  } cases[] = {{0x05, 0x0A, true, 2 * -1}, {0x05, 0x06, true, -1 * -1}, {0x05, 0x09, true, -1},
               {0x05, 0x05, false, 0},     {0x05, 0x33, false, 0}};
  // 0x0A is index 2, and 2 is not above n / 2, so it stays +2 and Dir makes it -2. 0x06 is index
  // 3, folded to -1, which Dir turns into +1.
  for (auto c : cases) {
    TableStepper t;
    t.Table = {0x05, 0x09, 0x0A, 0x06};
    t.Mask = 0x0F;
    t.Dir = -1;
    t.Phase(c.first);
    EXPECT_EQ(t.Phase(c.second), c.moved) << int(c.second);
    EXPECT_EQ(t.Pos, c.pos) << int(c.second);
    if (c.second == 0x33) {
      EXPECT_EQ(t.idx, 0);  // unknown: idx kept
    }
  }
}

TEST(TableStepper, ClampsAndLastMatch) {
  TableStepper t;
  t.Table = {1, 2, 3, 4, 5, 6, 7, 8};
  t.Mask = 0xFF;
  t.Min = 0;
  t.Max = 1;
  t.Phase(1);
  t.Phase(2);
  t.Phase(3);
  // The second step is cut off at Max but still counted in Steps.
  EXPECT_EQ(t.Pos, 1);
  EXPECT_EQ(t.Steps, 2);
  t.Phase(6);  // a jump of 3: ignored, but the index follows
  EXPECT_EQ(t.Pos, 1);
  EXPECT_EQ(t.idx, 5);
  t.Phase(1);  // 6 -> 1 is -5 mod 8 = 3 forward: ignored too
  EXPECT_EQ(t.Pos, 1);
  TableStepper d;
  d.Table = {1, 2, 1, 3};
  d.Mask = 0xFF;
  d.Phase(1);
  EXPECT_EQ(d.idx, 2);  // the last matching index
  d.Sync(1);
  EXPECT_EQ(d.idx, 0);  // Sync takes the first, without a step
  EXPECT_EQ(d.Steps, 0);
}

TEST(MicroStepper, ElectricalAngle) {
  struct Case {
    uint8_t code, pol;
    int64_t want;
  } cases[] = {{0x0F, 0, 0}, {0xF0, 0, -16}, {0x0F, 0, 16}, {0x0F, 1, 32}, {0x12, 0, 0}, {0x99, 2, -24}};
  // One motor runs through the rows, so each result depends on the rows before it. The angle
  // indexes are 16, 0, 16, 48, then unchanged for the unknown 0x12, then 24. A change of exactly
  // 32 stays positive.
  MicroStepper m;
  for (auto c : cases) EXPECT_EQ(m.Set(c.code, c.pol), c.want) << int(c.code) << " " << int(c.pol);
  EXPECT_EQ(m.Cur, 0x99);
  EXPECT_EQ(currentStep(0xF2), 15);
  EXPECT_EQ(currentStep(0x10), -1);
}

}  // namespace
}  // namespace pelorin::coolemu
