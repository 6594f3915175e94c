#include "raw/fuji.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "base/format.h"
#include "raw/raf.h"
#include "raw/testing/fujienc.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::EncodeFuji;
using testing::errorText;
using testing::FujiEncodeOptions;
using testing::FujiEncoded;
using testing::isError;
using testing::kXTrans;
using testing::TestFrame;

// Full uniform noise: large prediction errors, many escaped values.
std::vector<uint16_t> noiseFrame(int w, int h, int bits, uint32_t seed) {
  std::vector<uint16_t> v(static_cast<size_t>(w) * h);
  uint32_t x = seed;
  for (uint16_t& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<uint16_t>((x >> 8) & ((1u << bits) - 1));
  }
  return v;
}

// Decodes enc (the data at offset 0) into a rawW x rawH frame.
std::vector<uint16_t> decodeAll(const FujiEncoded& enc, int rawW, int rawH) {
  const fujiHeader h = parseFujiHeader(bytesOf(enc.data), 0);
  std::vector<uint16_t> out(static_cast<size_t>(rawW) * rawH, 0);
  fujiDecode(bytesOf(enc.data), 0, h, out, rawW, kXTrans);
  return out;
}

// The first differing sample, or "".
std::string firstDiff(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want, int rawW) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] != want[i]) {
      return "at (" + std::to_string(i % static_cast<size_t>(rawW)) + ", " + std::to_string(i / static_cast<size_t>(rawW)) +
             "): got " + std::to_string(got[i]) + ", want " + std::to_string(want[i]);
    }
  }
  return "";
}

struct RoundTrip {
  std::string name;
  int w, h, bits;
  bool lossless;
  bool noise = false;
  std::function<int(int, int)> qBase = [](int, int) { return 0; };
  bool escapeAll = false;
  int escapeZeros = 0;
};

TEST(Fuji, RoundTrips) {
  const RoundTrip cases[] = {
      {"one strip, 14-bit", 768, 12, 14, true},
      {"two strips, 12-bit", 1536, 18, 12, true},
      {"last strip 24 columns, 16-bit", 1560, 24, 16, true},
      {"last strip 744 columns, 14-bit", 2280, 12, 14, true},
      {"noise, 12-bit (escapes)", 1560, 12, 12, true, true},
      {"noise, 16-bit (escapes)", 792, 12, 16, true, true},
      {"every value escaped, longer zero runs", 792, 18, 14, true, false, {}, true, 5},
      {"lossy, base 0", 1560, 24, 14, false, false, [](int, int) { return 0; }},
      {"lossy, bases change and repeat", 1560, 48, 14, false, false, [](int j, int g) { return (g / 2 + j) % 4; }},
      {"lossy, large bases, 12-bit", 1536, 36, 12, false, false, [](int j, int g) { return (g * 37 + j * 11) % 256; }},
      {"lossy noise, 16-bit", 792, 18, 16, false, true, [](int, int g) { return g % 3; }},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> src = c.noise ? noiseFrame(c.w, c.h, c.bits, 7) : TestFrame(c.w, c.h, (1 << c.bits) - 1, 3);
    FujiEncodeOptions o;
    o.bits = c.bits;
    o.lossless = c.lossless;
    o.qBase = c.qBase;
    o.escapeAll = c.escapeAll;
    o.escapeZeros = c.escapeZeros;
    const FujiEncoded enc = EncodeFuji(src, c.w, c.h, o);
    if (c.lossless) {
      ASSERT_EQ(firstDiff(enc.frame, src, c.w), "") << "the encoder is not lossless";
    }
    EXPECT_EQ(firstDiff(decodeAll(enc, c.w, c.h), enc.frame, c.w), "");
    if (!c.lossless && !c.noise) {
      // Lossy samples stay within about a quantisation step of the source.
      int64_t err = 0;
      for (size_t i = 0; i < src.size(); i++) err += std::abs(int64_t{src[i]} - enc.frame[i]);
      EXPECT_LT(static_cast<double>(err) / static_cast<double>(src.size()), 256.0);
    }
  }
}

