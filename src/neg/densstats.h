// The density plane of a picture of film and the percentile statistics taken
// over it.
//
// Units: densities are base-10 optical densities relative to the film base,
// D = -log10(max(v / max(base, 1e-6), 1e-5)) from the linear light value v
// (1.0 = full light). They are at most 5, 0 at the base and negative where
// the film passes more light than its base. Arithmetic is 64-bit from the
// picture's 32-bit samples.
//
// Censoring: a light value outside the measurable range 0.0025 <= v < 0.98
// (compared as 32-bit floats) is too dense to measure or clipped. Its channel
// keeps its density but loses its flag bit, so statistics can leave it out.
// A pixel with any non-finite sample is not valid at all: flag byte 0 and
// three NaN densities.
//
// Percentile rule (every percentile here): the n values of one channel are
// ordered ascending; the q-percentile is the element at index
// trunc((n - 1) * q), narrowed to a 32-bit float; no values give 0. NaN, which
// only a non-finite film base can produce, orders before every number.
//
// Ownership: a densPlane is a plain value owned by whoever built it; its
// const operations may run on any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imgproc/image.h"
#include "imgproc/measure.h"

namespace pelorin::neg {

// A pixel's densities in red, green and blue.
using Dens3 = std::array<double, 3>;
// A low and a high triple of levels (red, green, blue), 32-bit densities.
using imgproc::LevelsResult;

// Flag bits of a pixel: bit c (0 red, 1 green, 2 blue) is set when that
// channel's light value is in the measurable range, bit 3 when all three
// samples are finite (the pixel is valid).
inline constexpr uint8_t kInRange[3] = {1, 2, 4};
inline constexpr uint8_t kValid = 8;

// Density triples of chosen pixels with their pixel indexes (row * W +
// column), parallel lists in pixel order.
struct densSet {
  std::vector<Dens3> D;
  std::vector<size_t> I;
};

struct densPlane {
  int W = 0;
  int H = 0;
  std::vector<Dens3> D;    // W*H triples, row by row
  std::vector<uint8_t> V;  // W*H flag bytes

  // Pixel i is valid, in range in green and in range in channel c (0..2).
  bool usable(size_t i, int c) const {
    const uint8_t want = kValid | kInRange[1] | kInRange[c];
    return (V[i] & want) == want;
  }
  // All valid pixels.
  densSet presentSet() const;
  // The pixels usable in channel c.
  densSet fitSet(int c) const;
  // Per channel, the lo- and hi-percentiles of the valid pixels' densities,
  // censored values left out while at least half (integer halving) of the
  // valid values are uncensored, else all valid values.
  LevelsResult censoredPercentiles(double lo, double hi) const;
  // The largest, over the channels, share of valid pixels censored in that
  // channel; 0 without valid pixels.
  double maxCensoredFrac() const;
};

// The base-relative density of light value v over base light b.
double density(float v, float b);

// The plane of the whole picture against the film-base light.
densPlane newDensPlane(const imgproc::RGB& pic, const std::array<float, 3>& base);

// Per channel, the lo- and hi-percentiles of all the given triples.
LevelsResult densityPercentiles(std::span<const Dens3> pts, double lo, double hi);

// trunc((n - 1) * q) held within 0..n-1 (0 for a NaN q); n must be above 0.
size_t percentileIndex(size_t n, double q);

// The element at index trunc((n - 1) * q) of vals in ascending order (the
// index is held within 0..n-1), narrowed to float; 0 for no values. Reorders
// vals.
float percentileOf(std::span<double> vals, double q);

}  // namespace pelorin::neg
