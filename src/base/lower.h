// Lower-casing as Go's strings.ToLower does it: each character by its
// Unicode simple lower-case mapping (Unicode 14.0.0, the version of the
// base library's other tables), with U+0130 mapping to "i".
#pragma once

#include <string>
#include <string_view>

namespace pelorin::base {

// The simple lower-case mapping of one character; r itself when it has none.
char32_t ToLowerRune(char32_t r);

// Lower-cases every character; a byte that is not valid UTF-8 becomes
// U+FFFD, so two texts compare as the same characters would.
std::string ToLower(std::string_view s);

}  // namespace pelorin::base
