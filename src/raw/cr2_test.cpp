#include "raw/cr2.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::errorText;

using testing::CR2Options;
using testing::MakeCR2;

// The visible window of a frame.
std::vector<uint16_t> crop(const std::vector<uint16_t>& f, int W, int x0, int y0, int w, int h) {
  std::vector<uint16_t> out;
  for (int y = y0; y < y0 + h; y++) {
    out.insert(out.end(), f.begin() + static_cast<ptrdiff_t>(y) * W + x0,
               f.begin() + static_cast<ptrdiff_t>(y) * W + x0 + w);
  }
  return out;
}

TEST(CR2, DecodesSlicedFrame) {
  CR2Options o;
  o.colorData.assign(1816, 0);
  o.colorData[71] = 2100;  // R
  o.colorData[72] = 1024;  // G
  o.colorData[73] = 1024;  // G
  o.colorData[74] = 1600;  // B
  const auto fx = MakeCR2(o);
  const Image img = decodeCR2(bytesOf(fx.bytes));
  EXPECT_EQ(img.Width, 120);
  EXPECT_EQ(img.Height, 40);
  EXPECT_EQ(img.Data, fx.frame);
  EXPECT_EQ(img.Make, "Canon");
  EXPECT_EQ(img.Model, "Canon EOS 5D Mark IV");
  EXPECT_EQ(img.Lens, "EF50mm f/1.8 STM");  // makernote lens when EXIF has none
  EXPECT_EQ(img.ISO, 200);
  EXPECT_DOUBLE_EQ(img.ExposureSec, 1.0 / 60);
  EXPECT_DOUBLE_EQ(img.FNumber, 8);
  EXPECT_EQ(img.Orientation, 1);
  EXPECT_EQ(img.White, 16383);
  EXPECT_FLOAT_EQ(img.AsShotWB[0], 2100.0f / 1024);
  EXPECT_FLOAT_EQ(img.AsShotWB[2], 1600.0f / 1024);
  EXPECT_EQ(img.AsShotWB[1], 1);
  EXPECT_EQ(img.ColorMatrix[0], 0.6446f);
  EXPECT_EQ(img.CFA, (std::array<std::array<uint8_t, 2>, 2>{{{'R', 'G'}, {'G', 'B'}}}));
  EXPECT_EQ(img.Black, (std::array<float, 4>{}));
  cr2File f = parseCR2(bytesOf(fx.bytes));
  ASSERT_EQ(f.previewList().size(), 2u);  // IFD0 strip and IFD1 thumbnail
}

TEST(CR2, SliceTableOnFullFrame) {
  // Slices (2, 1728, 1904) on 5360 x 3516: sensor table row left 158, top 51
  // (made even: 52).
  CR2Options o;
  o.w = 5360;
  o.h = 3516;
  o.slices = {2, 1728, 1904};
  o.model = "Canon EOS 7D";
  o.shape = [](int y, int x, uint16_t) { return static_cast<uint16_t>((x * 3 + y * 5) & 0x3FFF); };
  const auto fx = MakeCR2(o);
  const Image img = decodeCR2(bytesOf(fx.bytes));
  ASSERT_EQ(img.Width, 5202);
  ASSERT_EQ(img.Height, 3464);
  EXPECT_TRUE(img.Data == crop(fx.frame, 5360, 158, 52, 5202, 3464));
  // The table's CFA code describes the pattern at its own (odd) top margin
  // 51; moving the origin down to row 52 starts on the G B row.
  EXPECT_EQ(img.CFA, (std::array<std::array<uint8_t, 2>, 2>{{{'G', 'B'}, {'R', 'G'}}}));
}

TEST(CR2, FourComponentsHalveWidth) {
  // 4 components of 15 columns, 5 rows: 60 x 5 becomes 30 x 10 (4H < W).
  CR2Options o;
  o.w = 60;
  o.h = 5;
  o.clrs = 4;
  o.slices.clear();
  const auto fx = MakeCR2(o);
  cr2File f = parseCR2(bytesOf(fx.bytes));
  EXPECT_EQ(f.c.rawW, 30);
  EXPECT_EQ(f.c.rawH, 10);
  const Image img = decodeCR2(bytesOf(fx.bytes));
  EXPECT_EQ(img.Data, fx.frame);  // same samples, rows of 30
}

