// Small helpers shared by the storage routes (archive.cpp, offline.cpp,
// compress.cpp, integrity.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::server {

// A byte count as short text for job output, with binary units:
// "%.2f GB" from 2^30 bytes, "%.1f MB" from 2^20, "%.0f KB" from 1024,
// else "%d B" (negative counts too).
std::string human(int64_t n);

// Two archive paths name the same file: the library's exact comparison of
// cleaned paths (Linux file names are case-sensitive).
bool samePathFS(std::string_view a, std::string_view b);

}  // namespace pelorin::server