TEST(Fuji, SameOnAnyProcessorCount) {
  const std::vector<uint16_t> src = TestFrame(3840, 12, 16383, 5);  // five strips
  const FujiEncoded enc = EncodeFuji(src, 3840, 12, {});
  for (int procs : {1, 2, 3, 16}) {
    SCOPED_TRACE(procs);
    base::ScopedProcessorCount pin(procs);
    EXPECT_EQ(firstDiff(decodeAll(enc, 3840, 12), src, 3840), "");
  }
}

TEST(Fuji, LastStripWritesOnlyItsColumns) {
  // Stride 1560: the last strip has 24 columns. A buffer longer than needed
  // keeps its tail.
  const std::vector<uint16_t> src = TestFrame(1560, 12, 4095, 9);
  FujiEncodeOptions o;
  o.bits = 12;
  const FujiEncoded enc = EncodeFuji(src, 1560, 12, o);
  const fujiHeader h = parseFujiHeader(bytesOf(enc.data), 0);
  std::vector<uint16_t> out(1560 * 12 + 100, 0xFFFF);
  fujiDecode(bytesOf(enc.data), 0, h, out, 1560, kXTrans);
  EXPECT_EQ(firstDiff(std::vector<uint16_t>(out.begin(), out.begin() + 1560 * 12), src, 1560), "");
  for (size_t i = 1560 * 12; i < out.size(); i++) ASSERT_EQ(out[i], 0xFFFF) << i;
}

TEST(Fuji, WindowIsTheCropOfTheFrame) {
  // Three strips, the last of 24 columns, 24 rows. Each window gets exactly
  // the frame's samples; rows below the coded ones keep the buffer's value.
  const int w = 1560, h = 24;
  const std::vector<uint16_t> src = TestFrame(w, h, 16383, 21);
  const FujiEncoded enc = EncodeFuji(src, w, h, {});
  const fujiHeader hd = parseFujiHeader(bytesOf(enc.data), 0);
  const fujiWindow wins[] = {
      {0, 0, w, h},         // the whole frame
      {30, 6, 700, 12},     // inside strip 0
      {700, 0, 100, 24},    // across strips 0 and 1
      {1540, 6, 20, 6},     // inside the last strip
      {10, 18, 1550, 12},   // six rows below the coded ones
      {5, 5, 0, 0},         // nothing
  };
  for (const fujiWindow& win : wins) {
    SCOPED_TRACE(base::Sprintf("%d,%d %dx%d", win.left, win.top, win.w, win.h));
    std::vector<uint16_t> out(static_cast<size_t>(win.w * win.h) + 7, 0xABCD);
    for (int procs : {1, 3}) {
      base::ScopedProcessorCount pin(procs);
      fujiDecode(bytesOf(enc.data), 0, hd, out, w, kXTrans, win);
      for (int64_t y = 0; y < win.h; y++) {
        for (int64_t x = 0; x < win.w; x++) {
          const uint16_t want = win.top + y < h ? src[static_cast<size_t>((win.top + y) * w + win.left + x)] : 0xABCD;
          ASSERT_EQ(out[static_cast<size_t>(y * win.w + x)], want) << "(" << x << ", " << y << ")";
        }
      }
      for (size_t i = static_cast<size_t>(win.w * win.h); i < out.size(); i++) ASSERT_EQ(out[i], 0xABCD);
    }
  }
  std::vector<uint16_t> out(static_cast<size_t>(w) * h);
  for (const fujiWindow& bad : {fujiWindow{1, 0, w, 1}, fujiWindow{-1, 0, 10, 1}, fujiWindow{0, -6, 10, 6},
                                fujiWindow{0, 0, w, h + 1}}) {
    EXPECT_EQ(errorText([&] { fujiDecode(bytesOf(enc.data), 0, hd, out, w, kXTrans, bad); }),
              "raw: Fujifilm output buffer too small");
  }
}

// enc with strip j cut to keep bytes, the later strips staying whole.
std::string cutStrip(const FujiEncoded& enc, size_t j, int64_t keep) {
  std::string d = enc.data.substr(0, static_cast<size_t>(enc.stripOffset[j] + keep)) +
                  enc.data.substr(static_cast<size_t>(enc.stripOffset[j] + enc.stripSize[j]));
  std::string size;
  base::PutBE32(size, static_cast<uint32_t>(keep));
  d.replace(16 + 4 * j, 4, size);
  return d;
}

