// Every sample file under ../shared/samples/raw/ goes through the raw entry
// (DecodeFile, ReadMetadata) and is checked against LibRaw 0.20 (libraw-dev)
// and raw-identify -v (libraw-bin): the mosaic must equal LibRaw's raw_image
// at our crop offsets, and make, model, ISO, shutter, aperture and capture
// time must match what raw-identify prints. A file LibRaw cannot open must
// still decode; it is listed.
#include <gtest/gtest.h>
#include <libraw.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/format.h"
#include "raw/arw.h"
#include "raw/cr2.h"
#include "raw/cr3.h"
#include "raw/decode.h"
#include "raw/libraw/libraw_util.h"
#include "raw/nef.h"
#include "raw/orf.h"
#include "raw/raf.h"
#include "raw/rw2.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::Libraw;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Where our visible window starts in the sensor frame, by the parser that
// the entry chose.
std::pair<int64_t, int64_t> visibleOrigin(const std::string& bytes) {
  const auto b = bytesOf(bytes);
  if (bytes.starts_with("FUJIFILM")) {
    const rafFile f = parseRAF(b);
    return {f.left, f.top};
  }
  if (!newTIFF(b)) {
    const cr3Container f = parseCR3(b);
    return {f.leftMargin, f.topMargin};
  }
  switch (tiffKind(b)) {
    case tiffRawKind::nef: return {parseNEF(b).left, 0};
    case tiffRawKind::cr2: {
      const cr2File f = parseCR2(b);
      return {f.c.leftMargin, f.c.topMargin};
    }
    case tiffRawKind::rw2: {
      const rw2File f = parseRW2(b);
      return {f.leftMargin, f.topMargin};
    }
    case tiffRawKind::orf: return {0, 0};
    case tiffRawKind::arw: break;
  }
  const arwFile f = parseARW(b);
  return {f.cropX, f.cropY};
}

// The lines of `raw-identify -v` that name the camera and the exposure.
std::map<std::string, std::string> identify(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(testing::run("TZ=UTC raw-identify -v '" + path + "' 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos || line.starts_with("\t")) continue;
    out.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  return out;
}

// raw-identify's formats: "1/400.0" or "2.0 sec", "f/22.0", ctime.
std::string shutterText(double s) {
  return s > 0 && s < 1 ? base::Sprintf("1/%.1f", 1 / s) : base::Sprintf("%.1f sec", s);
}

std::string timeText(const Image& img) {
  if (img.Time.IsZero()) return "Thu Jan  1 00:00:00 1970";
  // Wall-clock time in the file's own zone, as LibRaw reads it.
  const std::string exif = img.Time.FormatEXIF();  // 2006:01:02 15:04:05
  std::tm tm{};
  std::sscanf(exif.c_str(), "%d:%d:%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
              &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t t = timegm(&tm);
  std::tm norm{};
  gmtime_r(&t, &norm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &norm);
  return buf;
}

// The value exiftool reads for a numeric EXIF tag ("" when absent).
std::string exifNumber(const std::string& path, const std::string& tag) {
  std::string v = testing::run("exiftool -s3 -n -" + tag + " '" + path + "' 2>/dev/null");
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  return v;
}

TEST(LibRawEntry, SampleFiles) {
  const std::filesystem::path dir = std::filesystem::path(PELORIN_SHARED_DIR) / "samples" / "raw";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no sample files in " << dir << "; not compared";
  const bool haveIdentify = pelorin::testutil::haveTool("raw-identify");
  const bool haveExiftool = pelorin::testutil::haveTool("exiftool");
  if (!haveIdentify) std::printf("raw-identify (libraw-bin) missing: metadata not compared\n");
  std::vector<std::string> notOpened;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    seen++;
    const std::string bytes = pelorin::testutil::readFile(path);
    Image img;
    ASSERT_NO_THROW(img = DecodeFile(path));
    ASSERT_GT(img.Width, 0);
    ASSERT_EQ(img.Data.size(), static_cast<size_t>(img.Width * img.Height));

    Libraw lr(bytes);
    if (!lr.ok()) {
      notOpened.push_back(name);
    } else {
      const auto [x0, y0] = visibleOrigin(bytes);
      int64_t bad = 0;
      std::string first;
      for (int64_t y = 0; y < img.Height; y++) {
        for (int64_t x = 0; x < img.Width; x++) {
          const uint16_t ours = img.Data[static_cast<size_t>(y * img.Width + x)], theirs = lr.at(y + y0, x + x0);
          if (ours != theirs && bad++ == 0) {
            first = base::Sprintf("at (%d, %d): ours %d, LibRaw %d", x, y, ours, theirs);
          }
        }
      }
      EXPECT_EQ(bad, 0) << first;
    }

    const FileReader fr(path);
    const Image meta = ReadMetadata(fr, fr.Size());
    EXPECT_TRUE(meta.Data.empty());
    EXPECT_EQ(meta.Make, img.Make);
    EXPECT_EQ(meta.Model, img.Model);
    if (!haveIdentify) continue;
    auto id = identify(path);
    // "Normalized Make/Model: =Nikon/D5000= CamMaker ID: ..."
    const std::string norm = id["Normalized Make/Model"];
    const auto slash = norm.find('/'), end = norm.find('=', 1);
    ASSERT_TRUE(norm.starts_with("=") && slash != std::string::npos && end != std::string::npos) << norm;
    const std::string lrMake = norm.substr(1, slash - 1), lrModel = norm.substr(slash + 1, end - slash - 1);
    EXPECT_TRUE(upper(meta.Make).starts_with(upper(lrMake))) << meta.Make << " vs " << lrMake;
    EXPECT_TRUE(upper(meta.Model).ends_with(upper(lrModel))) << meta.Model << " vs " << lrModel;
    // Without an EXIF ISO value LibRaw may find one in maker notes we do
    // not read (the headerless Nikon note of the D1); ours stays unknown.
    if (meta.ISO == 0 && haveExiftool && exifNumber(path, "ExifIFD:ISO").empty()) {
      std::printf("%s: no EXIF ISO; LibRaw reads ISO %s from its maker note\n", name.c_str(), id["ISO speed"].c_str());
    } else {
      EXPECT_EQ(std::to_string(meta.ISO), id["ISO speed"]);
    }
    EXPECT_EQ(timeText(meta), id["Timestamp"]);
    // LibRaw falls back on the APEX values when the file records no
    // exposure time or f-number; we report those as unknown (0).
    if (meta.ExposureSec == 0 && haveExiftool && exifNumber(path, "ExposureTime") == "0") {
      std::printf("%s: no exposure time recorded; LibRaw derives %s\n", name.c_str(), id["Shutter"].c_str());
    } else {
      EXPECT_EQ(shutterText(meta.ExposureSec), id["Shutter"]);
    }
    if (meta.FNumber == 0 && haveExiftool && exifNumber(path, "FNumber") == "0") {
      std::printf("%s: no f-number recorded; LibRaw derives %s\n", name.c_str(), id["Aperture"].c_str());
    } else {
      EXPECT_EQ(base::Sprintf("f/%.1f", meta.FNumber), id["Aperture"]);
    }
  }
  for (const std::string& n : notOpened) std::printf("LibRaw cannot open %s; ours decodes it\n", n.c_str());
  if (seen == 0) GTEST_SKIP() << "no files in " << dir;
}

}  // namespace
}  // namespace pelorin::raw
