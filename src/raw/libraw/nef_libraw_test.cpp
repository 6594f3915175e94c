// Compares the NEF reader with LibRaw 0.20 (libraw-dev): LibRaw's raw_image
// at our crop offsets must equal our samples, on crafted files of every
// layout and on the NEF sample files under ../shared/samples/raw/.
#include <gtest/gtest.h>
#include <libraw.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "raw/nef.h"
#include "raw/testing/nefenc.h"
#include "raw/testing/testutil.h"
#include "raw/libraw/libraw_util.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::Libraw;

using namespace testing;

void compareNEF(const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  const Image img = decodeNEF(bytesOf(bytes));
  const nefFile f = parseNEF(bytesOf(bytes));
  Libraw lr(bytes);
  ASSERT_TRUE(lr.ok()) << "LibRaw cannot read " << name << " (open " << lr.open << ", unpack " << lr.unpack << ")";
  EXPECT_EQ(lr.p->imgdata.sizes.raw_width, f.rawW);
  EXPECT_EQ(lr.p->imgdata.sizes.raw_height, f.rawH);
  int64_t bad = 0;
  std::string first;
  for (int64_t y = 0; y < img.Height; y++) {
    for (int64_t x = 0; x < img.Width; x++) {
      const uint16_t ours = img.Data[static_cast<size_t>(y * img.Width + x)];
      const uint16_t theirs = lr.at(y, x + f.left);
      if (ours != theirs && bad++ == 0) {
        first = "at (" + std::to_string(x) + ", " + std::to_string(y) + "): ours " + std::to_string(ours) +
                ", LibRaw " + std::to_string(theirs);
      }
    }
  }
  EXPECT_EQ(bad, 0) << first;
}

TEST(LibRawNEF, Fixtures) {
  // Huffman, tree 0, with a curve and a split row (tree 1 below it).
  NEFOptions h;
  h.w = 128;
  h.h = 64;
  for (int i = 0; i < 257; i++) h.curve.push_back(static_cast<uint16_t>(32 * i + (i * i) % 7));
  h.splitRow = 40;
  h.frame = TestFrame(h.w, h.h, 4095);
  for (int y = 38; y < h.h; y++) {
    for (int x = 0; x < h.w; x++) h.frame[static_cast<size_t>(y) * h.w + x] = static_cast<uint16_t>(1000 + (x * 3 + y * 5) % 31);
  }
  h.vpred = {512, 512, 512, 512};
  // Real NEFs are big-endian throughout; LibRaw reads the linearisation
  // block in the file's byte order, the reader in the maker note's.
  h.bigEndian = true;
  compareNEF("Huffman tree 0, curve, split row", MakeNEF(h).bytes);
  // Tree 3 (14-bit) with a split row (tree 4 below it).
  NEFOptions h14;
  h14.w = 128;
  h14.h = 64;
  h14.bps = 14;
  for (int i = 0; i < 683; i++) h14.curve.push_back(static_cast<uint16_t>(std::min(65535, 40 * i)));
  h14.splitRow = 30;
  h14.bigEndian = true;
  h14.frame = TestFrame(h14.w, h14.h, 16383);
  for (int y = 28; y < h14.h; y++) {
    for (int x = 0; x < h14.w; x++) h14.frame[static_cast<size_t>(y) * h14.w + x] = static_cast<uint16_t>(9000 + (x + y) % 100);
  }
  compareNEF("Huffman tree 3, curve, split row", MakeNEF(h14).bytes);
  NEFOptions plain;
  plain.w = 128;
  plain.linV = 0x46;
  compareNEF("Huffman tree 2", MakeNEF(plain).bytes);

  for (int flags : {0, 1, 80, 81}) {
    NEFOptions p;
    p.layout = NEFLayout::Packed;
    p.flags = flags;
    p.w = flags == 1 || flags == 81 ? 120 : 128;
    if (flags == 80) p.model = "NIKON D810";
    compareNEF("packed, flags " + std::to_string(flags), MakeNEF(p).bytes);
  }
  for (int bps : {14, 16}) {
    NEFOptions u;
    u.layout = NEFLayout::Unpacked;
    u.bps = bps;
    u.w = 128;
    compareNEF("unpacked " + std::to_string(bps) + "-bit", MakeNEF(u).bytes);
  }
}

TEST(LibRawNEF, Packed14) {
  // Big-endian like the cameras' files (LibRaw 0.20.2 cannot open a
  // little-endian one: "Unexpected end of file").
  NEFOptions z;
  z.layout = NEFLayout::Packed14;
  z.bps = 14;
  z.w = 128;
  z.bigEndian = true;
  for (const char* model : {"NIKON Z 6", "NIKON Z 7"}) {
    z.model = model;
    compareNEF(std::string("packed 14-bit ") + model, MakeNEF(z).bytes);
  }
  // LibRaw 0.20.2 predates the D6 and takes its data for Huffman-coded;
  // the layout is checked by the encoder round trip in raw_nef_test.
  z.model = "NIKON D6";
  const std::string bytes = MakeNEF(z).bytes;
  EXPECT_EQ(decodeNEF(bytesOf(bytes)).Data, MakeNEF(z).frame);
  std::printf("LibRaw 0.20.2 does not read the D6's 14-bit packed layout; not compared\n");
}

TEST(LibRawNEF, SampleFiles) {
  const int seen = testing::forEachSample({".nef"}, [](const testing::SampleFile& f) { compareNEF(f.name, f.bytes); });
  if (seen == 0) GTEST_SKIP() << "no NEF files in " << testing::sampleDir();
}

}  // namespace
}  // namespace pelorin::raw