TEST(Fuji, TruncatedStripFailsWhileOthersDecode) {
  const int w = 2304, h = 24;  // three strips
  const std::vector<uint16_t> src = TestFrame(w, h, 16383, 11);
  const FujiEncoded enc = EncodeFuji(src, w, h, {});
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE(cut);
    const std::string d = cutStrip(enc, cut, enc.stripSize[cut] / 3);
    const fujiHeader hd = parseFujiHeader(bytesOf(d), 0);
    std::vector<uint16_t> out(static_cast<size_t>(w) * h, 0);
    base::ScopedProcessorCount pin(3);
    EXPECT_TRUE(isError([&] { fujiDecode(bytesOf(d), 0, hd, out, w, kXTrans); }, ErrFujiTruncated));
    EXPECT_EQ(errorText([&] { fujiDecode(bytesOf(d), 0, hd, out, w, kXTrans); }),
              "raw: Fujifilm compressed data truncated");
    // Every other strip decoded completely; the cut one kept its first
    // groups and left the rest alone.
    int64_t goodRows = -1;
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (static_cast<size_t>(x / 768) != cut) {
          ASSERT_EQ(out[i], src[i]) << "(" << x << ", " << y << ")";
        } else if (out[i] != src[i] && goodRows < 0) {
          goodRows = y;
        }
      }
    }
    EXPECT_GE(goodRows, 6);
    EXPECT_EQ(goodRows % 6, 0);
    for (int y = static_cast<int>(goodRows); y < h; y++) {
      for (int x = 768 * static_cast<int>(cut); x < 768 * static_cast<int>(cut + 1); x++) {
        ASSERT_EQ(out[static_cast<size_t>(y) * w + x], 0) << "(" << x << ", " << y << ")";
      }
    }
  }
}

TEST(Fuji, TruncationAtTheByteAfterTheEnd) {
  // The byte after a strip's data reads as zeros, up to but not including
  // its last bit. The last strip here (24 columns) ends in escaped -1
  // values whose final 14 bits are zeros, so its last byte is zero; with
  // that byte cut, the strip still decodes unless its code used the byte's
  // every bit. The extra zeros before each escape move the end (this frame
  // has values coded as 0, so not every escape count is a multiple of 8).
  bool sawExact = false, sawShort = false;
  for (int extra = 0; extra < 8; extra++) {
    SCOPED_TRACE(extra);
    FujiEncodeOptions o;
    o.escapeAll = true;
    o.escapeZeros = extra;
    o.dontCare = -1;
    const std::vector<uint16_t> src = TestFrame(792, 12, 16383, 24);
    const FujiEncoded enc = EncodeFuji(src, 792, 12, o);
    const int64_t bits = enc.stripBits[1], bytes = enc.stripSize[1];
    ASSERT_EQ(bytes, (bits + 7) / 8);
    ASSERT_EQ(enc.data.back(), '\0');
    const std::string d = cutStrip(enc, 1, bytes - 1);
    const fujiHeader h = parseFujiHeader(bytesOf(d), 0);
    std::vector<uint16_t> out(792 * 12, 0);
    if (bits % 8 == 0) {
      sawExact = true;
      EXPECT_TRUE(isError([&] { fujiDecode(bytesOf(d), 0, h, out, 792, kXTrans); }, ErrFujiTruncated));
    } else {
      sawShort = true;
      fujiDecode(bytesOf(d), 0, h, out, 792, kXTrans);
      EXPECT_EQ(firstDiff(out, enc.frame, 792), "");
    }
  }
  EXPECT_TRUE(sawExact && sawShort);
}

TEST(Fuji, StripsPastTheFileEnd) {
  // The first strip claims the rest of the file and more: the others start
  // beyond the end and are not decoded; the first still decodes.
  const int w = 2304, h = 12;
  const std::vector<uint16_t> src = TestFrame(w, h, 16383, 13);
  const FujiEncoded enc = EncodeFuji(src, w, h, {});
  std::string d = enc.data;
  std::string size;
  base::PutBE32(size, static_cast<uint32_t>(d.size()));
  d.replace(16, 4, size);
  const fujiHeader hd = parseFujiHeader(bytesOf(d), 0);
  std::vector<uint16_t> out(static_cast<size_t>(w) * h, 0);
  EXPECT_TRUE(isError([&] { fujiDecode(bytesOf(d), 0, hd, out, w, kXTrans); }, ErrFujiTruncated));
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const size_t i = static_cast<size_t>(y) * w + x;
      ASSERT_EQ(out[i], x < 768 ? src[i] : 0) << "(" << x << ", " << y << ")";
    }
  }
}

