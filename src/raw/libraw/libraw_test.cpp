// Compares the decoder with LibRaw 0.20 (libraw-dev): LibRaw's raw_image at
// our crop offsets must equal our samples, on crafted fixtures of every
// layout and on the sample files under ../shared/samples/raw/.
#include <gtest/gtest.h>
#include <libraw.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "raw/adobecoeff.h"
#include "raw/arw.h"
#include "raw/cr2.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/testutil.h"
#include "raw/libraw/libraw_util.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::Libraw;

using namespace testing;

// Count of samples where (ours >> shift) differs from LibRaw at (x0, y0).
int64_t mismatches(const Libraw& lr, const Image& img, int64_t x0, int64_t y0, int shift, std::string* first) {
  int64_t bad = 0;
  for (int64_t y = 0; y < img.Height; y++) {
    for (int64_t x = 0; x < img.Width; x++) {
      const uint16_t ours = img.Data[static_cast<size_t>(y * img.Width + x)] >> shift;
      const uint16_t theirs = lr.at(y + y0, x + x0);
      // The && short-circuits, so bad counts real differences only and the text describes the
      // first one in row order. It shows our value after the shift.
      if (ours != theirs && bad++ == 0 && first) {
        *first = "at (" + std::to_string(x) + ", " + std::to_string(y) + "): ours " + std::to_string(ours) +
                 ", LibRaw " + std::to_string(theirs);
      }
    }
  }
  return bad;
}

// Serves DNG as well as ARW files. The bytes are parsed again for the sensor size and the crop
// offsets, which place our cropped image inside LibRaw's full frame. shift drops that many low
// bits of our samples before comparing. A failed ASSERT returns from this helper alone, so the
// caller goes on to its next file.
void compareARW(const std::string& name, const std::string& bytes, int shift = 0) {
  SCOPED_TRACE(name);
  const Image img = decodeARW(bytesOf(bytes));
  const arwFile f = parseARW(bytesOf(bytes));
  Libraw lr(bytes);
  ASSERT_TRUE(lr.ok()) << "LibRaw cannot read " << name << " (open " << lr.open << ", unpack " << lr.unpack << ")";
  EXPECT_EQ(lr.p->imgdata.sizes.raw_width, f.rawW);
  EXPECT_EQ(lr.p->imgdata.sizes.raw_height, f.rawH);
  std::string first;
  EXPECT_EQ(mismatches(lr, img, f.cropX, f.cropY, shift, &first), 0) << first;
}

// Works like compareARW, but the offset is the sensor's left and top margin, and with no shift the
// samples must match at full depth.
void compareCR2(const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  const Image img = decodeCR2(bytesOf(bytes));
  const cr2File f = parseCR2(bytesOf(bytes));
  Libraw lr(bytes);
  ASSERT_TRUE(lr.ok()) << "LibRaw cannot read " << name << " (open " << lr.open << ", unpack " << lr.unpack << ")";
  EXPECT_EQ(lr.p->imgdata.sizes.raw_width, f.c.rawW);
  EXPECT_EQ(lr.p->imgdata.sizes.raw_height, f.c.rawH);
  std::string first;
  EXPECT_EQ(mismatches(lr, img, f.c.leftMargin, f.c.topMargin, 0, &first), 0) << first;
}

TEST(LibRaw, DNGFixtures) {
  DNGOptions u;
  compareARW("uncompressed", MakeDNG(u).bytes);
  DNGOptions be;
  be.bigEndian = true;
  compareARW("big-endian", MakeDNG(be).bytes);
  for (int bps : {12, 14}) {
    DNGOptions p;
    p.layout = DNGLayout::Packed;
    p.bps = bps;
    compareARW("packed " + std::to_string(bps), MakeDNG(p).bytes);
  }
  DNGOptions t;
  t.layout = DNGLayout::TilesLJPEG;
  t.w = 96;
  t.h = 72;
  compareARW("LJPEG tiles", MakeDNG(t).bytes);
  DNGOptions lin;
  // The table runs from 7 to 6149 (4095 * 3 / 2 + 7) and maps no value to itself, so a table
  // applied by only one of the two decoders shows up as mismatches.
  for (uint32_t i = 0; i < 4096; i++) lin.linearization.push_back(i * 3 / 2 + 7);
  compareARW("linearisation", MakeDNG(lin).bytes);
  DNGOptions black;
  // The left edge at column 3 is odd, which changes the CFA phase against the full sensor. The
  // four black levels differ from zero, so subtracting them on one side only would show.
  black.activeArea = {2, 3, 46, 63};
  black.blackRepeat = {2, 2};
  black.blackLevel = {{100, 1}, {101, 1}, {102, 1}, {103, 1}};
  compareARW("black pattern, odd active area", MakeDNG(black).bytes);
  DNGOptions sub;
  sub.cfaInSubIFD = true;
  sub.decoySubIFD = true;
  compareARW("CFA in a SubIFD", MakeDNG(sub).bytes);
  DNGOptions crop;
  crop.activeArea = {2, 2, 46, 62};
  // The crop origin counts from the active area, so the image starts at sensor column 2 + 4 = 6
  // and row 2 + 2 = 4; its 50 x 40 samples fit in the 60 x 44 area.
  crop.cropOrigin = {{4, 1}, {2, 1}};
  crop.cropSize = {{50, 1}, {40, 1}};
  compareARW("DefaultCrop", MakeDNG(crop).bytes);
}

