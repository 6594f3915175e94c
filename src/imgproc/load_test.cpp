// Tests of Load: dispatch, metadata, size limits, the JPEG and PNG sample
// conversion against outside decoders (djpeg, a Python PNG reader), the raw
// and TIFF paths and CamToSRGB.
#include "imgproc/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/memory.h"
#include "base/testing/testutil.h"
#include "imgproc/budget.h"
#include "imgproc/image.h"
#include "imgproc/jpegdec.h"
#include "imgproc/testutil.h"
#include "raw/decode.h"
#include "raw/raw.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/tiffbuilder.h"

namespace pelorin::imgproc {
namespace {

using pelorin::testutil::errorText;
using pelorin::testutil::isError;
using pelorin::testutil::haveTool;
using pelorin::testutil::output;
using pelorin::testutil::readFile;
using pelorin::testutil::run;
using pelorin::testutil::TempDir;
using pelorin::testutil::writeFile;

std::span<const uint8_t> span(const std::string& s) { return pelorin::testutil::bytesOf(s); }

// A binary PNM (P5 grey, P6 colour) of w x h whose sample (x, y, c) is
// fn(x, y, c).
template <class F>
void writePNM(const std::string& path, int w, int h, int channels, F fn) {
  std::string s = (channels == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  const size_t head = s.size();
  s.resize(head + static_cast<size_t>(w) * h * channels);
  size_t i = head;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) s[i++] = static_cast<char>(fn(x, y, c));
    }
  }
  writeFile(path, s);
}

// A smooth pattern with some edges, so chroma subsampling matters.
int pattern(int x, int y, int c) {
  const int v = (x * 7 + y * 3 + c * 60) % 256;
  return ((x / 5 + y / 3) % 3 == 0) ? 255 - v : v;
}

// Reads a binary PPM/PGM with maxval 255; channels 1 or 3.
struct PNM {
  int w = 0, h = 0, channels = 0;
  std::vector<uint8_t> pix;
};
PNM readPNM(const std::string& path) {
  const std::string s = readFile(path);
  PNM p;
  size_t pos = 0;
  auto token = [&] {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    const size_t b = pos;
    while (pos < s.size() && !std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    return s.substr(b, pos - b);
  };
  const std::string magic = token();
  p.channels = magic == "P5" ? 1 : 3;
  p.w = std::stoi(token());
  p.h = std::stoi(token());
  token();  // maxval 255
  ++pos;
  p.pix.assign(s.begin() + static_cast<std::ptrdiff_t>(pos), s.end());
  return p;
}

// The 8-bit code whose sRGB decoding the loader stored, or -1.
int codeOf(float v) {
  static const std::vector<float> lin = [] {
    std::vector<float> t(256);
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(SRGBToLinear(i / 255.0));
    return t;
  }();
  const auto it = std::lower_bound(lin.begin(), lin.end(), v);
  return it != lin.end() && *it == v ? static_cast<int>(it - lin.begin()) : -1;
}

// The largest difference between the codes behind a loaded picture's
// samples and a reference PNM's codes (grey references serve all channels).
int worstCodeDiff(const Loaded& l, const PNM& ref) {
  EXPECT_EQ(l.Picture->W, ref.w);
  EXPECT_EQ(l.Picture->H, ref.h);
  if (l.Picture->W != ref.w || l.Picture->H != ref.h) return 256;
  int worst = 0;
  for (int y = 0; y < ref.h; ++y) {
    for (int x = 0; x < ref.w; ++x) {
      const auto px = l.Picture->At(x, y);
      for (int c = 0; c < 3; ++c) {
        const int code = codeOf(px[c]);
        if (code < 0) return 256;  // not lin[] of any code
        const int want = ref.pix[(static_cast<size_t>(y) * ref.w + x) * ref.channels + (ref.channels == 1 ? 0 : c)];
        worst = std::max(worst, std::abs(code - want));
      }
    }
  }
  return worst;
}

// A minimal JPEG header (SOI, SOF0 of w x h with three components, EOI)
// padded to len bytes: enough for the header reader, nothing to decode.
std::string jpegHeaderOnly(const std::string& small, int w, int h, size_t len) {
  // Patch the SOF0 of a real small JPEG so the tables stay valid.
  std::string s = small;
  for (size_t i = 2; i + 9 < s.size(); ++i) {
    if (static_cast<uint8_t>(s[i]) == 0xff && (static_cast<uint8_t>(s[i + 1]) == 0xc0 ||
                                               static_cast<uint8_t>(s[i + 1]) == 0xc2)) {
      s[i + 5] = static_cast<char>(h >> 8);
      s[i + 6] = static_cast<char>(h);
      s[i + 7] = static_cast<char>(w >> 8);
      s[i + 8] = static_cast<char>(w);
      break;
    }
  }
  if (s.size() < len) s.append(len - s.size(), '\0');
  s.resize(len);
  return s;
}

uint32_t crc32(const std::string& b) {
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : b) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG of len bytes: signature and IHDR (w x h, bit depth, colour type),
// then an IDAT of zeros: the header reads, the pixels never arrive.
std::string pngHeaderOnly(uint32_t w, uint32_t h, int depth, int colorType, size_t len) {
  std::string body = "IHDR" + be32(w) + be32(h);
  body += static_cast<char>(depth);
  body += static_cast<char>(colorType);
  body += std::string(3, '\0');
  std::string s = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(crc32(body));
  // One IDAT chunk of zeros fills the rest, so the header reader stops there.
  const size_t n = len - s.size() - 12;
  s += be32(static_cast<uint32_t>(n)) + "IDAT" + std::string(n, '\0') + be32(0);
  return s;
}

// A 4 x 2 RGB TIFF of mid-grey; with dngVersion it carries a DNGVersion tag
// as linear DNGs do (no colour-filter mosaic).
std::string smallTIFF(const std::string& make, const std::string& model, bool dngVersion, uint32_t compression = 1) {
  raw::testing::TiffBuilder tb;
  const int ifd = tb.AddIFD();
  tb.Long(ifd, 256, {4});
  tb.Long(ifd, 257, {2});
  tb.Short(ifd, 258, {8, 8, 8});
  tb.Short(ifd, 259, {compression});
  tb.Short(ifd, 262, {2});
  tb.Short(ifd, 277, {3});
  tb.Long(ifd, 278, {2});
  tb.Long(ifd, 279, {24});
  tb.Offsets(ifd, 273, {tb.AddBlob(std::string(24, '\x80'))});
  tb.Ascii(ifd, 271, make);
  tb.Ascii(ifd, 272, model);
  if (dngVersion) tb.Bytes(ifd, 50706, {1, 4, 0, 0});
  return tb.Build(ifd);
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("cjpeg") || !haveTool("djpeg")) GTEST_SKIP() << "needs cjpeg and djpeg (libjpeg-turbo-progs)";
  }
  // Makes a JPEG with cjpeg from a w x h PNM of fn; returns its path.
  template <class F>
  std::string cjpeg(const std::string& name, int w, int h, bool grey, const std::string& args, F fn) {
    const std::string pnm = dir / (name + (grey ? ".pgm" : ".ppm"));
    writePNM(pnm, w, h, grey ? 1 : 3, fn);
    const std::string out = dir / name;
    EXPECT_EQ(run("cjpeg " + args + " -outfile '" + out + "' '" + pnm + "'"), 0) << name;
    std::remove(pnm.c_str());
    return out;
  }
  TempDir dir;
};