TEST(Fuji, CorruptBlockAndFirstErrorInStripOrder) {
  // Stride 1560 on data of 1536 columns: the last strip's columns 768.. fall
  // outside its coded lines.
  const int w = 1536, h = 24;
  const std::vector<uint16_t> src = TestFrame(w, h, 16383, 17);
  const FujiEncoded enc = EncodeFuji(src, w, h, {});
  const fujiHeader hd = parseFujiHeader(bytesOf(enc.data), 0);
  std::vector<uint16_t> out(1560 * h, 0);
  EXPECT_EQ(errorText([&] { fujiDecode(bytesOf(enc.data), 0, hd, out, 1560, kXTrans); }),
            "raw: corrupt Fujifilm compressed block 1: strip column outside its coded line");
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < 768; x++) ASSERT_EQ(out[static_cast<size_t>(y) * 1560 + x], src[static_cast<size_t>(y) * w + x]);
  }
  // With strip 0 cut as well, its truncation (found last, at its end) is
  // the error, whatever the order in which the tasks fail.
  const std::string d = cutStrip(enc, 0, enc.stripSize[0] * 3 / 4);
  for (int procs : {1, 2}) {
    base::ScopedProcessorCount pin(procs);
    EXPECT_TRUE(isError([&] { fujiDecode(bytesOf(d), 0, hd, out, 1560, kXTrans); }, ErrFujiTruncated)) << procs;
  }
}

TEST(Fuji, Refusals) {
  const std::vector<uint16_t> src = TestFrame(1536, 12, 16383, 19);
  const FujiEncoded lossless = EncodeFuji(src, 1536, 12, {});
  FujiEncodeOptions lo;
  lo.lossless = false;
  const FujiEncoded lossy = EncodeFuji(src, 1536, 12, lo);
  const fujiHeader h = parseFujiHeader(bytesOf(lossless.data), 0);
  const fujiHeader hl = parseFujiHeader(bytesOf(lossy.data), 0);
  std::vector<uint16_t> out(1536 * 12);
  auto decode = [&](const std::string& d, fujiHeader hd, std::span<uint16_t> o, int64_t rawW) {
    return [=, &d] { fujiDecode(bytesOf(d), 0, hd, o, rawW, kXTrans); };
  };

  fujiHeader bayer = h;
  bayer.rawType = 0;
  EXPECT_EQ(errorText(decode(lossless.data, bayer, out, 1536)), "raw: unsupported RAF layout: compressed Bayer RAF");
  EXPECT_TRUE(isError(decode(lossless.data, bayer, out, 1536), ErrRAFLayout));
  fujiHeader odd = h;
  odd.blockWidth = 770;
  EXPECT_EQ(errorText(decode(lossless.data, odd, out, 1536)), "raw: bad Fujifilm block width");
  EXPECT_EQ(errorText(decode(lossless.data, h, std::span<uint16_t>(out).first(out.size() - 1), 1536)),
            "raw: Fujifilm output buffer too small");
  EXPECT_EQ(errorText(decode(lossless.data, h, out, 767)), "raw: Fujifilm output buffer too small");
  // Size table (8 bytes after the header) and lossy base table (2 x 16).
  EXPECT_TRUE(isError(decode(lossless.data.substr(0, 23), h, out, 1536), ErrTruncated));
  EXPECT_EQ(errorText(decode(lossless.data.substr(0, 24), h, out, 1536)), "raw: Fujifilm compressed data truncated");
  EXPECT_TRUE(isError(decode(lossy.data.substr(0, 16 + 16 + 31), hl, out, 1536), ErrTruncated));
  EXPECT_TRUE(isError(decode(lossy.data.substr(0, 16 + 16 + 32), hl, out, 1536), ErrFujiTruncated));

  // Header checks beyond those of the RAF tests.
  struct Bad {
    std::string name;
    size_t at;
    uint8_t value;
  };
  const Bad bad[] = {
      {"line groups not height / 6", 15, 3},
      {"no line groups", 15, 0},
      {"strip width 769", 12, 1},
      {"strip width 0", 11, 0},
      {"no strips", 13, 0},
      {"rounded width a strip above", 7, 0x09},  // 2304 for 1536
  };
  for (const Bad& b : bad) {
    std::string d = lossless.data;
    d[b.at] = static_cast<char>(b.value);
    EXPECT_EQ(errorText([&] { parseFujiHeader(bytesOf(d), 0); }), "raw: unrecognised Fujifilm compressed header")
        << b.name;
  }
  // Raw type 0 passes the header check.
  std::string bay = lossless.data;
  bay[3] = 0;
  EXPECT_EQ(parseFujiHeader(bytesOf(bay), 0).rawType, 0);
}

