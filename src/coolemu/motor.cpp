/*
 * Each motor model keeps the last pattern or index it saw and turns the distance to the next one,
 * measured round the cycle, into a move. The first pattern just sets that reference. A jump too
 * large to count still moves the reference, so the next move is measured from where the coils
 * really are.
 */
#include "coolemu/motor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace pelorin::coolemu {

namespace {

// Index of v in c, or -1.
int64_t find(const std::vector<uint8_t>& c, uint8_t v) {
  const auto it = std::find(c.begin(), c.end(), v);
  return it == c.end() ? -1 : int64_t(it - c.begin());
}

int64_t mod(int64_t a, int64_t n) { return ((a % n) + n) % n; }

// The coil current codes of one 16-step quarter wave, by step.
constexpr std::array<uint8_t, 17> kCodes = {0x0F, 0x2F, 0x3F, 0x4E, 0x5D, 0x6C, 0x7B, 0x8A, 0x99,
                                            0xA8, 0xB7, 0xC6, 0xD5, 0xE4, 0xF3, 0xF2, 0xF0};

// Inverts kCodes once at start-up; bytes that are not codes keep -1.
const std::array<int8_t, 256> kStepOf = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kCodes.size(); i++) t[kCodes[i]] = int8_t(i);
  return t;
}();

}  // namespace

int currentStep(uint8_t code) { return kStepOf[code]; }

void Stepper::step(int64_t d) {
  Pos += d;
  Steps++;
  if (homeSide == 0 && HomeAfter > 0 && std::abs(Pos) >= HomeAfter) {
    homeSide = Pos < 0 ? -1 : 1;
    homePos = Pos;
  }
}

void Stepper::Phase(uint8_t v) {
  if (Mask == 0) Mask = 0x0F;
  v &= Mask;
  if (!started) {
    started = true;
    last = v;
    return;
  }
  // A zero pattern falls through to the end and becomes last, so the pattern after it has nothing
  // to be compared with and moves nothing.
  if (v == last && v != 0) return;
  if (v != 0 && last != 0) {
    if (learned) {
      const int64_t i = find(cycle, last), j = find(cycle, v);
      if (i >= 0 && j >= 0) {
        const int64_t n = int64_t(cycle.size());
        if (mod(j - i, n) == 1) {
          step(1);
        } else if (mod(i - j, n) == 1) {
          step(-1);
        } else if (mod(j - i, n) == 2) {
          // In a four-entry cycle, two apart looks the same both ways and counts as forward; in a
          // longer one, two back moves nothing.
          step(2);
        }
      }
    } else {
      if (cycle.empty()) cycle.push_back(last);
      if (v == cycle.front() && cycle.size() >= 4) {
        learned = true;
      } else if (find(cycle, v) < 0) {
        cycle.push_back(v);
      }
      step(1);  // while learning every change counts forward
    }
  }
  last = v;
}

bool Stepper::AtHome() const {
  if (homeSide != 0) return homeSide * (Pos - homePos) >= 0;
  return HomeAfter > 0 && std::abs(Pos) >= HomeAfter;
}

int64_t Stepper::FromHome() const { return homeSide * (homePos - Pos); }

bool GrayStepper::Phase(uint8_t v) {
  static constexpr int64_t kIndex[4] = {0, 3, 1, 2};
  const int64_t n = kIndex[v & 3];
  bool moved = false;
  if (q >= 0) {
    // Index 0 to 3 gives d = 3, one step back; d = 2 has no direction and is dropped.
    const int64_t d = mod(n - q, 4);
    if (d == 1 || d == 3) {
      Pos += d == 1 ? 1 : -1;
      Steps++;
      moved = true;
    }
  }
  q = n;
  return moved;
}

bool TableStepper::Phase(uint8_t v) {
  const uint8_t p = v & Mask;
  int64_t b = -1;
  for (size_t i = 0; i < Table.size(); i++) {
    // No break here: if a pattern occurs twice, the last index wins.
    if (Table[i] == p) b = int64_t(i);
  }
  if (b < 0) return false;
  bool moved = false;
  if (ok) {
    const int64_t n = int64_t(Table.size());
    int64_t d = mod(b - idx, n);
    // With eight entries, index 0 to 7 gives 7, folded to -1.
    if (d > n / 2) d -= n;
    if (d != 0 && d >= -2 && d <= 2) {
      Pos += d * Dir;
      if (Min != Max) Pos = std::clamp(Pos, Min, Max);
      Steps++;
      moved = true;
    }
  }
  idx = b;
  ok = true;
  return moved;
}

void TableStepper::Sync(uint8_t v) {
  const int64_t i = find(Table, uint8_t(v & Mask));
  if (i < 0) return;
  idx = i;
  ok = true;
}

int64_t MicroStepper::Set(uint8_t code, uint8_t pol) {
  Cur = code;
  Pol = pol & 3;
  const int s = currentStep(code);
  // An unknown code still updates Cur and Pol but leaves the angle alone.
  if (s < 0) return 0;
  const double theta = s * std::numbers::pi / 32;
  double a = std::cos(theta), b = std::sin(theta);
  if (Pol & 1) a = -a;
  if (Pol & 2) b = -b;
  // Code 0x0F has theta 0, so atan2(1, 0) is a quarter turn, index 16; 0xF0 gives index 0.
  const int64_t e = mod(int64_t(std::round(std::atan2(a, b) / (std::numbers::pi / 32))), 64);
  int64_t r = 0;
  if (ok) {
    r = mod(e - idx, 64);
    if (r > 32) r -= 64;
  }
  idx = e;
  ok = true;
  return r;
}

}  // namespace pelorin::coolemu
