// The TIFF pixel codec: files written by libtiff's tiffcp and by a Python
// script round-trip byte for byte, everything else is refused, and each
// decoder text comes from a crafted member.
#include "archive/tiffpx.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "archive/codec.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/testing/testutil.h"

namespace pelorin::archive {
namespace {

using pelorin::testutil::errorText;

using pelorin::testutil::readFile;
using pelorin::testutil::run;
using pelorin::testutil::TempDir;
using pelorin::testutil::writeFile;

// Exercises the codec at three depths: whole files are packed and unpacked, small TIFFs assembled
// in memory by build go through parseTIFF, and packed members with an altered header go to the
// decoder. The Files fixture shares one folder of generated images across its tests, while Members
// packs a fresh two-strip file before each test. Expected failures are compared as error texts,
// where an empty text means nothing was thrown. refused counts only ErrCodecNotApplicable as a
// refusal, so a compressor failure or a successful pack both give false.
bool refused(const std::string& file) {
  try {
    encodeTIFFPx(file);
  } catch (const base::Error& e) {
    return base::Is(e, ErrCodecNotApplicable);
  }
  return false;
}

// Packs file, checks the member is smaller and decodes to the same bytes.
void expectRoundTrip(const std::string& name, const std::string& file) {
  // Adds the file or flag name to every failure reported below, since the callers loop over many
  // files.
  SCOPED_TRACE(name);
  std::string member;
  try {
    member = encodeTIFFPx(file);
  } catch (const base::Error& e) {
    // The encoder's refusal need not say which step failed, so parsing and pixel extraction run
    // again to recover the reason. Empty parentheses mean both steps passed and the refusal came
    // from a later one. FAIL returns from the function, so member is set whenever the checks below
    // run.
    FAIL() << "refused: " << e.what() << " (" << errorText([&] { tiffLayout l = parseTIFF(file); l.pixels(file); })
           << ")";
  }
  // The comparison is strict and covers the whole member: magic, length field, JSON header and
  // both frames. An input too small to pay for its own header would fail here even if it decoded
  // correctly.
  EXPECT_LT(member.size(), file.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binary files, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(decodeTIFFPx(member, static_cast<int64_t>(file.size())) == file);
  // The same member goes through the general decode entry as well, which proves that the name
  // "tiff-px" reaches this decoder.
  EXPECT_TRUE(decode("tiff-px", member, static_cast<int64_t>(file.size())) == file);
}

// Generates the sample images once for the whole suite. The tests share the folder and may add
// files to it, so new names should not begin with ok_ or no_, the prefixes that named selects by.
class Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The outcome is stored rather than asserted here, and SetUp turns it into a failure of each
    // test.
    made_ = run("/usr/bin/python3 " PELORIN_SOURCE_DIR "/testdata/archive/make_tiffs.py " + dir_->path()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test works on a half-filled
  // folder.
  void SetUp() override { ASSERT_TRUE(made_) << "make_tiffs.py failed"; }
  static std::vector<std::string> named(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test on the file name without its folder.
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    }
    // Directory iteration has no defined order; sorting makes runs and their failure lists
    // repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
  static TempDir* dir_;
  static bool made_;
};
TempDir* Files::dir_ = nullptr;
bool Files::made_ = false;

TEST_F(Files, HandBuiltFilesRoundTrip) {
  const auto files = named("ok_");
  // Without a minimum count, an empty folder would let the loop below pass with nothing tested.
  EXPECT_GE(files.size(), 15u);
  for (const auto& f : files) expectRoundTrip(f, readFile(f));
  // Levels are found: the file at level 9 records Level 9 (or a level that
  // writes the same stream).
  const std::string l9 = readFile(*dir_ / "ok_deflate_l9.tif");
  const std::string m = encodeTIFFPx(l9);
  // Uncompressed files leave this key out, so finding it shows that the file was packed as a
  // deflate TIFF.
  EXPECT_NE(m.find("\"Deflate\":\"zlib "), std::string::npos);
}

TEST_F(Files, HandBuiltFilesRefused) {
  const auto files = named("no_");
  // The count is exact, so adding a no_ file to the script means changing this number too.
  EXPECT_EQ(files.size(), 5u);
  for (const auto& f : files) EXPECT_TRUE(refused(readFile(f))) << f;
}

TEST_F(Files, TiffcpOutputs) {
  if (!pelorin::testutil::haveTool("tiffcp")) GTEST_SKIP() << "libtiff-tools are not installed";
  struct Case {
    // Pasted unquoted into the tiffcp command line, so one string can carry several options.
    std::string flags;
    bool packs;
  } cases[] = {
      // Deflate through zlib (libtiff's subcodec 0) packs.
      {"-c none", true},
      {"-c zip:s0", true},
      {"-c zip:2:s0", true},
      {"-c zip:p9:s0 -r 5", true},
      {"-c zip:2:p1:s0 -B -r 3", true},
      {"-B", true},
      {"-L", true},
      {"-r 7", true},
      // Debian's libtiff deflates through libdeflate by default, whose
      // streams no zlib level reproduces: refused, never packed wrongly.
      {"-c zip", false},
      {"-c zip:2", false},
      {"-t", false},
      {"-c lzw", false},
      {"-8", false},
  };
  // Both depths run through all the flag sets. Every run overwrites cp.tif, so the file is read
  // back before the next one starts.
  for (const std::string src : {"src8.tif", "src16.tif"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(src + " " + c.flags);
      const std::string out = *dir_ / "cp.tif";
      // The slash binds tighter than the plus, so the folder and file name are joined first and
      // the result is then appended to the command.
      ASSERT_EQ(run("tiffcp " + c.flags + " " + *dir_ / src + " " + out), 0);
      const std::string file = readFile(out);
      if (c.packs) {
        expectRoundTrip(c.flags, file);
      } else {
        EXPECT_TRUE(refused(file));
      }
    }
  }
  // Separate planes (tiffcp makes them of 8-bit files only).
  ASSERT_EQ(run("tiffcp -p separate " + *dir_ / "src8.tif " + *dir_ / "sep.tif"), 0);
  // parseTIFF is called directly to see the exact reason; the refused check after it shows that
  // the encoder turns the same error into ErrCodecNotApplicable.
  EXPECT_EQ(errorText([&] { parseTIFF(readFile(*dir_ / "sep.tif")); }), "unsupported compression, planar or tiled");
  EXPECT_TRUE(refused(readFile(*dir_ / "sep.tif")));
  // Two pages in one file.
  ASSERT_EQ(run("tiffcp " + *dir_ / "src8.tif " + *dir_ / "src16.tif " + *dir_ / "two.tif"), 0);
  EXPECT_EQ(errorText([&] { parseTIFF(readFile(*dir_ / "two.tif")); }), "several images");
  EXPECT_TRUE(refused(readFile(*dir_ / "two.tif")));
}

// ---- parseTIFF texts on small built files. ----

struct Entry {
  // In TIFF, type 3 is a 16-bit and type 4 a 32-bit unsigned integer. build writes values of any
  // type other than 3 as 32 bits.
  uint16_t tag, type;
  // The number of values becomes the entry's count field, so an empty list produces an entry with
  // count 0.
  std::vector<uint32_t> values;
};

// A little-endian TIFF: header, 8 x 4 pixels of one sample in one strip at
// offset 8, then the IFD; entries may override or drop the defaults.
std::string build(std::vector<Entry> entries, uint32_t next = 0, bool keepDefaults = true) {
  std::string f = "II";
  base::PutLE16(f, 42);
  // The IFD offset at bytes 4 to 7 starts as zero and is filled in at the end, once the position
  // is known.
  base::PutLE32(f, 0);
  f += std::string(32, '\x40');
  std::vector<Entry> all;
  if (keepDefaults) {
    // Six entries describing 8 columns, 4 rows, 8 bits, one sample and one 32-byte strip at offset
    // 8. Each value fits in its entry, so this plain file ends right after the next-IFD field.
    all = {{256, 3, {8}}, {257, 3, {4}}, {258, 3, {8}}, {273, 4, {8}}, {277, 3, {1}}, {279, 4, {32}}};
  }
  for (auto& e : entries) {
    bool replaced = false;
    for (auto& a : all) {
      if (a.tag == e.tag) {
        // An override keeps the position of the entry it replaces, while a new tag goes to the
        // end. Tag 259 therefore lands after 279, and the entries need not be in ascending order.
        a = e;
        replaced = true;
      }
    }
    if (!replaced) all.push_back(e);
  }
  std::string blobs;
  const uint32_t ifd = static_cast<uint32_t>(f.size());
  // An IFD is a 2-byte count, 12 bytes for each entry and a 4-byte next offset. With the six
  // defaults it starts at 40, and outside data would begin at 40 + 2 + 72 + 4 = 118.
  const uint32_t blobAt = ifd + 2 + 12 * static_cast<uint32_t>(all.size()) + 4;
  std::string dirBytes;
  base::PutLE16(dirBytes, static_cast<uint16_t>(all.size()));
  for (const auto& e : all) {
    base::PutLE16(dirBytes, e.tag);
    base::PutLE16(dirBytes, e.type);
    base::PutLE32(dirBytes, static_cast<uint32_t>(e.values.size()));
    std::string v;
    for (uint32_t x : e.values) {
      if (e.type == 3) {
        base::PutLE16(v, static_cast<uint16_t>(x));
      } else {
        base::PutLE32(v, x);
      }
    }
    // Up to 4 bytes of values sit in the entry itself, padded with zeros. Two 32-bit strip offsets
    // take 8 bytes, so they go to the blobs and the entry holds their file position.
    if (v.size() <= 4) {
      dirBytes += v + std::string(4 - v.size(), '\0');
    } else {
      // The position depends on the size of blobs before this entry's data is added, so the append
      // has to come second.
      base::PutLE32(dirBytes, blobAt + static_cast<uint32_t>(blobs.size()));
      blobs += v;
    }
  }
  base::PutLE32(dirBytes, next);
  f += dirBytes + blobs;
  // One byte is enough because the IFD starts at 40, after 8 header and 32 pixel bytes. More than
  // 255 bytes ahead of the IFD would need the full 32-bit field written.
  f[4] = static_cast<char>(ifd);
  return f;
}

TEST(ParseTIFF, Refusals) {
  const std::string ok = build({});
  EXPECT_EQ(errorText([&] { parseTIFF(ok); }), "");
  std::string notClassic = ok;
  notClassic[2] = 43;
  std::string badIFDOffset = ok;
  // Offset 4 points into the 8-byte header.
  badIFDOffset[4] = 4;
  // The default file ends with the 4-byte next-IFD field, so dropping 3 bytes cuts the directory
  // itself and not the pixels.
  std::string cutIFD = ok.substr(0, ok.size() - 3);
  struct Case {
    const char* name;
    std::string file;
    std::string err;
  } cases[] = {
      {"short", "II*\0", "short"},
      {"not TIFF", std::string("XX*\0\x08\0\0\0", 8), "not TIFF"},
      {"BigTIFF", std::string("II+\0\x08\0\0\0", 8), "not classic TIFF"},
      {"not classic", notClassic, "not classic TIFF"},
      {"IFD offset", badIFDOffset, "bad IFD offset"},
      {"cut IFD", cutIFD, "bad IFD"},
      {"next IFD", build({}, 8), "several images"},
      {"tag type", build({{256, 5, {8, 1}}}), "tag 256: tag type 5"},
      {"count 0", build({{258, 3, {}}}), "tag 258: tag type 3"},
      {"tag data outside", build({{273, 4, {8, 9}}}).substr(0, 40 + 2 + 12 * 6 + 4), "tag 273: tag data outside the file"},
      {"lzw", build({{259, 3, {5}}}), "unsupported compression, planar or tiled"},
      {"predictor 3", build({{317, 3, {3}}}), "unsupported compression, planar or tiled"},
      {"planar", build({{284, 3, {2}}}), "unsupported compression, planar or tiled"},
      {"tiled", build({{322, 3, {16}}}), "unsupported compression, planar or tiled"},
      {"tile offsets", build({{324, 4, {8}}}), "unsupported compression, planar or tiled"},
      {"mixed", build({{277, 3, {2}}, {258, 3, {8, 16}}}), "mixed bit depths"},
      {"no bps", build({{258, 3, {8}}}, 0, true).replace(0, 0, ""), ""},
      {"1 bit", build({{258, 3, {1}}}), "unsupported layout"},
      {"32 bit", build({{258, 3, {32}}}), "unsupported layout"},
      {"no width", build({{256, 3, {0}}}), "unsupported layout"},
      {"SPP 9", build({{277, 3, {9}}}), "unsupported layout"},
      {"2^30 pixels", build({{256, 4, {32768}}, {257, 4, {32769}}}), "unsupported layout"},
      {"rows 0", build({{278, 3, {0}}}), "bad rows per strip"},
      {"strip count", build({{273, 4, {8, 24}}, {279, 4, {16, 16}}}), "strip tables don't match the image"},
      {"rows per strip", build({{278, 3, {2}}}), "strip tables don't match the image"},
      {"overlap", build({{278, 3, {2}}, {273, 4, {8, 20}}, {279, 4, {16, 16}}}), "strips overlap or lie outside the file"},
      {"before 8", build({{273, 4, {4}}}), "strips overlap or lie outside the file"},
      {"empty strip", build({{279, 4, {0}}}), "strips overlap or lie outside the file"},
      {"outside", build({{279, 4, {5000}}}), "strips overlap or lie outside the file"},
      {"duplicate wins", build({{278, 3, {2}}, {273, 4, {8, 24}}, {279, 4, {16, 16}}}), ""},
  };
  // Texts must match in full, and an empty one means the layout is accepted. In the overlap case,
  // strips of two 8-byte rows hold 16 bytes, so the first runs from 8 to 24 and collides with the
  // second at 20. The pixel limit case uses 32768 x 32769, which is 32768 above 2^30.
  for (const auto& c : cases) EXPECT_EQ(errorText([&] { parseTIFF(c.file); }), c.err) << c.name;
  // 32946 is deflate.
  EXPECT_EQ(parseTIFF(build({{259, 3, {32946}}})).Compression, 8);
  const tiffLayout l = parseTIFF(build({{278, 4, {100}}}));
  // The file asks for 100 rows per strip but has only 4, and the smaller number is kept.
  EXPECT_EQ(l.RowsPerStrip, 4);
  EXPECT_EQ(l.BPS, 8);
  EXPECT_EQ(l.SPP, 1);
  EXPECT_FALSE(refused(ok));
}

TEST(ParseTIFF, StripOrderIsStable) {
  tiffLayout l;
  l.Offs = {50, 10, 50, 30};
  // Offsets 10 and 30 put strips 1 and 3 first; the two strips at 50 tie and keep their index
  // order, 0 before 2.
  EXPECT_EQ(l.order(), (std::vector<size_t>{1, 3, 0, 2}));
}

// ---- Prediction and differencing. ----

tiffLayout layout(int64_t w, int64_t h, int64_t spp, int64_t bps, bool le) {
  tiffLayout l;
  l.W = w;
  l.H = h;
  l.SPP = spp;
  l.BPS = bps;
  l.LittleEndian = le;
  // One strip holds all the rows. Offs, Lens, Level, Compression and Predictor keep their
  // defaults, so a test that calls strips has to set what it needs.
  l.RowsPerStrip = h;
  return l;
}

TEST(Predict, HalfScaleFirstSampleAndZeroResiduals) {
  // A constant picture of half scale has all-zero residuals.
  const auto l8 = layout(5, 4, 3, 8, true);
  // 5 x 4 pixels of 3 samples make 60 bytes.
  EXPECT_EQ(predictPlanes(std::string(60, '\x80'), l8), std::string(60, '\0'));
  const auto l16 = layout(3, 2, 2, 16, false);
  std::string px;
  // The explicit length keeps the zero byte, which would otherwise end the literal. The pair is
  // 0x8000 in big-endian order.
  for (int i = 0; i < 12; ++i) px += std::string("\x80\x00", 2);
  EXPECT_EQ(predictPlanes(px, l16), std::string(24, '\0'));
  // Each sample of pixel (0,0) is predicted as half scale, not from the
  // previous sample: 0x81 0x7f 0x80 give residuals +1, -1, 0 -> 2, 1, 0.
  const auto one = layout(1, 1, 3, 8, true);
  EXPECT_EQ(predictPlanes(std::string("\x81\x7f\x80", 3), one), std::string("\x02\x01\x00", 3));
}

TEST(Predict, MedianAndPlanesLayout) {
  // 2 x 2, one 16-bit sample, little-endian: a = left, b = up, c = up-left.
  const auto l = layout(2, 2, 1, 16, true);
  std::string px;
  for (uint16_t v : {uint16_t{0x8000}, uint16_t{0x8010}, uint16_t{0x8100}, uint16_t{0x8105}}) base::PutLE16(px, v);
  const std::string planes = predictPlanes(px, l);
  // Residuals: 0; 0x10 (left); 0x100 (up); with c = 0x8000 below both a
  // and b the median is max(a, b) = 0x8100: 5. Zigzag: 0, 0x20, 0x200, 10.
  const uint16_t z[] = {0, 0x20, 0x200, 10};
  for (int k = 0; k < 4; ++k) {
    // The low bytes of all four samples come first, then the four high bytes. The third sample's
    // 0x200 is thus 0x00 at index 2 and 0x02 at index 6.
    EXPECT_EQ(static_cast<uint8_t>(planes[k]), z[k] & 0xff) << k;
    EXPECT_EQ(static_cast<uint8_t>(planes[4 + k]), z[k] >> 8) << k;
  }
  // unpredictPlanes fills a buffer of the caller's, which must already have the full pixel size.
  std::string back(8, '\0');
  unpredictPlanes(planes, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()), l);
  EXPECT_EQ(back, px);
}

// Covers both depths, both byte orders and several sample counts, with a 7 x 5 picture so that
// neither side is even.
TEST(Predict, RandomRoundTrips) {
  for (int64_t bps : {8, 16}) {
    for (bool le : {true, false}) {
      for (int64_t spp : {1, 3, 8}) {
        const auto l = layout(7, 5, spp, bps, le);
        const std::string px = pelorin::testutil::randomBytes(static_cast<size_t>(7 * 5 * spp * bps / 8),
                                                              static_cast<uint32_t>(bps + spp));
        const std::string planes = predictPlanes(px, l);
        std::string back(px.size(), '\0');
        unpredictPlanes(planes, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()), l);
        EXPECT_EQ(back, px) << bps << le << spp;
        std::string rows = px;
        const auto span = std::span(reinterpret_cast<uint8_t*>(rows.data()), rows.size());
        hdiff(span, l, true);
        // Without this check, an hdiff that did nothing in either direction would pass the round
        // trip.
        EXPECT_NE(rows, px);
        hdiff(span, l, false);
        EXPECT_EQ(rows, px);
      }
    }
  }
  const auto l = layout(2, 2, 1, 8, true);
  std::string out(4, '\0');
  // A 2 x 2 picture of one 8-bit sample needs 4 plane bytes, and 3 are given.
  EXPECT_EQ(errorText([&] { unpredictPlanes("abc", std::span(reinterpret_cast<uint8_t*>(out.data()), 4), l); }),
            "pixel plane size mismatch");
}

TEST(Predict, DifferencingInFileByteOrder) {
  // 16-bit differencing works on values in the file's byte order, mod 65536.
  auto l = layout(3, 1, 1, 16, false);
  std::string row = std::string("\x00\x01\x00\x03\x00\x02", 6);  // 1, 3, 2 big-endian
  // Differences are taken between original values: 3 - 1 = 2 and 2 - 3 = -1, stored as 0xffff.
  // Subtracting an already differenced neighbour would give 2 - 2 = 0 for the last sample.
  hdiff(std::span(reinterpret_cast<uint8_t*>(row.data()), 6), l, true);
  EXPECT_EQ(row, std::string("\x00\x01\x00\x02\xff\xff", 6));  // 1, 2, -1
}

// ---- Deflate stability: these streams are the archive format. ----

TEST(Deflate, GoldenStreams) {
  // If this fails, this build's zlib writes other deflate streams than the
  // one archives were made with, and deflate TIFFs could no longer be
  // rebuilt: do not change the values, fix the zlib.
  EXPECT_EQ(deflateName(), "zlib 1.2.13");
  auto l = layout(64, 32, 3, 8, true);
  l.Compression = 8;
  // A single strip covers the picture. Lens is not what the result is checked against; the
  // expected sizes stand in the table below.
  l.Offs = {8};
  l.Lens = {0};
  std::string px;
  // A fixed pattern that needs no input file: a ramp rising by 7, shifted by 3 on each 192-byte
  // row, with every eleventh byte flipped by 0x55. Byte 192 is (1344 + 3) & 0xff = 67. Changing
  // the formula invalidates all the sums below.
  for (int i = 0; i < 64 * 32 * 3; ++i) px += static_cast<char>(((i * 7 + i / 192 * 3) & 0xff) ^ (i % 11 == 0 ? 0x55 : 0));
  // Length alone can't tell the streams apart: levels 5 and 6 both give 1164 bytes but differ in
  // CRC. Levels 7 to 9 agree in both here, so several levels can reproduce one strip.
  const struct {
    int level;
    size_t len;
    uint32_t crc;
  } golden[] = {
      {1, 1597, 0xa015454d},
      {2, 1567, 0x7bca5f12},
      {3, 1543, 0x45c74b4e},
      {4, 1166, 0xd3bc26e4},
      {5, 1164, 0xfb0eaa75},
      {6, 1164, 0x4cfab377},
      {7, 1164, 0x06b7761a},
      {8, 1164, 0x06b7761a},
      {9, 1164, 0x06b7761a},
  };
  for (const auto& g : golden) {
    l.Level = g.level;
    const std::string s = l.strips(px, nullptr).front();
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    EXPECT_EQ(s.size(), g.len) << g.level;
    EXPECT_EQ(crc, g.crc) << g.level;
  }
}

// ---- Decoder texts from crafted members. ----

class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    // Strip 1 runs from 24 to 44 although the pixels end at 40, so its tail is the first 4 bytes
    // of the IFD: the entry count and the first tag.
    file8 = build({{278, 3, {2}}, {273, 4, {8, 24}}, {279, 4, {16, 20}}});  // strip 1 has a 4-byte tail
    member8 = encodeTIFFPx(file8);
    header = parse(member8);
  }
  static tiffPxHeader parse(const std::string& m) {
    tiffPxHeader h;
    // The length follows the 5-byte magic, and the JSON begins at byte 9.
    const uint32_t n = base::LE32(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), 5);
    base::json::UnmarshalAll(m.substr(9, n), h);
    return h;
  }
  // The member with its header replaced (the two frames kept).
  std::string with(const tiffPxHeader& h, const std::string& m) const {
    const tiffPxHeader old = parse(m);
    const uint32_t n = base::LE32(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), 5);
    const std::string json = base::json::Marshal(h);
    std::string out = "KVPX2";
    base::PutLE32(out, static_cast<uint32_t>(json.size()));
    // Only the JSON length field is recomputed. restLen and planesLen stay as the caller set them,
    // which lets a test make them disagree with the frames.
    return out + json + m.substr(9 + n);
  }
  std::string file8, member8;
  tiffPxHeader header;
};