TEST_F(LoadTest, RefusesUnknownExtensions) {
  writeFile(dir / "pic.bmp", "BM");
  const std::string folder = dir / "roll.d";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  writeFile(folder + "/frame", "x");
  writeFile(dir / "frame.", "x");
  writeFile(dir / "frame.jpg.bak", "x");
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir / "pic.bmp", "unsupported file type \".bmp\""},
      {folder + "/frame", "unsupported file type \"\""},  // the folder's dot does not count
      {dir / "frame.", "unsupported file type \".\""},
      {dir / "frame.jpg.bak", "unsupported file type \".bak\""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText([&] { Load(c.path, false); }), c.want) << c.path;
}

TEST_F(LoadTest, MissingFileIsTheFileSystemError) {
  const std::string p = dir / "gone.jpg";
  try {
    Load(p, false);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrNotExist)) << e.what();
    EXPECT_EQ(std::string(e.what()), "open " + p + ": no such file or directory");
  }
}

TEST_F(LoadTest, ExtensionsCompareInLowerCase) {
  const std::string jpg = cjpeg("a.jpg", 8, 6, false, "-quality 95", pattern);
  ASSERT_EQ(std::rename(jpg.c_str(), (dir / "A.JPEG").c_str()), 0);
  writeFile(dir / "B.TIF", smallTIFF("Nikon", "LS-5000", false));

  const Loaded j = Load(dir / "A.JPEG", false);
  EXPECT_EQ(j.Picture->W, 8);
  EXPECT_FALSE(j.Info.Scanned);
  const Loaded t = Load(dir / "B.TIF", false);
  EXPECT_EQ(t.Picture->W, 4);
  EXPECT_TRUE(t.Info.Scanned);
  EXPECT_EQ(t.Info.Make, "Nikon");
  EXPECT_EQ(t.Info.Model, "LS-5000");
}

