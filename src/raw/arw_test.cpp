#include "raw/arw.h"

#include <gtest/gtest.h>

#include "base/cpu.h"
#include "base/error.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::errorText;
using testing::isError;

using testing::ARWLayout;
using testing::ARWOptions;
using testing::DNGLayout;
using testing::DNGOptions;
using testing::MakeARW;
using testing::MakeDNG;
using testing::TiffBuilder;

TEST(DNG, Layouts) {
  struct Case {
    const char* name;
    DNGOptions o;
  };
  std::vector<Case> cases;
  cases.push_back({"uncompressed", {}});
  DNGOptions be;
  be.bigEndian = true;
  cases.push_back({"big-endian", be});
  for (int bps : {12, 14, 10}) {
    DNGOptions p;
    p.layout = DNGLayout::Packed;
    p.bps = bps;
    p.w = 62;  // rows that end inside a byte
    cases.push_back({"packed", p});
  }
  DNGOptions t;
  t.layout = DNGLayout::TilesLJPEG;
  t.w = 70;  // tiles past the right and bottom edge
  t.h = 50;
  cases.push_back({"tiles", t});
  DNGOptions b2 = t;
  b2.layout = DNGLayout::TilesLJPEG2x2;
  cases.push_back({"tiles 2x2", b2});
  DNGOptions sub = t;
  sub.cfaInSubIFD = true;
  sub.decoySubIFD = true;
  cases.push_back({"sub-IFD", sub});
  for (const Case& c : cases) {
    const auto fx = MakeDNG(c.o);
    const Image img = decodeARW(bytesOf(fx.bytes));
    EXPECT_EQ(img.Width, c.o.w) << c.name;
    EXPECT_EQ(img.Height, c.o.h) << c.name;
    EXPECT_EQ(img.Data, fx.frame) << c.name << " " << c.o.bps;
    EXPECT_EQ(img.Make, "Canon") << c.name;
    EXPECT_EQ(img.White, 65535) << c.name;  // no WhiteLevel
  }
}

TEST(DNG, TilesDecodeTheSameOnAnyProcessorCount) {
  DNGOptions o;
  o.layout = DNGLayout::TilesLJPEG2x2;
  o.w = 130;
  o.h = 100;
  o.tileW = 16;
  o.tileH = 16;
  const auto fx = MakeDNG(o);
  for (int n : {1, 3, 16}) {
    base::ScopedProcessorCount cpus(n);
    EXPECT_EQ(decodeARW(bytesOf(fx.bytes)).Data, fx.frame) << n;
  }
}

TEST(DNG, LastCFAIFDWins) {
  DNGOptions o;
  o.cfaInSubIFD = true;
  std::string b = MakeDNG(o).bytes;
  EXPECT_EQ(parseARW(bytesOf(b)).rawW, 64);
  // Make the 16 x 16 thumbnail in IFD0 a CFA image too: the SubIFD, met
  // later, is still the one used.
  auto t = *newTIFF(bytesOf(b));
  for (const tiffEntry& e : t.root()) {
    if (e.tag == 262) {
      b[static_cast<size_t>(e.dataOff)] = static_cast<char>(32803 & 0xFF);
      b[static_cast<size_t>(e.dataOff) + 1] = static_cast<char>(32803 >> 8);
    }
  }
  const arwFile f = parseARW(bytesOf(b));
  EXPECT_EQ(f.rawW, 64);
  EXPECT_EQ(f.rawH, 48);
}

