#include "raw/crx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "base/format.h"
#include "raw/raw.h"
#include "raw/testing/crxenc.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;

// True when fn throws an error with ErrCorruptCRX's identity.
template <class F>
bool isCorrupt(F&& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return base::Is(e, ErrCorruptCRX);
  }
  return false;
}

crxHeader headerOf(const testing::CRXPicture& pic) {
  auto [h, ok] = parseCMP1(bytesOf(pic.cmp1));
  EXPECT_TRUE(ok);
  return h;
}

std::vector<uint16_t> decodeWhole(const testing::CRXPicture& pic, int w, int h) {
  std::vector<uint16_t> out(static_cast<size_t>(w) * h, 0xDEAD);
  crxOutput o;
  o.pix = out.data();
  o.w = w;
  o.h = h;
  crxDecode(bytesOf(pic.media), o, headerOf(pic));
  return out;
}

// Values within the signed range of encType 1 stored as 16-bit patterns.
std::vector<uint16_t> signedFrame(int w, int h, int bits, uint32_t seed) {
  auto f = testing::TestFrame(w, h, (1 << bits) - 1, seed);
  for (uint16_t& v : f) v = static_cast<uint16_t>(static_cast<int16_t>(v - (1 << (bits - 1))));
  return f;
}

struct roundTrip {
  const char* name;
  testing::CRXOptions o;
};

TEST(CRX, RoundTrip) {
  auto opt = [](int w, int h, int tw, int th, int levels, int version, int enc, int layout, bool partial,
                bool qUpdates) {
    testing::CRXOptions o;
    o.w = w;
    o.h = h;
    o.tileW = tw;
    o.tileH = th;
    o.levels = levels;
    o.version = version;
    o.encType = enc;
    o.cfaLayout = layout;
    o.partial = partial;
    o.qUpdates = qUpdates;
    return o;
  };
  const roundTrip cases[] = {
      {"0 levels, predictive band 0", opt(96, 64, 96, 64, 0, 0x100, 0, 0, true, false)},
      {"0 levels, no reference", opt(96, 64, 96, 64, 0, 0x100, 0, 1, false, false)},
      {"2 levels, quantisation updates", opt(96, 64, 96, 64, 2, 0x100, 0, 2, true, true)},
      {"0 levels, three tile columns", opt(140, 64, 48, 64, 0, 0x100, 0, 3, true, false)},
      {"0 levels, tile rows and columns", opt(96, 100, 48, 50, 0, 0x100, 0, 0, false, false)},
      {"1 level, even", opt(96, 64, 96, 64, 1, 0x100, 0, 0, true, false)},
      {"1 level, odd plane sizes", opt(94, 46, 94, 46, 1, 0x100, 0, 0, true, false)},
      {"2 levels, odd/even", opt(94, 68, 94, 68, 2, 0x100, 0, 1, false, false)},
      {"3 levels, even/odd", opt(112, 90, 112, 90, 3, 0x100, 0, 2, true, false)},
      {"3 levels, odd/odd", opt(118, 94, 118, 94, 3, 0x100, 0, 3, true, false)},
      {"2 levels, version 0x200", opt(96, 64, 96, 64, 2, 0x200, 0, 0, true, false)},
      {"3 levels, version 0x200, encType 1", opt(100, 70, 100, 70, 3, 0x200, 1, 0, true, false)},
      {"0 levels, encType 1", opt(96, 64, 96, 64, 0, 0x100, 1, 0, true, false)},
  };
  for (const roundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = c.o.encType == 1 ? signedFrame(c.o.w, c.o.h, c.o.nBits, 7)
                                        : testing::TestFrame(c.o.w, c.o.h, (1 << c.o.nBits) - 1, 7);
    const auto pic = testing::EncodeCRX(c.o, frame);
    EXPECT_EQ(decodeWhole(pic, c.o.w, c.o.h), frame);
  }
}


TEST(CRX, QStep) {
  const std::pair<int32_t, int32_t> cases[] = {{36, 40}, {47, 144}, {-7, 0}, {0, 0}, {3, 0}, {4, 1}, {6, 1}, {41, 72}};
  for (auto [v, s] : cases) EXPECT_EQ(crxQStepOf(v), s) << v;
}

TEST(CRX, PredictK) {
  EXPECT_EQ(crxPredictK(0, 0, 15), 0);   // 0 < 2^0/2 = 0 is false
  EXPECT_EQ(crxPredictK(0, 3, 15), 1);   // 3 > 2
  EXPECT_EQ(crxPredictK(0, 6, 15), 2);   // 6 > 2 and 6 > 5
  EXPECT_EQ(crxPredictK(2, 1, 15), 1);   // 1 < 2
  EXPECT_EQ(crxPredictK(15, 1u << 22, 15), 15);
  EXPECT_EQ(crxPredictK(7, 1u << 16, -1), 9);
}