TEST_F(LoadTest, MetaOfJPEGAndPNG) {
  const std::string jpg = cjpeg("m.jpg", 30, 20, false, "-quality 90", pattern);
  ASSERT_EQ(run("convert -size 5x3 xc:'#808080' '" + dir / "m.png" + "'"), 0);
  const std::array<float, 9> ident{1, 0, 0, 0, 1, 0, 0, 0, 1};
  struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  for (const std::string& p : {jpg, dir / "m.png"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    const Loaded l = Load(p, false);
    EXPECT_EQ(l.Info.FullW, l.Picture->W) << p;
    EXPECT_EQ(l.Info.FullH, l.Picture->H) << p;
    EXPECT_EQ(l.Info.Time.FormatRFC3339Nano(), base::Time::FromUnix(1700000000, 123456789).FormatRFC3339Nano());
    EXPECT_EQ(l.Info.CamToSRGB, ident);
    EXPECT_FALSE(l.Info.Raw || l.Info.Scanned || l.Info.Linear);
    EXPECT_TRUE(l.Info.Make.empty() && l.Info.Model.empty() && l.Info.Lens.empty());
    EXPECT_EQ(l.Info.ISO, 0);
  }
}

TEST_F(LoadTest, MetaOfHEIF) {
  if (!haveTool("heif-enc") || !haveTool("convert")) GTEST_SKIP() << "needs heif-enc and ImageMagick";
  ASSERT_EQ(run("convert -size 64x48 gradient:red-blue '" + dir / "h.png" + "'"), 0);
  ASSERT_EQ(run("heif-enc -q 60 -o '" + dir / "h.heic" + "' '" + dir / "h.png" + "' >/dev/null 2>&1"), 0);
  for (const char* name : {"h.heic", "H.HEIF", "h.hif"}) {
    if (std::string(name) != "h.heic") {
      ASSERT_EQ(run("cp '" + dir / "h.heic" + "' '" + dir / name + "'"), 0);
    }
    const Loaded l = Load(dir / name, false);
    EXPECT_EQ(l.Picture->W, 64) << name;
    EXPECT_EQ(l.Picture->H, 48) << name;
    EXPECT_EQ(l.Info.FullW, 64);
    EXPECT_EQ(l.Info.FullH, 48);
    EXPECT_FALSE(l.Info.Time.IsZero());
    EXPECT_FALSE(l.Info.Raw || l.Info.Scanned || l.Info.Linear);
    EXPECT_EQ(l.Info.CamToSRGB, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  }
  writeFile(dir / "bad.heic", "not a HEIF file");
  EXPECT_EQ(errorText([&] { Load(dir / "bad.heic", false); }).rfind("heif: ", 0), 0u);
}

TEST_F(LoadTest, LargeJPEGsAreReducedAndFitted) {
  struct Case {
    int w, h;
    bool grey, full;
    int wantW, wantH;
  } cases[] = {
      {6000, 4000, false, false, 4096, 2731},
      {6000, 4000, false, true, 6000, 4000},
      // Box-reduced by ceil(10000/4096) = 3 while converting; the fit then
      // leaves 3333 alone.
      {10000, 7000, false, false, 3333, 2333},
      // Grey JPEGs are never box-reduced: converted whole, then resized.
      {10000, 7000, true, false, 4096, 2867},
  };
  std::string made;  // the kind of picture big.jpg holds now
  for (const auto& c : cases) {
    const std::string kind = std::to_string(c.w) + "x" + std::to_string(c.h) + (c.grey ? " grey" : "");
    if (kind != made) cjpeg("big.jpg", c.w, c.h, c.grey, "-quality 50", [](int, int, int) { return 128; });
    made = kind;
    const Loaded l = Load(dir / "big.jpg", c.full);
    EXPECT_EQ(l.Picture->W, c.wantW) << c.w << "x" << c.h << " grey " << c.grey;
    EXPECT_EQ(l.Picture->H, c.wantH) << c.w << "x" << c.h << " grey " << c.grey;
    EXPECT_EQ(l.Info.FullW, c.w);
    EXPECT_EQ(l.Info.FullH, c.h);
    // A flat mid-grey stays lin[128] through the box mean and the resize.
    EXPECT_NEAR(l.Picture->At(c.wantW / 2, c.wantH / 2)[1], SRGBToLinear(128 / 255.0), 1e-6);
  }
}

TEST_F(LoadTest, BoxReductionIsTheMeanOfTheFullDecode) {
  const std::string p = cjpeg("box.jpg", 101, 70, false, "-quality 90 -sample 2x2", pattern);
  const std::string data = readFile(p);
  // Long side 101 > 2*40: f = ceil(101/40) = 3 gives 33 x 23.
  const RGBPtr box = detail::decodeStdMax(span(data), false, 40).Picture;
  const RGBPtr full = detail::decodeStdMax(span(data), false, 0).Picture;
  ASSERT_EQ(box->W, 33);
  ASSERT_EQ(box->H, 23);
  ASSERT_EQ(full->W, 101);
  for (int y = 0; y < box->H; ++y) {
    for (int x = 0; x < box->W; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0;
        for (int j = 0; j < 3; ++j) {
          for (int i = 0; i < 3; ++i) sum += full->At(3 * x + i, 3 * y + j)[c];
        }
        ASSERT_EQ(box->At(x, y)[c], sum * (1.0f / 9.0f)) << x << "," << y << " c" << c;
      }
    }
  }
  // At the limit itself (long side <= 2*limit) nothing is reduced.
  EXPECT_EQ(detail::decodeStdMax(span(data), false, 51).Picture->W, 101);
}

// The fit made band by band from the decoded planes gives the bits of the
// full-size picture fitted afterwards, for every decoded kind, sampling and
// chunk of output rows (one row, a chunk that does not divide the bands,
// the default), wide and tall pictures and ratios that are not whole.
TEST_F(LoadTest, FitFromBandsIsTheFitOfTheFullPicture) {
  struct Case {
    std::string name;
    int w, h;
    bool grey;
    std::string args;
    int m;
  } cases[] = {
      {"444.jpg", 61, 37, false, "-quality 85 -sample 1x1", 50},
      {"422.jpg", 61, 37, false, "-quality 85 -sample 2x1", 20},
      {"420.jpg", 61, 37, false, "-quality 85 -sample 2x2", 37},
      {"411.jpg", 61, 37, false, "-quality 85 -sample 4x1", 7},
      {"410tall.jpg", 29, 83, false, "-quality 85 -sample 4x2", 41},
      {"grey.jpg", 61, 37, true, "-quality 85", 60},
      {"rgb.jpg", 61, 37, false, "-quality 85 -rgb", 33},
      {"restart.jpg", 61, 37, false, "-quality 85 -sample 2x2 -restart 1B", 40},
      {"progressive.jpg", 37, 61, false, "-quality 85 -progressive", 1},
      {"line.jpg", 300, 1, false, "-quality 85 -sample 2x2", 64},
  };
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  for (const auto& c : cases) files.emplace_back(c.name, readFile(cjpeg(c.name, c.w, c.h, c.grey, c.args, pattern)));
  if (haveTool("convert")) {
    // Y'CbCrK, which decodes to CMYK.
    writePNM(dir / "cmyk.ppm", 61, 37, 3, pattern);
    ASSERT_EQ(run("convert '" + dir / "cmyk.ppm" + "' -colorspace CMYK -quality 90 '" + dir / "cmyk.jpg" + "'"), 0);
    files.emplace_back("cmyk.jpg", readFile(dir / "cmyk.jpg"));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const int m = i < std::size(cases) ? cases[i].m : 45;
    const JPEGImage img = DecodeJPEG(span(files[i].second));
    const RGBPtr want = detail::convertStd(img)->FitLongEdge(m);
    ASSERT_LE(std::max(want->W, want->H), m) << files[i].first;
    for (const int chunk : {1, 3, detail::kFitChunkRows}) {
      const RGBPtr got = detail::fitJPEG(img, m, chunk);
      ASSERT_EQ(got->W, want->W) << files[i].first;
      ASSERT_EQ(got->H, want->H) << files[i].first;
      EXPECT_EQ(std::memcmp(got->Pix.data(), want->Pix.data(), want->Pix.size() * sizeof(float)), 0)
          << files[i].first << " chunk " << chunk;
    }
  }
}

// Load without full takes the band-by-band fit for a JPEG above the load
// edge (and at most twice it): the picture is Load with full, fitted.
TEST_F(LoadTest, FittedLoadIsTheFullLoadFitted) {
  const std::string f = cjpeg("wide.jpg", 4500, 40, false, "-quality 80 -sample 2x2", pattern);
  const RGBPtr fitted = Load(f, false).Picture;
  const RGBPtr want = Load(f, true).Picture->FitLongEdge(4096);
  ASSERT_EQ(fitted->W, 4096);
  ASSERT_EQ(fitted->H, want->H);
  EXPECT_EQ(std::memcmp(fitted->Pix.data(), want->Pix.data(), want->Pix.size() * sizeof(float)), 0);
}

// A full-size or fitted load writes every sample of a picture that may be
// the memory of the last one freed: loaded into the memory of another
// picture's samples, a JPEG gives the bits of its load into fresh memory.
TEST_F(LoadTest, LoadIntoAFreedPictureGivesTheSameBits) {
  struct Case {
    const char* name;
    bool full;
    int w, h;  // the loaded picture is large enough to be kept when freed
  };
  for (const Case& c : {Case{"full", true, 2400, 2400}, Case{"fitted", false, 4800, 2000}}) {
    SCOPED_TRACE(c.name);
    const std::string a = cjpeg(std::string(c.name) + "-a.jpg", c.w, c.h, false, "-quality 90 -sample 2x2", pattern);
    const std::string b = cjpeg(std::string(c.name) + "-b.jpg", c.w, c.h, false, "-quality 90 -sample 2x2",
                                [](int x, int y, int ch) { return pattern(y, x, 2 - ch) ^ 0x5a; });
    base::ReturnFreedMemory();
    const RGBPtr fresh = Load(a, c.full).Picture;
    const std::vector<float> want(fresh->Pix.begin(), fresh->Pix.end());
    base::ReturnFreedMemory();
    const void* used = nullptr;
    {
      const RGBPtr other = Load(b, c.full).Picture;
      used = other->Pix.data();
      EXPECT_NE(std::memcmp(other->Pix.data(), want.data(), want.size() * sizeof(float)), 0);
    }
    ASSERT_EQ(base::KeptBytes(), want.size() * sizeof(float));
    for (const int cpus : {1, 3}) {
      base::ScopedProcessorCount pin(cpus);
      const RGBPtr again = Load(a, c.full).Picture;
      EXPECT_EQ(again->Pix.data(), used) << cpus;  // the freed picture's memory
      ASSERT_EQ(again->Pix.size(), want.size());
      EXPECT_EQ(std::memcmp(again->Pix.data(), want.data(), want.size() * sizeof(float)), 0) << cpus;
    }
    base::ReturnFreedMemory();
  }
}

// Decoded and converted band by band on any number of processors, a JPEG
// gives the bits of the whole decode converted (full size) or fitted
// (fitJPEG): every sampling, odd sizes, several bands and a last band cut
// by the bottom, restart markers, grey, RGB, CMYK, a progressive file, and
// fits so steep that an output row reads more rows than a band holds.
TEST_F(LoadTest, StreamedDecodeIsTheWholeDecodeConverted) {
  struct Case {
    std::string name;
    int w, h;
    bool grey;
    std::string args;
    std::vector<int> fits;  // limits; a colour JPEG is fitted up to twice its limit
  } cases[] = {
      {"444.jpg", 61, 137, false, "-quality 85 -sample 1x1", {100}},
      {"422.jpg", 61, 137, false, "-quality 85 -sample 2x1", {69}},
      {"420.jpg", 203, 97, false, "-quality 85 -sample 2x2 -restart 1B", {150, 102}},
      {"440.jpg", 45, 83, false, "-quality 85 -sample 1x2", {50}},
      {"411.jpg", 61, 137, false, "-quality 85 -sample 4x1", {80}},
      {"410.jpg", 29, 183, false, "-quality 85 -sample 4x2", {100}},
      {"grey.jpg", 37, 301, true, "-quality 85", {7, 150}},
      {"rgb.jpg", 61, 137, false, "-quality 85 -rgb", {5, 99}},
      {"progressive.jpg", 97, 65, false, "-quality 85 -progressive", {60}},
      {"line.jpg", 300, 1, false, "-quality 85 -sample 2x2", {200}},
  };
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  std::vector<std::vector<int>> fits;
  for (const auto& c : cases) {
    files.emplace_back(c.name, readFile(cjpeg(c.name, c.w, c.h, c.grey, c.args, pattern)));
    fits.push_back(c.fits);
  }
  if (haveTool("convert")) {
    writePNM(dir / "cmyk.ppm", 45, 107, 3, pattern);
    ASSERT_EQ(run("convert '" + dir / "cmyk.ppm" + "' -colorspace CMYK -quality 90 '" + dir / "cmyk.jpg" + "'"), 0);
    files.emplace_back("cmyk.jpg", readFile(dir / "cmyk.jpg"));
    fits.push_back({9, 80});
  }
  auto same = [](const RGBPtr& a, const RGBPtr& b) {
    return a->W == b->W && a->H == b->H &&
           std::memcmp(a->Pix.data(), b->Pix.data(), a->Pix.size() * sizeof(float)) == 0;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const auto data = span(files[i].second);
    const JPEGImage img = DecodeJPEG(data);
    const RGBPtr full = detail::convertStd(img);
    for (const int cpus : {1, 2, 5}) {
      SCOPED_TRACE(files[i].first + " on " + std::to_string(cpus) + " processors");
      base::ScopedProcessorCount pin(cpus);
      EXPECT_TRUE(same(detail::decodeStdMax(data, false, 0).Picture, full));
      for (const int m : fits[i]) {
        EXPECT_TRUE(same(detail::decodeStdMax(data, false, m, true).Picture, detail::fitJPEG(img, m))) << m;
      }
    }
  }
}

// A JPEG cut short fails band by band with the whole decode's error, full
// size or fitted, on one processor or several, and leaves nothing behind:
// the decode budget is all given back.
TEST_F(LoadTest, CutStreamFailsAsTheWholeDecode) {
  const std::string ok = readFile(cjpeg("cut.jpg", 90, 400, false, "-quality 90 -sample 2x2", pattern));
  for (const size_t len : {ok.size() / 5, ok.size() / 2, ok.size() - 2}) {
    const std::string cut = ok.substr(0, len);
    const std::string want = errorText([&] { DecodeJPEG(span(cut)); });
    ASSERT_EQ(want.rfind("jpeg: ", 0), 0u) << want;
    for (const int cpus : {1, 3}) {
      base::ScopedProcessorCount pin(cpus);
      for (const int limit : {0, 300}) {
        EXPECT_EQ(errorText([&] { detail::decodeStdMax(span(cut), false, limit, true); }), want)
            << len << " bytes, " << cpus << " processors, limit " << limit;
        EXPECT_EQ(DecodeBudget().Held(), 0u);
      }
    }
  }
}

TEST_F(LoadTest, PlausibilityOfClaimedSize) {
  const std::string small = readFile(cjpeg("s.jpg", 8, 8, false, "-quality 90", pattern));
  struct Case {
    std::string name, bytes, want;  // want: the exact refusal, or a prefix of any later error
    bool refused;
  } cases[] = {
      // 8000 x 8000 JPEG needs 64,000 bytes (1000 pixels a byte).
      {"a.jpg", jpegHeaderOnly(small, 8000, 8000, 63999),
       "picture of 8000x8000 in 63999 bytes: too large or damaged", true},
      // At the boundary the rule lets the file through to the decoder.
      {"b.jpg", jpegHeaderOnly(small, 3000, 3000, 8999), "picture of 3000x3000 in 8999 bytes: too large or damaged",
       true},
      {"b2.jpg", jpegHeaderOnly(small, 3000, 3000, 9000), "", false},
      // A PNG of the same size needs only 6,400 bytes (10,000 pixels a byte).
      {"c.png", pngHeaderOnly(8000, 8000, 8, 2, 6399), "picture of 8000x8000 in 6399 bytes: too large or damaged",
       true},
      {"d.png", pngHeaderOnly(8000, 8000, 8, 2, 6400), "png: ", false},
      {"d2.png", pngHeaderOnly(8000, 8000, 8, 2, 6401), "png: ", false},
      // More than 1,572,864,000 pixels whatever the length.
      {"e.png", pngHeaderOnly(40000, 40000, 1, 0, 200000), "picture of 40000x40000 in 200000 bytes: too large or damaged",
       true},
  };
  for (const auto& c : cases) {
    writeFile(dir / c.name, c.bytes);
    const std::string got = errorText([&] { Load(dir / c.name, false); });
    if (c.refused) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.find("too large or damaged"), std::string::npos) << c.name << ": " << got;
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    }
  }
}