TEST(DNG, CropBlackLinearisation) {
  DNGOptions o;
  o.w = 64;
  o.h = 48;
  o.activeArea = {2, 3, 46, 63};  // odd left edge
  o.cropOrigin = {{4, 1}, {2, 1}};
  o.cropSize = {{50, 1}, {40, 1}};
  o.blackRepeat = {2, 2};
  o.blackLevel = {{100, 1}, {101, 1}, {102, 1}, {103, 1}};
  o.whiteLevel = 15000;
  const auto fx = MakeDNG(o);
  const Image img = decodeARW(bytesOf(fx.bytes));
  // Crop at (4 + 3, 2 + 2) = (7, 4), 50 x 40.
  ASSERT_EQ(img.Width, 50);
  ASSERT_EQ(img.Height, 40);
  EXPECT_EQ(img.Data[0], fx.frame[4 * 64 + 7]);
  EXPECT_EQ(img.Data[49 * 1 + 39 * 50], fx.frame[(4 + 39) * 64 + 7 + 49]);
  EXPECT_EQ(img.White, 15000);
  // The black pattern is anchored at the active area: visible (0,0) is
  // active (2, 4), so row parity 0, column parity (7 - 3) & 1 = 0... and the
  // CFA is anchored at the raw origin: raw (4, 7) is row 0, column 1 -> G.
  EXPECT_EQ(img.Black, (std::array<float, 4>{100, 101, 102, 103}));
  EXPECT_EQ(img.CFA, (std::array<std::array<uint8_t, 2>, 2>{{{'G', 'R'}, {'B', 'G'}}}));

  // With an odd offset between crop and active area the black pattern moves
  // by one column relative to the CFA.
  o.cropOrigin = {{3, 1}, {2, 1}};
  const Image odd = decodeARW(bytesOf(MakeDNG(o).bytes));
  EXPECT_EQ(odd.Black, (std::array<float, 4>{101, 100, 103, 102}));
  EXPECT_EQ(odd.CFA, (std::array<std::array<uint8_t, 2>, 2>{{{'R', 'G'}, {'G', 'B'}}}));

  // One black value for every site; no DefaultCrop: the active area's
  // origin with the frame's edge.
  DNGOptions one;
  one.activeArea = {2, 3, 48, 64};
  one.blackLevel = {{77, 1}};
  const Image i1 = decodeARW(bytesOf(MakeDNG(one).bytes));
  EXPECT_EQ(i1.Black, (std::array<float, 4>{77, 77, 77, 77}));
  EXPECT_EQ(i1.Width, 61);
  EXPECT_EQ(i1.Height, 46);

  // 5000 through a 4096-entry table gives its last entry.
  DNGOptions lin;
  lin.cropOrigin = {{0, 1}, {0, 1}};
  lin.cropSize = {{64, 1}, {48, 1}};
  for (uint32_t i = 0; i < 4096; i++) lin.linearization.push_back(i * 3 / 2 + 7);
  auto lfx = MakeDNG(lin);
  // Put 5000 into the first sample of the stored frame (16-bit, LE).
  const size_t at = lfx.bytes.size() - 64 * 48 * 2;  // the strip is the last blob
  lfx.bytes[at] = static_cast<char>(5000 & 0xFF);
  lfx.bytes[at + 1] = static_cast<char>(5000 >> 8);
  const Image li = decodeARW(bytesOf(lfx.bytes));
  EXPECT_EQ(li.Data[0], 4095 * 3 / 2 + 7);
  EXPECT_EQ(li.Data[1], lin.linearization[lfx.frame[1]]);
}

std::vector<std::pair<int64_t, int64_t>> matrix(int base) {
  std::vector<std::pair<int64_t, int64_t>> m;
  for (int i = 0; i < 9; i++) m.push_back({base + i, 10000});
  return m;
}

TEST(DNG, ColourMatrixChoice) {
  struct Case {
    int ill1, ill2;
    bool have1, have2;
    int want;  // base of the chosen matrix, 0 = none
  };
  const Case cases[] = {
      {17, 21, true, true, 2000},  // A + D65: ColorMatrix2
      {23, 17, true, true, 1000},  // D50 + A: ColorMatrix1
      {21, 17, true, true, 1000},  // D65 first
      {21, 21, true, true, 2000},
      {17, 20, true, true, 2000},  // neither daylight in 1: ColorMatrix2
      {17, 0, true, false, 1000},  // only ColorMatrix1
      {1, 17, true, true, 1000},
  };
  for (const Case& c : cases) {
    DNGOptions o;
    o.model = "Imaginary Model";
    o.ill1 = c.ill1;
    o.ill2 = c.ill2;
    if (c.have1) o.matrix1 = matrix(1000);
    if (c.have2) o.matrix2 = matrix(2000);
    const Image img = decodeARW(bytesOf(MakeDNG(o).bytes));
    EXPECT_FLOAT_EQ(img.ColorMatrix[0], c.want / 10000.0f) << c.ill1 << " " << c.ill2;
    EXPECT_FLOAT_EQ(img.ColorMatrix[8], (c.want + 8) / 10000.0f) << c.ill1 << " " << c.ill2;
  }
  // A camera in the colour table uses the table, not its own matrix.
  DNGOptions known;
  known.matrix1 = matrix(1000);
  known.matrix2 = matrix(2000);
  EXPECT_EQ(decodeARW(bytesOf(MakeDNG(known).bytes)).ColorMatrix[0], 0.6446f);
  // UniqueCameraModel stands in for a missing Model.
  known.uniqueModel = 1;
  EXPECT_EQ(parseARW(bytesOf(MakeDNG(known).bytes)).meta.model, "EOS 5D Mark IV");
  // AsShotNeutral.
  DNGOptions n;
  n.neutral = {{5, 10}, {1, 1}, {8, 10}};
  const Image ni = decodeARW(bytesOf(MakeDNG(n).bytes));
  EXPECT_FLOAT_EQ(ni.AsShotWB[0], 2.0f);
  EXPECT_FLOAT_EQ(ni.AsShotWB[2], 1.25f);
}

