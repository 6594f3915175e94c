// Deterministic noise shared by the emulated front-end chips and the
// emulated film, so that every emulated scan is reproducible bit for bit.
#pragma once

#include <cstdint>

namespace pelorin::coolemu {

// A value in [-1, 1] from three integers: s = a*104729 + b*7919 + c in
// wrapping 64-bit arithmetic, its low 32 bits mixed with the first two
// 32-bit primes of xxHash32, then (h mod 20001) / 10000 - 1.
double hash(int64_t a, int64_t b, int64_t c);

// The fixed response factor of sensor pixel x in channel c, 0.97 .. 1.03.
double prnu(int64_t channel, int64_t x);

// The defocused scene value at (x, y): scene itself below a blur radius of
// 0.5 pixels, else the mean of a cross-shaped box of samples spaced
// max(blur/3, 0.5) apart from -blur to +blur along both axes.
double defocus(double (*scene)(void* user, int c, double x, double y), void* user, int c, double x, double y,
               double blur);

// Temporal noise of line number lines at the given key (the pixel's x).
double noise(int64_t lines, int64_t key);

}  // namespace pelorin::coolemu