TEST_F(LoadTest, RefusesPicturesBeyondTheDecodeBudget) {
  // 39,600^2 pixels pass the pixel-count rule and 157 kB of PNG (or 1.6 MB
  // of JPEG) pass the bytes rule, yet decoding would need some 20 GB. The
  // loader refuses before allocating instead of being killed for memory,
  // naming the picture's size and what it needs.
  testutil::ScopedDecodeBudget budget(uint64_t{1} << 30);
  const int64_t side = 39600;
  const std::string small = readFile(cjpeg("g.jpg", 8, 8, true, "-quality 90", pattern));
  const std::string png = pngHeaderOnly(side, side, 1, 0, 157000);
  const std::string jpg = jpegHeaderOnly(small, side, side, 1568200);
  writeFile(dir / "bomb.png", png);
  writeFile(dir / "bomb.jpg", jpg);
  // PNG: one byte a grey pixel and the float picture. JPEG, decoded band
  // by band: the float picture (17,946 MiB), libjpeg's row buffers and
  // tables (18.4), the planes of a band for each of two processors and one
  // more (21.8), the file (1.5) and the 8 MiB every decode is given.
  using ::testing::MatchesRegex;
  EXPECT_THAT(errorText([&] { Load(dir / "bomb.png", false); }),
              MatchesRegex("picture of 39600x39600 needs 19[0-9]{3} MB to decode, more than the decoding budget of "
                           "1024 MB"));
  base::ScopedProcessorCount pin(2);
  EXPECT_EQ(errorText([&] { Load(dir / "bomb.jpg", true); }),
            "picture of 39600x39600 needs 17996 MB to decode, more than the decoding budget of 1024 MB");
}