TEST(Fuji, QuantisationTables) {
  fujiQTable t;
  setupQLUT(t, 2, 5, 9, 14, 20);
  ASSERT_EQ(t.qTable.size(), 41u);
  struct Case {
    int d, want;
  };
  const Case cases[] = {{-20, -4}, {-14, -4}, {-13, -3}, {-9, -3}, {-8, -2}, {-5, -2}, {-4, -1}, {-3, -1},
                        {-2, 0},   {0, 0},    {2, 0},    {3, 1},   {4, 1},   {5, 2},   {8, 2},   {9, 3},
                        {13, 3},   {14, 4},   {20, 4}};
  for (const Case& c : cases) EXPECT_EQ(t.qTable[static_cast<size_t>(c.d + 20)], c.want) << c.d;

  fujiHeader h;
  h.lossless = true;
  h.rawType = 16;
  h.bits = 14;
  h.blockWidth = 768;
  fujiParams p = initFujiParams(h);
  EXPECT_EQ(p.lineWidth, 512);
  EXPECT_EQ(p.minValue, 64);
  EXPECT_EQ(p.maxValue, 16383);
  EXPECT_EQ(p.maxBits, 56);
  EXPECT_EQ(p.qt[0].qBase, 0);
  EXPECT_EQ(p.qt[0].qGradMult, 9);
  EXPECT_EQ(p.qt[0].totalValues, 16384);
  EXPECT_EQ(p.qt[0].rawBits, 14);
  EXPECT_EQ(p.qt[0].qTable.size(), 2u * 16383 + 1);
  EXPECT_EQ(p.qt[0].qTable[16383 + 17], 1);  // q1 = 18
  EXPECT_EQ(p.qt[0].qTable[16383 + 18], 2);

  // Main table of base Q on 12-bit data, with the fallbacks.
  h.bits = 12;
  p = initFujiParams(h);
  struct Main {
    int64_t Q, total, rawBits;
    std::vector<std::pair<int64_t, int>> points;  // difference, quantised value
  };
  const Main mains[] = {
      {0, 4096, 12, {{0, 0}, {1, 1}, {17, 1}, {18, 2}, {66, 2}, {67, 3}, {275, 3}, {276, 4}, {-1, -1}, {-18, -2}}},
      {3, (4095 + 6) / 7 + 1, 10, {{3, 0}, {4, 1}, {26, 1}, {27, 2}, {82, 3}, {297, 4}, {-3, 0}, {-4, -1}, {-297, -4}}},
      // q2 and q3 past the range fall back to q1 = 3018.
      {1000, (4095 + 2000) / 2001 + 1, 2, {{1000, 0}, {1001, 1}, {3017, 1}, {3018, 4}, {-3018, -4}, {-3017, -1}}},
      // q1 past the range falls back to Q + 1, and the others with it.
      {1500, (4095 + 3000) / 3001 + 1, 2, {{1500, 0}, {1501, 4}, {-1500, 0}, {-1501, -4}}},
  };
  for (const Main& m : mains) {
    SCOPED_TRACE(m.Q);
    initMainQTable(p, m.Q);
    const fujiQTable& q = p.qt[0];
    EXPECT_EQ(q.qBase, m.Q);
    EXPECT_EQ(q.totalValues, m.total);
    EXPECT_EQ(q.rawBits, m.rawBits);
    for (const auto& [d, want] : m.points) EXPECT_EQ(q.qTable[static_cast<size_t>(4095 + d)], want) << d;
  }

  // Lossy side tables.
  h.lossless = false;
  p = initFujiParams(h);
  EXPECT_EQ(p.qt[1].totalValues, 4096);
  EXPECT_EQ(p.qt[1].rawBits, 12);
  EXPECT_EQ(p.qt[1].maxGrad, 5);
  EXPECT_EQ(p.qt[2].totalValues, (4095 + 2) / 3 + 1);
  EXPECT_EQ(p.qt[2].rawBits, 11);
  EXPECT_EQ(p.qt[2].qBase, 1);
  EXPECT_EQ(p.qt[3].totalValues, (4095 + 4) / 5 + 1);
  EXPECT_EQ(p.qt[3].rawBits, 10);
  EXPECT_EQ(p.qt[3].qGradMult, 3);
  EXPECT_EQ(p.qt[3].qTable[4095 + 23], 1);  // q1 = 24
  EXPECT_EQ(p.qt[3].qTable[4095 + 24], 2);

  h.blockWidth = 770;
  EXPECT_EQ(errorText([&] { initFujiParams(h); }), "raw: bad Fujifilm block width");
  h.rawType = 0;
  EXPECT_NO_THROW(initFujiParams(h));
  h.blockWidth = 771;
  EXPECT_EQ(errorText([&] { initFujiParams(h); }), "raw: bad Fujifilm block width");
}

