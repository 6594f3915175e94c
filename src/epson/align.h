// Registration of a separately scanned infrared plane onto the colour
// picture. The infrared pass of a flatbed runs after the colour pass, so its
// picture can lie a few pixels (and not uniformly) off the colour one.
// alignIR measures a global shift, refines it into an affine field fitted to
// per-tile shifts and resamples the plane onto the colour grid.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pelorin::epson {

// The registered plane and the displacement of the infrared picture at the
// frame centre, in pixels (right, down). plane is either a new buffer or,
// when nothing was corrected, the very input buffer.
struct alignResult {
  std::shared_ptr<const std::vector<uint16_t>> plane;
  double dx = 0, dy = 0;
};

// pix: 3*w*h interleaved RGB samples (only red is read); ir: w*h samples.
// Pure: reads its inputs, changes nothing and allocates its own working
// memory. Throws std::invalid_argument when the sizes do not match w, h.
alignResult alignIR(const std::vector<uint16_t>& pix, std::shared_ptr<const std::vector<uint16_t>> ir, int w,
                    int h);

// Runs fn(y0, y1) over rows 0..n-1 in k = min(ProcessorCount(), max(1, n/64))
// bands, one thread per band (the calling thread waits). fn must only write
// its own rows.
void ParallelRowsEpson(int n, const std::function<void(int, int)>& fn);

using mat3 = std::array<std::array<double, 3>, 3>;
using vec3 = std::array<double, 3>;
// The inverse by cofactors; false when |det| < 1e-12 (inverse unusable).
bool inv3x3(const mat3& m, mat3& out);
vec3 mulv(const mat3& m, const vec3& v);

}  // namespace pelorin::epson
