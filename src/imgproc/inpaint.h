// Healing: fills the pixels a defect mask marks from the clean pixels
// around them by a push-pull pyramid in the natural logarithm of light, and
// gives each filled pixel grain that matches the picture's own grain curve
// at that brightness (grain.h), so healed areas look like their
// surroundings.
//
// The picture is cut into 256 x 256 tiles on a grid from its origin; only
// tiles whose own area holds a marked pixel are worked on, each from a
// context region of up to 96 pixels around it, on worker threads that end
// before Inpaint returns. The grain noise of a tile depends only on the
// tile's position, so healing the same picture with the same mask twice
// gives identical pictures.
//
// The fill of a tile is defined as pushPull over its whole context region,
// but is worked out only on small windows around the tile's defects (near
// defects share one), grown until every marked pixel's value is fixed by
// cells inside the window: the same bits as the whole region gives, so
// defects that touch heal exactly as their union. Inside a window only the
// cells those values rest on are worked out. Only a tile whose region
// holds an infinite or NaN sample, or whose holes need the pyramid's
// coarsest level, fills its whole region.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "imgproc/grain.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

// Heals, in place, the colour samples of picture where mask (W*H bytes,
// non-zero = marked, index y*W + x) is set; every other sample and the IR
// plane keep their bits. Pixels whose whole context region is masked have
// nothing to be filled from and keep their values. A mask whose length is
// not W*H, or a picture whose Pix is not 3*W*H samples, leaves the picture
// as it is.
void Inpaint(RGB& picture, std::span<const uint8_t> mask);

// The push-pull fill of a w x h plane: values holds 3 interleaved channels
// per pixel, weights one per pixel (1 known, 0 unknown, anything between
// partly known). Answers a new plane of 3*w*h floats in which known pixels
// keep their values and unknown ones take a smooth fill from coarser
// levels; without any weight at all every sample is 0. Neither input is
// changed; their lengths must be 3*w*h and w*h.
std::vector<float> pushPull(std::span<const float> values, std::span<const float> weights, int w, int h);

// The noise source of one tile: standard normal deviates from a generator
// of our own, so the sequence for a seed is the same with every compiler and
// library. The seed of the tile at (x0, y0) is y0*1000003 + x0 in 64 bits.
class normalSource {
 public:
  explicit normalSource(int64_t seed);
  double Next();

 private:
  uint64_t next64();
  uint64_t s_[4];
  double spare_ = 0;
  bool hasSpare_ = false;
};

// The tile origins Inpaint works on, row of tiles by row of tiles: those
// whose own area holds a marked pixel. mask must hold W*H bytes.
std::vector<std::array<int, 2>> inpaintTiles(std::span<const uint8_t> mask, int W, int H);

inline constexpr int kInpaintTile = 256;
inline constexpr int kInpaintMargin = 96;

}  // namespace pelorin::imgproc
