// Natural (and base-2) logarithms of many float samples at once, with a
// floor: out[i] = float(std::log(std::max(double(in[i]), floor))), bit for
// bit the same as that scalar expression (flooredLog; flooredLog2 with
// std::log2) on every instruction set.
//
// The logarithm is taken with Highway's vectorised log (log2) in double precision
// (error a few units in the last place of a double); its float rounding is
// kept only when the double lies so far from a float rounding boundary that
// any error up to 2^-40 of its size would round the same way. The few other
// samples (about one in 30000), and every sample that is not a finite value
// above the floor, go through std::log (std::log2) itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace pelorin::imgproc {

// The scalar reference: what FlooredLogs answers for one sample.
inline float flooredLog(float v, double floor) { return static_cast<float>(std::log(std::max(double(v), floor))); }

inline float flooredLog2(float v, double floor) { return static_cast<float>(std::log2(std::max(double(v), floor))); }

// in and out must have the same length; they may be the same span. floor
// must be positive and finite. Runs on the calling thread.
void FlooredLogs(std::span<const float> in, std::span<float> out, double floor);
void FlooredLog2s(std::span<const float> in, std::span<float> out, double floor);

}  // namespace pelorin::imgproc
