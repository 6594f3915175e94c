// Every CR2, ARW, DNG and NEF sample file under ../shared/samples/raw/ decodes.
// (raw_libraw_test compares their mosaics with LibRaw's.)
#include <gtest/gtest.h>

#include <span>

#include "raw/arw.h"
#include "raw/cr2.h"
#include "raw/nef.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

TEST(Samples, Decode) {
  const int seen = testing::forEachSample({".cr2", ".dng", ".arw", ".nef"}, [](const testing::SampleFile& f) {
    SCOPED_TRACE(f.name);
    const std::span<const uint8_t> b = testing::bytesOf(f.bytes);
    const Image img = f.ext == ".cr2" ? decodeCR2(b) : f.ext == ".nef" ? decodeNEF(b) : decodeARW(b);
    EXPECT_GT(img.Width, 0);
    EXPECT_GT(img.Height, 0);
    EXPECT_EQ(img.Data.size(), static_cast<size_t>(img.Width * img.Height));
    EXPECT_GT(img.White, 0);
  });
  if (seen == 0) GTEST_SKIP() << "no CR2, ARW, DNG or NEF files in " << testing::sampleDir();
}

}  // namespace
}  // namespace pelorin::raw
