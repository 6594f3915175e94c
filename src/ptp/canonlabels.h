// Display texts of Canon exposure codes (ISO speed, shutter time, aperture).
//
// Stand-ins until the Canon vendor layer lands: each returns the code in
// decimal ("72"), so that callers already label their settings through
// these functions.
#pragma once

#include <cstdint>
#include <string>

namespace pelorin::ptp {

std::string ISOLabel(uint32_t code);
std::string TvLabel(uint32_t code);
std::string AvLabel(uint32_t code);

}  // namespace pelorin::ptp
