// Every CR2, ARW, DNG and NEF sample file under ../shared/samples/raw/ decodes.
// (raw_libraw_test compares their mosaics with LibRaw's.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "raw/arw.h"
#include "raw/cr2.h"
#include "raw/nef.h"

namespace pelorin::raw {
namespace {

TEST(Samples, Decode) {
  const std::filesystem::path dir = std::filesystem::path(PELORIN_SHARED_DIR) / "samples" / "raw";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no sample files in " << dir;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string ext = entry.path().extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext != ".cr2" && ext != ".dng" && ext != ".arw" && ext != ".nef") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const Image img = ext == ".cr2" ? decodeCR2(b) : ext == ".nef" ? decodeNEF(b) : decodeARW(b);
    EXPECT_GT(img.Width, 0);
    EXPECT_GT(img.Height, 0);
    EXPECT_EQ(img.Data.size(), static_cast<size_t>(img.Width * img.Height));
    EXPECT_GT(img.White, 0);
    seen++;
  }
  if (seen == 0) GTEST_SKIP() << "no CR2, ARW, DNG or NEF files in " << dir;
}

}  // namespace
}  // namespace pelorin::raw
