// Checks the NEF fixture writer and reader against exiftool
// (libimage-exiftool-perl): the crafted files validate, and exiftool reads
// the same Nikon maker-note values, raw size and capture data that we do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "raw/nef.h"
#include "raw/testing/nefenc.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using namespace testing;

const char* kExiftool = "/usr/bin/exiftool";

TEST(NEFExiftool, MetadataAgrees) {
  if (!std::filesystem::exists(kExiftool)) GTEST_SKIP() << "exiftool (" << kExiftool << ") not installed";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("raw_nef_exiftool_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name;
    NEFOptions o;
  };
  std::vector<Case> cases;
  NEFOptions h;
  h.blackLevel = {600, 602, 601, 600};
  h.wb = {{2, 1}, {3, 2}, {1, 1}, {1, 1}};
  h.nefCompression = 1;
  h.bigEndian = true;
  cases.push_back({"huffman.nef", h});
  NEFOptions p;
  p.layout = NEFLayout::Packed;
  p.flags = 80;
  p.model = "NIKON D810";
  p.blackLevel = {150, 151, 152, 153};
  p.wb = {{5, 2}, {7, 4}, {1, 1}, {1, 1}};
  p.makerNoteBigEndian = false;
  cases.push_back({"packed.nef", p});
  NEFOptions z;
  z.layout = NEFLayout::Packed14;
  z.bps = 14;
  z.model = "NIKON Z 9";
  z.cfaPattern = {1, 2, 0, 1};
  cases.push_back({"z9.nef", z});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = MakeNEF(c.o).bytes;
    const std::string path = (dir / c.name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(run(std::string(kExiftool) + " -validate -warning -a -s3 " + path), "OK\n");
    const auto j = nlohmann::json::parse(run(std::string(kExiftool) + " -j -a -G1 -n " + path))[0];
    const nefFile f = parseNEF({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    const Image img = f.image();
    EXPECT_EQ(j["File:FileType"], "NEF");
    EXPECT_EQ(j["SubIFD1:ImageWidth"], f.rawW);
    EXPECT_EQ(j["SubIFD1:ImageHeight"], f.rawH);
    EXPECT_EQ(j["IFD0:Model"].get<std::string>(), "NIKON " + f.model);
    EXPECT_EQ(j["ExifIFD:ISO"], img.ISO);
    EXPECT_DOUBLE_EQ(j["ExifIFD:ExposureTime"].get<double>(), img.ExposureSec);
    // CFAPattern2 values 0 R, 1 G, 2 B.
    std::string cfa;
    for (uint8_t v : c.o.cfaPattern) cfa += "RGB"[v];
    EXPECT_EQ(std::string(f.cfa.begin(), f.cfa.end()), cfa);
    if (!c.o.wb.empty()) {
      EXPECT_FLOAT_EQ(j["Composite:RedBalance"].get<float>(), img.AsShotWB[0]);
      EXPECT_FLOAT_EQ(j["Composite:BlueBalance"].get<float>(), img.AsShotWB[2]);
    }
    if (!c.o.blackLevel.empty()) {
      // exiftool lists the four stored values; ours are black + cblack in
      // the order R, G beside R, B, G beside B of (w0, w1, w3, w2).
      std::vector<int64_t> stored;
      std::istringstream in(j["Nikon:BlackLevel"].get<std::string>());
      for (int64_t v; in >> v;) stored.push_back(v);
      ASSERT_EQ(stored.size(), 4u);
      const std::array<int64_t, 4> ours = {f.black + f.cblack[0], f.black + f.cblack[1], f.black + f.cblack[3],
                                           f.black + f.cblack[2]};
      // The 12-bit rule quarters the common black and each excess apart.
      const int64_t m = *std::min_element(stored.begin(), stored.end());
      const bool quarter = f.bps == 12 && f.load != nefLoader::unpacked;
      for (int i = 0; i < 4; i++) {
        const int64_t want = quarter ? m / 4 + (stored[i] - m) / 4 : stored[i];
        EXPECT_EQ(ours[i], want) << i;
      }
    }
    if (c.o.nefCompression >= 0) {
      EXPECT_EQ(j["Nikon:NEFCompression"], f.nefComp);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::raw
