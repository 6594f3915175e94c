// The later boards' mechanics: pins to motors, sensors, and the
// LS-8000/9000 axis and scene.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coolemu/asic40.h"
#include "coolemu/board.h"
#include "coolemu/film.h"
#include "coolemu/setup.h"

namespace pelorin::coolemu {
namespace {

constexpr size_t KiB = 1024;

std::vector<uint8_t> dump(std::vector<std::string> texts) {
  std::vector<uint8_t> img(512 * KiB, 0xFF);
  size_t at = 0x100;
  for (auto& t : texts) {
    std::memcpy(img.data() + at, t.data(), t.size());
    at += 0x100;
  }
  return img;
}

struct Pins {
  Board& b;
  void tpc(int ch, int port, uint8_t v) { b.Chip->TPCStep(b.Chip->User, ch, port, v); }
  void out(int port, uint8_t v) { b.Chip->PortOut(b.Chip->User, port, v); }
  uint8_t in(int port) { return b.Chip->PortIn(b.Chip->User, port); }
  uint16_t adc(int ch) { return b.Chip->ADC(b.Chip->User, ch); }
};

TEST(Mech, LS40FamilySensors) {
  auto b = NewLS50(dump({}));
  Pins p{*b};
  EXPECT_EQ(b->scanPos, 18627);
  EXPECT_EQ(b->Adapter, 4);
  EXPECT_EQ(b->Strip.PhaseUnits, 2.5);
  EXPECT_EQ(b->Strip.Phases, (std::vector<uint8_t>{0x01, 0x05, 0x04, 0x06, 0x02, 0x0A, 0x08, 0x09}));
  struct Case {
    int64_t adapter;
    uint8_t portC;
  };
  for (const Case c : {Case{0, 0x7F}, Case{1, 0xDF}, Case{2, 0xEF}, Case{3, 0xE7}, Case{4, 0xFF}, Case{5, 0xFF}}) {
    b->Adapter = c.adapter;
    EXPECT_EQ(p.in(12), c.portC) << c.adapter;
    EXPECT_EQ(p.in(11), 0xFF);
  }
  // Adapter 4: every A/D channel reads 300.
  b->Adapter = 4;
  for (int ch = 0; ch < 8; ch++) EXPECT_EQ(p.adc(ch), 300) << ch;
  // The strip feeder's sensors with adapter 1.
  b->Adapter = 1;
  EXPECT_EQ(p.adc(5), 300);
  b->Strip.Insert();
  EXPECT_EQ(p.adc(5), 900);
  EXPECT_EQ(p.adc(7), 300);
  b->Strip.Lead = b->Strip.AN7() + 1;
  EXPECT_EQ(p.adc(7), 900);
  EXPECT_EQ(p.adc(6), 300);
}

TEST(Mech, LS40FocusAndHomeInterrupt) {
  auto b = NewLS40(std::vector<uint8_t>(4096, 0xFF), std::vector<uint8_t>(64 * KiB, 0xFF));
  Pins p{*b};
  b->Chip->Write8(0xFFFFF4, 0x80);  // ISCR: IRQ7 edge-sensed
  // Quadrature on port B, timer channel 1: 00 01 11 10 is q 0 3 2 1, down.
  for (uint8_t v : {0, 1, 3, 2}) p.tpc(1, 11, v);
  EXPECT_EQ(b->LS40Focus->Pos, -3);
  EXPECT_EQ(b->Chip->Reg(0xFFFFF6) & 0x80, 0);
  b->LS40Focus->Pos = 58;
  for (uint8_t v : {3, 1}) p.tpc(1, 11, v);  // q 1 -> 2 -> 3, up 2: reaches 60, home
  EXPECT_EQ(b->LS40Focus->Pos, 60);
  EXPECT_EQ(b->Chip->Reg(0xFFFFF6) & 0x80, 0x80);
  // Blur: |Pos + 60| / 12.
  EXPECT_DOUBLE_EQ(b->ASIC40->Blur(b->ASIC40->User), 10.0);
  // Other channels or ports do not reach the focus.
  p.tpc(0, 11, 1);
  p.tpc(1, 10, 1);
  EXPECT_EQ(b->LS40Focus->Pos, 60);
}

TEST(Mech, LS5000) {
  auto b = NewLS50(dump({"LS-5000 ED"}));
  Pins p{*b};
  EXPECT_EQ(b->Model, "LS-5000");
  EXPECT_EQ(b->scanPos, 200);
  EXPECT_EQ(b->ASIC40->OffsetWord, -16);
  EXPECT_EQ(b->ASIC40->OffsetBase, 3000);
  EXPECT_EQ(b->ASIC40->ExpScale, 27);
  EXPECT_EQ(b->ASIC40->ScanGain, 0.8);
  EXPECT_EQ(b->LS40Focus->Pos, 25);
  // The carriage follows the firmware: a signed big-endian word times 2.
  auto step = [&](uint32_t pc) { b->Chip->OnStep(b->Chip->User, pc); };
  struct Case {
    uint32_t pc;
    uint16_t word;
    int64_t move;
  };
  for (const Case c : {Case{0x3212A, 0xFFFE, -4}, Case{0x3212A, 0x0003, 6}, Case{0x3213E, 0xFFFE, 4},
                       Case{0x3213E, 0x8000, 65536}, Case{0x32156, 0x1234, 2}, Case{0x32164, 0x1234, -2},
                       Case{0x3212C, 0x1234, 0}}) {
    b->Write8(0x40371C, uint8_t(c.word >> 8));
    b->Write8(0x40371D, uint8_t(c.word));
    b->scanPos = 1000;
    step(c.pc);
    EXPECT_EQ(b->scanPos - 1000, c.move) << std::hex << c.pc << " " << c.word;
  }
  // Carriage home sensor on port 8.
  b->scanPos = 279;
  EXPECT_EQ(p.in(8), 0xEF);
  b->scanPos = 280;
  EXPECT_EQ(p.in(8), 0xFF);
  EXPECT_EQ(p.in(12), 0xFF);
  // The focus: pins 0 and 3 of the low half of timer channel 1.
  for (uint8_t v : {0x01, 0x09, 0x08, 0x00, 0x01}) p.tpc(1, 1, uint8_t(v | 0x06));
  EXPECT_EQ(b->LS40Focus->Pos, 29);
  EXPECT_EQ(b->LS40Focus->Steps, 4);
  p.tpc(1, 1, 0x08);  // 0x01 -> 0x08: two on, no move
  EXPECT_EQ(b->LS40Focus->Pos, 29);
  p.tpc(1, 1, 0x09);  // back one
  EXPECT_EQ(b->LS40Focus->Pos, 28);
  p.tpc(1, 2, 0x08);  // the high half is not the focus
  EXPECT_EQ(b->LS40Focus->Pos, 28);
  // ADC channel 0: 100 while the focus is in 0..49.
  EXPECT_EQ(p.adc(0), 100);
  b->LS40Focus->Pos = 50;
  EXPECT_EQ(p.adc(0), 900);
  b->LS40Focus->Pos = -1;
  EXPECT_EQ(p.adc(0), 900);
  EXPECT_EQ(p.adc(1), 300);
  b->LS40Focus->Pos = 68;
  EXPECT_DOUBLE_EQ(b->ASIC40->Blur(b->ASIC40->User), 1.0);
  // The scene: the open light path without film, the slide with it.
  auto scene = [&](double x, double y) { return b->ASIC40->Scene(b->ASIC40->User, 1, x, y); };
  EXPECT_EQ(scene(3000, 1000), 1.0);
  b->SetFilm(true);
  b->Chip->CPU.Cycles = 1;
  const double k = 27.0 / 29.0;
  EXPECT_EQ(scene(3000, 1000), SlideScene(1, 0.725 * k * 3000, 0.725 * k * (7690 - 2000) + 1221));
  b->Adapter = 0;
  EXPECT_EQ(scene(3000, 1000), 1.0);
}

TEST(Mech, LS8000AxisHolderAndMotors) {
  auto b = NewLS8000(dump({"Nikon   LS-", "LS-8000 ED"}));
  Pins p{*b};
  EXPECT_EQ(b->ASIC40->OffsetWord, 4);
  EXPECT_EQ(b->ASIC40->OffsetBase, 768);
  EXPECT_EQ(b->ASIC40->CaptureMax, 0);
  TableStepper& axis = *b->LS8000Axis;
  EXPECT_EQ(axis.Pos, 2000);
  // The axis on channel 0, low half: a forward table step is -1.
  p.tpc(0, 1, 0x0E);
  p.tpc(0, 1, 0x04);
  EXPECT_EQ(axis.Pos, 1999);
  EXPECT_EQ(b->scanPos, 1999);
  // Cannot go below 0 or above 200000.
  axis.Pos = 1;
  p.tpc(0, 1, 0x20);  // index 1 -> 3: two steps forward
  EXPECT_EQ(axis.Pos, 0);
  axis.Pos = 199999;
  p.tpc(0, 1, 0x04);  // 3 -> 1: two back, +2
  EXPECT_EQ(axis.Pos, 200000);
  EXPECT_EQ(b->scanPos, 200000);

  // Port 6, bit by bit.
  axis.Pos = 5;
  EXPECT_EQ(p.in(6), 0x7F);  // axis > 0: bit 7 low on the LS-8000
  axis.Pos = 0;
  EXPECT_EQ(p.in(6), 0xF7);  // at 0: bit 3 low
  EXPECT_EQ(p.in(5), 0xFF);
  b->LS8000M2->Pos = 100;
  b->InsertHolder();
  EXPECT_EQ(b->ls8000HolderAt, 100);
  EXPECT_EQ(p.in(6), 0xD7);  // holder in: bit 5 low; m2 near: bit 2 high
  for (int64_t m2 : {500, -300}) {
    b->LS8000M2->Pos = m2;  // exactly 400 away
    EXPECT_EQ(p.in(6), 0xD3) << m2;
  }
  b->LS8000M2->Pos = 499;
  EXPECT_EQ(p.in(6), 0xD7);
  b->LS8000M3->Pos = 50;
  EXPECT_EQ(p.in(6), 0x97);

  // m2 on channel 2, high half: one IRQ0 pulse for every step.
  b->Chip->Write8(0xFF0000 + h8::H8S2357.ISCRH + 1, 0x01);  // IRQ0 edge-sensed
  const uint32_t isr = 0xFF0000 + h8::H8S2357.ISR;
  p.tpc(2, 2, 0x05);
  EXPECT_EQ(b->Chip->Reg(isr) & 1, 0);  // the first pattern only places m2
  p.tpc(2, 2, 0x09);
  EXPECT_EQ(b->Chip->Reg(isr) & 1, 1);
  EXPECT_EQ(b->LS8000M2->Pos, 500);
  // m3 on channel 1, high half; the blur follows it.
  b->LS8000M3->Pos = 0;
  for (uint8_t v : {0x50, 0x90, 0xA0}) p.tpc(1, 2, uint8_t(v | 0x0F));
  EXPECT_EQ(b->LS8000M3->Pos, 2);
  EXPECT_DOUBLE_EQ(b->ASIC40->Blur(b->ASIC40->User), 514.0 / 24);
}

TEST(Mech, LS9000PortSevenAndM2Pulses) {
  auto b = NewLS8000(dump({"Nikon   LS-", "LS-9000 ED"}));
  Pins p{*b};
  EXPECT_EQ(b->ASIC40->CaptureMax, 10000);
  EXPECT_EQ(b->LS9000AxisDrive->Cur, 0xFF);
  EXPECT_EQ(p.in(6) & 0x80, 0);  // holder out
  b->InsertHolder();
  EXPECT_EQ(p.in(6) & 0x80, 0x80);
  // m2's sensor pulses only where m2 crosses 40.
  b->Chip->Write8(0xFF0000 + h8::H8S2357.ISCRH + 1, 0x01);
  const uint32_t isr = 0xFF0000 + h8::H8S2357.ISR;
  auto clear = [&] { b->Chip->Write8(isr, 0xFE); };
  const uint8_t cyc[4] = {0x0C, 0x0D, 0x0F, 0x0E};
  b->LS8000M2->Pos = 37;
  p.tpc(2, 2, cyc[0]);
  struct Step {
    int idx;
    int64_t pos;
    bool pulse;
  };
  for (const Step s : {Step{1, 38, false}, Step{2, 39, false}, Step{3, 40, true}, Step{0, 41, false},
                       Step{3, 40, false}, Step{2, 39, true}}) {
    clear();
    p.tpc(2, 2, cyc[s.idx]);
    EXPECT_EQ(b->LS8000M2->Pos, s.pos);
    EXPECT_EQ((b->Chip->Reg(isr) & 1) != 0, s.pulse) << s.pos;
  }
}

TEST(Mech, LS9000MicroSteppedAxis) {
  auto b = NewLS8000(dump({"Nikon   LS-", "LS-9000 ED"}));
  Pins p{*b};
  TableStepper& axis = *b->LS8000Axis;
  // Latch a current code on pins 1, strobe it on pins 2 (bit 7 toggles).
  auto drive = [&](uint8_t code, uint8_t pol) {
    p.tpc(0, 1, code);
    p.tpc(0, 2, uint8_t((b->LS9000AxisDrive->strobe ^ 0x80) | pol));
  };
  drive(0x0F, 0);  // the first code only places the angle
  EXPECT_EQ(axis.Pos, 2000);
  drive(0xF0, 0);  // a quarter cycle back: -16 sixty-fourths, -4 steps
  EXPECT_EQ(axis.Pos, 1996);
  EXPECT_EQ(b->scanPos, 1996);
  EXPECT_EQ(b->ls9000Fine, 1996 * 4);
  EXPECT_EQ(axis.Steps, 1);
  // The same strobe level again does nothing.
  p.tpc(0, 2, b->LS9000AxisDrive->strobe);
  EXPECT_EQ(axis.Pos, 1996);
  // Port writes reach the same pins (trigger -1).
  p.out(1, 0x0F);
  p.out(2, uint8_t(b->LS9000AxisDrive->strobe ^ 0x80));
  EXPECT_EQ(axis.Pos, 2000);
  // The axis moved by someone else: the fine count catches up first.
  axis.Pos = 3;
  drive(0xF0, 0);
  EXPECT_EQ(axis.Pos, 0);
  drive(0x0F, 1);  // a negated: angle 48, another -16
  EXPECT_EQ(axis.Pos, 0);  // limited at 0
  EXPECT_EQ(b->ls9000Fine, 0);
  // m3 on pins 2: stepped only by timer channel 1 with the drive idle.
  b->LS9000AxisDrive->Cur = 0xFF;
  b->LS8000M3->Sync(0);
  const uint8_t strobe = b->LS9000AxisDrive->strobe;
  for (uint8_t v : {0x00, 0x01, 0x03}) p.tpc(1, 2, uint8_t(strobe | v));
  EXPECT_EQ(b->LS8000M3->Pos, 2);
  b->LS9000AxisDrive->Cur = 0x0F;
  p.tpc(1, 2, uint8_t(strobe | 0x02));
  EXPECT_EQ(b->LS8000M3->Pos, 2);  // synced, not stepped
  b->LS9000AxisDrive->Cur = 0xFF;
  p.tpc(0, 2, uint8_t(strobe | 0x00));  // timer channel 0: synced
  EXPECT_EQ(b->LS8000M3->Pos, 2);
  p.tpc(1, 2, uint8_t(strobe | 0x01));
  EXPECT_EQ(b->LS8000M3->Pos, 3);
}

TEST(Mech, LS8000Scene) {
  auto ls8000 = NewLS8000(dump({"Nikon   LS-", "LS-8000 ED"}));
  auto ls9000 = NewLS8000(dump({"Nikon   LS-", "LS-9000 ED"}));
  const double k = 27.0 / 29.0;
  EXPECT_EQ(ls8000->ls8000Scene(0, 5000, 0), 1.0);  // no holder
  ls8000->InsertHolder();
  ls9000->InsertHolder();
  struct Case {
    int64_t pos;
    double x;
    double want;
  };
  for (const Case c : {Case{7473, 8751.98, 0.3}, Case{8271, 8751.98 + 472.4, 0.3}, Case{8000, 8751.98 + 472.5, 0.02},
                       Case{8000, 8751.98 - 2 * 1574.8031496062993, 0.3},
                       Case{8000, 8751.98 - 1574.8031496062993, 0.02},
                       Case{8000, 8751.98 - 3 * 1574.8031496062993, 0.02}, Case{8000, 100, 0.02}}) {
    ls8000->LS8000Axis->Pos = c.pos;
    EXPECT_EQ(ls8000->ls8000Scene(1, c.x, 12345), c.want) << c.pos << " " << c.x;
  }
  for (int64_t pos : {7472, 8272, 40000}) {
    ls8000->LS8000Axis->Pos = pos;
    ls9000->LS8000Axis->Pos = pos;
    EXPECT_EQ(ls8000->ls8000Scene(2, 6000, 0),
              SlideScene(2, (double(pos) - 23000) / 4.1 * 0.725 * k, 0.725 * k * (6000 - 4659) + 1221));
    EXPECT_EQ(ls9000->ls8000Scene(2, 6000, 999),
              SlideScene(2, (double(pos) - 28696) / 4.1 * 0.725 * k, 0.725 * k * (6000 - 4659) + 1221));
  }
  // The front end reaches it; y is ignored.
  EXPECT_EQ(ls8000->ASIC40->Scene(ls8000->ASIC40->User, 2, 6000, 1), ls8000->ls8000Scene(2, 6000, 77));
}

}  // namespace
}  // namespace pelorin::coolemu
