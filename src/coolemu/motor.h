// Stepper-motor models: each turns the sequence of coil patterns that the
// firmware puts on a motor's pins into a position and a step count.
//
//   Stepper       learns its coil sequence from the patterns seen
//   GrayStepper   two-bit quadrature drive (pins 00, 01, 10, 11 -> 0, 3, 1, 2)
//   TableStepper  a fixed cycle of patterns
//   MicroStepper  sine/cosine current codes with two polarity bits; angles
//                 in 1/64 of an electrical cycle
//
// Patterns a model cannot place are ignored; nothing here fails. Plain
// values, used on the emulation thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::coolemu {

class Stepper {
 public:
  std::string Name;
  uint8_t Mask = 0;  // 0 becomes 0x0F at the first pattern
  std::vector<uint8_t> cycle;
  bool learned = false;
  uint8_t last = 0;
  bool started = false;
  int64_t Pos = 0;
  int64_t Steps = 0;
  int64_t homeSide = 0;  // -1 or +1 once the home point is known
  int64_t homePos = 0;
  int64_t HomeAfter = 0;  // <= 0: the home point is never established

  void Phase(uint8_t v);
  bool AtHome() const;
  int64_t FromHome() const;

 private:
  void step(int64_t d);
};

class GrayStepper {
 public:
  std::string Name;
  int64_t Pos = 0;
  int64_t Steps = 0;
  int64_t HomeAt = 0;  // the home sensor is active at Pos >= HomeAt
  int64_t q = -1;      // last quadrature index, -1 when none seen

  bool Phase(uint8_t v);
  bool AtHome() const { return Pos >= HomeAt; }
};

class TableStepper {
 public:
  std::string Name;
  std::vector<uint8_t> Table;
  uint8_t Mask = 0;
  int64_t Dir = 1;
  int64_t Pos = 0;
  int64_t Steps = 0;
  int64_t Min = 0, Max = 0;  // not applied when equal
  int64_t idx = 0;
  bool ok = false;

  bool Phase(uint8_t v);
  void Sync(uint8_t v);
};

class MicroStepper {
 public:
  uint8_t Cur = 0;
  uint8_t Pol = 0;
  uint8_t strobe = 0;
  int64_t idx = 0;
  bool ok = false;

  // The change of electrical angle (-31 .. 32), 0 when nothing can be said.
  int64_t Set(uint8_t code, uint8_t pol);
};

// The quarter-wave step (0..16) of a coil current code; -1 when the code
// is not a current code.
int currentStep(uint8_t code);

}  // namespace pelorin::coolemu
