// Deterministic noise shared by the emulated front-end chips and the
// emulated film, so that every emulated scan is reproducible bit for bit.
#pragma once

#include <cstdint>

namespace pelorin::coolemu {

// A value in [-1, 1] from three integers: s = a*104729 + b*7919 + c in
// wrapping 64-bit arithmetic, its low 32 bits mixed with the first two
// 32-bit primes of xxHash32, then (h mod 20001) / 10000 - 1. Inline: the
// front ends call it several times for every sample.
inline double hash(int64_t a, int64_t b, int64_t c) {
  // Unsigned arithmetic: the products wrap modulo 2^64 as intended.
  const uint64_t s = uint64_t(a) * 104729u + uint64_t(b) * 7919u + uint64_t(c);
  uint32_t h = uint32_t(s);
  h *= 0x9E3779B1u;
  h ^= h >> 15;
  h *= 0x85EBCA77u;
  h ^= h >> 13;
  return double(h % 20001u) / 10000 - 1;
}

// The fixed response factor of sensor pixel x in channel c, 0.97 .. 1.03.
inline double prnu(int64_t channel, int64_t x) { return 1 + 0.03 * hash(x, channel, 1299709); }

// The defocused scene value at (x, y): scene itself below a blur radius of
// 0.5 pixels, else the mean of a cross-shaped box of samples spaced
// max(blur/3, 0.5) apart from -blur to +blur along both axes.
double defocus(double (*scene)(void* user, int c, double x, double y), void* user, int c, double x, double y,
               double blur);

// Temporal noise of line number lines at the given key (the pixel's x).
inline double noise(int64_t lines, int64_t key) { return hash(lines, key, 9097963); }

}  // namespace pelorin::coolemu