TEST(LibRaw, DNGTiles2x2) {
  // Four-component tiles that carry 2x2 blocks: LibRaw 0.20 lays the four
  // components out along the row instead, so only the sample count and the
  // block contents can agree, not the positions; this layout is not compared.
  DNGOptions t;
  t.layout = DNGLayout::TilesLJPEG2x2;
  const auto fx = MakeDNG(t);
  // The fixture's own frame is the reference here. The LibRaw count below is printed and not
  // asserted, so a difference there does not fail the test.
  EXPECT_EQ(decodeARW(bytesOf(fx.bytes)).Data, fx.frame);
  Libraw lr(fx.bytes);
  std::string first;
  if (lr.ok()) {
    const arwFile f = parseARW(bytesOf(fx.bytes));
    const int64_t bad = mismatches(lr, decodeARW(bytesOf(fx.bytes)), f.cropX, f.cropY, 0, &first);
    std::printf("LibRaw on 2x2-block LJPEG tiles: %lld of %zu samples differ (%s)\n", static_cast<long long>(bad),
                fx.frame.size(), first.c_str());
  } else {
    std::printf("LibRaw cannot read 2x2-block LJPEG tiles\n");
  }
}

TEST(LibRaw, ARWFixtures) {
  ARWOptions u;
  u.w = 128;
  compareARW("ARW uncompressed", MakeARW(u).bytes);
  // Curve-compressed: both keep the 14-bit curve values.
  ARWOptions c;
  c.layout = ARWLayout::Curve;
  c.w = 128;
  c.h = 32;
  compareARW("ARW2 curve", MakeARW(c).bytes);
}

TEST(LibRaw, CR2Fixtures) {
  CR2Options o;
  o.w = 1944;
  o.h = 1416;
  // Three slices of 512 columns and a last one of 408 add up to the width, 3 * 512 + 408 = 1944,
  // so a change of w needs new slices.
  o.slices = {3, 512, 408};
  compareCR2("sliced, sensor table", MakeCR2(o).bytes);
  CR2Options u;
  u.slices.clear();
  u.w = 240;
  u.h = 80;
  compareCR2("unsliced", MakeCR2(u).bytes);
  CR2Options s;
  s.w = 240;
  s.h = 60;
  s.model = "Canon EOS 6D";
  s.slices = {2, 96, 48};
  s.h = 80;
  s.colorData.assign(1816, 0);
  s.colorData[806] = s.colorData[807] = s.colorData[808] = s.colorData[809] = 0;
  s.sensorInfo = {34, 240, 80, 1, 1, 9, 5, 239, 79, 0, 0, 0, 0, 0, 0, 0, 0};
  compareCR2("SensorInfo, ColorData", MakeCR2(s).bytes);
}

TEST(LibRaw, CamXYZ) {
  // LibRaw 0.20.2's own table against ours (imported from a newer LibRaw):
  // differences are listed, and most cameras must agree.
  const char* models[] = {"Canon EOS 5D Mark IV", "Canon EOS 5D Mark III", "Canon EOS 350D DIGITAL",
                          "Canon EOS 7D",         "Canon EOS 6D",          "Canon EOS REBEL T7i",
                          "Canon EOS 80D",        "Canon EOS 40D",         "Canon EOS-1D X",
                          "Canon EOS 30D",        "Canon EOS M50",         "Canon EOS 90D"};
  int agree = 0;
  for (const char* model : models) {
    CR2Options o;
    o.w = 240;
    o.h = 80;
    o.slices.clear();
    o.model = model;
    const auto fx = MakeCR2(o);
    Libraw lr(fx.bytes);
    // Opening the file is enough: only cam_xyz is read from LibRaw, so the result of unpack does
    // not matter.
    ASSERT_EQ(lr.open, LIBRAW_SUCCESS) << model;
    const Image img = parseCR2(bytesOf(fx.bytes)).image();
    bool same = true;
    std::string diff;
    for (int i = 0; i < 9; i++) {
      // Both matrices are read row by row: i = 5 is row 1, column 2. The fourth row of cam_xyz,
      // for four-colour sensors, is not compared.
      const float theirs = lr.p->imgdata.color.cam_xyz[i / 3][i % 3];
      if (std::abs(theirs - img.ColorMatrix[i]) > 1e-4f) same = false;
      diff += std::to_string(img.ColorMatrix[i]) + "/" + std::to_string(theirs) + " ";
    }
    if (!same) std::printf("cam_xyz differs for %s (ours/LibRaw): %s\n", model, diff.c_str());
    agree += same;
  }
  std::printf("cam_xyz: %d of %zu models agree with LibRaw 0.20.2\n", agree, std::size(models));
  // With twelve models listed, up to four may differ; change this bound together with the list.
  EXPECT_GE(agree, 8);
}

TEST(LibRaw, SampleFiles) {
  const int seen = testing::forEachSample({".cr2", ".dng", ".arw"}, [](const testing::SampleFile& f) {
    if (f.ext == ".cr2") {
      compareCR2(f.name, f.bytes);
    } else {
      compareARW(f.name, f.bytes);
    }
  });
  // Without samples the test reports a skip instead of a pass that compared nothing.
  if (seen == 0) GTEST_SKIP() << "no CR2, ARW or DNG files in " << testing::sampleDir();
}

}  // namespace
}  // namespace pelorin::raw
