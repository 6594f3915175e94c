// Checks the fixture writers and the metadata reader against exiftool
// (libimage-exiftool-perl): the fixtures validate, and exiftool reads the
// same capture data and Canon makernote values that we do.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "raw/arw.h"
#include "raw/cr2.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;

using namespace testing;

// Each test builds a raw file in memory, writes it to a scratch directory and runs exiftool on it
// as a command. One test expects a bare validation verdict for several container layouts. The
// other two parse exiftool's JSON and compare it with what parseCR2 or parseARW gets from the same
// bytes, so a mistake shared by our writer and reader can still show up.
const char* kExiftool = "/usr/bin/exiftool";

class Exiftool : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so the test body does not run and dir_ stays empty.
    if (!std::filesystem::exists(kExiftool)) GTEST_SKIP() << "exiftool (" << kExiftool << ") not installed";
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("raw_exiftool_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skip; the empty path then means there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before exiftool opens it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(Exiftool, FixturesValidate) {
  CR2Options c;
  c.colorData.assign(1816, 0);
  c.sensorInfo = {34, 120, 40, 1, 1, 9, 5, 119, 39, 0, 0, 0, 0, 0, 0, 0, 0};
  DNGOptions sub;
  sub.cfaInSubIFD = true;
  DNGOptions tiles;
  tiles.layout = DNGLayout::TilesLJPEG;
  DNGOptions packed;
  packed.layout = DNGLayout::Packed;
  packed.bps = 12;
  ARWOptions curve;
  curve.layout = ARWLayout::Curve;
  const std::pair<std::string, std::string> files[] = {
      {"f.cr2", MakeCR2(c).bytes},         {"f.dng", MakeDNG({}).bytes},
      {"sub.dng", MakeDNG(sub).bytes},     {"tiles.dng", MakeDNG(tiles).bytes},
      {"packed.dng", MakeDNG(packed).bytes}, {"f.arw", MakeARW({}).bytes},
      {"curve.arw", MakeARW(curve).bytes},
  };
  for (const auto& [name, bytes] : files) {
    // With -s3 only values are printed, and -a keeps repeated tags, so each warning would add its
    // own line to the expected "OK".
    const std::string out = run(std::string(kExiftool) + " -validate -warning -a -s3 " + write(name, bytes));
    EXPECT_EQ(out, "OK\n") << name;
  }
}

TEST_F(Exiftool, CanonMetadataAgrees) {
  CR2Options c;
  // The size must be set first, as the loop below writes by index, up to 792 + 3 = 795.
  c.colorData.assign(1816, 0);
  // The two greens differ, so exchanging them fails the comparison.
  const uint16_t wb[4] = {2100, 1024, 1030, 1600};  // R, G, G, B
  const uint16_t black[4] = {510, 511, 512, 513};
  for (int k = 0; k < 4; k++) {
    c.colorData[71 + k] = wb[k];
    c.colorData[792 + k] = black[k];
    c.colorData[329 + k] = black[k];  // cameras repeat the levels here; exiftool reads this copy
  }
  c.sensorInfo = {34, 120, 40, 1, 1, 9, 5, 119, 39, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string bytes = MakeCR2(c).bytes;
  const std::string out =
      run(std::string(kExiftool) +
          " -j -n -Make -Model -ISO -ExposureTime -FNumber -DateTimeOriginal -OffsetTimeOriginal"
          " -SubSecTimeOriginal -WB_RGGBLevelsAsShot -PerChannelBlackLevel -SensorWidth -SensorHeight"
          " -SensorLeftBorder -SensorTopBorder -SensorRightBorder -SensorBottomBorder " +
          write("f.cr2", bytes));
  // exiftool prints an array with one object per file. A missing tag makes at() throw, which fails
  // the test.
  const auto j = nlohmann::json::parse(out).at(0);
  const cr2File f = parseCR2(bytesOf(bytes));
  const cr3File& m = f.c;
  EXPECT_EQ(j.at("Make").get<std::string>(), m.make_);
  EXPECT_EQ(j.at("Model").get<std::string>(), m.model);
  EXPECT_EQ(j.at("ISO").get<int>(), m.iso);
  // exiftool prints a rounded decimal, hence the tolerance.
  EXPECT_NEAR(j.at("ExposureTime").get<double>(), m.exposure, 1e-9);
  EXPECT_DOUBLE_EQ(j.at("FNumber").get<double>(), m.fnumber);
  EXPECT_EQ(j.at("DateTimeOriginal").get<std::string>(), m.dateTimeOrig);
  EXPECT_EQ(j.at("OffsetTimeOriginal").get<std::string>(), m.offsetTimeOrig);
  // JSON output gives plain digits as a number, so it is turned back into text; this suits
  // fractions without a leading zero.
  EXPECT_EQ(std::to_string(j.at("SubSecTimeOriginal").get<int>()), m.subSecOrig);
  // exiftool lists R, G, G, B; ours are by colour index 0 R, 1 G(R row), 3 G(B row), 2 B.
  auto rggb = [](const auto& v) {
    return std::to_string(static_cast<int>(v[0])) + " " + std::to_string(static_cast<int>(v[1])) + " " +
           std::to_string(static_cast<int>(v[3])) + " " + std::to_string(static_cast<int>(v[2]));
  };
  // Held by colour as 2100, 1024, 1600, 1030, the levels become "2100 1024 1030 1600".
  EXPECT_EQ(j.at("WB_RGGBLevelsAsShot").get<std::string>(), rggb(m.mn.camMul));
  EXPECT_EQ(j.at("PerChannelBlackLevel").get<std::string>(), rggb(m.mn.channelBlack));
  EXPECT_EQ(j.at("SensorWidth").get<int>(), m.mn.sensorWidth);
  EXPECT_EQ(j.at("SensorHeight").get<int>(), m.mn.sensorHeight);
  EXPECT_EQ(j.at("SensorLeftBorder").get<int>(), m.mn.cropL);
  EXPECT_EQ(j.at("SensorTopBorder").get<int>(), m.mn.cropT);
  // The borders are compared unadjusted, so cropR and cropB must keep exiftool's convention for
  // the right and bottom edges.
  EXPECT_EQ(j.at("SensorRightBorder").get<int>(), m.mn.cropR);
  EXPECT_EQ(j.at("SensorBottomBorder").get<int>(), m.mn.cropB);
}

TEST_F(Exiftool, SonyMetadataAgrees) {
  ARWOptions a;
  a.black = {510, 511, 512, 513};
  const std::string bytes = MakeARW(a).bytes;
  // With -n the values come as plain numbers, which the get<int> and get<double> calls below need.
  const std::string out = run(std::string(kExiftool) + " -j -n -Make -Model -ISO -ExposureTime -FNumber "
                                                       "-DateTimeOriginal " + write("f.arw", bytes));
  const auto j = nlohmann::json::parse(out).at(0);
  const arwFile f = parseARW(bytesOf(bytes));
  EXPECT_EQ(j.at("Make").get<std::string>(), f.meta.make_);
  EXPECT_EQ(j.at("Model").get<std::string>(), f.meta.model);
  EXPECT_EQ(j.at("ISO").get<int>(), f.meta.iso);
  EXPECT_NEAR(j.at("ExposureTime").get<double>(), f.meta.exposure, 1e-9);
  EXPECT_DOUBLE_EQ(j.at("FNumber").get<double>(), f.meta.fnumber);
  EXPECT_EQ(j.at("DateTimeOriginal").get<std::string>(), f.meta.dateTimeOrig);
}

}  // namespace
}  // namespace pelorin::raw
