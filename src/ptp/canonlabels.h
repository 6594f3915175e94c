// Display texts of Canon exposure codes (ISO speed, shutter time, aperture)
// and the shutter time a code stands for.
//
// Canon codes run in eighths of a stop: shutter code 56 is 1 s and larger
// codes are shorter; aperture code 8 is f/1 and 16 codes make one stop of
// aperture (a factor of 2 in f-number squared); ISO code 72 is ISO 100 and 8
// codes double it. Labels show the nearest nominal value of the camera's
// scale ("1/250", "f/5.6", "1600").
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pelorin::ptp {

// Seconds of a shutter code: 0 below 16 (bulb and untimed codes), else
// 2^((56 - code) / 8).
double TvSeconds(uint32_t code);
// "Bulb" (12), "Auto" (0, all ones), "2.5\"" from 0.3 s up, else "1/250".
std::string TvLabel(uint32_t code);
// "--" (0, all ones), else "f/5.6".
std::string AvLabel(uint32_t code);
// "Auto" (0), else "1600".
std::string ISOLabel(uint32_t code);
// The entry of table nearest to x on a logarithmic scale (|ln(entry/x)|,
// strictly smaller wins, so ties keep the earlier entry); the first entry
// when no distance is finite (x is 0, negative, infinite or NaN). table must
// not be empty.
double nominal(std::span<const double> table, double x);

}  // namespace pelorin::ptp
