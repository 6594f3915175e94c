// Network tiles: how the grain and dust networks see a picture.
//
// A network takes square tiles of T x T pixels on a grid of C pixels (the
// core) from the picture origin; each tile reaches M = (T - C) / 2 pixels
// beyond its core on every side, and samples beyond the picture are read by
// mirroring with the edge sample repeated. A tile's input is three planes
// of T*T 32-bit floats, red, then green, then blue, each row by row:
// log2(max(v, 1e-4)) of the sample v, less the mean of that plane (summed in
// double over all T*T values, divided by T*T, narrowed to float). Of a
// network's answer only the core is kept.
//
// Threads: runTiles builds tiles on worker threads that end before it
// returns and hands each built tile to the calling thread, where the
// network runs, one tile at a time. The picture is only read and must not
// be written by others during a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "imgproc/image.h"

namespace pelorin::imgproc {

// Mirrors index i into [0, n) with the edge sample repeated (-1 -> 0,
// n -> n-1), as if repeating until inside; n must be at least 1. Taken
// modulo 2n at once, so a far index costs no more than a near one (a 1-px
// picture mirrors thousands of times across a tile).
int64_t refl(int64_t i, int64_t n);

// The floor of a sample before its log2 in the network input.
inline constexpr double kTileLog2Floor = 1e-4;

// The size of a network's tiles.
struct TileGeometry {
  int tile = 0;    // T: side of the network input
  int core = 0;    // C: side of the kept centre, the grid step
  int margin = 0;  // M: (T - C) / 2
};

// Writes the network input of the tile whose core starts at (tx, ty) into
// out (3 * T * T floats). p.Pix must hold 3*W*H samples, W and H >= 1.
// NaN samples stay NaN, and so make their plane's mean and every value of
// that plane NaN; infinite samples give infinite logs and NaN planes.
void buildTile(const RGB& p, const TileGeometry& g, int tx, int ty, std::span<float> out);

// How runTiles works: its geometry, how many threads build tiles at once and
// how many built tiles may wait for the network.
struct TileRun {
  TileGeometry geometry;
  int builders = 1;
  size_t queueDepth = 1;
};

// Runs infer on every tile of p, cores on the grid from (0, 0), rows of
// tiles top to bottom. infer(tx, ty, input) runs on the calling thread, in
// the order the tiles are built (not necessarily the grid order), and may
// keep nothing of input after it returns: the buffer goes back to a pool
// and is built again. Buffers in use are bounded by queueDepth + builders +
// 1 whatever the picture's size.
//
// infer reports a failed inference by throwing base::Error: no later tile
// is inferred, tiles already built are taken off the queue and dropped (so
// no builder stays blocked on a full queue), no new tile is built, and the
// answer is false. Any other exception, from infer or a builder, is
// rethrown once every builder has stopped. Answers true when every tile was
// inferred. p.Pix must hold 3*W*H samples; a picture without pixels has no
// tiles.
bool runTiles(const RGB& p, const TileRun& run,
              const std::function<void(int tx, int ty, std::span<const float> input)>& infer);

}  // namespace pelorin::imgproc