TEST_F(LoadTest, HeaderSniffsWhileTheDecoderFollowsTheExtension) {
  const std::string jpg = readFile(cjpeg("j.jpg", 8, 8, false, "-quality 90", pattern));
  ASSERT_EQ(run("convert -size 4x4 xc:red '" + dir / "p.png" + "'"), 0);
  const std::string png = readFile(dir / "p.png");
  writeFile(dir / "jpeg-inside.png", jpg);
  writeFile(dir / "png-inside.jpg", png);
  writeFile(dir / "text.png", "hello, not a picture");
  EXPECT_EQ(errorText([&] { Load(dir / "jpeg-inside.png", false); }).rfind("png: ", 0), 0u);
  EXPECT_EQ(errorText([&] { Load(dir / "png-inside.jpg", false); }).rfind("jpeg: ", 0), 0u);
  EXPECT_EQ(errorText([&] { Load(dir / "text.png", false); }), "image: unknown format");
}

TEST_F(LoadTest, PNGIsLinearJPEGIsSRGB) {
  ASSERT_EQ(run("convert -size 3x2 xc:'rgb(128,128,128)' -define png:color-type=2 '" + dir / "g.png" + "'"), 0);
  const std::string jpg = cjpeg("g.jpg", 16, 16, true, "-quality 100", [](int, int, int) { return 128; });
  const Loaded p = Load(dir / "g.png", false);
  const Loaded j = Load(jpg, false);
  EXPECT_EQ(p.Picture->At(1, 1)[0], static_cast<float>(128 * 257) / 65535.0f);
  EXPECT_NEAR(p.Picture->At(1, 1)[0], 0.502, 0.0005);
  EXPECT_EQ(j.Picture->At(5, 5)[0], static_cast<float>(SRGBToLinear(128 / 255.0)));
  EXPECT_NEAR(j.Picture->At(5, 5)[0], 0.216, 0.0005);
}

// Decodes PNG files without libpng (zlib and numpy only) and writes, for
// each NAME.png given, NAME.f32: the float32 samples the loader must give:
// 16-bit samples / 65535 (alpha ignored); 8-bit and smaller samples widened
// to 8 bits, then to 16 bits (v*257) and premultiplied by alpha
// (v*257*a//255), / 65535.
const char* kPNGOracle = R"PY(
import sys, zlib, struct
import numpy as np

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c

