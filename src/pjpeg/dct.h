// The encoder's integer forward DCT.
#pragma once

#include <array>
#include <cstdint>

namespace pelorin::pjpeg {

// 64 coefficients or samples in natural order: (u, v) at index 8*v + u.
using Block = std::array<int32_t, 64>;

// Transforms a block of samples 0..255 in place into 8 times the DCT
// coefficients of T.81 (within rounding), with the level shift of -128
// folded into the DC term: all 255 gives DC 8128, all 0 gives -8192. The
// arithmetic wraps in 32 bits and every right shift is arithmetic, so the
// result is defined for any input.
void fdct(Block& b);

}  // namespace pelorin::pjpeg
