// SHA-256 (FIPS 180-4) of a byte string, the one digest helper of the
// system: cache keys, model identities and checksums all come from here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelorin::base {

// The digest as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::span<const uint8_t> data);
std::string SHA256Hex(std::string_view data);

}  // namespace pelorin::base