def unfilter(f, line, prev, bpp):
    out = bytearray(line)
    for i in range(len(out)):
        a = out[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        x = out[i]
        if f == 1: x += a
        elif f == 2: x += b
        elif f == 3: x += (a + b) // 2
        elif f == 4: x += paeth(a, b, c)
        out[i] = x & 0xff
    return out

def decode(path):
    b = open(path, 'rb').read()
    assert b[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat, plte, trns = 8, b'', None, None
    while pos < len(b):
        n, = struct.unpack('>I', b[pos:pos + 4]); t = b[pos + 4:pos + 8]; d = b[pos + 8:pos + 8 + n]; pos += 12 + n
        if t == b'IHDR': w, h, depth, ct, _, _, il = struct.unpack('>IIBBBBB', d)
        elif t == b'PLTE': plte = np.frombuffer(d, np.uint8).reshape(-1, 3)
        elif t == b'tRNS': trns = d
        elif t == b'IDAT': idat += d
    raw = zlib.decompress(idat)
    spp = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ct]
    bits = spp * depth
    s = np.zeros((h, w, spp), np.int64)
    off = 0
    for x0, y0, dx, dy in (ADAM7 if il else [(0, 0, 1, 1)]):
        pw = (w - x0 + dx - 1) // dx if w > x0 else 0
        ph = (h - y0 + dy - 1) // dy if h > y0 else 0
        if pw == 0 or ph == 0: continue
        rb = (pw * bits + 7) // 8
        prev = bytearray(rb)
        for r in range(ph):
            line = unfilter(raw[off], raw[off + 1:off + 1 + rb], prev, max(1, bits // 8))
            off += 1 + rb
            prev = line
            if depth == 16:
                v = np.frombuffer(bytes(line), '>u2').astype(np.int64)
            elif depth == 8:
                v = np.frombuffer(bytes(line), np.uint8).astype(np.int64)
            else:
                bitsarr = np.unpackbits(np.frombuffer(bytes(line), np.uint8))
                v = bitsarr[:pw * spp * depth].reshape(-1, depth)
                v = (v * (1 << np.arange(depth - 1, -1, -1))).sum(axis=1)
            s[y0 + r * dy, x0::dx][:pw] = v[:pw * spp].reshape(pw, spp)
    if depth == 16:
        rgb = s[..., :1].repeat(3, axis=2) if ct in (0, 4) else s[..., :3]
        return rgb.astype(np.float32) / np.float32(65535)
    scale = {1: 255, 2: 85, 4: 17, 8: 1}[depth]
    if ct == 3:
        pal = np.zeros((256, 3), np.int64); pal[:len(plte)] = plte
        alpha = np.full(256, 255, np.int64)
        if trns is not None: alpha[:len(trns)] = np.frombuffer(trns, np.uint8)
        idx = s[..., 0]
        rgb, a = pal[idx], alpha[idx]
    elif ct in (0, 2):
        rgb = s[..., :1].repeat(3, axis=2) * scale if ct == 0 else s
        a = np.full((h, w), 255, np.int64)
        if trns is not None:
            key = np.array(struct.unpack('>%dH' % (len(trns) // 2), trns), np.int64) & ((1 << depth) - 1)
            a[(s == key).all(axis=2)] = 0
    else:
        rgb = s[..., :1].repeat(3, axis=2) if ct == 4 else s[..., :3]
        a = s[..., -1]
    v16 = rgb * 257 * a[..., None] // 255
    return v16.astype(np.float32) / np.float32(65535)

for path in sys.argv[2:]:
    decode(path).astype('<f4').tofile(path[:-4] + '.f32')
print('ok')
)PY";

TEST_F(LoadTest, EveryPNGKindMatchesPython) {
  if (!haveTool("convert") || !haveTool("pngcheck")) GTEST_SKIP() << "needs ImageMagick and pngcheck";
  const int w = 13, h = 9;
  // Source samples, written as raw bytes for ImageMagick.
  std::mt19937 rng(7);
  auto rawFile = [&](const std::string& name, int channels, int bytes, auto value) {
    std::string s;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < channels; ++c) {
          const uint32_t v = value(x, y, c);
          if (bytes == 2) s += static_cast<char>(v >> 8);
          s += static_cast<char>(v & 0xff);
        }
      }
    }
    writeFile(dir / name, s);
    return dir / name;
  };
  auto rnd = [&](uint32_t n) { return [&rng, n](int, int, int) { return static_cast<uint32_t>(rng() % n); }; };
  const uint32_t pal16[16][3] = {{0, 0, 0},     {255, 255, 255}, {10, 20, 30},   {200, 100, 0},
                                 {5, 5, 250},   {128, 128, 128}, {77, 1, 200},   {33, 66, 99},
                                 {250, 0, 0},   {0, 250, 0},     {17, 170, 34},  {90, 91, 92},
                                 {1, 2, 3},     {254, 253, 252}, {60, 120, 180}, {180, 120, 60}};
  auto palette = [&](uint32_t n) {
    std::vector<uint32_t> idx(static_cast<size_t>(w) * h);
    for (auto& i : idx) i = rng() % n;
    return [idx, &pal16, n](int x, int y, int c) {
      const uint32_t i = idx[static_cast<size_t>(y) * 13 + x];
      return n <= 16 ? pal16[i][c] : (i * 37 + static_cast<uint32_t>(c) * 91) % 256;
    };
  };
  // A grey or RGB picture in which pixels with alpha 0 all carry one key
  // colour, so ImageMagick writes a tRNS chunk instead of an alpha channel.
  std::vector<bool> hole(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < hole.size(); ++i) hole[i] = rng() % 4 == 0;
  auto keyed = [&](int channels) {
    return [&, channels](int x, int y, int c) -> uint32_t {
      const bool t = hole[static_cast<size_t>(y) * w + x];
      if (c == channels) return t ? 0 : 255;
      if (t) return 77 + c;
      const uint32_t v = (static_cast<uint32_t>(x) * 19 + static_cast<uint32_t>(y) * 7 + c * 50) % 256;
      return v >= 77 && v <= 79 ? 80 : v;
    };
  };
  const std::string d8 = "-size 13x9 -depth 8 ", d16 = "-size 13x9 -depth 16 -endian MSB ";
  auto ct = [](int t, int d) {
    return " -define png:color-type=" + std::to_string(t) + " -define png:bit-depth=" + std::to_string(d) + " ";
  };
  struct Case {
    std::string name, args, want;  // want: what pngcheck -v must report
  } cases[] = {
      {"g1", d8 + "gray:" + rawFile("g1.raw", 1, 1, [&](int, int, int) { return (rng() % 2) * 255; }) + ct(0, 1),
       "1-bit grayscale"},
      {"g2", d8 + "gray:" + rawFile("g2.raw", 1, 1, [&](int, int, int) { return (rng() % 4) * 85; }) + ct(0, 2),
       "2-bit grayscale"},
      {"g4", d8 + "gray:" + rawFile("g4.raw", 1, 1, [&](int, int, int) { return (rng() % 16) * 17; }) + ct(0, 4),
       "4-bit grayscale"},
      {"g8", d8 + "gray:" + rawFile("g8.raw", 1, 1, rnd(256)) + ct(0, 8), "8-bit grayscale"},
      {"g8t", d8 + "graya:" + rawFile("g8t.raw", 2, 1, keyed(1)) + ct(0, 8), "8-bit grayscale"},
      {"g16", d16 + "gray:" + rawFile("g16.raw", 1, 2, rnd(65536)) + ct(0, 16), "16-bit grayscale"},
      {"rgb8", d8 + "rgb:" + rawFile("rgb8.raw", 3, 1, rnd(256)) + ct(2, 8), "24-bit RGB"},
      {"rgb8t", d8 + "rgba:" + rawFile("rgb8t.raw", 4, 1, keyed(3)) + ct(2, 8), "24-bit RGB"},
      {"rgb16", d16 + "rgb:" + rawFile("rgb16.raw", 3, 2, rnd(65536)) + ct(2, 16), "48-bit RGB"},
      {"p1", d8 + "rgb:" + rawFile("p1.raw", 3, 1, palette(2)) + " -colors 2 -define png:bit-depth=1 PNG8:",
       "1-bit palette"},
      {"p2", d8 + "rgb:" + rawFile("p2.raw", 3, 1, palette(4)) + ct(3, 2), "2-bit palette"},
      {"p4", d8 + "rgb:" + rawFile("p4.raw", 3, 1, palette(16)) + ct(3, 4), "4-bit palette"},
      {"p8", d8 + "rgb:" + rawFile("p8.raw", 3, 1, palette(100)) + ct(3, 8), "8-bit palette"},
      {"p8t", d8 + "rgba:" + rawFile("p8t.raw", 4, 1, keyed(3)) + " PNG8:", "8-bit palette"},
      {"ga8", d8 + "graya:" + rawFile("ga8.raw", 2, 1, rnd(256)) + ct(4, 8), "16-bit grayscale+alpha"},
      {"ga16", d16 + "graya:" + rawFile("ga16.raw", 2, 2, rnd(65536)) + ct(4, 16), "32-bit grayscale+alpha"},
      {"rgba8", d8 + "rgba:" + rawFile("rgba8.raw", 4, 1, rnd(256)) + ct(6, 8), "32-bit RGB+alpha"},
      {"rgba16", d16 + "rgba:" + rawFile("rgba16.raw", 4, 2, rnd(65536)) + ct(6, 16), "64-bit RGB+alpha"},
      {"rgba8i", d8 + "rgba:" + rawFile("rgba8i.raw", 4, 1, rnd(256)) + ct(6, 8) + " -interlace PNG ",
       "32-bit RGB+alpha, interlaced"},
  };
  std::string all;
  for (const auto& c : cases) {
    const std::string png = dir / (c.name + ".png");
    std::string args = c.args;
    // "PNG8:" prefixes the output name.
    const bool prefixed = args.size() >= 5 && args.compare(args.size() - 5, 5, "PNG8:") == 0;
    ASSERT_EQ(run("convert " + args + (prefixed ? "" : " ") + "'" + png + "' 2>/dev/null"), 0) << c.name;
    const std::string check = output("pngcheck -v '" + png + "' 2>&1");
    ASSERT_NE(check.find("No errors detected"), std::string::npos) << check;
    ASSERT_NE(check.find(c.want), std::string::npos) << c.name << ":\n" << check;
    if (c.name.back() == 't') {
      ASSERT_NE(check.find("tRNS"), std::string::npos) << c.name << ":\n" << check;
    }
    all += " '" + png + "'";
  }
  writeFile(dir / "png_oracle.py", kPNGOracle);
  const std::string py = output("/usr/bin/python3 '" + dir / "png_oracle.py" + "' '" + dir.path() + "'" + all + " 2>&1");
  ASSERT_EQ(py, "ok\n") << py;
  for (const auto& c : cases) {
    const auto want = imgproc::testutil::ReadRaw<float>(dir / (c.name + ".f32"));
    const Loaded l = Load(dir / (c.name + ".png"), true);
    ASSERT_EQ(l.Picture->W, w);
    ASSERT_EQ(l.Picture->H, h);
    ASSERT_EQ(want.size(), l.Picture->Pix.size()) << c.name;
    int bad = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i] != l.Picture->Pix[i] && ++bad <= 3) {
        ADD_FAILURE() << c.name << " sample " << i << ": got " << l.Picture->Pix[i] << ", want " << want[i];
      }
    }
    EXPECT_EQ(bad, 0) << c.name;
  }
}

