// Compares the CR3/CRX decoder with LibRaw 0.20 (libraw-dev), which decodes
// CRX: on CR3 files written by the test encoder, LibRaw's raw_image must be
// the encoder's source frame, and ours must equal it; every CR3 under
// ../shared/samples/raw/ must match LibRaw's mosaic.
#include <gtest/gtest.h>
#include <libraw.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "raw/cr3.h"
#include "raw/testing/crxenc.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/testutil.h"
#include "raw/libraw/libraw_util.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::Libraw;

// One picture for the encoder. A tile size equal to the picture size gives a single tile; a tileW
// of half the width, as in 192 by 96, gives two tile columns.
struct crafted {
  const char* name;
  int w, h, tileW, tileH, levels, version, encType;
};

// Our decoder is held to the encoder's source frame in each case. LibRaw serves as a second
// witness: where it refuses a file or rebuilds something else, the case is listed and does not
// fail.
TEST(LibRawCR3, CraftedFiles) {
  const crafted cases[] = {
      {"one tile, 0 levels", 96, 64, 96, 64, 0, 0x100, 0},
      {"two tile columns, 0 levels", 192, 64, 96, 64, 0, 0x100, 0},
      {"one tile, 1 level", 96, 64, 96, 64, 1, 0x100, 0},
      {"one tile, 2 levels, odd plane", 94, 70, 94, 70, 2, 0x100, 0},
      {"one tile, 3 levels", 128, 96, 128, 96, 3, 0x100, 0},
      {"one tile, 3 levels, version 0x200", 128, 96, 128, 96, 3, 0x200, 0},
      {"one tile, 2 levels, encType 1", 96, 64, 96, 64, 2, 0x100, 1},
  };
  std::vector<std::string> refused;
  for (const crafted& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CRXOptions o;
    o.w = c.w;
    o.h = c.h;
    o.tileW = c.tileW;
    o.tileH = c.tileH;
    o.levels = c.levels;
    o.version = c.version;
    o.encType = c.encType;
    auto frame = testing::TestFrame(o.w, o.h, (1 << o.nBits) - 1, 3);
    // For encType 1 the samples are centred on zero and kept as two's complement in 16 bits: 0
    // becomes -8192, stored as 57344, and 8192 becomes 0. The decoded data is compared in this
    // shifted form too.
    if (o.encType == 1) {
      for (uint16_t& v : frame) v = static_cast<uint16_t>(static_cast<int16_t>(v - 8192));
    }
    const auto pic = testing::EncodeCRX(o, frame);
    const std::string file = testing::MakeCR3(pic);
    const Image img = decodeCR3(bytesOf(file));
    // The size must be fatal when wrong, because the loops below index img.Data with o.w and o.h.
    ASSERT_EQ(img.Width, o.w);
    ASSERT_EQ(img.Height, o.h);
    EXPECT_EQ(img.Data, frame);
    Libraw lr(file);
    // Our result has already been checked against the source, so a refusal by LibRaw only drops
    // the second comparison.
    if (!lr.ok()) {
      refused.push_back(std::string(c.name) + " (open " + std::to_string(lr.open) + ", unpack " +
                        std::to_string(lr.unpack) + ")");
      continue;
    }
    int64_t lrSame = 0, total = 0;
    for (int y = 0; y < o.h; y++) {
      for (int x = 0; x < o.w; x++) {
        total++;
        if (lr.at(y, x) == frame[static_cast<size_t>(y) * o.w + x]) lrSame++;
      }
    }
    if (lrSame == total) {
      // LibRaw rebuilt the source exactly: the file is right, ours must match.
      for (int y = 0; y < o.h; y++) {
        for (int x = 0; x < o.w; x++) {
          // ASSERT leaves the whole test at the first difference, so the remaining cases and the
          // list of refusals are skipped.
          ASSERT_EQ(img.Data[static_cast<size_t>(y) * o.w + x], lr.at(y, x)) << x << "," << y;
        }
      }
    } else {
      refused.push_back(std::string(c.name) + " (LibRaw differs from the source at " +
                        std::to_string(total - lrSame) + " of " + std::to_string(total) + ")");
    }
  }
  for (const std::string& r : refused) std::printf("LibRaw does not rebuild: %s\n", r.c_str());
}

// Wavelet pictures with several tile columns: the encoder cannot cut a
// known source into overlapping tile bands, so the bands hold pseudo-random
// coefficients of the sizes the decoders derive, and ours must equal LibRaw.
TEST(LibRawCR3, TileColumnsWithWavelet) {
  struct tc {
    int w, h, tileW, levels;
  };
  // The widths cover even and uneven splits: 300 by 100 makes three equal columns, while 188 by
  // 120 leaves a last column of 68.
  const tc cases[] = {{192, 64, 96, 1}, {200, 70, 100, 2}, {300, 90, 100, 3}, {236, 96, 118, 3}, {188, 66, 120, 2}, {222, 80, 74, 3}, {190, 70, 106, 1}};
  for (const tc& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "/" + std::to_string(c.tileW) + " L" +
                 std::to_string(c.levels));
    testing::CRXOptions o;
    o.w = c.w;
    o.h = c.h;
    o.tileW = c.tileW;
    // Tiles as high as the picture give one row, so only seams between columns are exercised.
    o.tileH = c.h;
    o.levels = c.levels;
    o.randomBands = true;
    const auto pic = testing::EncodeCRX(o, testing::TestFrame(o.w, o.h, 16383));
    const std::string file = testing::MakeCR3(pic);
    const Image img = decodeCR3(bytesOf(file));
    Libraw lr(file);
    // Fatal here, unlike in CraftedFiles: with random bands there is no source frame to compare
    // with, and LibRaw is the only reference.
    ASSERT_TRUE(lr.ok());
    // Differences are counted, not asserted one by one, so a bad case gives one failure with its
    // extent and the next case still runs.
    int64_t bad = 0;
    for (int y = 0; y < o.h; y++) {
      for (int x = 0; x < o.w; x++) {
        if (img.Data[static_cast<size_t>(y) * o.w + x] != lr.at(y, x)) bad++;
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST(LibRawCR3, SampleFiles) {
  const int seen = testing::forEachSample({".cr3"}, [](const testing::SampleFile& s) {
    SCOPED_TRACE(s.name);
    const Image img = decodeCR3(bytesOf(s.bytes));
    // Parsed separately for the margins, which the comparison below needs.
    const cr3Container f = parseCR3(bytesOf(s.bytes));
    Libraw lr(s.bytes);
    if (!lr.ok()) {
      std::printf("LibRaw cannot open %s; ours decodes it\n", s.name.c_str());
      // Leaves only this sample's callback; the file still had to decode without an exception.
      return;
    }
    int64_t bad = 0;
    for (int64_t y = 0; y < img.Height; y++) {
      for (int64_t x = 0; x < img.Width; x++) {
        // LibRaw is read in sensor coordinates and ours starts at the visible area: with margins
        // of 10 rows and 20 columns, our (0, 0) is compared with its row 10, column 20.
        if (img.Data[static_cast<size_t>(y * img.Width + x)] != lr.at(y + f.topMargin, x + f.leftMargin)) bad++;
      }
    }
    EXPECT_EQ(bad, 0);
  });
  // Reported as skipped, since a pass would suggest that samples had been compared.
  if (seen == 0) GTEST_SKIP() << "no CR3 files under " << testing::sampleDir();
}

}  // namespace
}  // namespace pelorin::raw
