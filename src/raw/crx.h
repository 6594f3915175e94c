// Canon CRX, the raw codec inside CR3 files.
//
// A CRX picture is one or four colour planes, each cut into tiles; every
// tile-plane is transformed by 0 to 3 levels of the reversible 5/3 wavelet
// and its sub-bands are coded line by line with an adaptive Golomb-Rice code.
// The media of the raw track starts with a header area (tile, plane and
// sub-band headers), then the tiles' data in order.
//
// crxDecode reads the media given to it (the caller keeps it alive for the
// call) and writes samples into the caller's output window; nothing is kept
// after it returns. The lower-level pieces are declared here for the tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pelorin::raw {

// Parameters of one CRX picture, from the "CMP1" box of a CRAW sample entry.
struct crxHeader {
  int64_t version = 0;                // 0x100 or 0x200
  int64_t fWidth = 0, fHeight = 0;    // frame in mosaic pixels
  int64_t tileWidth = 0, tileHeight = 0;
  int64_t nBits = 0;
  int64_t nPlanes = 0;                // 1 or 4
  int64_t cfaLayout = 0;              // 0..3
  int64_t encType = 0;                // 0, 1 or 3
  int64_t imageLevels = 0;            // wavelet levels 0..3
  int64_t hasTileCols = 0, hasTileRows = 0;
  int64_t mdatHdrSize = 0;            // bytes of header area at the media start
  int64_t medianBits = 0;             // output bits of the type-3 colour transform
};

// Reads a "CMP1" payload (at most its first 85 bytes); the flag says whether
// the picture is one this codec decodes.
std::pair<crxHeader, bool> parseCMP1(std::span<const uint8_t> b);

// Where decoded samples go: a window of w x h 16-bit samples (row-major)
// whose first sample lies at (top, left) of the full-frame mosaic. pix is
// owned by the caller and must hold w * h samples.
struct crxOutput {
  uint16_t* pix = nullptr;
  int64_t left = 0, top = 0, w = 0, h = 0;
  // Row and column of each plane inside the 2x2 mosaic cell.
  std::array<std::array<int, 2>, 4> planeOffset{};

  // Writes plane samples (plane row, from plane column) clamped to [lo, hi].
  void putPlaneLine(int plane, int64_t row, int64_t col, std::span<const int32_t> v, int32_t lo, int32_t hi);
  // Writes offset + value clamped to [0, hi].
  void putPlaneLineOffset(int plane, int64_t row, int64_t col, std::span<const int32_t> v, int32_t offset, int32_t hi);
};

// Decodes the whole picture in data into out. Throws ErrCorruptCRX for a
// refused stream and "raw: damaged file (...)" for a fault inside a worker.
void crxDecode(std::span<const uint8_t> data, crxOutput& out, const crxHeader& hdr);

// ---- pieces exposed for tests ----

// Quantisation step of value v (40, 45, 51, 57, 64, 72 scaled by octaves).
int32_t crxQStepOf(int32_t v);
// JPEG-LS style parameter update P(k, c) limited to maxK (maxK < 0: no limit).
int32_t crxPredictK(int32_t k, uint32_t c, int32_t maxK);
// The band decoders' form of crxPredictK(k, c, 15) for k in 0..15.
int32_t crxBandK(int32_t k, uint32_t c);
struct crxBitstream;
// One Golomb-Rice code of the band decoders with parameter k (0..15), as
// their line loops read it: z zeros and a one, then k bits; more than 40
// zeros announce a 21-bit literal.
uint32_t crxReadCode(crxBitstream& b, int32_t k);

// MSB-first bit reader over one byte range; reads past the end give zeros
// and never touch memory past the range.
struct crxBitstream {
  std::span<const uint8_t> buf;
  size_t pos = 0;          // next byte to load
  uint64_t bitData = 0;    // the next bitsLeft bits at the top, zeros below
  int32_t bitsLeft = 0;    // below 0 by the bits consumed past the end

  uint32_t getBits(int32_t n);
  int32_t getZeros();
};

// One horizontal 5/3 synthesis step: w outputs from low line L and high line
// H; flags as crx tile flags (1 right, 2 left neighbour).
void idwtHoriz(int32_t* out, const int32_t* low, const int32_t* high, int32_t w, uint32_t flags);

// Quantisation-table rows (the version 0x200 tables).
void crxDecodeGolombTop(crxBitstream& bits, int32_t n, int32_t* line, int32_t& k);
void crxDecodeGolombNormal(crxBitstream& bits, int32_t n, const int32_t* previous, int32_t* line, int32_t& k);

// Per-level quantisation records of one tile.
struct crxQStep {
  const std::vector<uint32_t>* all = nullptr;
  int64_t base = 0;
  int32_t width = 0, height = 0;
};
// Expands a tile's table (qH rows of qW values) into `levels` records (index 0
// coarsest) sharing the storage in `all`. Throws ErrCorruptCRX for levels
// outside 1..3.
std::vector<crxQStep> makeQStep(int32_t levels, int32_t tileW, int32_t tileH, const std::vector<int32_t>& table,
                                std::vector<uint32_t>& all);

// The median-edge-detector prediction of JPEG-LS, written with selects:
// which case holds is not predictable, and branches on it cost more.
inline int32_t crxMED(int32_t left, int32_t above, int32_t aboveLeft) {
  const int32_t mn = left < above ? left : above, mx = left < above ? above : left;
  int32_t r = static_cast<int32_t>(static_cast<int64_t>(left) + above - aboveLeft);
  r = aboveLeft <= mn ? mx : r;
  r = aboveLeft >= mx ? mn : r;
  return r;
}

// The encoding-type-3 colour conversion of one sample set; returns out0..3
// before clamping.
std::array<int32_t, 4> crxE3Sample(int32_t median, int32_t p0, int32_t p1, int32_t p2, int32_t p3);

}  // namespace pelorin::raw