TEST(DNG, Refusals) {
  // Lossy DNG.
  {
    DNGOptions o;
    auto fx = MakeDNG(o);
    arwFile f = parseARW(bytesOf(fx.bytes));
    EXPECT_EQ(f.compression, 1);
  }
  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, "Pentax");
  tb.Short(ifd0, 262, {2});
  tb.Bytes(ifd0, 50706, {1, 4, 0, 0});
  const std::string noCFA = tb.Build(ifd0);
  EXPECT_TRUE(isError([&] { decodeARW(bytesOf(noCFA)); }, ErrNoCFA));
  EXPECT_TRUE(isError([&] { parseARW(bytesOf(std::string("hello, world"))); }, ErrNotCR3));

  auto withTag = [](uint16_t tag, uint32_t value) {
    TiffBuilder t;
    const int i = t.AddIFD();
    t.Ascii(i, 271, "Leica");
    t.Long(i, 256, {64});
    t.Long(i, 257, {48});
    t.Short(i, 259, {tag == 259 ? value : 1u});
    t.Short(i, 262, {32803});
    if (tag != 259) t.Long(i, tag, {value});
    t.Bytes(i, 50706, {1, 4, 0, 0});
    return t.Build(i);
  };
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(withTag(259, 34892))); }), "raw: lossy DNG is not supported");
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(withTag(259, 8))); }), "raw: unsupported ARW compression 8");
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(withTag(259, 1))); }), "raw: no strip table");
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(withTag(259, 7))); }), "raw: ARW tile table missing");

  // Sizes.
  auto sized = [](uint32_t w, uint32_t h) {
    DNGOptions o;
    std::string b = MakeDNG(o).bytes;
    auto t = *newTIFF(bytesOf(b));
    for (const tiffEntry& e : t.root()) {
      if (e.tag == 256 || e.tag == 257) {
        const uint32_t v = e.tag == 256 ? w : h;
        for (int k = 0; k < 4; k++) b[static_cast<size_t>(e.dataOff) + k] = static_cast<char>(v >> (8 * k));
      }
    }
    return b;
  };
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(sized(0, 48))); }), "raw: bad ARW size 0x48");
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(sized(64, 20001))); }), "raw: bad ARW size 64x20001");
  // A small file that claims 20000 x 20000 samples is refused before the
  // buffer is allocated.
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(sized(20000, 20000))); }), "raw: bad ARW size 20000x20000");
  // Strips that hold too few bytes for 16 bits per sample are bit-packed.
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(sized(64, 200))); }),
            "raw: unsupported uncompressed raw layout (16-bit, 6144 bytes for 12800 samples)");
  // A strip that runs past the end of the file.
  std::string past = MakeDNG({}).bytes;
  auto t = *newTIFF(bytesOf(past));
  for (const tiffEntry& e : t.root()) {
    if (e.tag == 279) past[static_cast<size_t>(e.dataOff) + 1] = 0x30;
  }
  EXPECT_TRUE(isError([&] { decodeARW(bytesOf(past)); }, ErrTruncated));
}

