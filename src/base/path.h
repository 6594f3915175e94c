// Lexical path cleaning, shared by the roll archive's member names and the
// library's folder and archive paths.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::base {

// Lexical cleaning of a slash-separated path, as Go's path.Clean: repeated
// separators, "." elements and each element followed by ".." removed, ".."
// at the root dropped, no trailing separator, "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace pelorin::base