// The band decoders' parameter update is the general one limited to 15, at
// every k and at the edges of each of its cases: c against half of 2^k and
// against 3 and 6 times 2^k, and codes up to 2^32 - 1.
TEST(CRX, BandParameterIsThePredictionLimitedTo15) {
  for (int32_t k = 0; k <= 15; k++) {
    std::vector<uint32_t> cs = {0, 1, 2, 3, 5, 6, 7, 1u << 21, (1u << 21) + 5, 0x7FFFFFFFu, 0x80000000u,
                                0xFFFFFFFEu, 0xFFFFFFFFu};
    for (uint32_t edge : {(1u << k) >> 1, 3u << k, 6u << k}) {
      for (uint32_t d : {0u, 1u, 2u}) {
        cs.push_back(edge + d);
        cs.push_back(edge - d);
      }
    }
    uint32_t x = 77;
    for (int i = 0; i < 200; i++) {
      x = x * 1664525u + 1013904223u;
      cs.push_back(x >> (x & 31));
    }
    for (uint32_t c : cs) EXPECT_EQ(crxBandK(k, c), crxPredictK(k, c, 15)) << "k " << k << " c " << c;
  }
}

// The median-edge-detector prediction against its plain reading: the
// smaller neighbour when the corner is at or above both, the larger when
// at or below both, else left + above - corner wrapped to 32 bits. Every
// ordering of the three values, ties included, and the extremes.
TEST(CRX, MedianPredictorOfEveryOrdering) {
  auto plain = [](int32_t a, int32_t b, int32_t c) -> int32_t {
    const int32_t mn = std::min(a, b), mx = std::max(a, b);
    if (c >= mx) return mn;
    if (c <= mn) return mx;
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b) - static_cast<uint32_t>(c));
  };
  const int32_t vals[] = {INT32_MIN, INT32_MIN + 1, -70000, -3, -1, 0, 1, 2, 3, 5, 70000, INT32_MAX - 1, INT32_MAX};
  for (int32_t a : vals) {
    for (int32_t b : vals) {
      for (int32_t c : vals) EXPECT_EQ(crxMED(a, b, c), plain(a, b, c)) << a << " " << b << " " << c;
    }
  }
  EXPECT_EQ(crxMED(1, 5, 3), 3);  // 1 + 5 - 3
  EXPECT_EQ(crxMED(1, 5, 5), 1);
  EXPECT_EQ(crxMED(1, 5, 1), 5);
  EXPECT_EQ(crxMED(4, 4, 4), 4);
}
crxBitstream streamOf(const std::vector<uint8_t>& b) { return crxBitstream{b, 0, 0, 0}; }

TEST(CRX, Bits) {
  // Codes with k = 0: "1" is 0, "01" is 1.
  std::vector<uint8_t> b = {0b10100000};
  crxBitstream s = streamOf(b);
  EXPECT_EQ(s.getZeros(), 0);
  EXPECT_EQ(s.getZeros(), 1);
  // 200 zero bits at the end: the zeros seen plus 7, reader empty.
  std::vector<uint8_t> z(25, 0);
  crxBitstream t = streamOf(z);
  EXPECT_EQ(t.getZeros(), 207);
  EXPECT_EQ(t.bitsLeft, 0);
  EXPECT_EQ(t.getBits(3), 0u);
  EXPECT_LT(t.bitsLeft, 0);
  // Mixed word and byte loads give the bits in order.
  std::vector<uint8_t> m = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  crxBitstream u = streamOf(m);
  EXPECT_EQ(u.getBits(4), 0x1u);
  EXPECT_EQ(u.getBits(12), 0x234u);
  EXPECT_EQ(u.getBits(20), 0x56789u);
  EXPECT_EQ(u.getBits(8), 0xABu);
  EXPECT_EQ(u.getBits(8), 0xC0u);  // past the end: zeros
  // 41 zeros then a 1 switch readCode to a 21-bit literal; getZeros sees 41.
  std::vector<uint8_t> lit = {0, 0, 0, 0, 0, 0x40, 0, 0};
  crxBitstream v = streamOf(lit);
  EXPECT_EQ(v.getZeros(), 41);
}