TEST(Fuji, CompressedRAF) {
  struct Case {
    std::string name;
    int rawW, rawH, width, height, bits;
    bool lossless;
    int64_t left, top;
  };
  const Case cases[] = {
      {"lossless 14-bit, cropped", 1560, 48, 1500, 40, 14, true, 30, 6},
      {"lossless 12-bit, uncropped", 1536, 36, 1536, 36, 12, true, 0, 0},
      {"lossy 16-bit", 792, 30, 780, 24, 16, false, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RAFOptions o;
    o.rawW = c.rawW;
    o.rawH = c.rawH;
    o.width = c.width;
    o.height = c.height;
    o.cfaWB = {302, 604, 453};
    FujiEncodeOptions e;
    e.bits = c.bits;
    e.lossless = c.lossless;
    e.qBase = [](int j, int g) { return (j + g) % 3; };
    const testing::RAFFixture fx = testing::MakeCompressedRAF(o, e);
    const rafFile f = parseRAF(bytesOf(fx.bytes));
    ASSERT_TRUE(f.comp.has_value());
    EXPECT_EQ(f.left, c.left);
    EXPECT_EQ(f.top, c.top);
    const Image img = f.decode();
    EXPECT_EQ(img.White, static_cast<float>((1 << c.bits) - 1));
    ASSERT_EQ(img.Data.size(), static_cast<size_t>(f.width * f.height));
    for (int64_t y = 0; y < f.height; y++) {
      for (int64_t x = 0; x < f.width; x++) {
        ASSERT_EQ(img.Data[static_cast<size_t>(y * f.width + x)],
                  fx.frame[static_cast<size_t>((y + f.top) * c.rawW + x + f.left)])
            << "(" << x << ", " << y << ")";
      }
    }
  }
}

TEST(Fuji, TruncatedRAFs) {
  // A compressed RAF cut short inside each of its three strips (cuts in the
  // codec header and size table are in Refusals): the strip reader reports
  // the truncation, whatever the worker count.
  testing::RAFOptions o;
  o.rawW = 1560;
  o.rawH = 24;
  o.width = 1500;
  o.height = 18;
  FujiEncodeOptions e;
  const testing::RAFFixture fx = testing::MakeCompressedRAF(o, e);
  const int64_t data = parseRAF(bytesOf(fx.bytes)).dataOff;
  const int64_t end = static_cast<int64_t>(fx.bytes.size());
  struct Cut {
    std::string name;
    int64_t keep;
    std::string err;
  };
  const int64_t strips = end - data - 32;
  const Cut cuts[] = {
      {"inside the first strip", data + 32 + strips / 4, "raw: Fujifilm compressed data truncated"},
      {"inside the second strip", data + 32 + strips * 3 / 4, "raw: Fujifilm compressed data truncated"},
      {"inside the last strip", end - 40, "raw: Fujifilm compressed data truncated"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const std::string b = fx.bytes.substr(0, static_cast<size_t>(c.keep));
    for (int procs : {1, 4}) {
      base::ScopedProcessorCount pin(procs);
      EXPECT_EQ(errorText([&] { parseRAF(bytesOf(b)).decode(); }), c.err) << procs;
    }
  }
}

}  // namespace
}  // namespace pelorin::raw
