/*
 * Decodes a CRX picture from its media bytes into a window of the sensor mosaic. crxDecode checks
 * the header, reads the tile, plane and band headers, builds the quantiser tables where present,
 * and then runs one job per tile and plane. In a job, crxBandParam decodes band lines from
 * adaptive Golomb-Rice codes, crxSubband scales them, and crxPlaneComp rebuilds rows with an
 * inverse 5/3 wavelet that holds just a few rows per level. Jobs share the headers, read-only by
 * then, and the output, where planes own different mosaic positions. Encoding 3 gathers whole
 * planes first and converts them once every job is done.
 */
#include "raw/crx.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <exception>
#include <memory>

#include "base/bytes.h"
#include "base/cpu.h"
#include "base/error.h"
#include "base/goarith.h"
#include "base/guard.h"
#include "base/tasks.h"
#include "raw/crxlift.h"
#include "raw/raw.h"

namespace pelorin::raw {

namespace {

// Decoded values are 32-bit and wrap like the encoder's integers; sums are
// formed in 64 bits and cut back (modular since C++20).
inline int32_t w32(int64_t v) { return static_cast<int32_t>(v); }

// Sign folding: 0, 1, 2, 3, 4 stand for 0, -1, 1, -2, 2.
inline int32_t fold(uint32_t c) { return static_cast<int32_t>((c >> 1) ^ (0u - (c & 1u))); }

// Negating in unsigned arithmetic keeps the most negative value defined: it gives 0x80000000.
inline uint32_t absU(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

[[noreturn]] void corrupt() { throw ErrCorruptCRX; }

// Shifts with Go's semantics (a count of 32 or more gives 0), inline for the
// bit reader's inner loop; counts are never negative here.
inline uint32_t shl(uint32_t x, int32_t n) { return n >= 32 ? 0u : x << n; }
inline uint32_t shr(uint32_t x, int32_t n) { return n >= 32 ? 0u : x >> n; }

// Moves the Golomb parameter towards the size of the code just read: up by one when c >> k exceeds
// 2, by two when it exceeds 5, down by one when c is below half of 1 << k. With k = 3, c = 50
// gives 5, c = 4 leaves 3 and c = 3 gives 2. At k = 0 the half is 0, so k cannot fall below 0. A
// negative maxK means no upper limit.
inline int32_t predictK(int32_t k, uint32_t c, int32_t maxK) {
  if (k < 0) throw base::Fault("crx: negative parameter");
  const uint32_t s = shr(c, k);
  const int32_t half = k >= 32 ? 0 : static_cast<int32_t>(shl(1u, k) >> 1);
  int32_t p = k + (s > 2 ? 1 : 0) + (s > 5 ? 1 : 0) - (static_cast<int64_t>(c) < half ? 1 : 0);
  if (maxK >= 0 && p > maxK) p = maxK;
  return p;
}

// Run-length tables of JPEG-LS (ITU-T T.87) by run index.
constexpr std::array<int32_t, 32> kJ = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                        4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Entry i equals 1 << kJ[i]: the number of samples one more 1 bit adds to a run at index i, while
// kJ[i] is the number of bits that hold the remainder of a run which ends there.
constexpr std::array<int32_t, 32> kJS = {1,  1,  1,  1,  2,  2,   2,   2,   4,   4,    4,    4,    8,    8,    8,     8,
                                         16, 16, 32, 32, 64, 64, 128, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768};

// Tile flags.
constexpr uint32_t kRight = 1, kLeft = 2, kBelow = 4, kAbove = 8;

// Overlap counts of the bands of tiles with a right or lower neighbour, by
// levels (1..3) and tile size mod 8; two entries per level, finest first.
constexpr int32_t kEdge[3][8][6] = {
    {{1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0},
     {1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
    {{1, 1, 1, 1, 0, 0}, {1, 0, 1, 0, 0, 0}, {1, 2, 2, 1, 0, 0}, {1, 1, 1, 1, 0, 0},
     {1, 1, 1, 1, 0, 0}, {1, 0, 1, 0, 0, 0}, {1, 2, 2, 1, 0, 0}, {1, 1, 1, 1, 0, 0}},
    {{1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 0}, {1, 2, 2, 2, 2, 1}, {1, 1, 1, 2, 2, 1},
     {1, 1, 1, 2, 2, 1}, {1, 0, 1, 1, 1, 1}, {1, 2, 2, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
};

// Plane placement in the 2x2 cell by cfaLayout: (row, column) of planes 0..3.
constexpr int kPlaneOffset[4][4][2] = {
    {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
    {{0, 1}, {0, 0}, {1, 1}, {1, 0}},
    {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
    {{1, 1}, {1, 0}, {0, 1}, {0, 0}},
};

// Steps for the six values of a parameter modulo 6, scaled by 64; crxQStepOf shifts them, so six
// more double the step.
constexpr std::array<int32_t, 6> kQStepTable = {40, 45, 51, 57, 64, 72};

// Reads one code of the quantiser table: the zeros counted are the high part and k further bits
// the low part. More than 22 zeros announce a plain 8-bit value instead. The test for k > 0 is
// needed because getBits refuses a count of 0.
uint32_t readQPCode(crxBitstream& bits, int32_t k) {
  const int32_t z = bits.getZeros();
  if (z > 22) return bits.getBits(8);
  if (k > 0) return base::shl32(static_cast<uint32_t>(z), k) | bits.getBits(k);
  return static_cast<uint32_t>(z);
}

}  // namespace

// ---------------------------------------------------------------- CMP1

std::pair<crxHeader, bool> parseCMP1(std::span<const uint8_t> b) {
  crxHeader h;
  // The last field that must be present ends at byte 32. The header is returned along with false,
  // so callers have to look at the flag before they use it.
  if (b.size() < 32) return {h, false};
  base::ByteReader r(b, base::Endian::Big);
  h.version = r.U16At(4);
  h.fWidth = static_cast<int32_t>(r.U32At(8));
  h.fHeight = static_cast<int32_t>(r.U32At(12));
  h.tileWidth = static_cast<int32_t>(r.U32At(16));
  h.tileHeight = static_cast<int32_t>(r.U32At(20));
  h.nBits = r.U8At(24);
  h.nPlanes = r.U8At(25) >> 4;
  h.cfaLayout = r.U8At(25) & 15;
  h.encType = r.U8At(26) >> 4;
  h.imageLevels = r.U8At(26) & 15;
  h.hasTileCols = r.U8At(27) >> 7;
  h.hasTileRows = (r.U8At(27) >> 6) & 1;
  h.mdatHdrSize = static_cast<int32_t>(r.U32At(28));
  h.medianBits = h.nBits;
  // Two flag bits announce a separate sample width at byte 84, hence the 85 bytes; without them it
  // equals nBits. finalizeE3 takes its midpoint and its maximum from it.
  if (b.size() >= 85 && (r.U8At(32) & 0x80) != 0 && h.nPlanes == 4 && (r.U8At(56) & 0x40) != 0) {
    h.medianBits = r.U8At(84);
  }
  // mdatHdrSize is the length of the tile headers in front of the band data; 0 would leave no
  // header to read.
  bool ok = (h.version == 0x100 || h.version == 0x200) && h.mdatHdrSize != 0;
  if (h.encType == 0 || h.encType == 3) {
    ok = ok && h.nBits <= 14;
  } else if (h.encType == 1) {
    ok = ok && h.nBits <= 15;
  } else {
    ok = false;
  }
  if (h.nPlanes == 1) {
    ok = ok && h.cfaLayout == 0 && h.encType == 0 && h.nBits == 8;
  } else if (h.nPlanes == 4) {
    // The four planes are the 2x2 cell pulled apart, and crxDecode halves all four sizes, so each
    // of them has to be even.
    ok = ok && h.fWidth % 2 == 0 && h.fHeight % 2 == 0 && h.tileWidth % 2 == 0 && h.tileHeight % 2 == 0 &&
         h.cfaLayout <= 3 && h.nBits != 8;
  } else {
    ok = false;
  }
  // More than three wavelet levels would run past kEdge, which has rows for 1 to 3. Limits on the
  // plane and tile sizes are left to crxDecode.
  ok = ok && h.fWidth >= h.tileWidth && h.fHeight >= h.tileHeight && h.imageLevels <= 3 && h.hasTileCols <= 1 &&
       h.hasTileRows <= 1;
  return {h, ok};
}

// ---------------------------------------------------------------- bits

// The reader's cache holds bitsLeft bits at the top of a 64-bit word with
// zeros below them. While eight bytes remain it is topped up with one
// eight-byte load, whole bytes only; in the last seven bytes byte by byte,
// so nothing past the range is ever read. Bits past the end are zeros:
// bitsLeft goes below 0 by the number of such bits consumed.

namespace {

[[gnu::always_inline]] inline void refill(crxBitstream& b) {
  const size_t n = b.buf.size();
  if (n - b.pos >= 8) {
    // bitsLeft is 0..56 here, so one to eight whole bytes fit.
    uint64_t w;
    std::memcpy(&w, b.buf.data() + b.pos, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    const int32_t bytes = (64 - b.bitsLeft) >> 3;
    const int32_t drop = 64 - 8 * bytes;
    // Clearing the bits below the whole bytes keeps the rule that everything under bitsLeft is
    // zero, since later loads are ORed in there. With bitsLeft = 13, six bytes fit: drop is 16, 48
    // bits land right behind the 13, and bitsLeft becomes 61.
    b.bitData |= ((w >> drop) << drop) >> b.bitsLeft;
    b.pos += static_cast<size_t>(bytes);
    b.bitsLeft += 8 * bytes;
    return;
  }
  // A negative bitsLeft happens only once every byte is loaded.
  while (b.bitsLeft <= 56 && b.pos < n) {
    // Puts the byte directly below the bits already held; the limit of 56 in the loop leaves room
    // for a full one.
    b.bitData |= static_cast<uint64_t>(b.buf[b.pos++]) << (56 - b.bitsLeft);
    b.bitsLeft += 8;
  }
}

// n bits, 1 <= n <= 32.
[[gnu::always_inline]] inline uint32_t takeBits(crxBitstream& b, int32_t n) {
  // If the range runs out, bitsLeft is still below n after the refill, and the missing bits come
  // out as the zeros under the cached ones. A count of 0 would shift by 64, which is undefined, so
  // callers skip the call when they want no bits.
  if (b.bitsLeft < n) refill(b);
  const uint32_t v = static_cast<uint32_t>(b.bitData >> (64 - n));
  b.bitData <<= n;
  b.bitsLeft -= n;
  return v;
}

// getZeros once the cache holds only zeros: counts on byte by byte. When no
// one bit is left the count is the zeros seen plus 7 (the format's own
// decoder's answer) and the reader stands at the end.
// The reader goes in and comes back by value: a caller's reader whose
// address never leaves it stays in registers in the line decoders' loops.
struct zerosCount {
  crxBitstream b;
  int32_t z;
};

[[gnu::noinline]] zerosCount zerosPastCache(crxBitstream b) {
  // The bits still cached are known to be zeros and count towards the result.
  int64_t count = b.bitsLeft;
  while (b.pos < b.buf.size()) {
    const uint32_t byte = b.buf[b.pos++];
    if (byte == 0) {
      count += 8;
      continue;
    }
    const int32_t z = std::countl_zero(byte) - 24;
    // Drops the leading zeros and the one bit and moves the rest to the top. For 0x13, binary
    // 00010011, z is 3, the shift is 60, and the four bits 0011 remain. With z = 7 nothing remains
    // and the shift would be 64, which is undefined.
    b.bitData = z == 7 ? 0 : static_cast<uint64_t>(byte) << (57 + z);
    b.bitsLeft = 7 - z;
    return {b, w32(count + z)};
  }
  b.bitData = 0;
  b.bitsLeft = 0;
  return {b, w32(count + 7)};
}

[[gnu::always_inline]] inline int32_t takeZeros(crxBitstream& b) {
  if (b.bitsLeft < 32) refill(b);
  if (b.bitData == 0) {
    const zerosCount r = zerosPastCache(b);
    b = r.b;
    return r.z;
  }
  const int32_t z = std::countl_zero(b.bitData);
  // When the one bit is the last of the 64, shifting it out would take a count of 64, so that case
  // is set to 0 directly.
  b.bitData = z == 63 ? 0 : b.bitData << (z + 1);
  b.bitsLeft -= z + 1;
  return z;
}

}  // namespace

uint32_t crxBitstream::getBits(int32_t n) {
  // takeBits shifts by 64 - n and leaves the range to its callers; this is the check for outside
  // ones.
  if (n < 1 || n > 32) throw base::Fault("crx: bit count out of range");
  return takeBits(*this, n);
}

int32_t crxBitstream::getZeros() { return takeZeros(*this); }

int32_t crxPredictK(int32_t k, uint32_t c, int32_t maxK) { return predictK(k, c, maxK); }

int32_t crxQStepOf(int32_t v) {
  const int32_t d = v / 6;
  const int32_t m = v - 6 * d;
  // The step is the table entry for v modulo 6, shifted by v / 6 - 6. A parameter of 4 gives 64 >>
  // 6 = 1, 10 gives 64 >> 5 = 2 and 36 gives 40. For negative v the remainder is negative too, and
  // the max turns it into index 0.
  if (d < 6) return base::sar32(kQStepTable[static_cast<size_t>(std::max(m, 0))], (6 - static_cast<int64_t>(d)) % 32);
  return base::shl32(kQStepTable[static_cast<size_t>(m)], (static_cast<int64_t>(d) - 6) % 32);
}

// ---------------------------------------------------------------- QP tables

void crxDecodeGolombTop(crxBitstream& bits, int32_t n, int32_t* line, int32_t& k) {
  // The line carries a pad entry on either side, so value x of the table row is at line[x + 1].
  // The first row has nothing above it, and each value is coded as the difference to its left
  // neighbour, starting from 0.
  line[0] = 0;
  for (int32_t i = 1; i <= n; i++) {
    const uint32_t c = readQPCode(bits, k);
    line[i] = w32(static_cast<int64_t>(line[i - 1]) + fold(c));
    k = crxPredictK(k, c, 7);
  }
  line[n + 1] = w32(static_cast<int64_t>(line[n]) + 1);
}

// Rows after the first: p is the row above with the same padding, so p[i + 1] is above the value
// being decoded, p[i] above left and line[i] to its left. Starting with line[0] = p[1] gives the
// first value a left neighbour equal to the one above.
void crxDecodeGolombNormal(crxBitstream& bits, int32_t n, const int32_t* p, int32_t* line, int32_t& k) {
  line[0] = p[1];
  for (int32_t i = 0; i < n; i++) {
    const int32_t pred = crxMED(line[i], p[i + 1], p[i]);
    const uint32_t c = readQPCode(bits, k);
    line[i + 1] = w32(static_cast<int64_t>(pred) + fold(c));
    // The step between the next two values above enters the parameter early, so it grows before an
    // edge arrives. The last value has nothing to its upper right and adapts from its code alone.
    // The limit in both cases is 7.
    if (i < n - 1) {
      const uint32_t grad = absU(w32(static_cast<int64_t>(p[i + 2]) - p[i + 1]));
      k = crxPredictK(k, (c + 2 * grad) >> 1, 7);
    } else {
      k = crxPredictK(k, c, 7);
    }
  }
  line[n + 1] = w32(static_cast<int64_t>(line[n]) + 1);
}

// Turns the table of quantiser parameters into one grid of steps per wavelet level. A cell of Q
// covers 8 columns and 2 rows of the tile. Coarser levels keep the same columns but average two or
// four rows before the conversion. The grids are returned coarsest first, the order in which qOf
// indexes them by level.
std::vector<crxQStep> makeQStep(int32_t levels, int32_t tileW, int32_t tileH, const std::vector<int32_t>& Q,
                                std::vector<uint32_t>& all) {
  if (levels < 1 || levels > 3) corrupt();
  const int32_t qW = (tileW + 7) / 8, qH = (tileH + 1) / 2;
  const int32_t qH4 = (tileH + 3) / 4, qH8 = (tileH + 7) / 8;
  size_t total = static_cast<size_t>(qW) * qH;
  if (levels >= 2) total += static_cast<size_t>(qW) * qH4;
  if (levels == 3) total += static_cast<size_t>(qW) * qH8;
  // Sized once before any grid is made. The returned entries keep a pointer to this vector and a
  // start index, so it has to stay at its address for as long as they are used.
  all.assign(total, 0);
  auto q = [&](int32_t r, int32_t x) -> int64_t {
    // Rows past the end repeat the last one. With tileH = 26 there are 13 rows and 4 for the
    // coarsest level, whose last row then averages row 12 four times.
    return Q[static_cast<size_t>(std::min(r, qH - 1)) * qW + static_cast<size_t>(x)];
  };
  std::vector<crxQStep> out;
  int64_t base = 0;
  if (levels == 3) {
    out.push_back({&all, base, qW, qH8});
    for (int32_t r = 0; r < qH8; r++) {
      for (int32_t x = 0; x < qW; x++) {
        const int64_t s = q(4 * r, x) + q(4 * r + 1, x) + q(4 * r + 2, x) + q(4 * r + 3, x);
        all[static_cast<size_t>(base + static_cast<int64_t>(r) * qW + x)] =
            static_cast<uint32_t>(crxQStepOf(w32(s / 4)));
      }
    }
    base += static_cast<int64_t>(qW) * qH8;
  }
  if (levels >= 2) {
    out.push_back({&all, base, qW, qH4});
    for (int32_t r = 0; r < qH4; r++) {
      for (int32_t x = 0; x < qW; x++) {
        const int64_t s = q(2 * r, x) + q(2 * r + 1, x);
        all[static_cast<size_t>(base + static_cast<int64_t>(r) * qW + x)] =
            static_cast<uint32_t>(crxQStepOf(w32(s / 2)));
      }
    }
    base += static_cast<int64_t>(qW) * qH4;
  }
  out.push_back({&all, base, qW, qH});
  for (int32_t r = 0; r < qH; r++) {
    for (int32_t x = 0; x < qW; x++) {
      all[static_cast<size_t>(base + static_cast<int64_t>(r) * qW + x)] =
          static_cast<uint32_t>(crxQStepOf(w32(q(r, x))));
    }
  }
  return out;
}

// ---------------------------------------------------------------- wavelet row

void idwtHoriz(int32_t* O, const int32_t* L, const int32_t* H, int32_t w, uint32_t flags) {
  // Undoes one 5/3 lifting step along a row. An even sample is its low value minus a quarter of
  // the two high values beside it, and an odd one is its high value plus half of the two even
  // samples beside it. With a tile on the left, H starts with the value left of the edge and is
  // stepped past it. Without one, the missing value mirrors H[0], and (2h + 2) >> 2 becomes (h +
  // 1) >> 1.
  if ((flags & kLeft) != 0) {
    O[0] = w32(static_cast<int64_t>(L[0]) - (w32(static_cast<int64_t>(H[0]) + H[1] + 2) >> 2));
    H++;
  } else {
    O[0] = w32(static_cast<int64_t>(L[0]) - (w32(static_cast<int64_t>(H[0]) + 1) >> 1));
  }
  L++;
  // The interior: (w - 2) / 2 steps of two output samples each.
  const int32_t steps = w > 3 ? (w - 2) / 2 : 0;
  // O[0] has to be in place first, as the first odd sample is built on it. For w = 8 three steps
  // fill O[1] to O[6] and leave O[7] to the code below; for w = 9 they leave O[7] and O[8].
  detail::CrxSimdLift().horizontal(O, L, H, static_cast<size_t>(steps));
  L += steps;
  H += steps;
  const int32_t m = 2 * steps;
  // With a tile on the right the bands reach past the edge, so the even sample behind the last odd
  // one can be computed. At an even width it lies outside the tile and only helps to form O[m +
  // 1]; at an odd width it is the last sample.
  if ((flags & kRight) != 0) {
    const int32_t d = w32(L[0] - static_cast<int64_t>(w32(static_cast<int64_t>(H[0]) + H[1] + 2) >> 2));
    O[m + 1] = w32(H[0] + static_cast<int64_t>(w32(static_cast<int64_t>(O[m]) + d) >> 1));
    if ((w & 1) != 0) O[m + 2] = d;
  } else if ((w & 1) != 0) {
    const int32_t d = w32(L[0] - static_cast<int64_t>(w32(static_cast<int64_t>(H[0]) + 1) >> 1));
    O[m + 1] = w32(H[0] + static_cast<int64_t>(w32(static_cast<int64_t>(O[m]) + d) >> 1));
    O[m + 2] = d;
  } else {
    // An even width without a right neighbour mirrors the last even sample, and half the sum of
    // two equal values is that value.
    O[m + 1] = w32(static_cast<int64_t>(H[0]) + O[m]);
  }
}

// Converts one value of each of the four coded planes into the four samples of a cell, in fixed
// point with 10 fraction bits. With p0 to p3 all 0 and a median of 8192 * 1024, g is 8388608, gp
// is 16384, and all four results are 8192.
std::array<int32_t, 4> crxE3Sample(int32_t median, int32_t p0, int32_t p1, int32_t p2, int32_t p3) {
  const int32_t base = w32(static_cast<int64_t>(median) + static_cast<int64_t>(p0) * 1024);
  const int32_t g = w32(static_cast<int64_t>(base) - 168 * static_cast<int64_t>(p1) - 585 * static_cast<int64_t>(p3));
  int32_t gp;
  // The negative side is rounded as the mirror image of the positive one, because a plain right
  // shift would round it downwards. Clearing the lowest bit keeps gp even before p2 is added and
  // subtracted.
  if (g >= 0) {
    gp = w32((static_cast<int64_t>(g) + 512) >> 9) & ~1;
  } else {
    gp = w32(-static_cast<int64_t>(w32((-static_cast<int64_t>(g) + 512) >> 9) & ~1));
  }
  return {
      w32(static_cast<int64_t>(w32(static_cast<int64_t>(base) + 1510 * static_cast<int64_t>(p3) + 512)) >> 10),
      w32(static_cast<int64_t>(w32(static_cast<int64_t>(gp) + p2 + 1)) >> 1),
      w32(static_cast<int64_t>(w32(static_cast<int64_t>(gp) - p2 + 1)) >> 1),
      w32(static_cast<int64_t>(w32(static_cast<int64_t>(base) + 1927 * static_cast<int64_t>(p1) + 512)) >> 10),
  };
}

// ---------------------------------------------------------------- output

namespace {

// The samples i0 <= i < i1 of a plane line starting at plane column col
// whose mosaic columns 2 * (col + i) + co fall inside [left, left + w).
std::pair<size_t, size_t> windowColumns(int64_t col, int64_t co, int64_t left, int64_t w, size_t n) {
  // The first i >= 0 with 2 * (col + i) + co >= a.
  auto first = [&](int64_t a) {
    // Rounds up to the first sample at or behind the bound: with col = 0, co = 0 and a = 3, num is
    // 3 and i is 2, which is mosaic column 4. Samples already past the bound start at 0.
    const int64_t num = a - co - 2 * col;
    return num <= 0 ? int64_t{0} : (num + 1) / 2;
  };
  const size_t i0 = static_cast<size_t>(std::min<int64_t>(first(left), static_cast<int64_t>(n)));
  const size_t i1 = static_cast<size_t>(std::min<int64_t>(first(left + w), static_cast<int64_t>(n)));
  return {i0, std::max(i0, i1)};
}

}  // namespace

void crxOutput::putPlaneLine(int plane, int64_t row, int64_t col, std::span<const int32_t> v, int32_t lo, int32_t hi) {
  // Plane rows map to every other mosaic row, shifted by the plane's place in the cell, so
  // planeOffset has to be filled in before the first line arrives.
  const int64_t mr = 2 * row + planeOffset[static_cast<size_t>(plane)][0];
  if (mr < top || mr >= top + h) return;
  const int64_t co = planeOffset[static_cast<size_t>(plane)][1];
  const auto [i0, i1] = windowColumns(col, co, left, w, v.size());
  uint16_t* dst = pix + (mr - top) * w;
  const int64_t at = 2 * col + co - left;
  // at can be negative, but at + 2 * i0 is not, because i0 was chosen at or right of the window's
  // left edge. A negative lo is allowed: the value is then stored as its 16-bit two's complement.
  for (size_t i = i0; i < i1; i++) dst[at + 2 * static_cast<int64_t>(i)] = static_cast<uint16_t>(std::clamp(v[i], lo, hi));
}

void crxOutput::putPlaneLineOffset(int plane, int64_t row, int64_t col, std::span<const int32_t> v, int32_t offset,
                                   int32_t hi) {
  const int64_t mr = 2 * row + planeOffset[static_cast<size_t>(plane)][0];
  if (mr < top || mr >= top + h) return;
  const int64_t co = planeOffset[static_cast<size_t>(plane)][1];
  const auto [i0, i1] = windowColumns(col, co, left, w, v.size());
  uint16_t* dst = pix + (mr - top) * w;
  const int64_t at = 2 * col + co - left;
  // The samples are formed in runs (vectorised) and then stored to every
  // other column one by one: the columns between belong to another plane,
  // possibly written by another worker at the same time.
  constexpr size_t kRun = 512;
  std::array<uint16_t, kRun> run;
  for (size_t i = i0; i < i1; i += kRun) {
    const size_t n = std::min(kRun, i1 - i);
    detail::CrxSimdLift().toSamples(v.data() + i, n, offset, hi, run.data());
    uint16_t* out = dst + (at + 2 * static_cast<int64_t>(i));
    for (size_t j = 0; j < n; j++) out[2 * j] = run[j];
  }
}

// ---------------------------------------------------------------- band decoder

namespace {

#define CRX_INLINE [[gnu::always_inline]] inline

// One line's decoding state: the bit reader, the Golomb parameter k, the
// run index s, and the positions in the previous line (P) and the current
// one (C). The line decoders work on a local copy so that the compiler can
// keep it in registers while samples are stored.
struct lineState {
  crxBitstream b;
  int32_t k = 0, s = 0;
  int32_t* P = nullptr;
  int32_t* C = nullptr;
};

// predictK for the band decoders, whose k stays within 0..15: it starts at
// 0, and every update is either limited to 15 or brought back to it.
CRX_INLINE int32_t bandK(int32_t k, uint32_t c, int32_t maxK) {
  assert(k >= 0 && k <= 15);
  // Plain shifts are enough as k is at most 15, while predictK has to cope with counts of 32 and
  // more.
  const uint32_t s = c >> k;
  const uint32_t half = (1u << k) >> 1;
  // s > 2 and s > 5 as the sign bits of 2 - s and 5 - s (s < 2^32): the
  // compiler would otherwise branch on s > 2, which is not predictable.
  const int64_t s64 = s;
  const auto above = [&](int64_t t) { return static_cast<int32_t>(static_cast<uint64_t>(t - s64) >> 63); };
  int32_t p = k + above(2) + above(5) - (c < half ? 1 : 0);
  if (maxK >= 0 && p > maxK) p = maxK;
  return p;
}

// A Golomb-Rice code with parameter k: z zeros and a one, then k bits; more
// than 40 zeros announce a 21-bit literal. Codes that fit the cache are
// taken in one step.
CRX_INLINE uint32_t readCode(lineState& st) {
  crxBitstream& b = st.b;
  const int32_t k = st.k;
  if (b.bitsLeft < 32) refill(b);
  // The quick path works on copies and changes the reader only on success, so the general path
  // below can start over from the same bits.
  const uint64_t d = b.bitData;
  if (d != 0) {
    const int32_t z = std::countl_zero(d);
    const int32_t used = z + 1 + k;
    // The code must consist of bits really held, not of the zeros under them, so its length is
    // compared with bitsLeft. For k = 2 and the bits 000110, z is 3 and used is 6; the bits read
    // as 6, and (z - 1) << 2 adds 8, giving 14 = 3 * 4 + 2. With z = 0 the added term wraps and
    // cancels the leading one.
    if (z <= 40 && used <= b.bitsLeft) {
      // The code's bits read as a number are 1 << k plus its low k bits
      // (used is at most 56 here).
      const uint32_t code = static_cast<uint32_t>(d >> (64 - used)) + (static_cast<uint32_t>(z - 1) << k);
      b.bitData = d << used;
      b.bitsLeft -= used;
      return code;
    }
  }
  const int32_t z = takeZeros(b);
  if (z > 40) return takeBits(b, 21);
  if (k > 0) return shl(static_cast<uint32_t>(z), k) | takeBits(b, k);
  return static_cast<uint32_t>(z);
}

}  // namespace

int32_t crxBandK(int32_t k, uint32_t c) {
  // bandK and readCode rely on k being within 0 to 15 and check it no further than an assert, so
  // these two entry points for outside callers do it.
  if (k < 0 || k > 15) throw base::Fault("crx: parameter out of range");
  return bandK(k, c, 15);
}

uint32_t crxReadCode(crxBitstream& b, int32_t k) {
  if (k < 0 || k > 15) throw base::Fault("crx: parameter out of range");
  lineState st{b, k, 0, nullptr, nullptr};
  const uint32_t c = readCode(st);
  b = st.b;
  return c;
}

namespace {

// A run after its announcing 1 bit, at most m long; -1 when invalid.
CRX_INLINE int32_t readRun(lineState& st, int32_t m) {
  // The announcing bit already stands for one sample. Each further 1 bit adds kJS[s] and raises
  // the index. From s = 4 the bits 1, 0, 1 give 1 + 2 = 3, raise s to 5, then read one remainder
  // bit for a run of 4 and lower s to 4 again.
  int32_t r = 1;
  while (takeBits(st.b, 1) != 0) {
    r += kJS[static_cast<size_t>(st.s)];
    // A run may be announced as longer than the line; it is cut to the samples left, and no
    // remainder follows.
    if (r > m) {
      r = m;
      break;
    }
    if (st.s < 31) st.s++;
    if (r == m) break;
  }
  // Reached when a 0 bit ended the run. A run that fills the line has no such bit, so nothing more
  // may be read for it and the index stays raised.
  if (r < m) {
    const int32_t j = kJ[static_cast<size_t>(st.s)];
    if (j > 0) r += static_cast<int32_t>(takeBits(st.b, j));
    if (st.s > 0) st.s--;
    if (r > m) return -1;
  }
  return r;
}

CRX_INLINE int32_t mustRun(lineState& st, int32_t m) {
  const int32_t r = readRun(st, m);
  if (r < 0) corrupt();
  return r;
}

// Repeats the sample at C[0]. It moves C and not P, so decoders that use the line above have to
// advance P by the same count.
CRX_INLINE void copyForward(lineState& st, int32_t r) {
  for (int32_t i = 0; i < r; i++) {
    st.C[1] = st.C[0];
    st.C++;
  }
}

// C[0] is the left neighbour and C[1] the sample to decode; P[0], P[1] and P[2] are above left,
// above and above right. With lookAhead this also steps P, whereas decodeSymbolL1Rounded leaves
// that to its callers. The last sample of a line must pass false, since it has no neighbour above
// right.
CRX_INLINE void decodeSymbolL1(lineState& st, bool useMedian, bool lookAhead) {
  const int32_t pred = useMedian ? crxMED(st.C[0], st.P[1], st.P[0]) : st.P[1];
  uint32_t c = readCode(st);
  st.C[1] = w32(static_cast<int64_t>(pred) + fold(c));
  if (lookAhead) {
    // Half of the code plus the step between the two samples above: an edge coming up in the line
    // above raises k before it is reached here.
    const int32_t d = w32(2 * static_cast<int64_t>(w32(static_cast<int64_t>(st.P[2]) - st.P[1])));
    c = (c + absU(d)) >> 1;
    st.P++;
  }
  st.k = bandK(st.k, c, 15);
  st.C++;
}

// Spreads a coded residual to steps of 2 * mask, with negative values one lower: for a mask of 1,
// 3 becomes 6 and -3 becomes -7.
inline int32_t roundedResidual(int32_t v, int32_t mask) {
  return w32(2 * static_cast<int64_t>(mask) * v + (v < 0 ? -1 : 0));
}

CRX_INLINE void decodeSymbolL1Rounded(lineState& st, int32_t mask, int32_t bits, bool useMedian, bool lookAhead) {
  const int32_t pred = useMedian ? crxMED(st.C[0], st.P[1], st.P[0]) : st.P[1];
  const uint32_t c = readCode(st);
  st.C[1] = w32(static_cast<int64_t>(pred) + roundedResidual(fold(c), mask));
  if (lookAhead) {
    // Brings the step above to the scale of the codes, as bits is chosen so that the shift divides
    // by 2 * mask. For mask 2 and bits 2, d = 5 gives (5 + 1) >> 2 = 1 and d = -6 gives a size of
    // (2 + 6) >> 2 = 2.
    const int64_t d = static_cast<int64_t>(st.P[2]) - st.P[1];
    int64_t t;
    if (d > 0) {
      t = (d + mask - 1) >> bits;
    } else {
      t = -((mask - d) >> bits);
    }
    const uint32_t at = static_cast<uint32_t>(t < 0 ? -t : t);
    st.k = bandK(st.k, (c + 2 * at) >> 1, 15);
  } else {
    st.k = bandK(st.k, c, 15);
  }
  st.C++;
}

// The base of a top-line sample before its code: the previous sample when
// hold, else a possible run of repeats and then 0. False when the run ends
// the line (n, the samples left, is reduced by the run).
CRX_INLINE bool topLineLead(lineState& st, int32_t& n, bool hold) {
  if (hold) {
    st.C[1] = st.C[0];
    return true;
  }
  // The flag bit is present only when hold is false, so reading it at any other time would put the
  // bit stream out of step.
  if (takeBits(st.b, 1) != 0) {
    const int32_t r = mustRun(st, n);
    copyForward(st, r);
    n -= r;
    if (n <= 0) return false;
  }
  st.C[1] = 0;
  return true;
}

CRX_INLINE void decodeTopLine(lineState& st, int32_t width) {
  st.C[0] = 0;
  int32_t n = width;
  for (; n > 1; n--) {
    // n is lowered in place by a run. When one sample is left after it, that sample is decoded in
    // this turn and the loop ends with n = 0. The block for n == 1 is therefore for a last sample
    // that no run led up to.
    if (!topLineLead(st, n, st.C[0] != 0)) break;
    const uint32_t c = readCode(st);
    st.C[1] = w32(static_cast<int64_t>(st.C[1]) + fold(c));
    st.k = bandK(st.k, c, 15);
    st.C++;
  }
  // The last sample has no run flag and is coded against its left neighbour whatever its value.
  if (n == 1) {
    st.C[1] = st.C[0];
    const uint32_t c = readCode(st);
    st.C[1] = w32(static_cast<int64_t>(st.C[1]) + fold(c));
    st.k = bandK(st.k, c, 15);
    st.C++;
  }
  st.C[1] = w32(static_cast<int64_t>(st.C[0]) + 1);
}

CRX_INLINE void decodeTopLineRounded(lineState& st, int32_t width, int32_t mask) {
  st.C[0] = 0;
  int32_t n = width;
  for (; n > 1; n--) {
    if (!topLineLead(st, n, absU(st.C[0]) > static_cast<uint32_t>(mask))) break;
    const uint32_t c = readCode(st);
    st.C[1] = w32(static_cast<int64_t>(st.C[1]) + roundedResidual(fold(c), mask));
    st.k = bandK(st.k, c, 15);
    st.C++;
  }
  // Unlike in decodeTopLine, the last sample is the residual itself and not a difference to its
  // left neighbour.
  if (n == 1) {
    const uint32_t c = readCode(st);
    st.C[1] = roundedResidual(fold(c), mask);
    st.k = bandK(st.k, c, 15);
    st.C++;
  }
  st.C[1] = w32(static_cast<int64_t>(st.C[0]) + 1);
}

// Bands without prediction from the line above; np holds each position's k
// for the next line.
CRX_INLINE void decodeTopLineNoRefPrevLine(lineState& st, int32_t width, int32_t* np) {
  // Clears the left pads of both line buffers. decodeLineNoRefPrevLine reads C[0] as the left
  // neighbour of its first sample without setting it, and relies on these zeros.
  st.P[0] = 0;
  st.C[0] = 0;
  int32_t n = width;
  for (; n > 1; n--) {
    uint32_t c;
    if (st.C[0] != 0) {
      c = readCode(st);
      st.C[1] = fold(c);
    } else {
      if (takeBits(st.b, 1) != 0) {
        const int32_t r = mustRun(st, n);
        for (int32_t i = 0; i < r; i++) {
          st.C[1] = 0;
          *np++ = 0;
          st.C++;
        }
        n -= r;
        if (n < 1) break;
      }
      c = readCode(st);
      // After the flag has said that no further zero follows, the value cannot be 0, so the codes
      // are moved up by one: code 0 stands for -1 and code 1 for 1. The parameter still adapts
      // from the code as read.
      st.C[1] = fold(c + 1);
    }
    st.k = bandK(st.k, c, 15);
    *np++ = st.k;
    st.C++;
  }
  if (n == 1) {
    const uint32_t c = readCode(st);
    st.C[1] = fold(c);
    st.k = bandK(st.k, c, 15);
    *np = st.k;
    st.C++;
  }
  st.C[1] = 0;
}

CRX_INLINE void decodeLine(lineState& st, int32_t width) {
  // The first sample has no left neighbour and takes the one above it in that place.
  st.C[0] = st.P[1];
  int32_t n = width;
  for (; n > 1; n--) {
    // A flat neighbourhood, with left, above and above right all equal, is where a run can start,
    // so the flag bit is read only here. The sample that breaks the run is predicted from above
    // alone. A run can end the line, in which case n is 0 and no sample follows.
    if (st.C[0] == st.P[1] && st.C[0] == st.P[2]) {
      if (takeBits(st.b, 1) != 0) {
        const int32_t r = mustRun(st, n);
        st.P += r;
        copyForward(st, r);
        n -= r;
      }
      if (n > 0) decodeSymbolL1(st, false, n > 1);
    } else {
      decodeSymbolL1(st, true, true);
    }
  }
  if (n == 1) decodeSymbolL1(st, true, false);
  st.C[1] = w32(static_cast<int64_t>(st.C[0]) + 1);
}

CRX_INLINE void decodeLineRounded(lineState& st, int32_t width, int32_t mask, int32_t bits) {
  const uint32_t M = static_cast<uint32_t>(mask);
  // Overwrites the left pad of the previous line, so that the first sample sees equal neighbours
  // above and above left.
  st.P[0] = st.P[1];
  st.C[0] = st.P[1];
  bool edge = false;
  int32_t n = width;
  for (; n > 1; n--) {
    // Follows decodeLine, but "equal" becomes "differs by at most mask". edge says whether the two
    // samples above the one just decoded and above the next one differ by more than that; it is
    // noted before P moves on. All of these tests decide whether a flag bit is read, so they have
    // to stay exactly as the encoder made them.
    if (absU(w32(static_cast<int64_t>(st.P[2]) - st.P[1])) > M) {
      decodeSymbolL1Rounded(st, mask, bits, true, true);
      st.P++;
      edge = true;
    } else if (edge || absU(w32(static_cast<int64_t>(st.P[0]) - st.C[0])) > M) {
      decodeSymbolL1Rounded(st, mask, bits, true, true);
      st.P++;
      edge = false;
    } else {
      if (takeBits(st.b, 1) != 0) {
        const int32_t r = mustRun(st, n);
        st.P += r;
        copyForward(st, r);
        n -= r;
      }
      edge = false;
      if (n > 1) {
        decodeSymbolL1Rounded(st, mask, bits, false, true);
        st.P++;
        // P has just been advanced, so this is the same pair of samples that the first test of the
        // loop compares as P[2] and P[1].
        edge = absU(w32(static_cast<int64_t>(st.P[1]) - st.P[0])) > M;
      } else if (n == 1) {
        decodeSymbolL1Rounded(st, mask, bits, false, false);
      }
    }
  }
  if (n == 1) decodeSymbolL1Rounded(st, mask, bits, true, false);
  st.C[1] = w32(static_cast<int64_t>(st.C[0]) + 1);
}

CRX_INLINE void decodeLineNoRefPrevLine(lineState& st, int32_t width, int32_t* np) {
  const int32_t* P = st.P;
  int32_t* C = st.C;
  int32_t i = 0;
  // np[i + 1] still holds the parameter from the line above for the next position. If it is more
  // than one higher, k takes a step towards it: with np[i + 1] = 6 and k = 3 it becomes 4. bandK
  // runs without a limit here, and the second branch brings the result back to 15.
  auto kUpdate = [&](uint32_t c) {
    st.k = bandK(st.k, c, -1);
    if (static_cast<int64_t>(np[i + 1]) - st.k > 1) {
      st.k++;
    } else if (st.k > 14) {
      st.k = 15;
    }
  };
  for (; i < width - 1; i++) {
    if (P[i + 2] != 0 || P[i + 1] != 0 || C[i] != 0) {
      const uint32_t c = readCode(st);
      C[i + 1] = fold(c);
      kUpdate(c);
    } else {
      int32_t r = 0;
      if (takeBits(st.b, 1) != 0) r = mustRun(st, width - i);
      if (r > 0) {
        for (int32_t j = 0; j < r; j++) {
          C[i + j + 1] = 0;
          np[i + j] = 0;
        }
        i += r;
      }
      // The run reached the last sample or the end of the line. Returning from here keeps the code
      // after the loop from decoding the last sample a second time.
      if (i >= width - 1) {
        if (i == width - 1) {
          const uint32_t c = readCode(st);
          C[i + 1] = fold(c + 1);
          st.k = bandK(st.k, c, 15);
          np[i] = st.k;
        }
        return;
      }
      const uint32_t c = readCode(st);
      C[i + 1] = fold(c + 1);
      kUpdate(c);
    }
    np[i] = st.k;
  }
  if (i == width - 1) {
    const uint32_t c = readCode(st);
    C[i + 1] = fold(c);
    st.k = bandK(st.k, c, 15);
    np[i] = st.k;
  }
}

// Runs line decoder F on a copy of the state held in this frame. Its
// address never leaves the frame, so the compiler keeps the reader and k in
// registers while the loop stores samples through int32_t pointers, which it
// would otherwise have to assume may point into the state.
template <auto F, class... Args>
void onLocalCopy(lineState& io, Args... args) {
  lineState st = io;
  F(st, args...);
  io = st;
}

#undef CRX_INLINE

// The decoder of one sub-band: its bit reader, parameters and two line
// buffers (previous and current, each with a pad entry on either side).
struct crxBandParam {
  crxBitstream bs;
  int32_t width = 0, height = 0;
  int32_t roundedBitsMask = 0, roundedBits = 0;
  int32_t curLine = 0;
  int32_t sParam = 0, kParam = 0;
  bool supportsPartial = false;
  std::vector<int32_t> param;
  std::vector<int32_t> nonProg;

  void decodeLineTo(int32_t* dst) {
    // The band header fixed the number of lines; asking for more means that the sizes do not fit
    // together.
    if (curLine >= height) corrupt();
    // param holds two lines of width + 2 entries. Even lines are written to the second half and
    // odd ones to the first, and each serves as the previous line of the next, so neither may be
    // touched between calls.
    const size_t second = static_cast<size_t>(width) + 2;
    int32_t* base = param.data();
    lineState st{bs, kParam, sParam, nullptr, nullptr};
    if (curLine == 0) {
      // The run index and the Golomb parameter start at 0 for each band and then carry over from
      // line to line.
      st.s = 0;
      st.k = 0;
      st.P = base;
      st.C = base + second;
      if (supportsPartial) {
        if (roundedBitsMask <= 0) {
          onLocalCopy<decodeTopLine>(st, width);
        } else {
          // Finds the shift that goes with the mask, 1, 2 or 3 for masks of 1, 2 or 4. It is
          // worked out on the first line and kept for the rest of the band.
          roundedBits = 1;
          while (base::shr32(static_cast<uint32_t>(roundedBitsMask), roundedBits) != 0) roundedBits++;
          onLocalCopy<decodeTopLineRounded>(st, width, roundedBitsMask);
        }
      } else {
        onLocalCopy<decodeTopLineNoRefPrevLine>(st, width, nonProg.data());
      }
    } else {
      if ((curLine & 1) != 0) {
        st.P = base + second;
        st.C = base;
      } else {
        st.P = base;
        st.C = base + second;
      }
      if (!supportsPartial) {
        onLocalCopy<decodeLineNoRefPrevLine>(st, width, nonProg.data());
      } else if (roundedBitsMask > 0) {
        onLocalCopy<decodeLineRounded>(st, width, roundedBitsMask, roundedBits);
      } else {
        onLocalCopy<decodeLine>(st, width);
      }
    }
    bs = st.b;
    kParam = st.k;
    sParam = st.s;
    const size_t start = (curLine & 1) != 0 ? 0 : second;
    std::memcpy(dst, param.data() + start + 1, static_cast<size_t>(width) * sizeof(int32_t));
    curLine++;
  }
};

// Spare entries after every line array: look-ahead and run copies may read
// or write one position past a line's nominal end, as the format's own
// decoder does.
constexpr size_t kSlack = 8;

}  // namespace

// ---------------------------------------------------------------- picture

namespace {

struct crxSubband {
  std::unique_ptr<crxBandParam> bandParam;
  int64_t mdatOffset = 0;
  int32_t* bandBuf = nullptr;
  int32_t width = 0, height = 0;
  int32_t qParam = 4, kParam = 0, qStepBase = 0;
  uint32_t qStepMult = 0;
  bool supportsPartial = false;
  int64_t dataSize = 0, dataOffset = 0;
  int32_t rowStartAddOn = 0, rowEndAddOn = 0, colStartAddOn = 0, colEndAddOn = 0, levelShift = 0;

  // Reads the change of the quantiser parameter that stands in front of a line in the band's own
  // bit stream, so it must run before that line is decoded. The parameter builds up over the
  // lines, starting from the value in the band header.
  void updateQparam() {
    crxBitstream& bs = bandParam->bs;
    const int32_t z = bs.getZeros();
    uint32_t c;
    if (z > 22) {
      c = bs.getBits(8);
    } else if (kParam > 0) {
      c = base::shl32(static_cast<uint32_t>(z), kParam) | bs.getBits(kParam);
    } else {
      c = static_cast<uint32_t>(z);
    }
    qParam = w32(static_cast<int64_t>(qParam) + fold(c));
    kParam = predictK(kParam, c, -1);
    if (kParam > 7) corrupt();
  }

  void decodeLineWithIQuantization(const crxQStep* q) {
    // A band without data is all zeros. It has no bandParam either, so this has to come before any
    // use of it.
    if (dataSize == 0) {
      std::fill(bandBuf, bandBuf + std::max(width, 0), 0);
      return;
    }
    if (q == nullptr && supportsPartial) updateQparam();
    bandParam->decodeLineTo(bandBuf);
    if (width <= 0) return;
    if (q == nullptr) {
      const int32_t s = crxQStepOf(qParam);
      // A step of 1, which parameter 4 gives, leaves the line as it is.
      if (s != 1) {
        for (int32_t i = 0; i < width; i++) bandBuf[i] = base::MulWrap32(bandBuf[i], s);
      }
      return;
    }
    // decodeLineTo has already counted the line, hence the - 1. Lines that belong to the overlap
    // with a neighbouring tile have no row of their own in the grid and use the nearest one inside
    // the tile.
    const int64_t r = bandParam->curLine - 1;
    const int64_t h = height;
    int64_t row;
    if (r < rowStartAddOn) {
      row = 0;
    } else if (r < h - rowEndAddOn) {
      row = r - rowStartAddOn;
    } else {
      row = h - rowEndAddOn - rowStartAddOn - 1;
    }
    const int64_t first = row * q->width + q->base;
    const std::vector<uint32_t>& all = *q->all;
    auto mult = [&](int64_t idx) -> int32_t {
      // An index outside the grid counts as a step of 0, and the clamp below still makes the
      // factor at least 1. The product is in eighths, so a qStepMult of 8 takes the step from the
      // grid unchanged before qStepBase is added.
      const uint32_t v = idx < 0 || idx >= static_cast<int64_t>(all.size()) ? 0 : all[static_cast<size_t>(idx)];
      const int64_t m = static_cast<int64_t>((v * qStepMult) >> 3) + qStepBase;
      return static_cast<int32_t>(std::clamp<int64_t>(m, 1, 0x168000));
    };
    int64_t i = 0;
    // The columns fall into a left overlap, the tile's own part and a right overlap; the overlaps
    // use the first and the last column of the grid. A grid column spans 8 picture columns, which
    // are 4 in the finest bands, so the shift there is 2 and band column 9 takes grid column 2.
    const int64_t mid = static_cast<int64_t>(width) - colEndAddOn - colStartAddOn;
    for (; i < colStartAddOn && i < width; i++) bandBuf[i] = base::MulWrap32(bandBuf[i], mult(first));
    for (int64_t j = 0; j < mid && i < width; j++, i++) {
      bandBuf[i] = base::MulWrap32(bandBuf[i], mult(first + (j >> levelShift)));
    }
    const int32_t last = mult(first + ((mid - 1) >> levelShift));
    for (; i < width; i++) bandBuf[i] = base::MulWrap32(bandBuf[i], last);
  }
};

// State of one wavelet level. lineBuf[0] to lineBuf[2] hold rows after the horizontal step: the
// low row, the previous high row and the new one. The other five entries are a ring of output
// rows. curH counts the finished rows not yet handed out, curLine the rows produced so far, and
// fltTapH is the ring position of the row the next step starts from.
struct crxWavelet {
  int32_t* subband0Buf = nullptr;
  int32_t* subband1Buf = nullptr;
  int32_t* subband2Buf = nullptr;
  int32_t* subband3Buf = nullptr;
  std::array<int32_t*, 8> lineBuf{};
  int32_t curLine = 0, curH = 0, fltTapH = 0;
  int32_t height = 0, width = 0;

  int32_t* slot(int32_t t) { return lineBuf[static_cast<size_t>(3 + ((t % 5) + 5) % 5)]; }
};

struct crxTile;

struct crxPlaneComp {
  std::vector<crxSubband> subBands;
  std::vector<crxWavelet> wvlt;
  int32_t compNumber = 0;
  int64_t dataOffset = 0;
  uint32_t compSize = 0;
  bool supportsPartial = true;
  int32_t roundedBitsMask = 0;
  uint32_t tileFlag = 0;
  std::vector<int32_t> bandStore, lineStore;

  // Hands out finished rows, oldest first. A step that starts at ring position t and finishes two
  // rows leaves fltTapH at t + 2 and curH at 2, so the calls return t and then t + 1. The row
  // stays in the ring and is overwritten by later steps, so it has to be used before then. There
  // must be a finished row, so curH may not be 0.
  int32_t* getLine(int32_t level) {
    crxWavelet& w = wvlt[static_cast<size_t>(level)];
    int32_t* r = w.slot(w.fltTapH - w.curH + 5);
    w.curH--;
    return r;
  }

  void horiz(crxWavelet& w, int32_t* out, const int32_t* low, const int32_t* high) const {
    idwtHoriz(out, low, high, w.width, tileFlag);
  }

  const crxQStep* qOf(const std::vector<crxQStep>* q, int32_t level) const {
    return q == nullptr || q->empty() ? nullptr : &(*q)[static_cast<size_t>(level)];
  }

  // Decodes the band lines that the next idwtFilterTransform of this level will use, coarser
  // levels first, and does nothing while finished rows are left. Its conditions mirror those of
  // the transform; if they drift apart, a step works on stale lines or a band is asked for too
  // many.
  void idwtFilterDecode(int32_t level, const std::vector<crxQStep>* q) {
    crxWavelet& w = wvlt[static_cast<size_t>(level)];
    if (w.curH != 0) return;
    const size_t b = 3 * static_cast<size_t>(level);
    const crxQStep* ql = qOf(q, level);
    auto low = [&] {
      if (level > 0) {
        idwtFilterDecode(level - 1, q);
      } else {
        subBands[0].decodeLineWithIQuantization(ql);
      }
    };
    if (w.curLine < w.height - 3 || (tileFlag & kBelow) != 0) {
      low();
      subBands[b + 1].decodeLineWithIQuantization(ql);
      subBands[b + 2].decodeLineWithIQuantization(ql);
      subBands[b + 3].decodeLineWithIQuantization(ql);
    } else if ((w.height & 1) != 0) {
      // At the bottom of an odd height one low row is left and no high row goes with it. At an
      // even height the last high row has been decoded already, and nothing more is read.
      low();
      subBands[b + 1].decodeLineWithIQuantization(ql);
    }
  }

  // Above level 0 the low band is the output of the coarser level, so its next row is fetched,
  // after a transform there if none is waiting. Level 0 reads its low band directly and needs
  // nothing here.
  void takeCoarser(int32_t level) {
    if (level > 0) {
      if (wvlt[static_cast<size_t>(level) - 1].curH == 0) idwtFilterTransform(level - 1);
      wvlt[static_cast<size_t>(level)].subband0Buf = getLine(level - 1);
    }
  }

  void idwtFilterTransform(int32_t level) {
    crxWavelet& w = wvlt[static_cast<size_t>(level)];
    if (w.curH != 0) return;
    int32_t* E = w.slot(w.fltTapH);
    int32_t* F = w.slot(w.fltTapH + 1);
    int32_t* G = w.slot(w.fltTapH + 2);
    const int32_t width = w.width;
    if (w.curLine < w.height - 3) {
      takeCoarser(level);
      // The high row of the last step becomes the previous one, and its old buffer is free for the
      // new row.
      std::swap(w.lineBuf[1], w.lineBuf[2]);
      horiz(w, w.lineBuf[0], w.subband0Buf, w.subband1Buf);
      horiz(w, w.lineBuf[2], w.subband2Buf, w.subband3Buf);
      detail::CrxSimdLift().vertical(w.lineBuf[0], w.lineBuf[1], w.lineBuf[2], E, F, G,
                                     static_cast<size_t>(std::max(width, 0)));
      w.curH += 2;
      w.curLine += 2;
      w.fltTapH = (w.fltTapH + 2) % 5;
    } else if ((tileFlag & kBelow) != 0) {
      // Never reached: pictures whose tiles have a lower neighbour are
      // refused before decoding (see crxDecode).
      corrupt();
    } else if ((w.height & 1) != 0) {
      takeCoarser(level);
      std::swap(w.lineBuf[1], w.lineBuf[2]);
      horiz(w, w.lineBuf[0], w.subband0Buf, w.subband1Buf);
      const int32_t* l0 = w.lineBuf[0];
      const int32_t* l1 = w.lineBuf[1];
      // The bottom edge of an odd height: the missing high row mirrors the last one, as at the
      // left edge in idwtHoriz. E, F and G are all finished, so this step yields three rows.
      for (int32_t x = 0; x < width; x++) {
        const int32_t d = w32(l0[x] - static_cast<int64_t>(w32(static_cast<int64_t>(l1[x]) + 1) >> 1));
        F[x] = w32(l1[x] + static_cast<int64_t>(w32(static_cast<int64_t>(d) + E[x]) >> 1));
        G[x] = d;
      }
      w.curH += 3;
      w.curLine += 3;
      w.fltTapH = (w.fltTapH + 3) % 5;
    } else {
      w.lineBuf[1] = w.lineBuf[2];
      const int32_t* l1 = w.lineBuf[1];
      // The bottom edge of an even height: the missing even row mirrors E, so half of the two is E
      // itself. E and F are the last two rows.
      for (int32_t x = 0; x < width; x++) F[x] = w32(static_cast<int64_t>(E[x]) + l1[x]);
      w.curH += 2;
      w.curLine += 2;
      w.fltTapH = (w.fltTapH + 2) % 5;
    }
  }

  // Primes the levels from coarse to fine, because each one takes its first low row from the level
  // below it in the list. Every level ends up with finished rows waiting, so the row loop can
  // begin with the same decode and transform calls as for later rows.
  void idwtFilterInitialize(int32_t levels, const std::vector<crxQStep>* q) {
    for (int32_t k = 0; k < levels; k++) {
      crxWavelet& w = wvlt[static_cast<size_t>(k)];
      const size_t b = 3 * static_cast<size_t>(k);
      const crxQStep* ql = qOf(q, k);
      if (k > 0) {
        w.subband0Buf = getLine(k - 1);
      } else {
        subBands[0].decodeLineWithIQuantization(ql);
      }
      int32_t* E = w.slot(w.fltTapH);
      subBands[b + 1].decodeLineWithIQuantization(ql);
      subBands[b + 2].decodeLineWithIQuantization(ql);
      subBands[b + 3].decodeLineWithIQuantization(ql);
      if ((tileFlag & kAbove) != 0) {
        horiz(w, w.lineBuf[0], w.subband0Buf, w.subband1Buf);
        horiz(w, w.lineBuf[1], w.subband2Buf, w.subband3Buf);
        subBands[b + 3].decodeLineWithIQuantization(ql);
        subBands[b + 2].decodeLineWithIQuantization(ql);
        horiz(w, w.lineBuf[2], w.subband2Buf, w.subband3Buf);
        for (int32_t x = 0; x < w.width; x++) {
          E[x] = w32(w.lineBuf[0][x] -
                     static_cast<int64_t>(w32(static_cast<int64_t>(w.lineBuf[1][x]) + w.lineBuf[2][x] + 2) >> 2));
        }
      } else {
        // The first high row goes into lineBuf[2], since the transform swaps it into the place of
        // the previous row before use. Row 0 has no high row above it and mirrors the one below.
        horiz(w, w.lineBuf[0], w.subband0Buf, w.subband1Buf);
        horiz(w, w.lineBuf[2], w.subband2Buf, w.subband3Buf);
        for (int32_t x = 0; x < w.width; x++) {
          E[x] = w32(w.lineBuf[0][x] - static_cast<int64_t>(w32(static_cast<int64_t>(w.lineBuf[2][x]) + 1) >> 1));
        }
      }
      idwtFilterDecode(k, q);
      idwtFilterTransform(k);
    }
  }
};

// The grids in qStep point at this tile's own qStepStore, so a tile must not be moved or copied
// once readTileQP has filled them.
struct crxTile {
  std::vector<crxPlaneComp> comps;
  uint32_t tileFlag = 0;
  int32_t tileNumber = 0;
  int64_t dataOffset = 0;
  uint32_t tileSize = 0;
  int32_t width = 0, height = 0;
  bool hasQPData = false;
  std::vector<crxQStep> qStep;
  std::vector<uint32_t> qStepStore;
  uint32_t mdatQPDataSize = 0;
  uint16_t mdatExtraSize = 0;
};

struct crxImage {
  int32_t nPlanes = 0, planeWidth = 0, planeHeight = 0, samplePrecision = 0, medianBits = 0;
  int32_t subbandCount = 0, levels = 0, nBits = 0, encType = 0, tileCols = 0, tileRows = 0;
  std::vector<crxTile> tiles;
  int32_t version = 0, cfaLayout = 0;
  std::span<const uint8_t> data;
  int64_t mdatOffset = 0;
  std::vector<int16_t> planeBuf;
  crxOutput* out = nullptr;

  // Derives the size of each band from the tile size, from the finest level down to the coarsest.
  // Band 0 is the remaining low band, and each level adds three behind it, so i starts at the last
  // band and steps back by three. The add-ons count lines and columns that belong to the overlap
  // with neighbouring tiles.
  void processSubbands(crxTile& tile, crxPlaneComp& comp) {
    int32_t W = tile.width, H = tile.height;
    const int32_t* rowW = nullptr;
    const int32_t* rowH = nullptr;
    if (levels > 0) {
      rowW = kEdge[levels - 1][tile.width % 8];
      rowH = kEdge[levels - 1][tile.height % 8];
    }
    auto set16 = [](int32_t v) { return static_cast<int32_t>(static_cast<uint16_t>(v)); };
    int32_t i = subbandCount - 1;
    const bool right = (tile.tileFlag & kRight) != 0, below = (tile.tileFlag & kBelow) != 0;
    const int32_t L = (tile.tileFlag & kLeft) != 0 ? 1 : 0, T = (tile.tileFlag & kAbove) != 0 ? 1 : 0;
    for (int32_t j = 0; j < levels; j++) {
      const int32_t oW = W % 2, oH = H % 2;
      // Low bands get the rounded-up half and high bands the rest: a width of 97 splits into 49
      // and 48, and the 49 goes on to the next level as 25 and 24.
      const int32_t hW = (W + oW) / 2, hH = (H + oH) / 2;
      const int32_t w0 = right ? rowW[2 * j] : 0, w1 = right ? rowW[2 * j + 1] : 0;
      const int32_t h0 = below ? rowH[2 * j] : 0, h1 = below ? rowH[2 * j + 1] : 0;
      auto set = [&](crxSubband& s, int32_t w, int32_t h, int32_t rs, int32_t re, int32_t cs, int32_t ce) {
        s.width = set16(w);
        s.height = set16(h);
        s.rowStartAddOn = rs;
        s.rowEndAddOn = re;
        s.colStartAddOn = cs;
        s.colEndAddOn = ce;
        s.levelShift = 2 - j;
      };
      auto& sb = comp.subBands;
      set(sb[static_cast<size_t>(i)], hW + w0 + L - oW, hH + h0 + T - oH, T, h0, L, w0);
      set(sb[static_cast<size_t>(i) - 1], hW + w1, hH + h0 + T - oH, T, h0, 0, w1);
      set(sb[static_cast<size_t>(i) - 2], hW + w0 + L - oW, hH + h1, 0, h1, L, w0);
      i -= 3;
      W = hW;
      H = hH;
    }
    crxSubband& b0 = comp.subBands[0];
    const int32_t ew = levels > 0 && right ? rowW[2 * levels - 1] : 0;
    const int32_t eh = levels > 0 && below ? rowH[2 * levels - 1] : 0;
    b0.width = set16(W + ew);
    b0.height = set16(H + eh);
    if (levels > 0) {
      b0.rowStartAddOn = 0;
      b0.rowEndAddOn = eh;
      b0.colStartAddOn = 0;
      b0.colEndAddOn = ew;
      b0.levelShift = 3 - levels;
    }
    if (version == 0x100) {
      for (crxSubband& s : comp.subBands) {
        s.rowStartAddOn = s.rowEndAddOn = s.colStartAddOn = s.colEndAddOn = s.levelShift = 0;
      }
    }
  }

  // Reads the headers of all bands of one plane, which have to come in order, as the index in each
  // is compared with i. The two marker types differ in length and in how they state the quantiser:
  // a parameter of its own, or a factor and a base for the steps of a table.
  void readSubbandHeaders(crxPlaneComp& comp, base::ByteReader& r) {
    int64_t offset = 0;
    for (int32_t i = 0; i < subbandCount; i++) {
      crxSubband& s = comp.subBands[static_cast<size_t>(i)];
      if (r.Remaining() < 4) corrupt();
      const size_t p = r.Pos();
      const uint16_t marker = r.U16At(p), len = r.U16At(p + 2);
      if (!((marker == 0xFF03 && len == 8) || (marker == 0xFF13 && len == 16))) corrupt();
      if (r.Remaining() < 4u + len) corrupt();
      if ((r.U8At(p + 8) >> 4) != i) corrupt();
      const uint32_t bandLen = r.U32At(p + 4);
      s.dataOffset = offset;
      s.kParam = 0;
      s.bandParam.reset();
      s.bandBuf = nullptr;
      if (marker == 0xFF03) {
        const uint32_t word = r.U32At(p + 8);
        // The word holds the band index in its top 4 bits, then the flag for prediction, 8 bits of
        // quantiser parameter and 19 bits of padding length. The padding sits at the end of the
        // band and is not part of its data.
        s.dataSize = static_cast<int64_t>(bandLen) - (word & 0x7FFFF);
        s.supportsPartial = (word & 0x8000000) != 0;
        s.qParam = static_cast<int32_t>((word >> 19) & 0xFF);
      } else {
        if ((r.U16At(p + 8) & 0xFFF) != 0 || r.U16At(p + 18) != 0) corrupt();
        s.dataSize = static_cast<int64_t>(bandLen) - r.U16At(p + 16);
        s.qStepMult = r.U16At(p + 10);
        s.qStepBase = static_cast<int32_t>(r.U32At(p + 12));
        s.qParam = 0;
        s.supportsPartial = false;
      }
      // The next band starts behind the padding too, so the full length counts here and not
      // dataSize.
      offset += bandLen;
      r.Skip(4u + len);
    }
  }

  void readImageHeaders(std::span<const uint8_t> hdr) {
    tiles.clear();
    tiles.resize(static_cast<size_t>(tileCols) * tileRows);
    for (int32_t i = 0; i < static_cast<int32_t>(tiles.size()); i++) {
      crxTile& t = tiles[static_cast<size_t>(i)];
      const int32_t col = i % tileCols, row = i / tileCols;
      // The last column and the last row of tiles take what is left of the plane and can be
      // smaller than the others.
      t.width = col == tileCols - 1 ? planeWidth - tileW * (tileCols - 1) : tileW;
      t.height = row == tileRows - 1 ? planeHeight - tileH * (tileRows - 1) : tileH;
      if (tileCols > 1) {
        if (col < tileCols - 1) t.tileFlag |= kRight;
        if (col > 0) t.tileFlag |= kLeft;
      }
      if (tileRows > 1) {
        if (row < tileRows - 1) t.tileFlag |= kBelow;
        if (row > 0) t.tileFlag |= kAbove;
      }
      t.tileNumber = i;
      t.comps.resize(static_cast<size_t>(nPlanes));
      for (int32_t p = 0; p < nPlanes; p++) {
        crxPlaneComp& c = t.comps[static_cast<size_t>(p)];
        c.compNumber = p;
        c.supportsPartial = true;
        c.tileFlag = t.tileFlag;
        c.subBands.resize(static_cast<size_t>(subbandCount));
      }
    }
    base::ByteReader r(hdr, base::Endian::Big);
    int64_t tileOffset = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(tiles.size()); i++) {
      crxTile& t = tiles[static_cast<size_t>(i)];
      if (r.Remaining() < 4) corrupt();
      const size_t p = r.Pos();
      const uint16_t marker = r.U16At(p), len = r.U16At(p + 2);
      if (!((marker == 0xFF01 && len == 8) || (marker == 0xFF11 && (len == 8 || len == 16)))) corrupt();
      if (r.Remaining() < 4u + len) corrupt();
      const uint16_t f10 = r.U16At(p + 10);
      if ((len == 8 && f10 != 0) || (len == 16 && f10 != 0x4000)) corrupt();
      if (r.U16At(p + 8) != i) corrupt();
      t.tileSize = r.U32At(p + 4);
      // Offsets build up at three levels: tiles from the end of the headers, planes from the start
      // of the tile's plane data, bands from the start of their plane. decodeTilePlane and
      // setupSubbandData add them up.
      t.dataOffset = tileOffset;
      tileOffset += t.tileSize;
      if (len == 16) {
        if (r.U16At(p + 18) != 0) corrupt();
        t.hasQPData = true;
        t.mdatQPDataSize = r.U32At(p + 12);
        t.mdatExtraSize = r.U16At(p + 16);
      }
      r.Skip(4u + len);
      int64_t compOffset = 0;
      for (int32_t pl = 0; pl < nPlanes; pl++) {
        crxPlaneComp& c = t.comps[static_cast<size_t>(pl)];
        if (r.Remaining() < 12) corrupt();
        const size_t q = r.Pos();
        const uint16_t m = r.U16At(q), l = r.U16At(q + 2);
        if ((m != 0xFF02 && m != 0xFF12) || l != 8) corrupt();
        const uint8_t b8 = r.U8At(q + 8);
        if ((b8 >> 4) != pl || r.U8At(q + 9) != 0 || r.U16At(q + 10) != 0) corrupt();
        c.compSize = r.U32At(q + 4);
        c.dataOffset = compOffset;
        compOffset += c.compSize;
        c.supportsPartial = (b8 & 8) != 0;
        c.roundedBitsMask = 0;
        const int32_t rc = (b8 >> 1) & 3;
        // Codes 1, 2 and 3 give masks of 1, 2 and 4. Rounding exists in the predicting line
        // decoders alone, hence the demand for no wavelet and for supportsPartial.
        if (rc != 0) {
          if (levels != 0 || !c.supportsPartial) corrupt();
          c.roundedBitsMask = 1 << (rc - 1);
        }
        r.Skip(12);
        readSubbandHeaders(c, r);
        processSubbands(t, c);
      }
    }
  }

  void readTileQP(crxTile& t) {
    const int64_t start = mdatOffset + t.dataOffset;
    crxBitstream bits;
    // The table data is cut at the end of the media, and a start outside it leaves an empty range;
    // the reader then supplies zeros.
    if (start >= 0 && start < static_cast<int64_t>(data.size())) {
      const int64_t n = std::min<int64_t>(t.mdatQPDataSize, static_cast<int64_t>(data.size()) - start);
      bits.buf = data.subspan(static_cast<size_t>(start), static_cast<size_t>(n));
    }
    const int32_t qW = (t.width + 7) / 8, qH = (t.height + 1) / 2;
    std::vector<int32_t> a(static_cast<size_t>(qW) + 2 + kSlack), b(static_cast<size_t>(qW) + 2 + kSlack);
    std::vector<int32_t> table(static_cast<size_t>(qW) * qH);
    int32_t k = 0;
    int32_t* prev = a.data();
    int32_t* cur = b.data();
    for (int32_t row = 0; row < qH; row++) {
      if (row == 0) {
        crxDecodeGolombTop(bits, qW, cur, k);
      } else {
        crxDecodeGolombNormal(bits, qW, prev, cur, k);
      }
      for (int32_t x = 0; x < qW; x++) {
        // The table is coded around 0, and 0 has to mean parameter 4, which is a step of 1.
        table[static_cast<size_t>(row) * qW + x] = w32(static_cast<int64_t>(cur[x + 1]) + 4);
      }
      std::swap(prev, cur);
    }
    // Runs after the whole table is read, since the coarser grids average several of its rows.
    // makeQStep refuses a picture without wavelet levels.
    t.qStep = makeQStep(levels, t.width, t.height, table, t.qStepStore);
  }

  std::unique_ptr<crxBandParam> newBandParam(const crxSubband& s, bool partial, int32_t mask) const {
    auto p = std::make_unique<crxBandParam>();
    // Two lines of width + 2 entries and the slack. The zeros matter, because the first line is
    // decoded before anything has been written to the line above it.
    p->param.assign(2 * static_cast<size_t>(std::max(s.width, 0)) + 4 + kSlack, 0);
    if (!partial) p->nonProg.assign(static_cast<size_t>(std::max(s.width, 0)) + 1 + kSlack, 0);
    p->width = s.width;
    p->height = s.height;
    p->roundedBitsMask = mask;
    p->supportsPartial = partial;
    // The range is cut where the media ends, so a band whose header claims more data decodes as if
    // zeros followed.
    if (s.mdatOffset >= 0 && s.mdatOffset < static_cast<int64_t>(data.size()) && s.dataSize > 0) {
      const int64_t n = std::min<int64_t>(s.dataSize, static_cast<int64_t>(data.size()) - s.mdatOffset);
      p->bs.buf = data.subspan(static_cast<size_t>(s.mdatOffset), static_cast<size_t>(n));
    }
    return p;
  }

  void setupSubbandData(crxPlaneComp& comp, const crxTile& tile, int64_t offset) {
    // All band lines of the plane share one allocation. It is sized first, because the bandBuf
    // pointers taken below would dangle if it grew later.
    size_t total = 0;
    for (const crxSubband& s : comp.subBands) total += static_cast<size_t>(std::max(s.width, 0)) + kSlack;
    comp.bandStore.assign(total + kSlack, 0);
    size_t at = 0;
    for (crxSubband& s : comp.subBands) {
      s.bandBuf = comp.bandStore.data() + at;
      at += static_cast<size_t>(std::max(s.width, 0)) + kSlack;
      s.mdatOffset = mdatOffset + offset + s.dataOffset;
    }
    if (levels > 0) {
      comp.wvlt.assign(static_cast<size_t>(levels), crxWavelet{});
      size_t lines = 0;
      for (int32_t k = 0; k < levels; k++) {
        crxWavelet& w = comp.wvlt[static_cast<size_t>(k)];
        // The finest level produces the tile itself. The output of any other level is the low band
        // of the next finer one: its height matches the finer level's first band and its width the
        // second.
        if (k == levels - 1) {
          w.height = tile.height;
          w.width = tile.width;
        } else {
          w.height = comp.subBands[static_cast<size_t>(3 * (k + 1) + 1)].height;
          w.width = comp.subBands[static_cast<size_t>(3 * (k + 1) + 2)].width;
        }
        lines += 8 * (static_cast<size_t>(std::max(w.width, 0)) + kSlack);
      }
      comp.lineStore.assign(lines, 0);
      size_t pos = 0;
      for (int32_t k = 0; k < levels; k++) {
        crxWavelet& w = comp.wvlt[static_cast<size_t>(k)];
        for (auto& lb : w.lineBuf) {
          lb = comp.lineStore.data() + pos;
          pos += static_cast<size_t>(std::max(w.width, 0)) + kSlack;
        }
        // Level 0 reads its low band from band 0 for the whole tile; for the others this pointer
        // is set anew for every row through getLine.
        if (k == 0) w.subband0Buf = comp.subBands[0].bandBuf;
        w.subband1Buf = comp.subBands[static_cast<size_t>(3 * k + 1)].bandBuf;
        w.subband2Buf = comp.subBands[static_cast<size_t>(3 * k + 2)].bandBuf;
        w.subband3Buf = comp.subBands[static_cast<size_t>(3 * k + 3)].bandBuf;
      }
    }
    for (size_t i = 0; i < comp.subBands.size(); i++) {
      crxSubband& s = comp.subBands[i];
      // A padding longer than the band leaves a negative size: such a band
      // still has a decoder, over an empty range (its bits read as zeros).
      if (s.dataSize == 0) continue;
      // Prediction from the line above is for the low band alone; the rest hold differences around
      // 0 and use the other pair of line decoders.
      if (i == 0 && comp.supportsPartial) {
        s.bandParam = newBandParam(s, true, comp.roundedBitsMask);
      } else {
        s.bandParam = newBandParam(s, false, 0);
      }
    }
  }

  // Passes one finished plane line on, as the encoding demands. Type 1 stores signed samples, for
  // 14 bits from -8192 to 8191. Type 3 keeps the line for finalizeE3. Four planes of type 0 are
  // moved up by half the range, 8192 for 14 bits, and go to their places in the cell. A single
  // plane is written to adjacent columns.
  void emitLine(int32_t plane, int64_t row, int64_t col, std::span<const int32_t> v) {
    const int32_t B = nBits;
    if (encType == 1) {
      const int32_t half = 1 << (B - 1);
      out->putPlaneLine(plane, row, col, v, -half, half - 1);
    } else if (encType == 3) {
      // planeBuf holds the four planes one after another, each row by row, so jobs write to
      // separate parts of it.
      const int64_t at = static_cast<int64_t>(plane) * planeWidth * planeHeight + row * planeWidth + col;
      if (planeBuf.empty() || at < 0 || at + static_cast<int64_t>(v.size()) > static_cast<int64_t>(planeBuf.size())) {
        corrupt();
      }
      for (size_t i = 0; i < v.size(); i++) planeBuf[static_cast<size_t>(at) + i] = static_cast<int16_t>(v[i]);
    } else if (nPlanes == 4) {
      out->putPlaneLineOffset(plane, row, col, v, 1 << (B - 1), (1 << B) - 1);
    } else {
      if (row < out->top || row >= out->top + out->h) return;
      uint16_t* dst = out->pix + (row - out->top) * out->w;
      for (size_t i = 0; i < v.size(); i++) {
        const int64_t c = col + static_cast<int64_t>(i) - out->left;
        if (c < 0 || c >= out->w) continue;
        dst[c] = static_cast<uint16_t>(std::clamp<int64_t>((int64_t{1} << (B - 1)) + v[i], 0, (int64_t{1} << B) - 1));
      }
    }
  }

  // Decodes one plane of one tile, top to bottom. imgRow and imgCol are the tile's origin in plane
  // coordinates, not in the mosaic.
  void decodeTilePlane(crxTile& tile, int32_t plane, int64_t imgRow, int64_t imgCol) {
    crxPlaneComp& comp = tile.comps[static_cast<size_t>(plane)];
    setupSubbandData(comp, tile,
                     tile.dataOffset + tile.mdatQPDataSize + tile.mdatExtraSize + comp.dataOffset);
    const std::vector<crxQStep>* q = tile.qStep.empty() ? nullptr : &tile.qStep;
    if (levels > 0) {
      comp.idwtFilterInitialize(levels, q);
      for (int32_t row = 0; row < tile.height; row++) {
        // Both calls return at once while the last step still has finished rows waiting, so a step
        // really runs about every second row.
        comp.idwtFilterDecode(levels - 1, q);
        comp.idwtFilterTransform(levels - 1);
        const int32_t* line = comp.getLine(levels - 1);
        emitLine(plane, imgRow + row, imgCol, std::span<const int32_t>(line, static_cast<size_t>(tile.width)));
      }
    } else {
      crxSubband& b0 = comp.subBands[0];
      // Without wavelet levels the band is the picture, and an empty one has no decoder.
      if (b0.bandParam == nullptr) corrupt();
      for (int32_t row = 0; row < tile.height; row++) {
        b0.bandParam->decodeLineTo(b0.bandBuf);
        emitLine(plane, imgRow + row, imgCol,
                 std::span<const int32_t>(b0.bandBuf, static_cast<size_t>(std::min(tile.width, b0.width))));
      }
    }
    // Release the tile-plane's decoders and buffers.
    for (crxSubband& s : comp.subBands) s.bandParam.reset();
    comp.wvlt.clear();
    std::vector<int32_t>().swap(comp.bandStore);
    std::vector<int32_t>().swap(comp.lineStore);
  }

  struct job {
    int32_t tile, plane;
    int64_t row, col;
  };

  void decodeAll() {
    std::vector<job> jobs;
    for (int32_t p = 0; p < std::min(nPlanes, 4); p++) {
      bool stop = false;
      int64_t row = 0;
      for (int32_t tr = 0; tr < tileRows && !stop; tr++) {
        int64_t col = 0;
        for (int32_t tc = 0; tc < tileCols; tc++) {
          const int32_t ti = tr * tileCols + tc;
          crxTile& t = tiles[static_cast<size_t>(ti)];
          // Without wavelet levels, the first tile without data ends the list for this plane:
          // neither it nor any later tile gets a job, and their pixels are left as they were.
          if (levels == 0 && t.comps[static_cast<size_t>(p)].subBands[0].dataSize == 0) {
            stop = true;
            break;
          }
          jobs.push_back({ti, p, row, col});
          col += t.width;
        }
        row += tiles[static_cast<size_t>(tr) * tileCols].height;
      }
    }
    // The error of the first failing job in job order is reported.
    base::RunTasks(jobs.size(), base::ProcessorCount(), [&](size_t j) {
      // A job touches its own plane component and its own output positions, and just reads the
      // tile's quantiser grids, so no locking is needed.
      const job& jb = jobs[j];
      base::guard([&] { decodeTilePlane(tiles[static_cast<size_t>(jb.tile)], jb.plane, jb.row, jb.col); },
                  kDamagedFile);
    });
    // Every sample needs values from all four planes, so the conversion has to wait until the last
    // job is done.
    if (encType == 3) finalizeE3();
  }

  void finalizeE3() {
    if (planeBuf.empty()) return;
    const int32_t M = medianBits;
    int32_t median = 0, maxv = 0;
    if (M >= 32) {
      median = w32(static_cast<int64_t>(static_cast<int32_t>(base::shl32(uint32_t{1}, M - 1))) * 1024);
      maxv = -1;
    } else if (M > 0) {
      // For 14 bits the midpoint is 8192 * 1024, in the 10 fraction bits of crxE3Sample, and the
      // maximum is 16383.
      median = w32((int64_t{1} << (M - 1)) * 1024);
      maxv = w32((int64_t{1} << M) - 1);
    }
    const int32_t procs = std::max(1, base::ProcessorCount());
    const int32_t chunk = (planeHeight + procs - 1) / procs;
    const size_t pw = static_cast<size_t>(planeWidth), ps = pw * static_cast<size_t>(planeHeight);
    auto task = [&](int32_t y0, int32_t y1) {
      std::array<std::vector<int32_t>, 4> rows;
      for (auto& r : rows) r.resize(pw);
      for (int32_t y = y0; y < y1; y++) {
        const size_t o = static_cast<size_t>(y) * pw;
        for (size_t x = 0; x < pw; x++) {
          const auto v = crxE3Sample(median, planeBuf[o + x], planeBuf[ps + o + x], planeBuf[2 * ps + o + x],
                                     planeBuf[3 * ps + o + x]);
          for (size_t c = 0; c < 4; c++) rows[c][x] = v[c];
        }
        for (int c = 0; c < 4; c++) {
          // A maximum of -1 clamps every sample to 0 or 65535 (-1 as 16 bits).
          if (maxv < 0) {
            std::vector<int32_t> t(rows[static_cast<size_t>(c)]);
            for (int32_t& s : t) s = s <= 0 ? 0 : -1;
            out->putPlaneLine(c, y, 0, t, -1, 0);
          } else {
            out->putPlaneLine(c, y, 0, rows[static_cast<size_t>(c)], 0, maxv);
          }
        }
      }
    };
    // Rows are shared out in blocks of equal height, rounded up: 100 rows on 8 processors make
    // blocks of 13, and the last one has 9. The minimum of 1 keeps the division below defined.
    const int32_t step = std::max(chunk, 1);
    const size_t chunks = planeHeight > 0 ? static_cast<size_t>((planeHeight + step - 1) / step) : 0;
    base::RunTasks(chunks, procs, [&](size_t i) {
      const int32_t y = static_cast<int32_t>(i) * step;
      task(y, std::min(planeHeight, y + step));
    });
  }

  int32_t tileW = 0, tileH = 0;
};

}  // namespace

void crxDecode(std::span<const uint8_t> data, crxOutput& out, const crxHeader& hdrIn) {
  // Works on a copy, since the sizes are halved below while the caller goes on using the header
  // for the mosaic.
  crxHeader h = hdrIn;
  if (h.mdatHdrSize < 0 || static_cast<int64_t>(data.size()) < h.mdatHdrSize) corrupt();
  if (h.nPlanes == 4) {
    h.fWidth >>= 1;
    h.fHeight >>= 1;
    h.tileWidth >>= 1;
    h.tileHeight >>= 1;
  }
  crxImage img;
  // These limits are for planes and not for the mosaic, so a picture with four planes can be up to
  // 65534 pixels wide.
  if (h.tileWidth < 22 || h.tileHeight < 22 || h.fWidth > 0x7FFF || h.fHeight > 0x7FFF) corrupt();
  img.planeWidth = static_cast<int32_t>(h.fWidth);
  img.planeHeight = static_cast<int32_t>(h.fHeight);
  img.tileW = static_cast<int32_t>(h.tileWidth);
  img.tileH = static_cast<int32_t>(h.tileHeight);
  const int64_t tileCols = (h.fWidth + h.tileWidth - 1) / h.tileWidth;
  const int64_t tileRows = (h.fHeight + h.tileHeight - 1) / h.tileHeight;
  if (tileCols > 255 || tileRows > 255 || tileCols < 1 || tileRows < 1) corrupt();
  // The last column and row of tiles have to reach 22 as well: planes 100 wide with tiles of 40
  // would leave 20 and are refused.
  if (h.fWidth - h.tileWidth * (tileCols - 1) < 22 || h.fHeight - h.tileHeight * (tileRows - 1) < 22) corrupt();
  img.tileCols = static_cast<int32_t>(tileCols);
  img.tileRows = static_cast<int32_t>(tileRows);
  img.levels = static_cast<int32_t>(h.imageLevels);
  img.subbandCount = 3 * img.levels + 1;
  img.nPlanes = static_cast<int32_t>(h.nPlanes);
  img.nBits = static_cast<int32_t>(h.nBits);
  img.encType = static_cast<int32_t>(h.encType);
  img.version = static_cast<int32_t>(h.version);
  img.cfaLayout = static_cast<int32_t>(h.cfaLayout);
  img.medianBits = static_cast<int32_t>(h.medianBits);
  img.mdatOffset = h.mdatHdrSize;
  img.samplePrecision = img.encType == 0 || img.encType == 1 ? img.nBits + 1 : img.nBits + 2;
  img.data = data;
  img.out = &out;
  if (img.nBits < 1 || img.nBits > 16 || img.levels < 0 || img.levels > 3 || img.cfaLayout < 0 ||
      img.cfaLayout > 3 || (img.nPlanes != 1 && img.nPlanes != 4)) {
    corrupt();  // a header that parseCMP1 would not have accepted
  }
  if (img.encType == 3 && img.nPlanes == 4 && img.nBits > 8) {
    img.planeBuf.assign(4 * static_cast<size_t>(img.planeWidth) * static_cast<size_t>(img.planeHeight), 0);
  }
  if (img.nPlanes == 4) {
    // Fills in the caller's output before any job starts; putPlaneLine depends on it. For layout
    // 1, plane 0 goes to row 0, column 1 of the cell.
    for (int p = 0; p < 4; p++) {
      out.planeOffset[static_cast<size_t>(p)] = {kPlaneOffset[img.cfaLayout][p][0], kPlaneOffset[img.cfaLayout][p][1]};
    }
  }
  // The 5/3 step across a lower tile edge is not built: such tiles would
  // come out with stale rows, so wavelet pictures with several tile rows are
  // refused rather than decoded wrongly.
  if (img.levels > 0 && img.tileRows > 1) corrupt();
  // The header reader sees the header bytes alone, so damaged headers end in an error and are not
  // continued from the band data.
  img.readImageHeaders(data.subspan(0, static_cast<size_t>(h.mdatHdrSize)));
  // The grids need the tile sizes from the headers and have to be complete before the jobs read
  // them, so they are built here, one tile after another.
  if (img.version == 0x200) {
    for (crxTile& t : img.tiles) {
      if (t.hasQPData) img.readTileQP(t);
    }
  }
  img.decodeAll();
}

}  // namespace pelorin::raw