TEST(DNG, PackedLayoutRefusal) {
  DNGOptions o;
  o.layout = DNGLayout::Packed;
  o.bps = 12;
  std::string b = MakeDNG(o).bytes;
  // Claim 6 bits per sample: not a layout we unpack.
  auto t = *newTIFF(bytesOf(b));
  for (const tiffEntry& e : t.root()) {
    if (e.tag == 258) b[static_cast<size_t>(e.dataOff)] = 6;
  }
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(b)); }),
            "raw: unsupported uncompressed raw layout (6-bit, 4608 bytes for 3072 samples)");
}

TEST(DNG, TileFaults) {
  DNGOptions o;
  o.layout = DNGLayout::TilesLJPEG;
  const auto fx = MakeDNG(o);
  // Break one tile's Huffman table: its 17 codes of length 5 become 17
  // codes of length 2, which overrun the code space: a fault inside the
  // worker, reported as a damaged file.
  std::string bad = fx.bytes;
  const size_t dht = bad.find("\xFF\xC4");
  ASSERT_NE(dht, std::string::npos);
  ASSERT_EQ(bad[dht + 5 + 4], 17);
  bad[dht + 5 + 4] = 0;
  bad[dht + 5 + 1] = 17;
  const std::string text = errorText([&] { decodeARW(bytesOf(bad)); });
  EXPECT_TRUE(text.starts_with("raw: damaged file (")) << text;
  // A tile header defect is the lossless JPEG error.
  std::string noSOI = fx.bytes;
  noSOI[noSOI.find("\xFF\xD8\xFF\xC3") + 1] = 0;
  EXPECT_TRUE(isError([&] { decodeARW(bytesOf(noSOI)); }, ErrBadLJPEG));
}

TEST(DNG, SeveralDamagedTilesReportTheFirst) {
  DNGOptions o;
  o.layout = DNGLayout::TilesLJPEG;
  const auto fx = MakeDNG(o);
  // Two kinds of damage, each told apart by its error: an overrun Huffman
  // table (a damaged file) and a tile without its start marker (bad lossless
  // JPEG data). Whichever tile comes first decides, on any processor count.
  auto breakTable = [](std::string& b, size_t dht) {
    ASSERT_EQ(b[dht + 5 + 4], 17);
    b[dht + 5 + 4] = 0;
    b[dht + 5 + 1] = 17;
  };
  auto breakStart = [](std::string& b, size_t soi) { b[soi + 1] = 0; };
  const std::string soi("\xFF\xD8\xFF\xC3", 4);
  std::string tableFirst = fx.bytes, startFirst = fx.bytes;
  breakTable(tableFirst, tableFirst.find("\xFF\xC4"));
  breakStart(tableFirst, tableFirst.rfind(soi));
  breakStart(startFirst, startFirst.find(soi));
  breakTable(startFirst, startFirst.rfind("\xFF\xC4"));
  ASSERT_LT(tableFirst.find("\xFF\xC4"), tableFirst.rfind("\xFF\xD8"));
  for (int n : {1, 4, 16}) {
    base::ScopedProcessorCount cpus(n);
    for (int rep = 0; rep < 10; rep++) {
      const std::string text = errorText([&] { decodeARW(bytesOf(tableFirst)); });
      EXPECT_TRUE(text.starts_with("raw: damaged file (")) << n << " " << text;
      EXPECT_TRUE(isError([&] { decodeARW(bytesOf(startFirst)); }, ErrBadLJPEG)) << n;
    }
  }
}

