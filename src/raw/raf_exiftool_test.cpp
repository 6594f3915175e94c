// Checks the RAF fixture writer and reader against exiftool
// (libimage-exiftool-perl): exiftool reads the same Fujifilm directory,
// CFA block, maker note and EXIF values that we do. (The fixtures' preview
// is not a complete JPEG, so exiftool's validation is not asked for.)
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "raw/raf.h"
#include "raw/testing/rafenc.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using namespace testing;

const char* kExiftool = "/usr/bin/exiftool";

// A single value arrives as a JSON number and a list as one string with spaces between the
// numbers: 302 gives {302} and "302 500" gives {302, 500}. Reading a string stops at the first
// token that is not an integer.
std::vector<int64_t> ints(const nlohmann::json& v) {
  std::vector<int64_t> out;
  if (v.is_number()) return {v.get<int64_t>()};
  std::istringstream in(v.get<std::string>());
  for (int64_t x; in >> x;) out.push_back(x);
  return out;
}

TEST(RAFExiftool, MetadataAgrees) {
  if (!std::filesystem::exists(kExiftool)) GTEST_SKIP() << "exiftool (" << kExiftool << ") not installed";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("raw_raf_exiftool_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  RAFOptions a;
  a.cropMode = 0;
  a.dirWB = {302, 500, 302, 700};
  RAFOptions b;
  b.cropMode = 1;
  b.exifBigEndian = true;
  b.exifModel = "X-T5";
  b.dirWB = {300, 500, 300, 700};
  b.pattern[0] = {2, 2, 0, 1, 1, 1};
  const RAFOptions cases[] = {a, b};
  int k = 0;
  for (const RAFOptions& o : cases) {
    SCOPED_TRACE(k);
    const std::string bytes = MakeRAF(o).bytes;
    const std::string path = (dir / ("f" + std::to_string(k++) + ".raf")).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before exiftool opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    // With -n the values are raw numbers instead of descriptive text, and -G1 puts the group in
    // front of each key. The JSON is an array with one object per file, hence the [0].
    const auto j = nlohmann::json::parse(run(std::string(kExiftool) + " -j -a -G1 -n " + path))[0];
    const rafFile f = parseRAF({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_EQ(j["File:FileType"], "RAF");
    EXPECT_EQ(ints(j["RAF:RawImageFullSize"]), (std::vector<int64_t>{f.rawW, f.rawH}));
    EXPECT_EQ(ints(j["FujiFilm:CropMode"]), (std::vector<int64_t>{f.cropMode}));
    EXPECT_EQ(ints(j["FujiIFD:BitsPerSample"]), (std::vector<int64_t>{f.bps}));
    EXPECT_EQ(j["IFD0:Model"], f.meta.model);
    EXPECT_EQ(ints(j["ExifIFD:ISO"]), (std::vector<int64_t>{f.meta.iso}));
    EXPECT_EQ(j["File:ExifByteOrder"], f.pixelOrder == base::Endian::Big ? "MM" : "II");
    // exiftool lists the stored bytes, the last cell first.
    const std::vector<int64_t> layout = ints(j["RAF:XTransLayout"]);
    ASSERT_EQ(layout.size(), 36u);
    // Stored byte 0 belongs to cell [5][5], byte 1 to [5][4] and byte 35 to [0][0].
    for (int i = 0; i < 36; i++) EXPECT_EQ(layout[static_cast<size_t>(i)], f.xtransAbs[(35 - i) / 6][(35 - i) % 6]);
    const std::vector<int64_t> wb = ints(j["RAF:WB_GRGBLevels"]);
    ASSERT_EQ(wb.size(), 4u);
    // The file's order is green, red, green, blue, while camMul holds red, green, blue, second
    // green: 302 500 302 700 becomes {500, 302, 700, 302}.
    EXPECT_EQ(f.camMul, (std::array<double, 4>{double(wb[1]), double(wb[0]), double(wb[3]), double(wb[2])}));
    const Image img = f.image();
    // Both balances are relative to green: 500 / 302 is about 1.6556 for red in the first case.
    EXPECT_NEAR(j["Composite:RedBalance"].get<double>(), img.AsShotWB[0], 1e-6);
    EXPECT_NEAR(j["Composite:BlueBalance"].get<double>(), img.AsShotWB[2], 1e-6);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::raw