// The reader against a bit-by-bit model of its contract: the bytes then
// zeros for ever; getZeros at the end of the data answers the zeros left
// plus 7 and stands at the end. Lengths around the eight-byte loads, reads
// of every width, through and past the end.
TEST(CRX, BitReaderAgainstModel) {
  uint32_t x = 5;
  auto rnd = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16},
                     size_t{17}, size_t{40}}) {
    for (int density : {1, 4, 16}) {
      SCOPED_TRACE(base::Sprintf("%d bytes, 1 bit in %d", len, density));
      std::vector<uint8_t> b(len);
      for (uint8_t& v : b) {
        for (int i = 0; i < 8; i++) v = static_cast<uint8_t>(v << 1 | (rnd() % static_cast<uint32_t>(density) == 0));
      }
      auto bit = [&](int64_t at) { return at < 8 * static_cast<int64_t>(len) ? (b[at / 8] >> (7 - at % 8)) & 1 : 0; };
      const int64_t end = 8 * static_cast<int64_t>(len);
      crxBitstream s = streamOf(b);
      int64_t c = 0;  // bits consumed in the model
      for (int op = 0; op < 120; op++) {
        if (rnd() % 3 == 0) {
          int64_t p = c;
          while (p < end && bit(p) == 0) p++;
          const int32_t want = p < end ? static_cast<int32_t>(p - c) : static_cast<int32_t>(end - c + 7);
          c = p < end ? p + 1 : end;
          ASSERT_EQ(s.getZeros(), want) << "op " << op;
        } else {
          const int32_t n = 1 + static_cast<int32_t>(rnd() % 32);
          uint32_t want = 0;
          for (int32_t i = 0; i < n; i++) want = want << 1 | static_cast<uint32_t>(bit(c + i));
          c += n;
          ASSERT_EQ(s.getBits(n), want) << "op " << op << ", " << n << " bits";
        }
        ASSERT_EQ(s.bitsLeft < 0, c > end) << "op " << op;
      }
    }
  }
}

// The line loops' one-step Rice decoding against the same code read in
// parts (getZeros, then getBits), which the test above holds to the model:
// every k, zero runs of 0 to 45 (past 40 a 21-bit literal follows), streams
// cut at every byte, so codes straddle refills and the end of the data.
TEST(CRX, RiceCodesAgainstReadingInParts) {
  uint32_t x = 35;
  auto rnd = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  for (int32_t k = 0; k <= 15; k++) {
    // Codes with random zero runs and low bits, written MSB first.
    std::vector<uint8_t> full;
    int64_t bits = 0;
    auto put = [&](uint32_t v, int32_t n) {
      for (int32_t i = n - 1; i >= 0; i--, bits++) {
        if (bits % 8 == 0) full.push_back(0);
        // Zero runs are longer than v: its bits past 31 are zeros.
        const uint32_t bit = i < 32 ? (v >> i) & 1u : 0u;
        full.back() = static_cast<uint8_t>(full.back() | bit << (7 - bits % 8));
      }
    };
    for (int i = 0; i < 60; i++) {
      const int32_t z = rnd() % 4 == 0 ? static_cast<int32_t>(rnd() % 46) : static_cast<int32_t>(rnd() % 4);
      put(0, z);
      put(1, 1);
      put(rnd(), z > 40 ? 21 : k);
    }
    for (size_t len = 0; len <= full.size(); len++) {
      SCOPED_TRACE(base::Sprintf("k %d, %d of %d bytes", k, len, full.size()));
      const std::vector<uint8_t> b(full.begin(), full.begin() + static_cast<ptrdiff_t>(len));
      crxBitstream fast = streamOf(b), parts = streamOf(b);
      for (int i = 0; i < 64; i++) {
        const int32_t z = parts.getZeros();
        const uint32_t want = z > 40 ? parts.getBits(21) : k > 0 ? static_cast<uint32_t>(z) << k | parts.getBits(k)
                                                                  : static_cast<uint32_t>(z);
        ASSERT_EQ(crxReadCode(fast, k), want) << "code " << i;
        ASSERT_EQ(fast.pos, parts.pos) << "code " << i;
        ASSERT_EQ(fast.bitsLeft, parts.bitsLeft) << "code " << i;
        ASSERT_EQ(fast.bitData, parts.bitData) << "code " << i;
      }
    }
  }
}

TEST(CRX, HorizontalStep) {
  // Width 4 without neighbours.
  {
    const int32_t L[] = {10, 20}, H[] = {3, 5};
    int32_t O[4];
    idwtHoriz(O, L, H, 4, 0);
    const int32_t o0 = 10 - ((3 + 1) >> 1);
    const int32_t d = 20 - ((3 + 5 + 2) >> 2);
    EXPECT_EQ(O[0], o0);
    EXPECT_EQ(O[1], 3 + ((o0 + d) >> 1));
    EXPECT_EQ(O[2], d);
    EXPECT_EQ(O[3], 5 + d);
  }
  // Width 3 without neighbours.
  {
    const int32_t L[] = {10, -7}, H[] = {3};
    int32_t O[3];
    idwtHoriz(O, L, H, 3, 0);
    const int32_t o0 = 10 - ((3 + 1) >> 1);
    const int32_t d = -7 - ((3 + 1) >> 1);
    EXPECT_EQ(O[0], o0);
    EXPECT_EQ(O[1], 3 + ((o0 + d) >> 1));
    EXPECT_EQ(O[2], d);
  }
  // Constant lows and zero highs rebuild a constant row at any width and
  // with any neighbours.
  for (int32_t w = 3; w <= 9; w++) {
    for (uint32_t flags = 0; flags < 4; flags++) {
      std::vector<int32_t> L(8, 10), H(8, 0), O(static_cast<size_t>(w));
      idwtHoriz(O.data(), L.data(), H.data(), w, flags);
      EXPECT_EQ(O, std::vector<int32_t>(static_cast<size_t>(w), 10)) << w << " " << flags;
    }
  }
}