TEST_F(Members, HeaderKeysInOrder) {
  const uint32_t n = base::LE32(std::span(reinterpret_cast<const uint8_t*>(member8.data()), member8.size()), 5);
  const std::string json = member8.substr(9, n);
  // Matches a prefix that stops before the value of restLen, since that number depends on how
  // Zstandard packs the rest.
  EXPECT_EQ(json.rfind("{\"W\":8,\"H\":4,\"SPP\":1,\"BPS\":8,\"LittleEndian\":true,\"Compression\":1,\"Predictor\":1,"
                       "\"RowsPerStrip\":2,\"Offs\":[8,24],\"Lens\":[16,20],\"Level\":0,\"restLen\":",
                       0),
            0u)
      << json;
  EXPECT_EQ(json.find("Deflate"), std::string::npos);
  EXPECT_EQ(decodeTIFFPx(member8, static_cast<int64_t>(file8.size())), file8);
  // Unknown keys are ignored.
  std::string extra = member8;
  // Puts the new key right after the opening brace by dropping the original brace from the old
  // text.
  const std::string json2 = "{\"Zzz\":[1,{}]," + json.substr(1);
  std::string m = "KVPX2";
  base::PutLE32(m, static_cast<uint32_t>(json2.size()));
  m += json2 + member8.substr(9 + n);
  EXPECT_EQ(decodeTIFFPx(m, static_cast<int64_t>(file8.size())), file8);
}

