// The mechanics of the later boards: which chip pins drive which motor,
// what the firmware's sensors read, and (LS-8000/9000) how the carriage
// axis becomes the scene's line position.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "coolemu/asic40.h"
#include "coolemu/board.h"
#include "coolemu/film.h"

namespace pelorin::coolemu {

namespace {

constexpr double k = 27.0 / 29.0;  // 2700 / 2900 dpi
constexpr double k4000 = 0.725;    // 2900 / 4000 dpi

// The hooks below recover their board through this unchecked cast, so the user pointer that the
// chip and the ASIC40 pass must be a Board*.
Board& board(void* u) { return *static_cast<Board*>(u); }

// H8/3003 pulse-output ports.
constexpr int kPortA = 10, kPortB = 11;
// H8S pulse-output halves.
constexpr int kLow = 1, kHigh = 2;

// ---- LS-40, LS-4000, LS-50 ----

void ls40TPCStep(void* u, int channel, int port, uint8_t v) {
  Board& b = board(u);
  if (channel == 1 && port == kPortB) {
    // Interrupt 7 follows AtHome() and is refreshed only when Phase() returns true.
    if (b.LS40Focus && b.LS40Focus->Phase(v) && b.Chip) b.Chip->SetIRQ(7, b.LS40Focus->AtHome());
  } else if (channel == 0 && port == kPortA) {
    b.scanPhase(v);
  } else if (channel == 2 && port == kPortB && b.Adapter == 1) {
    // The strip motor's patterns sit in the high nibble: 0x90 reaches Tick() as 0x09.
    b.Strip.Tick(uint8_t(v >> 4));
  }
}

uint16_t ls40ADC(void* u, int channel) {
  Board& b = board(u);
  return b.Adapter == 1 ? StripADC(b.Strip, channel) : 300;
}

uint8_t ls40PortIn(void* u, int port) {
  Board& b = board(u);
  if (port != 12) return 0xFF;
  if (b.Adapter == 0) return 0x7F;
  // The adapter's identification bits pull pins 3 + i low.
  uint8_t id = 0;
  // Adapter 1 gives 0x04 << 3 = 0x20 and so reads 0xDF; 2 reads 0xEF and 3 reads 0xE7. The
  // remaining numbers leave all pins high.
  switch (b.Adapter) {
    case 1: id = 0x04; break;
    case 2: id = 0x02; break;
    case 3: id = 0x03; break;
    default: id = 0; break;
  }
  return uint8_t(0xFF & ~(id << 3));
}

// ---- LS-5000 ----

double ls5000Scene(void* u, int c, double x, double y) {
  Board& b = board(u);
  if (b.Adapter == 0) return 1.0;
  // The line axis runs backwards on this model, at twice the scale.
  if (b.HasFilm()) return SlideScene(c, k4000 * k * x, k4000 * k * (7690 - 2 * y) + 1221);
  return 1.0;
}

double ls5000Blur(void* u) {
  Board& b = board(u);
  return b.LS40Focus ? std::abs(double(b.LS40Focus->Pos - 65)) / 3 : 0;
}

void ls5000TPCStep(void* u, int channel, int half, uint8_t v) {
  if (channel != 1 || half != kLow) return;
  Board& b = board(u);
  static constexpr uint8_t kPhases[4] = {0x01, 0x09, 0x08, 0x00};
  const uint8_t p = v & 0x09;
  int64_t d = -1;
  for (int64_t i = 3; i >= 0; i--) {
    if (kPhases[i] == p) {
      d = i;
      break;
    }
  }
  if (d < 0) return;
  // scanIdx holds the focus motor's phase index on this model.
  if (b.scanIdx >= 0 && b.LS40Focus) {
    // The index difference modulo 4 gives the direction: 3 to 0 is 1, a step forward, and 0 to 3
    // is 3, a step back. A jump of 2 has no direction, so Pos stays.
    const int64_t m = (d - b.scanIdx + 4) % 4;
    if (m == 1) {
      b.LS40Focus->Pos++;
      b.LS40Focus->Steps++;
    } else if (m == 3) {
      b.LS40Focus->Pos--;
      b.LS40Focus->Steps++;
    }
  }
  // Stored even without a move, so the first pattern after start-up, when scanIdx is -1, only sets
  // the reference.
  b.scanIdx = d;
}

// The carriage follows four firmware addresses; the signed word at
// 0x40371C is the move.
void ls5000OnStep(void* u, uint32_t pc) {
  switch (pc) {
    case 0x3212A:
    case 0x3213E: {
      Board& b = board(u);
      // The cast keeps the sign: 0xFFFE is -2 and moves the carriage by -4 at the first address,
      // by +4 at the second.
      const int64_t w = int16_t(b.read16(0x40371C));
      b.scanPos += pc == 0x3212A ? 2 * w : -2 * w;
      return;
    }
    case 0x32156: board(u).scanPos += 2; return;
    case 0x32164: board(u).scanPos -= 2; return;
    default: return;
  }
}

uint16_t ls5000ADC(void* u, int channel) {
  Board& b = board(u);
  if (channel != 0) return 300;
  const int64_t pos = b.LS40Focus ? b.LS40Focus->Pos : 0;
  return pos >= 0 && pos <= 49 ? 100 : 900;
}

uint8_t ls5000PortIn(void* u, int port) {
  if (port == 8 && board(u).scanPos < 280) return 0xEF;  // carriage home sensor
  return 0xFF;
}

// ---- LS-8000, LS-9000 ----

bool isLS9000(const Board& b) { return b.Model == "LS-9000"; }

double ls8000SceneFn(void* u, int c, double x, double y) { return board(u).ls8000Scene(c, x, y); }

double ls8000Blur(void* u) {
  Board& b = board(u);
  return b.LS8000M3 ? std::abs(double(b.LS8000M3->Pos - 516)) / 24 : 0;
}

void ls8000TPCStep(void* u, int channel, int half, uint8_t v) {
  Board& b = board(u);
  const bool ls9000 = isLS9000(b);
  if (ls9000 && (channel == 0 || channel == 1) && (half == kLow || half == kHigh)) {
    b.ls9000Pins(channel, half, v);
    return;
  }
  if (channel == 0 && half == kLow) {
    b.LS8000Axis->Phase(v);
    b.scanPos = b.LS8000Axis->Pos;
  } else if (channel == 2 && half == kHigh) {
    // Taken before Phase() moves the motor, to find a crossing: on the LS-9000, 39 to 40 pulses
    // the interrupt and 40 to 41 does not.
    const int64_t before = b.LS8000M2->Pos;
    if (!b.LS8000M2->Phase(v) || !b.Chip) return;
    const int64_t after = b.LS8000M2->Pos;
    // The LS-9000's m2 sensor pulses only where m2 crosses 40.
    if (!ls9000 || (before < 40) != (after < 40)) {
      b.Chip->SetIRQ(0, true);
      b.Chip->SetIRQ(0, false);
    }
  } else if (channel == 1 && half == kHigh) {
    b.LS8000M3->Phase(v);
  }
}

void ls9000PortOut(void* u, int port, uint8_t v) {
  if (port == 1 || port == 2) board(u).ls9000Pins(-1, port, v);
}

uint8_t ls8000PortIn(void* u, int port) {
  if (port != 6) return 0xFF;
  Board& b = board(u);
  uint8_t v = 0xFF;
  const int64_t axis = b.LS8000Axis->Pos;
  // Sensors pull their bits low. Bit 7 differs by model: low without a holder on the LS-9000, low
  // with the axis above 0 otherwise. An LS-8000 with the axis at 2000, no holder and m3 at 0 reads
  // 0x7F.
  if (isLS9000(b) ? !b.LS8000Holder : axis > 0) v &= ~0x80;
  if (axis <= 0) v &= ~0x08;
  if (b.LS8000Holder) {
    v &= ~0x20;
    if (std::abs(b.LS8000M2->Pos - b.ls8000HolderAt) >= 400) v &= ~0x04;
  }
  if (b.LS8000M3->Pos >= 50) v &= ~0x40;
  return v;
}

TableStepper tableStepper(const char* name, std::vector<uint8_t> table, uint8_t mask, int64_t dir, int64_t pos,
                          int64_t lo, int64_t hi) {
  TableStepper t;
  t.Name = name;
  t.Table = std::move(table);
  t.Mask = mask;
  t.Dir = dir;
  t.Pos = pos;
  t.Min = lo;
  t.Max = hi;
  return t;
}

}  // namespace

void Board::ls40Mech() {
  GrayStepper focus;
  focus.Name = "focus";
  focus.HomeAt = 60;
  LS40Focus = focus;
  Stepper scan;
  scan.Name = "scan";
  Motors = {{"scan", scan}};
  scanTable = {0x30, 0x10, 0x24, 0x02, 0x07, 0x03, 0x25, 0x11, 0x39, 0x19, 0x2D, 0x0B, 0x0E, 0x0A, 0x2C, 0x18};
  scanTableFlash = false;
  scanIdx = -1;
  scanPos = 13536;
  scanMin = -30000;
  scanMax = 30000;
  Strip = NewStrip();
  Strip.Phases = {0x01, 0x05, 0x04, 0x06, 0x02, 0x0A, 0x08, 0x09};
  Strip.PhaseUnits = 2.5;
  // Adapter 4 matches no case in ls40PortIn(), so its pins read high, and ls40TPCStep() ticks no
  // strip.
  Adapter = 4;
  Chip->TPCStep = ls40TPCStep;
  Chip->ADC = ls40ADC;
  Chip->PortIn = ls40PortIn;
}

void Board::ls5000Mech() {
  ASIC40->OffsetWord = -16;
  ASIC40->OffsetBase = 3000;
  ASIC40->ExpScale = 27;
  ASIC40->ScanGain = 0.8;
  Adapter = 4;
  ASIC40->Scene = ls5000Scene;
  ASIC40->Blur = ls5000Blur;
  Stepper scan;
  scan.Name = "scan";
  Motors = {{"scan", scan}};
  scanIdx = -1;
  scanPos = 200;
  GrayStepper focus;
  focus.Name = "focus";
  focus.Pos = 25;
  LS40Focus = focus;
  Chip->PortOut = [](void*, int, uint8_t) {};
  Chip->TPCStep = ls5000TPCStep;
  Chip->OnStep = ls5000OnStep;
  Chip->ADC = ls5000ADC;
  Chip->PortIn = ls5000PortIn;
}

void Board::ls8000Mech() {
  const bool ls9000 = isLS9000(*this);
  ASIC40->OffsetWord = 4;
  ASIC40->OffsetBase = 768;
  if (ls9000) ASIC40->CaptureMax = 10000;
  LS8000Axis = tableStepper("axis", {0x0E, 0x04, 0x4A, 0x20, 0xE2, 0xA0, 0xCA, 0x84, 0x9E, 0x94, 0xDA, 0xB0, 0x72,
                                     0x30, 0x5A, 0x14},
                            0xFF, -1, 2000, 0, 200000);
  if (ls9000) {
    MicroStepper drive;
    // 0xFF is the idle value that ls9000Pins() requires before the timer may step m3.
    drive.Cur = 0xFF;
    LS9000AxisDrive = drive;
    LS8000M2 = tableStepper("m2", {0x0C, 0x0D, 0x0F, 0x0E}, 0x0F, 1, 0, 0, 0);
    LS8000M3 = tableStepper("m3", {0x00, 0x01, 0x03, 0x02}, 0x03, 1, 0, 0, 0);
  } else {
    LS8000M2 = tableStepper("m2", {0x05, 0x09, 0x0A, 0x06}, 0x0F, 1, 0, 0, 0);
    LS8000M3 = tableStepper("m3", {0x50, 0x90, 0xA0, 0x60}, 0xF0, 1, 0, 0, 0);
  }
  Chip->TPCStep = ls8000TPCStep;
  if (ls9000) Chip->PortOut = ls9000PortOut;
  Chip->PortIn = ls8000PortIn;
  ASIC40->Scene = ls8000SceneFn;
  ASIC40->Blur = ls8000Blur;
}

// The timer hook passes its channel as trigger and the port hook passes -1; pins 1 and 2 mean the
// same pin group from either. Group 1 only latches the drive value, and a change of bit 7 in group
// 2, in either direction, applies it.
void Board::ls9000Pins(int trigger, int pins, uint8_t v) {
  if (!LS9000AxisDrive || !LS8000Axis || !LS8000M3) return;
  MicroStepper& drive = *LS9000AxisDrive;
  TableStepper& axis = *LS8000Axis;
  if (pins == 1) {
    drive.Cur = v;
    return;
  }
  if ((v & 0x80) != drive.strobe) {
    drive.strobe = v & 0x80;
    const int64_t d = drive.Set(drive.Cur, v & 3);
    if (d != 0) {
      // ls9000Fine counts quarter steps. When its whole steps no longer match Pos, the axis was
      // moved elsewhere and the fraction is dropped: 8003 is kept with Pos 2000 but becomes 8004
      // with Pos 2001.
      if (ls9000Fine / 4 != axis.Pos) ls9000Fine = axis.Pos * 4;
      const int64_t f = ls9000Fine + d;
      ls9000Fine = f;
      int64_t pos = f >> 2;  // rounded down
      // At an end stop the fraction is reset with the position: from 0, a d of -1 gives pos -1,
      // limited to 0, and ls9000Fine returns to 0, so no travel builds up beyond the stop.
      const int64_t limited = std::clamp(pos, axis.Min, axis.Max);
      if (limited != pos) {
        pos = limited;
        ls9000Fine = pos * 4;
      }
      axis.Pos = pos;
      axis.Steps++;
      scanPos = pos;
    }
  }
  if (pins != 2) return;
  // Axis polarity changes share these pins: only an idle axis drive lets
  // the timer's patterns step m3.
  if (trigger == 1 && drive.Cur == 0xFF) {
    LS8000M3->Phase(v);
  } else {
    // Port writes (trigger -1) and channel 0 land here even when the drive is idle, so they never
    // reach Phase().
    LS8000M3->Sync(v);
  }
}

double Board::ls8000Scene(int c, double x, double) const {
  if (!LS8000Holder || !LS8000Axis) return 1.0;
  const double pos = double(LS8000Axis->Pos);
  // Both end positions belong to the calibration window. Outside it the axis position becomes the
  // scene's first coordinate, so on the LS-8000 a position of 23410 gives 410 / 4.1 * 0.675 =
  // 67.5.
  if (pos < 7473 || pos > 8271) {
    const double c0 = Model == "LS-9000" ? 28696 : 23000;
    return SlideScene(c, (pos - c0) / 4.1 * k4000 * k, k4000 * k * (x - 4659) + 1221);
  }
  // A calibration window of the holder: a 6 mm opening centred 55.575 mm
  // along the sensor (4000 pixels per inch), and the openings 10 mm apart
  // below it chosen by the mask 2.
  constexpr double centre = 8751.976377952757, half = 472.4409448818898, pitch = 157.48031496062993;
  if (std::abs(x - centre) < half) return 0.3;
  constexpr int mask = 2;
  // Mask 2 has only bit 1 set, so i = 1 opens one window 20 mm below the centre, from about 5129.9
  // to 6074.8.
  for (int i = 0; i < 4; i++) {
    if ((mask >> i & 1) && std::abs(x - (centre - (i + 1) * 10 * pitch)) < half) return 0.3;
  }
  return 0.02;
}

}  // namespace pelorin::coolemu