TEST(CRX, QStepLevels) {
  // A tile 23 wide and 37 high: qW 3, qH 19, qH4 10, qH8 5.
  const int32_t qW = 3, qH = 19;
  std::vector<int32_t> table(static_cast<size_t>(qW * qH));
  for (int32_t r = 0; r < qH; r++) {
    for (int32_t x = 0; x < qW; x++) table[static_cast<size_t>(r * qW + x)] = 30 + r + x;
  }
  std::vector<uint32_t> all;
  const auto q = makeQStep(3, 23, 37, table, all);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].height, 5);
  EXPECT_EQ(q[1].height, 10);
  EXPECT_EQ(q[2].height, 19);
  EXPECT_EQ(all.size(), static_cast<size_t>(qW * (19 + 10 + 5)));
  // The fifth coarse row averages rows 16, 17, 18, 18.
  const int32_t v = ((30 + 16) + (30 + 17) + (30 + 18) + (30 + 18)) / 4;
  EXPECT_EQ(all[static_cast<size_t>(q[0].base + 4 * qW)], static_cast<uint32_t>(crxQStepOf(v)));
  EXPECT_EQ(all[static_cast<size_t>(q[2].base + 18 * qW + 2)], static_cast<uint32_t>(crxQStepOf(30 + 18 + 2)));
  EXPECT_TRUE(isCorrupt([&] { makeQStep(0, 23, 37, table, all); }));
}

TEST(CRX, GolombTopRow) {
  // Codes 0, 2, 1 with k = 0 ("1", "001", "01"): values 0, +1, -1.
  std::vector<uint8_t> b = {0b10010100};
  crxBitstream s = streamOf(b);
  int32_t line[5] = {};
  int32_t k = 0;
  crxDecodeGolombTop(s, 3, line, k);
  EXPECT_EQ(line[1], 0);
  EXPECT_EQ(line[2], 1);
  EXPECT_EQ(line[3], 0);
  EXPECT_EQ(line[4], 1);
}

TEST(CRX, CMP1) {
  auto make = [](int version, int planes, int layout, int enc, int levels, int bits, int size) {
    testing::CRXOptions o;
    o.version = version;
    o.cfaLayout = layout;
    o.encType = enc;
    o.levels = levels;
    o.nBits = bits;
    std::string c = testing::EncodeCRX(o, testing::TestFrame(o.w, o.h, 255)).cmp1;
    c[25] = static_cast<char>(planes << 4 | layout);
    c.resize(static_cast<size_t>(size));
    return c;
  };
  struct tc {
    const char* name;
    std::string b;
    bool ok;
  };
  const tc cases[] = {
      {"14-bit four planes", make(0x100, 4, 0, 0, 3, 14, 85), true},
      {"version 0x200", make(0x200, 4, 3, 0, 3, 14, 85), true},
      {"version 0x300", make(0x300, 4, 0, 0, 3, 14, 85), false},
      {"encType 1, 15 bits", make(0x100, 4, 0, 1, 0, 15, 85), true},
      {"encType 0, 15 bits", make(0x100, 4, 0, 0, 0, 15, 85), false},
      {"encType 2", make(0x100, 4, 0, 2, 0, 12, 85), false},
      {"four planes, 8 bits", make(0x100, 4, 0, 0, 0, 8, 85), false},
      {"one plane, 8 bits", make(0x100, 1, 0, 0, 0, 8, 85), true},
      {"one plane, 14 bits", make(0x100, 1, 0, 0, 0, 14, 85), false},
      {"one plane, layout 1", make(0x100, 1, 1, 0, 0, 8, 85), false},
      {"two planes", make(0x100, 2, 0, 0, 0, 14, 85), false},
      {"levels 4", make(0x100, 4, 0, 0, 4, 14, 85), false},
      {"31 bytes", make(0x100, 4, 0, 0, 0, 14, 31), false},
      {"32 bytes", make(0x100, 4, 0, 0, 0, 14, 32), true},
  };
  for (const tc& c : cases) EXPECT_EQ(parseCMP1(bytesOf(c.b)).second, c.ok) << c.name;
  // medianBits: byte 84 only with byte 32 bit 7, four planes, 85 bytes and
  // byte 56 bit 6.
  std::string m = make(0x100, 4, 0, 3, 0, 14, 85);
  m[32] = static_cast<char>(0x80);
  m[56] = 0x40;
  m[84] = 12;
  EXPECT_EQ(parseCMP1(bytesOf(m)).first.medianBits, 12);
  EXPECT_EQ(parseCMP1(bytesOf(m.substr(0, 84))).first.medianBits, 14);
  m[56] = 0;
  EXPECT_EQ(parseCMP1(bytesOf(m)).first.medianBits, 14);
}

