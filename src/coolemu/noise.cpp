#include "coolemu/noise.h"

namespace pelorin::coolemu {

double hash(int64_t a, int64_t b, int64_t c) {
  // Unsigned arithmetic: the products wrap modulo 2^64 as intended.
  const uint64_t s = uint64_t(a) * 104729u + uint64_t(b) * 7919u + uint64_t(c);
  uint32_t h = uint32_t(s);
  h *= 0x9E3779B1u;
  h ^= h >> 15;
  h *= 0x85EBCA77u;
  h ^= h >> 13;
  return double(h % 20001u) / 10000 - 1;
}

double prnu(int64_t channel, int64_t x) { return 1 + 0.03 * hash(x, channel, 1299709); }

double defocus(double (*scene)(void* user, int c, double x, double y), void* user, int c, double x, double y,
               double blur) {
  if (blur < 0.5) return scene(user, c, x, y);
  const double step = blur / 3 > 0.5 ? blur / 3 : 0.5;
  double sum = 0;
  int n = 0;
  for (double d = -blur; d <= blur; d += step) {
    sum += scene(user, c, x + d, y) + scene(user, c, x, y + d);
    n += 2;
  }
  return sum / n;
}

double noise(int64_t lines, int64_t key) { return hash(lines, key, 9097963); }

}  // namespace pelorin::coolemu