TEST_F(LoadTest, JPEGMatchesDjpegBeforeLinearisation) {
  const int w = 61, h = 37;  // not a multiple of any MCU
  struct Case {
    std::string name;
    bool grey;
    std::string args;
  } cases[] = {
      {"444.jpg", false, "-quality 85 -sample 1x1"},
      {"422.jpg", false, "-quality 85 -sample 2x1"},
      {"420.jpg", false, "-quality 85 -sample 2x2"},
      {"440.jpg", false, "-quality 85 -sample 1x2"},
      {"411.jpg", false, "-quality 85 -sample 4x1"},
      {"410.jpg", false, "-quality 85 -sample 4x2"},
      {"grey.jpg", true, "-quality 85"},
      {"progressive.jpg", false, "-quality 85 -progressive"},
      {"restart.jpg", false, "-quality 85 -restart 1B"},
      {"rgb.jpg", false, "-quality 85 -rgb"},
  };
  for (const auto& c : cases) {
    const std::string f = cjpeg(c.name, w, h, c.grey, c.args, pattern);
    ASSERT_EQ(run("djpeg -nosmooth -dct int -pnm -outfile '" + f + ".pnm' '" + f + "'"), 0) << f;
    EXPECT_LE(worstCodeDiff(Load(f, true), readPNM(f + ".pnm")), 1) << f;
  }
}

// CMYK: djpeg turns CMYK into RGB with its own rounding (round(C*K/255)),
// while the loader follows the 16-bit CMYK colour model (truncating), so the
// two differ by one code before any decoding difference. The reference is
// therefore libjpeg's own CMYK samples (through Pillow; the fixture is 4:4:4
// so Pillow's chroma smoothing does not apply) put through that colour model
// in numpy; what remains is the Y'CbCr rounding of the YCCK colour part.
TEST_F(LoadTest, CMYKJPEGMatchesLibjpegSamplesBeforeLinearisation) {
  if (!haveTool("convert")) GTEST_SKIP() << "needs ImageMagick";
  const int w = 61, h = 37;
  writePNM(dir / "cmyk.ppm", w, h, 3, pattern);
  // ImageMagick writes Y'CbCrK (Adobe transform 2); Pillow, in the script
  // below, writes plain inverted CMYK (Adobe transform 0).
  ASSERT_EQ(run("convert '" + dir / "cmyk.ppm" + "' -colorspace CMYK -sampling-factor 1x1 -quality 90 '" +
                dir / "ycck.jpg" + "'"),
            0);
  const std::string script = R"PY(
import sys
import numpy as np
from PIL import Image
d = sys.argv[1]
Image.open(d + '/cmyk.ppm').convert('CMYK').save(d + '/adobe.jpg', quality=90, subsampling=0)
for name in ('ycck', 'adobe'):
    im = Image.open(d + '/' + name + '.jpg')
    assert im.mode == 'CMYK'
    a = np.asarray(im).astype(np.int64)  # 0 = no ink, as the colour model has it
    w = 0xffff - a[..., 3] * 0x101
    rgb = ((0xffff - a[..., :3] * 0x101) * w[..., None] // 0xffff) >> 8
    h, wd = rgb.shape[:2]
    open(d + '/' + name + '.ref.ppm', 'wb').write(b'P6\n%d %d\n255\n' % (wd, h) + rgb.astype(np.uint8).tobytes())
print('ok')
)PY";
  std::string out;
  ASSERT_EQ(imgproc::testutil::RunPython(dir.path(), script, &out), 0) << out;
  for (const std::string name : {"ycck", "adobe"}) {
    const std::string f = dir / (name + ".jpg");
    ASSERT_EQ(DecodeJPEG(span(readFile(f))).Kind, JPEGKind::CMYK) << name;
    // Plain CMYK samples go through no colour conversion: they must agree
    // exactly; Y'CbCrK within the rounding of the colour part.
    EXPECT_LE(worstCodeDiff(Load(f, true), readPNM(dir / (name + ".ref.ppm"))), name == "adobe" ? 0 : 1) << name;
  }
}

TEST_F(LoadTest, InternalFaultNamesTheFile) {
  detail::loadFaultHook.store(+[] { throw base::Fault("index out of range"); });
  const std::string got = errorText([&] { Load(dir / "sub/frame 12.jpg", false); });
  detail::loadFaultHook.store(nullptr);
  EXPECT_EQ(got, "frame 12.jpg is damaged (index out of range)");
}