TEST_F(Members, DecoderTexts) {
  const int64_t size = static_cast<int64_t>(file8.size());
  // Each call alters a fresh copy of the valid header, so the cases stay independent of one
  // another.
  auto h = [&](const std::function<void(tiffPxHeader&)>& f) {
    tiffPxHeader x = header;
    f(x);
    return with(x, member8);
  };
  std::string badLen = member8;
  // Byte 8 is the top byte of the little-endian length, which now claims about two billion bytes.
  badLen[8] = '\x7f';
  std::string badJSON = member8;
  badJSON[9] = '[';
  // Another frame of planes, of the wrong size.
  std::string shortPlanes;
  {
    tiffPxHeader x = header;
    // A valid frame holding 10 bytes where the 8 x 4 picture needs 32. planesLen is adjusted to
    // the new frame so that the section lengths still add up and decoding gets as far as the plane
    // size check.
    const std::string planes = zstdBytes(std::string(10, '\0'));
    const uint32_t n = base::LE32(std::span(reinterpret_cast<const uint8_t*>(member8.data()), member8.size()), 5);
    const std::string rest = member8.substr(9 + n, static_cast<size_t>(header.restLen));
    x.planesLen = static_cast<int64_t>(planes.size());
    const std::string json = base::json::Marshal(x);
    shortPlanes = "KVPX2";
    base::PutLE32(shortPlanes, static_cast<uint32_t>(json.size()));
    shortPlanes += json + rest + planes;
  }
  // Most cases spoil one field and leave the rest valid, to reach one particular check. For the
  // JSON type case, W is set to 0 so that its value is the single digit at byte 14, which is then
  // replaced by a quoted string.
  struct Case {
    const char* name;
    std::string member;
    int64_t size;
    std::string err;
  } cases[] = {
      {"short", "KVPX2", size, "tiff-px: bad header"},
      {"magic", "KVPX1" + member8.substr(5), size, "tiff-px: bad header"},
      {"header length", badLen, size, "tiff-px: bad header length"},
      {"json", badJSON, size, "tiff-px header: "},
      {"json type", h([](auto& x) { x.W = 0; }).replace(14, 1, "\"8\""), size, "tiff-px header: "},
      {"restLen", h([](auto& x) { x.restLen++; }), size, "tiff-px: inconsistent header"},
      {"negative", h([](auto& x) { x.restLen = -1; x.planesLen += 1 + x.restLen; }), size, "tiff-px: inconsistent header"},
      {"BPS 12", h([](auto& x) { x.BPS = 12; }), size, "tiff-px: inconsistent header"},
      {"no rows", h([](auto& x) { x.RowsPerStrip = 0; }), size, "tiff-px: inconsistent header"},
      {"strip count", h([](auto& x) { x.Offs.push_back(100); x.Lens.push_back(1); }), size, "tiff-px: inconsistent header"},
      {"lens count", h([](auto& x) { x.Lens.pop_back(); }), size, "tiff-px: inconsistent header"},
      {"2^25 columns", h([](auto& x) { x.W = int64_t{1} << 25; }), size, "tiff-px: picture larger than its file"},
      {"SPP 17", h([](auto& x) { x.SPP = 17; }), int64_t{1} << 30, "tiff-px: picture larger than its file"},
      {"small size", h([](auto&) {}), 31, "tiff-px: picture larger than its file"},
      {"negative size", h([](auto&) {}), -1, "tiff-px: picture larger than its file"},
      {"deflate bound", h([](auto& x) { x.Compression = 8; x.W = 100000; }), 100, "tiff-px: picture larger than its file"},
      {"planes", shortPlanes, size, "pixel plane size mismatch"},
      {"strip length", h([](auto& x) { x.Lens[0] = 15; }), size, "tiff-px: bad strip length"},
      {"most negative length", h([](auto& x) { x.Lens[0] = INT64_MIN; }), size, "tiff-px: bad strip length"},
      {"tails", h([](auto& x) { x.Lens[0] = 16 + 10000; }), size, "tiff-px: tails missing"},
      {"most negative offset", h([](auto& x) { x.Offs[0] = INT64_MIN; }), size, "tiff-px: strip layout doesn't fit"},
      {"layout", h([](auto& x) { x.Offs[1] = 20; }), size, "tiff-px: strip layout doesn't fit"},
      {"gap too long", h([](auto& x) { x.Offs[0] = 500; x.Offs[1] = 600; }), size, "tiff-px: strip layout doesn't fit"},
  };
  for (const auto& c : cases) {
    const std::string err = errorText([&] { decodeTIFFPx(c.member, c.size); });
    // Only the beginning is compared, because the JSON errors go on with the parser's own wording.
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << c.name << ": " << err;
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

TEST_F(Members, DeflateReencodeText) {
  const std::string file = build({{259, 3, {8}}, {279, 4, {0}}}, 0, true);
  // A deflate strip at level 6 in place of the raw one.
  std::string px(32, '\x40');
  // n goes in as the buffer's capacity and comes back as the real stream length, which the resize
  // then applies.
  uLongf n = compressBound(32);
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(px.data()), 32, 6);
  z.resize(n);
  std::string f = build({{259, 3, {8}}, {279, 4, {static_cast<uint32_t>(n)}}});
  // Replacing n bytes by n bytes moves nothing, so the offsets stay valid. The stream must fit in
  // the 32 bytes before the IFD, which a run of equal bytes does easily.
  f.replace(8, n, z);
  const std::string m = encodeTIFFPx(f);
  EXPECT_EQ(decodeTIFFPx(m, static_cast<int64_t>(f.size())), f);
  tiffPxHeader h = parse(m);
  // The zlib header has a field for the level class, and 6 is the only level from 1 to 9 that
  // writes its value, so no other level can reproduce this stream.
  EXPECT_EQ(h.Level, 6);
  EXPECT_EQ(h.Deflate, "zlib 1.2.13");
  const std::string want = "tiff-px: strip 0 re-encodes to " + std::to_string(n) + " bytes, not " + std::to_string(n + 1) +
                           " (this build's deflate differs from the one that archived it; the pixels themselves are intact)";
  // The header now claims one byte more than deflate produces, which imitates a zlib that writes a
  // different stream.
  h.Lens[0] = static_cast<int64_t>(n) + 1;
  EXPECT_EQ(errorText([&] { decodeTIFFPx(with(h, m), static_cast<int64_t>(f.size())); }), want);
}

TEST_F(Members, MemoryBudget) {
  // Set after SetUp has packed member8, so the small budget affects only the decoding. The file is
  // 146 bytes long.
  ScopedMemoryBudget budget(16);
  EXPECT_EQ(errorText([&] { decodeTIFFPx(member8, static_cast<int64_t>(file8.size())); }),
            "a file of " + std::to_string(file8.size()) + " bytes is too large to unpack in this computer's memory");
}

TEST(Strips, PixelsShort) {
  auto l = layout(4, 4, 1, 8, true);
  l.Compression = 1;
  l.Offs = {8};
  l.Lens = {16};
  // The 4 x 4 strip needs 16 bytes, and only 5 are passed.
  EXPECT_EQ(errorText([&] { l.strips("short", nullptr); }), "pixels short");
}

}  // namespace
}  // namespace pelorin::archive