TEST(CRX, Output) {
  // encType 1, 14 bits: -9000 is clamped to -8192 and stored as its pattern.
  std::vector<uint16_t> pix(4, 0);
  crxOutput o;
  o.pix = pix.data();
  o.w = 2;
  o.h = 2;
  o.planeOffset = {{{0, 0}, {0, 1}, {1, 0}, {1, 1}}};
  const int32_t v[] = {-9000};
  o.putPlaneLine(0, 0, 0, v, -8192, 8191);
  EXPECT_EQ(pix[0], static_cast<uint16_t>(-8192));
  // encType 0, 14 bits: -10000 -> 0, 9000 -> 16383.
  const int32_t w2[] = {-10000};
  const int32_t w3[] = {9000};
  o.putPlaneLineOffset(1, 0, 0, w2, 8192, 16383);
  o.putPlaneLineOffset(3, 0, 0, w3, 8192, 16383);
  EXPECT_EQ(pix[1], 0);
  EXPECT_EQ(pix[3], 16383);
  // An odd left margin shifts plane columns by one; plane 0's first value
  // lies left of the window and is skipped.
  std::vector<uint16_t> row(3, 7);
  crxOutput c;
  c.pix = row.data();
  c.left = 1;
  c.w = 3;
  c.h = 1;
  c.planeOffset = o.planeOffset;
  const int32_t p0[] = {1, 2, 3}, p1[] = {4, 5, 6};
  c.putPlaneLine(0, 0, 0, p0, 0, 100);
  c.putPlaneLine(1, 0, 0, p1, 0, 100);
  EXPECT_EQ(row, (std::vector<uint16_t>{4, 2, 5}));
}

TEST(CRX, OutputWindowColumns) {
  // Plane lines placed into windows of every offset against a sample-by-
  // sample placement: columns 2 * (col + i) + co inside [left, left + w).
  for (int co : {0, 1}) {
    for (int64_t col : {0, 3, 5}) {
      for (int64_t left : {0, 1, 2, 7}) {
        for (int64_t w : {0, 1, 5, 12}) {
          for (size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{9}}) {
            SCOPED_TRACE(base::Sprintf("co %d col %d left %d w %d n %d", co, col, left, w, n));
            std::vector<int32_t> v(n);
            for (size_t i = 0; i < n; i++) v[i] = static_cast<int32_t>(100 + i);
            std::vector<uint16_t> got(static_cast<size_t>(w) + 1, 7), want = got;
            crxOutput o;
            o.pix = got.data();
            o.left = left;
            o.w = w;
            o.h = 1;
            o.planeOffset[0] = {0, co};
            o.putPlaneLine(0, 0, col, v, 0, 1000);
            for (size_t i = 0; i < n; i++) {
              const int64_t mc = 2 * (col + static_cast<int64_t>(i)) + co;
              if (mc >= left && mc < left + w) want[static_cast<size_t>(mc - left)] = static_cast<uint16_t>(v[i]);
            }
            EXPECT_EQ(got, want);
            std::vector<uint16_t> got2(got.size(), 7);
            o.pix = got2.data();
            o.putPlaneLineOffset(0, 0, col, v, 0, 1000);
            EXPECT_EQ(got2, want);
          }
        }
      }
    }
  }
}

TEST(CRX, E3) {
  // P1 = P2 = P3 = 0, P0 = v: out0 = out3 = (median + 1024 v + 512) >> 10,
  // out1 = out2 = g' / 2.
  const int32_t median = (1 << 13) * 1024;
  for (int32_t v : {0, 5, -5, 1000}) {
    const auto o = crxE3Sample(median, v, 0, 0, 0);
    const int32_t base = median + 1024 * v;
    EXPECT_EQ(o[0], (base + 512) >> 10);
    EXPECT_EQ(o[3], (base + 512) >> 10);
    const int32_t g = ((base + 512) >> 9) & ~1;
    EXPECT_EQ(o[1], (g + 1) >> 1);
    EXPECT_EQ(o[2], (g + 1) >> 1);
  }
  // Negative g: the lowest bit is cleared on the magnitude.
  const auto n = crxE3Sample(0, 0, 0, 0, 10);  // g = -5850
  EXPECT_EQ(n[1], (-(((5850 + 512) >> 9) & ~1) + 1) >> 1);
}

