// A PNG writer for 16-bit RGBA pictures (the simulated camera's files).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelorin::camera {

// Encodes a w × h picture of 16-bit samples, red, green, blue and alpha
// interleaved row by row (4·w·h of them, native byte order), as one PNG
// file at zlib level 1, the fastest compression. Samples are written
// big-endian, as PNG stores them. Throws base::Error ("png: ...") when
// libpng refuses.
std::vector<uint8_t> EncodePNG16(int w, int h, std::span<const uint16_t> rgba);

}  // namespace pelorin::camera