TEST(ARW, UncompressedAndLevels) {
  ARWOptions o;
  o.black = {510, 511, 513, 514};
  o.wb = {2400, 1024, 1024, 1600};
  const auto fx = MakeARW(o);
  const Image img = decodeARW(bytesOf(fx.bytes));
  EXPECT_EQ(img.Data, fx.frame);
  EXPECT_EQ(img.Make, "Sony");
  EXPECT_EQ(img.Model, "ILCE-7M2");
  EXPECT_EQ(img.White, 16383);
  EXPECT_EQ(img.Black, (std::array<float, 4>{510, 511, 513, 514}));
  EXPECT_FLOAT_EQ(img.AsShotWB[0], 2400.0f / 1024);
  EXPECT_FLOAT_EQ(img.AsShotWB[2], 1600.0f / 1024);
  EXPECT_EQ(img.ColorMatrix[0], 0.5271f);
  EXPECT_EQ(img.ISO, 800);
  EXPECT_DOUBLE_EQ(img.ExposureSec, 1.0 / 125);

  ARWOptions d;
  d.model = "ILCE-7RM5";
  const Image di = decodeARW(bytesOf(MakeARW(d).bytes));
  EXPECT_EQ(di.Black, (std::array<float, 4>{512, 512, 512, 512}));
  EXPECT_EQ(di.AsShotWB, (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(di.ColorMatrix[0], 0.82f);
  EXPECT_EQ(lookupSonyMatrix("  ilce-7rm5a"), lookupSonyMatrix("ILCE-7RM5"));
  EXPECT_EQ(lookupSonyMatrix("DSC-RX100"), lookupSonyMatrix("ILCE-7RM5"));  // first row by default
}

TEST(ARW, OtherMakersRefused) {
  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, "PENTAX Corporation");
  const std::string b = tb.Build(ifd0);
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(b)); }), "raw: unsupported TIFF raw from \"PENTAX Corporation\"");
  TiffBuilder sony;
  const int s0 = sony.AddIFD();
  sony.Ascii(s0, 271, " sony ");
  EXPECT_EQ(errorText([&] { decodeARW(bytesOf(sony.Build(s0))); }), "raw: no CFA image in ARW");
}

TEST(ARW, JunkTrim) {
  ARWOptions o;
  o.w = 96;
  o.h = 80;
  o.junkColumns = 10;
  const auto fx = MakeARW(o);
  const Image img = decodeARW(bytesOf(fx.bytes));
  EXPECT_EQ(img.Width, 86);
  EXPECT_EQ(img.Height, 80);
  EXPECT_EQ(img.Data[85], fx.frame[85]);
  // Never below 64 pixels.
  o.junkColumns = 60;
  EXPECT_EQ(decodeARW(bytesOf(MakeARW(o).bytes)).Width, 64);
}

TEST(ARW, CurveCompressed) {
  ARWOptions o;
  o.layout = ARWLayout::Curve;
  o.w = 128;
  o.h = 6;
  const auto fx = MakeARW(o);
  arwFile f = parseARW(bytesOf(fx.bytes));
  ASSERT_TRUE(f.hasSonyCurve);
  EXPECT_EQ(f.sonyCurve, (std::array<int, 6>{0, 2000, 2600, 3175, 3725, 4095}));
  // The curve: slope 1 to 2000, then 2, 4, 8, 16.
  auto curve = [](int v) {
    const int knots[6] = {0, 2000, 2600, 3175, 3725, 4095};
    int out = 0;
    for (int x = 1; x <= v; x++) {
      int s = 0;
      while (s < 5 && x > knots[s + 1]) s++;
      out += s < 5 ? 1 << s : 0;
      if (x > 4095) out = x;  // identity past the last knot
    }
    return v > 4095 ? v : out;
  };
  const Image img = decodeARW(bytesOf(fx.bytes));
  ASSERT_EQ(img.Width, 128);
  bool same = true;
  for (size_t i = 0; i < fx.frame.size() && same; i++) {
    same = img.Data[i] == curve(2 * fx.frame[i]);
    EXPECT_TRUE(same) << i << ": " << img.Data[i] << " vs " << curve(2 * fx.frame[i]);
  }
  // A block of 16 zero bytes decodes to 16 pixels of 0. (The last pixel's
  // 7 bits start at bit 128, the first bit of the next block, so that byte
  // is zeroed as well.)
  ARWOptions z = o;
  std::string b = MakeARW(z).bytes;
  const size_t data = b.size() - static_cast<size_t>(z.w) * z.h;
  std::fill(b.begin() + data, b.begin() + data + 17, '\0');
  const Image zi = decodeARW(bytesOf(b));
  for (int m = 0; m < 16; m++) EXPECT_EQ(zi.Data[static_cast<size_t>(2 * m)], 0) << m;

  // 1.5 bytes per pixel: the first ARW generation.
  std::string early = MakeARW(o).bytes;
  for (const tiffEntry& e : parseARW(bytesOf(early)).rawIFD) {
    if (e.tag == 279) {
      const uint32_t n = static_cast<uint32_t>(o.w * o.h * 3 / 2);
      for (int k = 0; k < 4; k++) early[static_cast<size_t>(e.dataOff) + k] = static_cast<char>(n >> (8 * k));
    }
  }
  EXPECT_TRUE(isError([&] { decodeARW(bytesOf(early)); }, ErrEarlyARW));
}

