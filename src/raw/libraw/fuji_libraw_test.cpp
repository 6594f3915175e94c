// Compares the RAF reader and the Fujifilm compressed codec with LibRaw 0.20
// (libraw-dev): LibRaw's raw_image at our crop offsets must equal our
// samples, on crafted RAFs (plain 16-bit and compressed lossless) and on the
// RAF sample files under ../shared/samples/raw/.
//
// The crafted files name the X-T2: LibRaw 0.20.2 replaces the sizes of an
// X-T3 file by the camera's own (6246 x 4170), which a small test file does
// not have, and it refuses frames of fewer than 22 rows or columns.
// LibRaw 0.20.2 has no lossy compressed decoder; lossy data is
// checked by the encoder round trips of raw_fuji_test.
#include <gtest/gtest.h>
#include <libraw.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "raw/raf.h"
#include "raw/testing/fujienc.h"
#include "raw/testing/rafenc.h"
#include "raw/testing/testutil.h"
#include "raw/libraw/libraw_util.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::Libraw;

void compareRAF(const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  const rafFile f = parseRAF(bytesOf(bytes));
  const Image img = f.decode();
  Libraw lr(bytes);
  ASSERT_TRUE(lr.ok()) << "LibRaw cannot read " << name << " (open " << lr.open << ", unpack " << lr.unpack << ")";
  EXPECT_EQ(lr.p->imgdata.sizes.raw_width, f.rawW);
  EXPECT_EQ(lr.p->imgdata.sizes.raw_height, f.rawH);
  EXPECT_EQ(lr.p->imgdata.idata.filters, 9u);  // X-Trans
  int64_t bad = 0;
  std::string first;
  for (int64_t y = 0; y < img.Height; y++) {
    for (int64_t x = 0; x < img.Width; x++) {
      const uint16_t ours = img.Data[static_cast<size_t>(y * img.Width + x)];
      const uint16_t theirs = lr.at(y + f.top, x + f.left);
      if (ours != theirs && bad++ == 0) {
        first = "at (" + std::to_string(x) + ", " + std::to_string(y) + "): ours " + std::to_string(ours) +
                ", LibRaw " + std::to_string(theirs);
      }
    }
  }
  EXPECT_EQ(bad, 0) << first;
  // LibRaw's pattern is relative to its own visible origin; where that is
  // ours, the two must agree.
  const auto& s = lr.p->imgdata.sizes;
  if (s.top_margin == f.top && s.left_margin == f.left) {
    for (int i = 0; i < 6; i++) {
      for (int j = 0; j < 6; j++) {
        EXPECT_EQ(img.CFA6[i][j], "RGB"[static_cast<int>(lr.p->imgdata.idata.xtrans[i][j])]) << i << "," << j;
      }
    }
  }
}

TEST(LibRawRAF, Uncompressed) {
  for (bool be : {false, true}) {
    testing::RAFOptions o;
    o.headerModel = o.exifModel = "X-T2";
    o.exifBigEndian = be;
    compareRAF(be ? "16-bit big-endian" : "16-bit little-endian", testing::MakeRAF(o).bytes);
  }
}

TEST(LibRawRAF, CompressedLossless) {
  struct Case {
    std::string name;
    int rawW, rawH, width, height, bits;
    bool escapeAll = false;
    int escapeZeros = 0;
  };
  const Case cases[] = {
      {"one strip, 14-bit", 768, 36, 768, 36, 14},
      {"two strips, 12-bit", 1536, 48, 1536, 48, 12},
      {"last strip 24 columns, 16-bit", 1560, 24, 1560, 24, 16},
      {"last strip 744 columns, cropped, 14-bit", 2280, 30, 2256, 24, 14},
      {"eight strips, 14-bit", 6144, 24, 6144, 24, 14},
      {"every value escaped, longer zero runs", 792, 24, 792, 24, 14, true, 3},
  };
  for (const Case& c : cases) {
    testing::RAFOptions o;
    o.headerModel = o.exifModel = "X-T2";
    o.rawW = c.rawW;
    o.rawH = c.rawH;
    o.width = c.width;
    o.height = c.height;
    testing::FujiEncodeOptions e;
    e.bits = c.bits;
    e.escapeAll = c.escapeAll;
    e.escapeZeros = c.escapeZeros;
    e.stripPad = 16;
    compareRAF(c.name, testing::MakeCompressedRAF(o, e).bytes);
  }
  std::printf("LibRaw 0.20.2 has no lossy Fujifilm decoder; lossy data is checked by the encoder round trips\n");
}

TEST(LibRawRAF, SampleFiles) {
  const int seen = testing::forEachSample({".raf"}, [](const testing::SampleFile& f) { compareRAF(f.name, f.bytes); });
  if (seen == 0) GTEST_SKIP() << "no RAF files in " << testing::sampleDir();
}

}  // namespace
}  // namespace pelorin::raw
