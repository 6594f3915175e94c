// Pieces shared by the JSON layer's .cpp files (not part of its interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::base::json::internal {

// Go's limit on nesting of objects and arrays.
inline constexpr size_t kMaxDepth = 10000;

enum class ScanMode {
  First,  // the first value; what follows is not looked at (request bodies)
  Whole,  // exactly one value with white space around it (files)
};

// Checks the syntax of the JSON value at the start of text (after white
// space) and returns the offset just past it. Throws Error with Go's texts:
// "invalid character 'x' looking for beginning of value", ...; at the end of
// input "EOF" / "unexpected EOF" (First) or "unexpected end of JSON input"
// (Whole). Iterative: depth is bounded by kMaxDepth, not by the stack.
size_t Scan(std::string_view text, ScanMode mode);

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence at p (1..4), or 0 when the bytes there
// are not valid UTF-8 (Go's utf8.DecodeRune rules: no overlongs, no
// surrogates, nothing above U+10FFFF). n > 0 bytes are available.
int Utf8Length(const unsigned char* p, size_t n);


}  // namespace pelorin::base::json::internal
