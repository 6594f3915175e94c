// The one wording of a limit on a text that comes from outside (a request
// body, a file): every package that caps a text refuses it the same way.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelorin::base {

// Throws Error "<name> is longer than <max> bytes" when text is.
void CheckTextSize(std::string_view name, std::string_view text, size_t max);

}  // namespace pelorin::base
