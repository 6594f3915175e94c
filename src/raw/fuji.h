// Fujifilm compressed raw data (X-Trans), lossless and lossy.
//
// The picture is coded in vertical strips of 768 columns, each on its own:
// rows go in groups of six (one X-Trans period), every colour of a group is
// rearranged into lines of 512 samples, and each sample is predicted from
// decoded neighbours with the prediction error sent in an adaptive
// Golomb-like code whose parameter follows running gradient statistics.
// Lossy files quantise the error with a step of 2q+1, q changing per strip and
// six-row group. Strips decode in parallel, one task per strip.
//
// Layout of the data at the RAF's data offset:
//   16-byte header (fujiHeader)
//   strip byte counts, big-endian 32-bit, the table padded to 16 bytes
//   lossy only: per strip one quantisation base per group, each strip's list
//     padded to a multiple of 16 bytes
//   the strips, one after another
//
// Nothing here keeps state between calls; every function reads the spans it
// is given and writes only its output.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace pelorin::raw {

// The 16-byte header at the start of Fujifilm compressed raw data.
struct fujiHeader {
  bool lossless = false;
  int rawType = 0;  // 0 Bayer, 16 X-Trans
  int bits = 0;     // 12, 14 or 16
  int rawHeight = 0;
  int rawWidth = 0;
  int blockWidth = 0;  // always 768
  int blocks = 0;      // strips
  int totalLines = 0;  // six-row groups
};

// Reads and checks the header at pos; throws ErrTruncated or
// "raw: unrecognised Fujifilm compressed header".
fujiHeader parseFujiHeader(std::span<const uint8_t> b, int64_t pos);

// One quantisation table.
struct fujiQTable {
  // Quantised difference (-4..4) of every difference d, at index d + maxValue.
  std::vector<int8_t> qTable;
  int64_t qBase = 0;       // the step of coded values is 2*qBase + 1
  int64_t maxGrad = 0;     // largest gradient sum the table serves
  int64_t qGradMult = 0;   // weight of the first quantised difference
  int64_t rawBits = 0;     // width of an escaped value
  int64_t totalValues = 0;  // distinct coded values
};

struct fujiParams {
  // 0: the main table; 1..3: the lossy side tables for smooth areas.
  std::array<fujiQTable, 4> qt;
  int64_t lineWidth = 0;  // samples per coded line (512 for X-Trans)
  int64_t minValue = 0;   // gradient statistics are halved at this count
  int64_t maxValue = 0;   // 2^bits - 1
  int64_t maxBits = 0;    // zero-run length from which a value is escaped
};

// Throws "raw: bad Fujifilm block width".
fujiParams initFujiParams(const fujiHeader& h);
// Table 0 for quantisation base qBase.
void initMainQTable(fujiParams& p, int64_t qBase);
// Fills t.qTable (2*q4 + 1 entries) from the thresholds q0 <= q1 <= q2 <= q3
// and the range q4.
void setupQLUT(fujiQTable& t, int64_t q0, int64_t q1, int64_t q2, int64_t q3, int64_t q4);

using xtransPattern = std::array<std::array<uint8_t, 6>, 6>;  // 0 red, 1 green, 2 blue

// A window of the raw frame: columns left .. left + w - 1 of rows
// top .. top + h - 1.
struct fujiWindow {
  int64_t left = 0, top = 0, w = 0, h = 0;
};

// Where a strip's samples go: out holds the window of a raw frame of rawW
// columns, row-major, win.w samples per row; samples outside the window are
// decoded but not stored.
struct fujiTarget {
  std::span<uint16_t> out;
  int64_t rawW = 0;
  const xtransPattern* xtransAbs = nullptr;  // pattern at the raw origin
  fujiWindow win;
};

// Decodes strip number `strip` from its bytes. qBases is the strip's list of
// quantisation bases (lossy; empty for none). Throws ErrFujiTruncated when
// the strip's reader passes its data and base::Fault for other damage; the
// samples written so far stay.
void decodeStrip(const fujiHeader& h, const fujiParams& p, int strip, std::span<const uint8_t> data,
                 std::span<const uint8_t> qBases, const fujiTarget& target);

// Decodes every strip of the data at dataOff into out (row stride rawW, at
// least rawW * h.rawHeight samples), one task per strip with at most
// base::ProcessorCount() running. Returns after all tasks have ended and
// throws the first strip error in strip order: ErrFujiTruncated or
// "raw: corrupt Fujifilm compressed block %d: %v". Refusals before decoding:
// ErrRAFLayout ("compressed Bayer RAF"), "raw: bad Fujifilm block width",
// "raw: Fujifilm output buffer too small", ErrTruncated.
void fujiDecode(std::span<const uint8_t> b, int64_t dataOff, const fujiHeader& h, std::span<uint16_t> out,
                int64_t rawW, const xtransPattern& xtransAbs);

// The same, storing only the window win of the frame into out (win.w
// samples per row, at least win.w * win.h samples), so that a cropped
// picture is written in place; window rows below the coded ones are left
// alone. A window past the frame's rawW columns is refused as "raw:
// Fujifilm output buffer too small".
void fujiDecode(std::span<const uint8_t> b, int64_t dataOff, const fujiHeader& h, std::span<uint16_t> out,
                int64_t rawW, const xtransPattern& xtransAbs, const fujiWindow& win);

}  // namespace pelorin::raw