crxHeader baseHeader(int w, int h, int tw, int th, int levels) {
  testing::CRXOptions o;
  o.w = w;
  o.h = h;
  o.tileW = tw;
  o.tileH = th;
  o.levels = levels;
  return parseCMP1(bytesOf(testing::EncodeCRX(o, testing::TestFrame(w, h, 1000)).cmp1)).first;
}

TEST(CRX, SetUpRefusals) {
  std::vector<uint16_t> pix(16);
  crxOutput out;
  out.pix = pix.data();
  out.w = out.h = 4;
  const std::vector<uint8_t> data(4096, 0);
  struct tc {
    const char* name;
    crxHeader h;
  };
  std::vector<tc> cases;
  auto h = baseHeader(96, 64, 96, 64, 0);
  h.mdatHdrSize = 5000;
  cases.push_back({"header area past the data", h});
  cases.push_back({"tiles under 22 plane samples", baseHeader(96, 64, 42, 64, 0)});
  cases.push_back({"last tile under 22", baseHeader(96, 64, 80, 64, 0)});
  h = baseHeader(96, 64, 96, 64, 0);
  h.fWidth = 0x10000 + 2;
  h.tileWidth = 0x10000;
  cases.push_back({"plane over 0x7FFF", h});
  cases.push_back({"wavelet with two tile rows", baseHeader(96, 128, 96, 64, 1)});
  for (const tc& c : cases) {
    EXPECT_TRUE(isCorrupt([&] { crxDecode(data, out, c.h); })) << c.name;
  }
}

// Header corruptions: each edit of the media must be refused.
TEST(CRX, HeaderRefusals) {
  testing::CRXOptions o;
  o.levels = 1;
  const auto frame = testing::TestFrame(o.w, o.h, 1000);
  const auto pic = testing::EncodeCRX(o, frame);
  const crxHeader h = headerOf(pic);
  // Tile header at 0 (12 bytes), plane header at 12, band headers from 24.
  struct tc {
    const char* name;
    size_t at;
    uint8_t v;
  };
  const tc cases[] = {
      {"tile marker", 1, 0x02},       {"tile length", 3, 16},     {"tile number", 9, 1},
      {"tile reserved", 10, 0x40},    {"plane marker", 13, 0x03}, {"plane number", 20, 0x18},
      {"plane reserved", 21, 1},      {"band marker", 25, 0x04},  {"band number", 32, 0x10},
      {"rounded bits with levels", 20, 0x0A},
  };
  std::vector<uint16_t> pix(static_cast<size_t>(o.w * o.h));
  crxOutput out;
  out.pix = pix.data();
  out.w = o.w;
  out.h = o.h;
  for (const tc& c : cases) {
    std::string m = pic.media;
    m[c.at] = static_cast<char>(c.v);
    EXPECT_TRUE(isCorrupt([&] { crxDecode(bytesOf(m), out, h); })) << c.name;
  }
}

// Damaged media never crash and give either success or a package error.
TEST(CRX, DamagedMedia) {
  testing::CRXOptions o;
  o.levels = 3;
  o.w = 128;
  o.h = 96;
  o.tileW = 128;
  o.tileH = 96;
  const auto pic = testing::EncodeCRX(o, testing::TestFrame(o.w, o.h, 16383));
  const crxHeader h = headerOf(pic);
  std::vector<uint16_t> pix(static_cast<size_t>(o.w * o.h));
  crxOutput out;
  out.pix = pix.data();
  out.w = o.w;
  out.h = o.h;
  uint32_t x = 1;
  for (int i = 0; i < 200; i++) {
    std::string m = pic.media;
    for (int j = 0; j < 4; j++) {
      x = x * 1664525u + 1013904223u;
      const size_t at = h.mdatHdrSize + (x >> 8) % (m.size() - static_cast<size_t>(h.mdatHdrSize));
      m[at] = static_cast<char>(x >> 3);
    }
    if (i % 3 == 0) m.resize(m.size() / 2);
    try {
      crxDecode(bytesOf(m), out, h);
    } catch (const base::Error& e) {
      const std::string s = e.what();
      EXPECT_TRUE(base::Is(e, ErrCorruptCRX) || s.rfind("raw: damaged file (", 0) == 0) << s;
    }
  }
}

TEST(CRX, Workers) {
  // Eight jobs (two tile columns, four planes) on 1, 2 and 8 workers.
  testing::CRXOptions o;
  o.w = 192;
  o.tileW = 96;
  o.partial = false;
  const auto frame = testing::TestFrame(o.w, o.h, 16383);
  const auto pic = testing::EncodeCRX(o, frame);
  for (int procs : {1, 2, 8}) {
    base::ScopedProcessorCount pin(procs);
    EXPECT_EQ(decodeWhole(pic, o.w, o.h), frame) << procs;
  }
}

