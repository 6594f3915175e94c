/*
 * Models film moving through a feeder: Insert places the strip, each phase pattern given to Tick
 * shifts its leading edge, and the sensor readings are worked out afresh from that edge. Tick also
 * remembers the last pattern and direction, because a pattern means movement only relative to the
 * one before it.
 */
#include "coolemu/strip.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace pelorin::coolemu {

Strip NewStrip() { return Strip{}; }

uint16_t StripADC(const Strip& s, int channel) {
  switch (channel) {
    case 4: return s.Perforation() ? 300 : 900;
    case 5: return s.Covered(0) ? 900 : 300;
    case 7: return s.Covered(s.AN7()) ? 900 : 300;
    default: return 300;
  }
}

void Strip::Insert() {
  In = true;
  Lead = 150;
  dir = 0;
}

bool Strip::Covered(double p) const { return In && Lead - Length <= p && p <= Lead; }

double Strip::FilmPos(int64_t line) const {
  if (line < 921 || line > 5415) return -1;
  const double p = ScanLine - double(line - 3168);
  return Covered(p) ? Lead - p : -1;
}

bool Strip::Perforation() const {
  const double p = AN4() + 200;
  if (!Covered(p)) return true;
  const double d = Lead - p - 253;
  return d >= 0 && std::fmod(d, 506) < 211;
}

void Strip::Tick(uint8_t bits) {
  static constexpr std::array<uint8_t, 4> kDefault{0x09, 0x05, 0x06, 0x0A};
  const bool custom = !Phases.empty();
  const uint8_t* table = custom ? Phases.data() : kDefault.data();
  const int64_t m = custom ? int64_t(Phases.size()) : int64_t(kDefault.size());
  const auto lastIndex = [&](uint8_t v) {
    for (int64_t k = m - 1; k >= 0; k--) {
      if (table[k] == v) return k;
    }
    return int64_t(-1);
  };
  const uint8_t p = bits & 0x0F;
  int n = 1;
  bool recognised = false;
  if (p != phase && p != 0 && phase != 0) {
    const int64_t i = lastIndex(p), j = lastIndex(phase);
    if (i >= 0 && j >= 0) {
      // The wrapped distance gives the direction: 09 to 05 is 1, outward, while 05 to 09 is (0 - 1
      // + 4) % 4 = 3, inward.
      const int64_t d = (i - j + m) % m;
      if (d == 1) {
        dir = -1;
        recognised = true;
      } else if (d == m - 1) {
        dir = 1;
        recognised = true;
      } else if (custom && d == 2) {
        dir = -1;
        n = 2;
        recognised = true;
      } else if (custom && d == m - 2) {
        dir = 1;
        n = 2;
        recognised = true;
      }
    }
  }
  phase = p;
  if (p == 0 || dir == 0) return;
  double f;
  if (custom) {
    if (!recognised) return;
    f = n * PhaseUnits;
  } else {
    f = 5;
  }
  Moves++;
  if (!In) return;
  if (Slip != 0) f *= Slip;
  if (dir != lastDir && lastDir != 0 && Backlash > 0) slack = Backlash;
  lastDir = dir;
  // Play absorbs travel before the film moves: with Backlash 8 and steps of 5, the first three
  // steps after a reversal move it 0, 2 and 5.
  if (slack > 0) {
    const double take = std::min(slack, f);
    slack -= take;
    f -= take;
  }
  Lead += f * double(dir);
  if (Lead < -50) In = false;
}

}  // namespace pelorin::coolemu