TEST(CR2, IgnoredSliceTags) {
  // A slice tag with a zero or with two values is not used: the stream is
  // read row by row.
  for (const std::vector<uint32_t>& tag : {std::vector<uint32_t>{0, 48, 24}, std::vector<uint32_t>{60, 60}}) {
    CR2Options o;
    o.slices.clear();
    o.sliceTag = tag;
    const auto fx = MakeCR2(o);
    EXPECT_TRUE(parseCR2(bytesOf(fx.bytes)).slices.empty());
    EXPECT_EQ(decodeCR2(bytesOf(fx.bytes)).Data, fx.frame);
  }
}

TEST(CR2, MaskedBorderBlack) {
  // 1944 x 1416: right cut 48, masked strip = columns 1898..1943.
  CR2Options o;
  o.w = 1944;
  o.h = 1416;
  o.slices.clear();
  o.model = "Canon EOS 350D DIGITAL";
  o.bits = 12;
  o.shape = [](int y, int x, uint16_t v) -> uint16_t {
    if (x >= 1896) return static_cast<uint16_t>(256 + 8 * ((y & 1) * 2 + (x & 1)));
    return v;
  };
  const auto fx = MakeCR2(o);
  const Image img = decodeCR2(bytesOf(fx.bytes));
  EXPECT_EQ(img.Width, 1896);
  EXPECT_EQ(img.Height, 1416);
  EXPECT_EQ(img.White, 4095);  // the colour table's maximum for the 350D
  // Sites R, G / G, B measured as 256, 264 / 272, 280.
  EXPECT_EQ(img.Black, (std::array<float, 4>{256, 264, 272, 280}));

  o.shape = [](int, int x, uint16_t v) -> uint16_t { return x >= 1896 ? 0 : v; };
  EXPECT_EQ(decodeCR2(bytesOf(MakeCR2(o).bytes)).Black, (std::array<float, 4>{}));
}

TEST(CR2, Refusals) {
  const auto fx = MakeCR2({});
  try {
    parseCR2(bytesOf(std::string("not a tiff at all")));
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNotCR3));
  }
  // Only three IFDs in the chain: cut the link from IFD2 to IFD3.
  {
    std::string b = fx.bytes;
    // Find IFD2's next link: walk the chain.
    auto t = *newTIFF(bytesOf(b));
    int64_t off = t.u32At(4);
    for (int i = 0; i < 2; i++) off = t.u32At(off + 2 + 12 * t.u16At(off));
    const int64_t link = off + 2 + 12 * t.u16At(off);
    b[link] = b[link + 1] = b[link + 2] = b[link + 3] = 0;
    EXPECT_EQ(errorText([&] { parseCR2(bytesOf(b)); }), "raw: no raw image in CR2");
  }
  // sRAW (first component sampled 2x1) and an odd component count.
  for (auto [hv, clrs] : {std::pair<uint8_t, int>{0x21, 2}, {0x22, 4}, {0x11, 3}}) {
    CR2Options o;
    o.firstHV = hv;
    o.clrs = clrs;
    o.w = 120;
    o.slices.clear();
    try {
      decodeCR2(bytesOf(MakeCR2(o).bytes));
      ADD_FAILURE() << int(hv) << " " << clrs;
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrCanonSRAW)) << e.what();
    }
  }
}

// Patches the SOF3 line count and width of the fixture's raw stream.
std::string withFrameSize(const std::string& file, uint16_t high, uint16_t wide) {
  std::string b = file;
  const size_t sof = b.find("\xFF\xC3");
  b[sof + 5] = static_cast<char>(high >> 8);
  b[sof + 6] = static_cast<char>(high);
  b[sof + 7] = static_cast<char>(wide >> 8);
  b[sof + 8] = static_cast<char>(wide);
  return b;
}

TEST(CR2, FrameSizeLimits) {
  CR2Options o;
  o.slices.clear();
  const auto fx = MakeCR2(o);
  // 2 x 10001 = 20002 columns.
  EXPECT_EQ(errorText([&] { parseCR2(bytesOf(withFrameSize(fx.bytes, 6000, 10001))); }),
            "raw: bad CR2 size 20002x6000");
  // A few-kB file claiming 20000 x 10000 samples is refused before the
  // buffer is allocated.
  EXPECT_EQ(errorText([&] { decodeCR2(bytesOf(withFrameSize(fx.bytes, 10000, 10000))); }),
            "raw: bad CR2 size 20000x10000");
  // 64 samples per byte still decode (into zeros past the data's end).
  const size_t n = fx.bytes.size();
  const uint16_t high = static_cast<uint16_t>(std::min<size_t>(64 * n / 200, 4000));
  EXPECT_EQ(errorText([&] { decodeCR2(bytesOf(withFrameSize(fx.bytes, high, 100))); }), "");
}

}  // namespace
}  // namespace pelorin::raw