TEST(CRX, ParallelEqualsOneWorker) {
  // Pictures whose source the encoder cannot cut (wavelet tiles with a right
  // neighbour, version 0x200 quantisation) decoded into a cropped window on
  // eight workers and on one; a damaged copy gives the same answer on both.
  struct Case {
    const char* name;
    int w, tileW, levels, version;
  };
  const Case cases[] = {
      {"3 levels, two tile columns, 0x200", 256, 128, 3, 0x200},
      {"2 levels, three tile columns", 288, 96, 2, 0x100},
      {"0 levels, four tile columns", 192, 48, 0, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CRXOptions o;
    o.w = c.w;
    o.tileW = c.tileW;
    o.h = o.tileH = 64;
    o.levels = c.levels;
    o.version = c.version;
    o.randomBands = c.levels > 0;
    const auto pic = testing::EncodeCRX(o, testing::TestFrame(o.w, o.h, 16383, 3));
    const crxHeader h = headerOf(pic);
    std::string damaged = pic.media;
    for (size_t i = damaged.size() / 2; i < damaged.size(); i += 7) damaged[i] = static_cast<char>(i * 37);
    auto decode = [&](const std::string& media, int procs, std::string& err) {
      base::ScopedProcessorCount pin(procs);
      std::vector<uint16_t> out(static_cast<size_t>(o.w - 3) * (o.h - 2), 0xDEAD);
      crxOutput co;
      co.pix = out.data();
      co.left = 1;
      co.top = 2;
      co.w = o.w - 3;
      co.h = o.h - 2;
      try {
        crxDecode(bytesOf(media), co, h);
      } catch (const base::Error& e) {
        err = e.what();
      }
      return out;
    };
    std::string e1, e8;
    const auto one = decode(pic.media, 1, e1);
    EXPECT_EQ(e1, "");
    EXPECT_EQ(decode(pic.media, 8, e8), one);
    EXPECT_EQ(e8, "");
    e1.clear();
    e8.clear();
    const auto d1 = decode(damaged, 1, e1);
    const auto d8 = decode(damaged, 8, e8);
    EXPECT_EQ(e1, e8);
    if (e1.empty()) {
      EXPECT_EQ(d1, d8);
    }
  }
}

TEST(CRX, FirstErrorStopsClaims) {
  // Jobs are listed plane by plane: job 2 of 8 is plane 0 of tile 1. Its band
  // data is replaced by noise until the stream is refused; on one worker no
  // later job runs, so planes 1 to 3 stay untouched.
  testing::CRXOptions o;
  o.w = 192;
  o.tileW = 96;
  o.partial = false;
  const auto frame = testing::TestFrame(o.w, o.h, 16383);
  const auto pic = testing::EncodeCRX(o, frame);
  const crxHeader h = headerOf(pic);
  auto be32 = [&](size_t at) { return base::BE32(bytesOf(pic.media), at); };
  const size_t tile1 = static_cast<size_t>(h.mdatHdrSize) + be32(4);
  const size_t size = be32(108 + 12 + 4);
  base::ScopedProcessorCount pin(1);
  bool found = false;
  uint32_t x = 9;
  for (int seed = 0; seed < 500 && !found; seed++) {
    std::string m = pic.media;
    for (size_t i = 0; i < size; i++) {
      x = x * 1664525u + 1013904223u;
      m[tile1 + i] = static_cast<char>(x >> 24);
    }
    std::vector<uint16_t> out(static_cast<size_t>(o.w) * o.h, 0xDEAD);
    crxOutput co;
    co.pix = out.data();
    co.w = o.w;
    co.h = o.h;
    if (!isCorrupt([&] { crxDecode(bytesOf(m), co, h); })) continue;
    found = true;
    for (int y = 0; y < o.h; y++) {
      for (int c = 0; c < o.w; c++) {
        const size_t i = static_cast<size_t>(y) * o.w + c;
        if (y % 2 == 0 && c % 2 == 0 && c < 96) {
          EXPECT_EQ(out[i], frame[i]);  // job 1
        }
        if (y % 2 == 1 || c % 2 == 1) {
          EXPECT_EQ(out[i], 0xDEAD);  // planes 1..3
        }
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(CRX, ZeroLevelMissingPlane) {
  // A 0-level picture whose plane 2 has no band-0 data: planes 0, 1, 3 are
  // decoded, plane 2's samples stay untouched.
  testing::CRXOptions o;
  const auto frame = testing::TestFrame(o.w, o.h, 16383);
  auto pic = testing::EncodeCRX(o, frame);
  // Plane headers and band headers: tile 12, then per plane 12 + 12.
  const size_t plane2 = 12 + 2 * 24;
  std::string& m = pic.media;
  // Band 0 of plane 2: length 0 (the plane's data stays where it was; its
  // compSize still counts, so later planes keep their offsets).
  const size_t band = plane2 + 12;
  for (int i = 0; i < 4; i++) m[band + 4 + static_cast<size_t>(i)] = 0;
  const auto got = decodeWhole(pic, o.w, o.h);
  for (int y = 0; y < o.h; y++) {
    for (int x = 0; x < o.w; x++) {
      const size_t i = static_cast<size_t>(y) * o.w + x;
      if (y % 2 == 1 && x % 2 == 0) {
        EXPECT_EQ(got[i], 0xDEAD);
      } else {
        EXPECT_EQ(got[i], frame[i]);
      }
    }
  }
}

TEST(CRX, EncodingType3) {
  // The encoder's planes read as colour-transform inputs: every output
  // sample is the conversion of the four planes' values at its position.
  testing::CRXOptions o;
  o.levels = 1;
  const auto frame = testing::TestFrame(o.w, o.h, 16383, 11);
  const auto pic = testing::EncodeCRX(o, frame);
  crxHeader h = headerOf(pic);
  h.encType = 3;
  h.medianBits = 14;
  for (int procs : {1, 4}) {
    base::ScopedProcessorCount pin(procs);
    std::vector<uint16_t> out(static_cast<size_t>(o.w) * o.h);
    crxOutput co;
    co.pix = out.data();
    co.w = o.w;
    co.h = o.h;
    crxDecode(bytesOf(pic.media), co, h);
    auto plane = [&](int y, int x, int r, int c) {
      return static_cast<int16_t>(frame[static_cast<size_t>(2 * y + r) * o.w + 2 * x + c] - 8192);
    };
    for (int y = 0; y < o.h / 2; y++) {
      for (int x = 0; x < o.w / 2; x++) {
        const auto v = crxE3Sample(8192 * 1024, plane(y, x, 0, 0), plane(y, x, 0, 1), plane(y, x, 1, 0),
                                   plane(y, x, 1, 1));
        for (int p = 0; p < 4; p++) {
          const size_t at = static_cast<size_t>(2 * y + p / 2) * o.w + 2 * x + p % 2;
          ASSERT_EQ(out[at], std::clamp(v[static_cast<size_t>(p)], 0, 16383)) << x << "," << y << " plane " << p;
        }
      }
    }
  }
}

// The wavelet against an independent forward transform: a numpy script
// written from ITU-T T.800 makes the bands of random single-tile planes of
// every width and height parity at 1 to 3 levels; the encoder's bands must
// equal them, and our decode of the coded bands must rebuild the plane.
TEST(CRX, WaveletAgainstNumpy) {
  const std::string script = std::string(PELORIN_SOURCE_DIR) + "/src/raw/testing/fwd53.py";
  const int sizes[][2] = {{46, 44}, {47, 44}, {46, 45}, {47, 45}, {60, 23}, {23, 60}};
  for (int levels = 1; levels <= 3; levels++) {
    for (const auto& sz : sizes) {
      const int w = sz[0], h = sz[1];
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " L" + std::to_string(levels));
      const std::string cmd = "/usr/bin/python3 " + script + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                              std::to_string(levels) + " " + std::to_string(w * 100 + h + levels);
      FILE* p = popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      std::vector<testing::CRXPlane> arrays;
      int bw = 0, bh = 0;
      while (std::fscanf(p, "%d %d", &bw, &bh) == 2) {
        testing::CRXPlane a{bw, bh, std::vector<int32_t>(static_cast<size_t>(bw) * bh)};
        for (int32_t& v : a.v) ASSERT_EQ(std::fscanf(p, "%d", &v), 1);
        arrays.push_back(std::move(a));
      }
      ASSERT_EQ(pclose(p), 0);
      ASSERT_EQ(arrays.size(), static_cast<size_t>(3 * levels + 2));
      const testing::CRXPlane& plane = arrays[0];
      const auto ours = testing::CRXBands(plane, levels);
      for (size_t b = 0; b < ours.size(); b++) {
        EXPECT_EQ(ours[b].w, arrays[b + 1].w) << b;
        EXPECT_EQ(ours[b].v, arrays[b + 1].v) << b;
      }
      // The plane as all four planes of a mosaic, 14-bit encType 1.
      testing::CRXOptions o;
      o.w = o.tileW = 2 * w;
      o.h = o.tileH = 2 * h;
      o.levels = levels;
      o.encType = 1;
      std::vector<uint16_t> frame(static_cast<size_t>(o.w) * o.h);
      for (int y = 0; y < o.h; y++) {
        for (int x = 0; x < o.w; x++) frame[static_cast<size_t>(y) * o.w + x] = static_cast<uint16_t>(plane.at(x / 2, y / 2));
      }
      const auto pic = testing::EncodeCRX(o, frame);
      EXPECT_EQ(decodeWhole(pic, o.w, o.h), frame);
    }
  }
}

}  // namespace
}  // namespace pelorin::raw