TEST_F(LoadTest, CameraRawAndItsTIFFFallbacks) {
  raw::testing::DNGOptions o;
  o.w = 64;
  o.h = 48;
  o.make = "Canon";
  o.model = "EOS 5D Mark IV";
  o.matrix1 = {{6347, 10000}, {-479, 10000}, {-972, 10000}, {-8297, 10000}, {15954, 10000},
               {2480, 10000}, {-1968, 10000}, {2131, 10000}, {7649, 10000}};
  o.ill1 = 21;
  writeFile(dir / "frame.dng", raw::testing::MakeDNG(o).bytes);
  // Half size by default, even a picture larger than 4096 would stay so.
  const Loaded half = Load(dir / "frame.dng", false);
  EXPECT_EQ(half.Picture->W, 32);
  EXPECT_EQ(half.Picture->H, 24);
  EXPECT_TRUE(half.Info.Raw);
  EXPECT_FALSE(half.Info.Scanned);
  EXPECT_EQ(half.Info.FullW, 0);
  EXPECT_EQ(half.Info.FullH, 0);
  EXPECT_EQ(half.Info.Make, "Canon");
  EXPECT_EQ(half.Info.Model, "EOS 5D Mark IV");
  EXPECT_NE(half.Info.CamToSRGB, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  const Loaded full = Load(dir / "frame.dng", true);
  EXPECT_EQ(full.Picture->W, 64);
  EXPECT_EQ(full.Picture->H, 48);

  // A plain RGB TIFF: the raw decoder refuses it; as ".dng" it is read by the
  // TIFF reader, under any other raw extension the refusal stands unless it
  // is the no-mosaic error.
  const std::string tiff = smallTIFF("Pentax", "K-1", false);
  writeFile(dir / "plain.dng", tiff);
  const Loaded t = Load(dir / "plain.dng", false);
  EXPECT_TRUE(t.Info.Scanned);
  EXPECT_FALSE(t.Info.Raw);
  EXPECT_EQ(t.Info.FullW, 4);
  EXPECT_EQ(t.Picture->W, 4);

  // A linear DNG (no mosaic) under a raw extension other than ".dng" takes
  // the TIFF path by the identity of the raw decoder's no-mosaic error.
  writeFile(dir / "linear.arw", smallTIFF("Pentax", "K-1", true));
  const Loaded lin = Load(dir / "linear.arw", false);
  EXPECT_TRUE(lin.Info.Scanned);
  EXPECT_EQ(lin.Info.Make, "Pentax");
  // Other refusals stand.
  writeFile(dir / "plain.arw", tiff);
  const std::string plain = errorText([&] { Load(dir / "plain.arw", false); });
  EXPECT_EQ(plain.rfind("raw: ", 0), 0u) << plain;
  writeFile(dir / "junk.nef", "not a raw file at all");
  EXPECT_EQ(errorText([&] { Load(dir / "junk.nef", false); }).rfind("raw: ", 0), 0u);
}

// When the TIFF reader cannot read a file the raw decoder refused either,
// the raw decoder's reason comes first, the TIFF reader's after it, and the
// error keeps the raw decoder's identity.
TEST_F(LoadTest, RawRefusalComesFirstWhenTheTIFFFallbackFails) {
  // A tiled lossless-JPEG DNG whose tiles lost their start-of-image marker:
  // a mosaic the raw decoder refuses and the TIFF reader cannot show.
  raw::testing::DNGOptions o;
  o.w = 32;
  o.h = 24;
  o.layout = raw::testing::DNGLayout::TilesLJPEG;
  o.tileW = 16;
  o.tileH = 12;
  std::string dng = raw::testing::MakeDNG(o).bytes;
  int damaged = 0;
  for (size_t at = dng.find("\xFF\xD8\xFF"); at != std::string::npos; at = dng.find("\xFF\xD8\xFF", at + 1)) {
    dng[at + 1] = 0;
    ++damaged;
  }
  ASSERT_EQ(damaged, 4);
  writeFile(dir / "broken.dng", dng);
  EXPECT_TRUE(isError([&] { raw::DecodeFile(dir / "broken.dng"); }, raw::ErrBadLJPEG));

  struct Case {
    std::string name, bytes, want;
    const base::Error* identity;
  };
  const Case cases[] = {
      {"broken.dng", dng, "raw: bad lossless JPEG data (read as TIFF: tiff: CFA (raw mosaic) image)", &raw::ErrBadLJPEG},
      {"junk.dng", "not a raw file at all", "", nullptr},
      // A linear DNG (no mosaic) under another raw extension, in a
      // compression the TIFF reader does not know.
      {"linear.arw", smallTIFF("Pentax", "K-1", true, 99),
       "raw: DNG has no CFA image (read as TIFF: tiff: unsupported compression 99)", &raw::ErrNoCFA},
  };
  for (const Case& c : cases) {
    writeFile(dir / c.name, c.bytes);
    const std::string got = errorText([&] { Load(dir / c.name, false); });
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // Every such error begins with the raw decoder's reason and ends with the
    // TIFF reader's.
    EXPECT_EQ(got.rfind("raw: ", 0), 0u) << c.name << ": " << got;
    EXPECT_NE(got.find(" (read as TIFF: tiff: "), std::string::npos) << c.name << ": " << got;
    if (c.identity != nullptr) {
      EXPECT_TRUE(isError([&] { Load(dir / c.name, false); }, *c.identity)) << c.name;
    }
  }
}

// Real camera files (upper-case ".NEF" and ".CR2" among them): Load gives
// FromBayer's half-size picture of the decoder's mosaic and the decoder's
// metadata.
TEST(LoadSamples, RealRawFiles) {
  const std::string folder = std::string(PELORIN_SHARED_DIR) + "/samples/raw";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) GTEST_SKIP() << "no sample folder " << folder;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string p = e.path().string();
    const raw::Image img = raw::DecodeFile(p);
    const Loaded l = Load(p, false);
    EXPECT_TRUE(l.Info.Raw) << p;
    EXPECT_FALSE(l.Info.Scanned) << p;
    EXPECT_EQ(l.Info.FullW, 0) << p;
    EXPECT_EQ(l.Info.FullH, 0) << p;
    EXPECT_EQ(l.Picture->W, img.Width / 2) << p;
    EXPECT_EQ(l.Picture->H, img.Height / 2) << p;
    EXPECT_EQ(l.Info.Make, img.Make) << p;
    EXPECT_EQ(l.Info.Model, img.Model) << p;
    EXPECT_EQ(l.Info.ISO, img.ISO) << p;
    EXPECT_EQ(l.Info.Time.FormatRFC3339Nano(), img.Time.FormatRFC3339Nano()) << p;
    EXPECT_EQ(l.Info.CamToSRGB, CamToSRGB(img.ColorMatrix)) << p;
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(CamToSRGB, EdgeCasesAndAKnownMatrix) {
  const std::array<float, 9> ident{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(CamToSRGB({}), ident);
  EXPECT_EQ(CamToSRGB({1, 2, 3, 1, 2, 3, 1, 2, 3}), ident);  // singular
  // A camera matrix (XYZ to camera), checked against numpy.
  const std::array<float, 9> m{0.6347f, -0.0479f, -0.0972f, -0.8297f, 1.5954f, 0.248f, -0.1968f, 0.2131f, 0.7649f};
  TempDir dir;
  std::string out;
  const std::string script = R"PY(
import numpy as np
m = np.array([0.6347, -0.0479, -0.0972, -0.8297, 1.5954, 0.248, -0.1968, 0.2131, 0.7649], np.float32).astype(np.float64).reshape(3, 3)
s = np.array([[0.4124564, 0.3575761, 0.1804375], [0.2126729, 0.7151522, 0.0721750], [0.0193339, 0.1191920, 0.9503041]])
a = m @ s
a = a / a.sum(axis=1, keepdims=True)
print(' '.join(repr(float(v)) for v in np.linalg.inv(a).astype(np.float32).ravel()))
)PY";
  ASSERT_EQ(imgproc::testutil::RunPython(dir.path(), script, &out), 0) << out;
  std::istringstream in(out);
  const auto got = CamToSRGB(m);
  for (int i = 0; i < 9; ++i) {
    double want = 0;
    in >> want;
    EXPECT_NEAR(got[i], want, 2e-6 * std::max(1.0, std::abs(want))) << i;
  }
  // Camera white maps to sRGB white: the rows of the result sum to 1.
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(got[r * 3] + got[r * 3 + 1] + got[r * 3 + 2], 1.0, 1e-6);
}

}  // namespace
}  // namespace pelorin::imgproc
