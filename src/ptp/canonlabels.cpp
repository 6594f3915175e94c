#include "ptp/canonlabels.h"

namespace pelorin::ptp {

// Stand-ins: the code in decimal.
std::string ISOLabel(uint32_t code) { return std::to_string(code); }
std::string TvLabel(uint32_t code) { return std::to_string(code); }
std::string AvLabel(uint32_t code) { return std::to_string(code); }

}  // namespace pelorin::ptp
