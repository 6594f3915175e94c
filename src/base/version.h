// The program's display name and version: one pair, used by -version, the
// start-up log line and every protocol identity.
#pragma once

#include <string_view>

namespace pelorin::base {

inline constexpr std::string_view kProductName = "Pelorin AI";
inline constexpr std::string_view kVersion = "1.0.12";

}  // namespace pelorin::base