// Sony's block code read the plain way, bit by bit: per 16-byte block an
// 11-bit maximum and minimum, their 4-bit positions, then 7-bit offsets
// from the minimum (scaled by the block's range) for the other positions,
// least significant bit first; bits past the row read as 0. Pixels go to
// every other column, 32 columns a pair of blocks.
std::vector<uint16_t> sonyBlocksByBits(const std::string& data, int64_t w, int64_t h) {
  std::vector<uint16_t> out(static_cast<size_t>(w * h), 0);
  for (int64_t y = 0; y < h; y++) {
    auto bitAt = [&](int64_t i) -> uint32_t {
      const int64_t byte = i / 8;
      if (byte >= w) return 0;
      return (static_cast<uint8_t>(data[static_cast<size_t>(y * w + byte)]) >> (i % 8)) & 1;
    };
    auto field = [&](int64_t at, int n) {
      uint32_t v = 0;
      for (int k = 0; k < n; k++) v |= bitAt(at + k) << k;
      return static_cast<int32_t>(v);
    };
    int64_t c = 0;
    for (int64_t blk = 0; c < w - 30 && blk + 16 <= w; blk += 16) {
      const int64_t base = 8 * blk;
      const int32_t mx = field(base, 11), mn = field(base + 11, 11);
      const int imax = field(base + 22, 4), imin = field(base + 26, 4);
      int sh = 0;
      while (sh < 4 && mx - mn >= (128 << sh)) sh++;
      int64_t bit = base + 30;
      for (int i = 0; i < 16; i++, c += 2) {
        int32_t v;
        if (i == imax) {
          v = mx;
        } else if (i == imin) {
          v = mn;
        } else {
          v = std::min((field(bit, 7) << sh) + mn, 2047);
          bit += 7;
        }
        if (c < w) out[static_cast<size_t>(y * w + c)] = static_cast<uint16_t>(2 * v);
      }
      c -= (c & 1) ? 1 : 31;
    }
  }
  return out;
}

TEST(ARW, CurveBlocksMatchBitByBitReading) {
  // Random blocks; in every third block both positions are equal, which
  // leaves a fifteenth 7-bit field reaching into the next block's first
  // byte, or past the row's end in a row's last block. Heights cover more
  // than one band of rows and a partial last band.
  for (const auto& [w, h] : std::vector<std::pair<int64_t, int64_t>>{{128, 70}, {200, 33}, {48, 5}}) {
    std::string data(static_cast<size_t>(w * h), '\0');
    uint32_t x = static_cast<uint32_t>(w * 31 + h);
    for (char& ch : data) {
      x = x * 1664525u + 1013904223u;
      ch = static_cast<char>(x >> 24);
    }
    for (int64_t y = 0; y < h; y++) {
      for (int64_t blk = 0, n = 0; blk + 16 <= w; blk += 16, n++) {
        if ((n + y) % 3 != 0) continue;
        // Header bits 22-25 and 26-29: the same position in both.
        uint8_t& b2 = reinterpret_cast<uint8_t&>(data[static_cast<size_t>(y * w + blk + 2)]);
        uint8_t& b3 = reinterpret_cast<uint8_t&>(data[static_cast<size_t>(y * w + blk + 3)]);
        const uint32_t pos = static_cast<uint32_t>(n + y) % 16;
        b2 = static_cast<uint8_t>((b2 & 0x3F) | (pos & 3) << 6);
        b3 = static_cast<uint8_t>((b3 & 0xC0) | pos >> 2 | pos << 4);
      }
    }
    const std::vector<uint16_t> want = sonyBlocksByBits(data, w, h);
    arwFile f;
    f.rawW = w;
    f.rawH = h;
    for (int n : {1, 3, 16}) {
      base::ScopedProcessorCount cpus(n);
      std::vector<uint16_t> got(static_cast<size_t>(w * h), 0);
      f.decodeARW2(bytesOf(data), got);
      EXPECT_EQ(got, want) << w << "x" << h << " on " << n;
    }
  }
}

}  // namespace
}  // namespace pelorin::raw
