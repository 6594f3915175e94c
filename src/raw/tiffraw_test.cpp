/*
 * Builds small TIFF files in memory and compares what the reader and the metadata parser get out
 * of them with known values. Reader tests open a string through newTIFF and query its entries;
 * metadata tests go through a fixture function that parses a built file and returns a filled
 * cr3File. The geometry and black-level tests at the end fill a cr3File by hand and need no file.
 * A tiffFile only views its bytes, so the string behind it has to stay alive and unmoved while
 * entries are read.
 */
#include "raw/tiffraw.h"

#include <gtest/gtest.h>

// Case tables name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <ctime>

#include "raw/testing/tiffbuilder.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;

using testing::TiffBuilder;

TEST(Reader, Magics) {
  struct Case {
    std::string head;
    bool ok;
  };
  // The explicit lengths keep the embedded NULs. The magic is read in the file's own byte order:
  // "RO" after "II" and "OR" after "MM" are both 20306, while "MM" followed by 2A 00 is 10752 and
  // is refused. The last case is one byte too short.
  const Case cases[] = {
      {std::string("II\x2A\0\x08\0\0\0", 8), true},  {std::string("MM\0\x2A\0\0\0\x08", 8), true},
      {std::string("IIU\0\x08\0\0\0", 8), true},      {std::string("IIRO\x08\0\0\0", 8), true},
      {std::string("IIRS\x08\0\0\0", 8), true},       {std::string("MMOR\0\0\0\x08", 8), true},
      {std::string("II\x2B\0\x08\0\0\0", 8), false},  {std::string("MM\x2A\0\0\0\0\x08", 8), false},
      {std::string("XX\x2A\0\x08\0\0\0", 8), false},  {std::string("II\x2A\0\x08\0\0", 7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(newTIFF(bytesOf(c.head)).has_value(), c.ok) << c.head;
}

// An IFD at offset 8 with the given count and raw 12-byte entries.
std::string rawIFD(uint16_t count, int entries) {
  std::string b("II\x2A\0\x08\0\0\0", 8);
  base::PutLE16(b, count);
  // The number of entries written is independent of the declared count, so a caller can promise
  // more than it supplies. Entry i is one SHORT with tag 0x100 + i and value i; in little-endian
  // order the value's low half comes first, where a SHORT is read.
  for (int i = 0; i < entries; i++) {
    base::PutLE16(b, static_cast<uint16_t>(0x100 + i));
    base::PutLE16(b, 3);
    base::PutLE32(b, 1);
    base::PutLE32(b, static_cast<uint32_t>(i));
  }
  return b;
}

TEST(Reader, IFDEndsAtFirstEntryThatDoesNotFit) {
  const std::string b = rawIFD(5, 3) + "\x01\x02";  // part of a fourth entry
  auto t = newTIFF(bytesOf(b));
  ASSERT_TRUE(t);
  const auto entries = t->root();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].tag, 0x102);
  EXPECT_EQ(t->uint(entries[2]), 2u);
}

TEST(Reader, IFDBounds) {
  // All 1001 entries and the link are backed by bytes, so the empty result can only come from the
  // limit on the count, not from a lack of data.
  const std::string big = rawIFD(1001, 0) + std::string(12 * 1001 + 4, '\0');
  auto t = newTIFF(bytesOf(big));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->ifd(8).empty());  // more than 1000 entries
  const std::string one = rawIFD(1, 1);
  auto u = newTIFF(bytesOf(one));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->ifd(-1).empty());
  // One byte remains at this offset, too few for the 16-bit count.
  EXPECT_TRUE(u->ifd(static_cast<int64_t>(u->b.size()) - 1).empty());
  // The only entry ends exactly at the end of the file, at byte 22, with no next-IFD link after
  // it; it must still be returned.
  EXPECT_EQ(u->ifd(8).size(), 1u);
}

TEST(Reader, ValuesAndTypes) {
  TiffBuilder tb;
  const int ifd = tb.AddIFD();
  // Keeps the entries in the order they are added, which the indices below rely on: 272 is e[0]
  // although 271 is smaller, and tag n of the numbered ones is e[n + 1].
  tb.SetSorted(false);
  tb.Ascii(ifd, 272, std::string("EOS R5\0\0junk", 12));
  tb.Ascii(ifd, 271, "  Canon \t");
  tb.Short(ifd, 1, {0xFFFF, 7}, 8);                 // SSHORT
  tb.Long(ifd, 2, {0xFFFFFFFFu}, 9);                // SLONG
  tb.Short(ifd, 3, {0xFFFF, 2});                    // SHORT
  tb.Bytes(ifd, 4, {1, 2, 3, 4, 5, 6, 7, 8});       // BYTE: read as 32-bit elements
  tb.Rational(ifd, 5, {{1, 3}, {5, 0}});            // zero denominator
  tb.Rational(ifd, 6, {{-6, 4}}, 10);               // SRATIONAL
  tb.Rational(ifd, 7, {{0xFFFFFFFA, 4}}, 5);        // unsigned
  tb.Raw(ifd, 8, 3, 0, "");                          // count 0
  tb.Raw(ifd, 9, 0, 3, "abc");                       // type 0 counts 1 byte
  tb.Raw(ifd, 10, 99, 4, "wxyz");                    // unknown type counts 1 byte
  tb.Raw(ifd, 11, 4, 1, std::string("\x10\0\0\0", 4));
  const int blob = tb.AddBlob("x");
  (void)blob;
  std::string b = tb.Build(ifd);
  // An entry whose value lies past the end of the file: patch the ASCII
  // Model entry's offset.
  auto t = newTIFF(bytesOf(b));
  ASSERT_TRUE(t);
  auto e = t->root();
  ASSERT_EQ(e.size(), 13u);
  EXPECT_EQ(t->str(e[0]), "EOS R5");
  EXPECT_EQ(t->str(e[1]), "Canon");
  EXPECT_EQ(t->uint(e[2]), 0xFFFFu);  // never sign-extended
  EXPECT_EQ(t->entryInts(e[2]), (std::vector<int64_t>{-1, 7}));
  EXPECT_EQ(t->uint(e[3]), 0xFFFFFFFFu);
  // Unlike SSHORT, which entryInts sign-extends to -1, SLONG comes back as its unsigned 32-bit
  // pattern, 4294967295.
  EXPECT_EQ(t->entryInts(e[3]), (std::vector<int64_t>{0xFFFFFFFFll}));
  EXPECT_EQ(t->entryInts(e[4]), (std::vector<int64_t>{65535, 2}));
  EXPECT_EQ(t->u16(e[4], 1), 2u);
  EXPECT_EQ(t->u16(e[4], 2), 0u);
  EXPECT_EQ(t->entryInts(e[5]), (std::vector<int64_t>{0x04030201, 0x08070605}));
  // uint takes a single byte of a BYTE entry, where entryInts above combines four bytes into each
  // element.
  EXPECT_EQ(t->uint(e[5]), 1u);
  EXPECT_DOUBLE_EQ(t->rational(e[6]), 1.0 / 3.0);
  // 5/0 yields 0.0 and keeps its place, so the result still has one element per stored pair.
  EXPECT_EQ(t->entryFloats(e[6]), (std::vector<double>{1.0 / 3.0, 0.0}));
  EXPECT_DOUBLE_EQ(t->rational(e[7]), -1.5);
  // The same bits as the -6 above, but type 5 is unsigned, so the result is 1073741822.5 instead
  // of -1.5.
  EXPECT_DOUBLE_EQ(t->rational(e[8]), 4294967290.0 / 4);
  EXPECT_TRUE(t->entryInts(e[9]).empty());
  EXPECT_EQ(e[10].data.size(), 3u);
  EXPECT_EQ(e[11].data.size(), 4u);
  // The four bytes are present, but uint has no reading for type 99.
  EXPECT_EQ(t->uint(e[11]), 0u);
  EXPECT_DOUBLE_EQ(t->rational(e[12]), 16.0);  // short data: uint
  EXPECT_EQ(t->entryFloats(e[5]), (std::vector<double>{0x04030201, 0x08070605}));

  // The Model value's offset now points past the end: empty data, empty text.
  const size_t entry0 = 8 + 2;
  // Appending may move b's buffer, which t and e view, so neither is used from here on.
  base::PutLE32(b, 0);
  // The value offset is the last four bytes of a 12-byte entry: with the entry at 10, bytes 18 to
  // 21 are replaced. The text is longer than four bytes, so this field holds an offset and not the
  // text itself.
  std::string patched = b.substr(0, entry0 + 8);
  base::PutLE32(patched, static_cast<uint32_t>(b.size() + 100));
  patched += b.substr(entry0 + 12);
  auto p = newTIFF(bytesOf(patched));
  auto pe = p->root();
  EXPECT_TRUE(pe[0].data.empty());
  EXPECT_EQ(p->str(pe[0]), "");
}

TEST(Reader, BigEndian) {
  TiffBuilder tb(base::Endian::Big);
  const int ifd = tb.AddIFD();
  tb.Short(ifd, 274, {6});
  // 70000 does not fit in 16 bits, so both halves of the LONG must be read in the right order. The
  // builder sorts here, which puts 256 in front of 274 as e[0].
  tb.Long(ifd, 256, {70000});
  const std::string b = tb.Build(ifd);
  auto t = newTIFF(bytesOf(b));
  ASSERT_TRUE(t);
  auto e = t->root();
  EXPECT_EQ(t->uint(e[0]), 70000u);
  EXPECT_EQ(t->uint(e[1]), 6u);
}

// Optional tags of the fixture file. An iso of 0, a negative rei or an empty string leaves the tag
// out; a rei of 0 is written as a real zero, which the ISO cases need.
struct Exif {
  uint32_t iso = 0;
  int64_t rei = -1;
  std::string dto, offset, subsec, dt;
};

cr3File parseExifFixture(const Exif& x) {
  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, "Canon");
  tb.Ascii(ifd0, 272, "Canon EOS R5");
  tb.Short(ifd0, 274, {3});
  if (!x.dt.empty()) tb.Ascii(ifd0, 306, x.dt);
  const int exif = tb.AddIFD();
  tb.Offsets(ifd0, 34665, {exif});
  tb.Rational(exif, 33434, {{1, 250}});
  tb.Rational(exif, 33437, {{28, 10}});
  if (x.iso != 0) tb.Short(exif, 34855, {x.iso});
  if (x.rei >= 0) tb.Long(exif, 34866, {static_cast<uint32_t>(x.rei)});
  if (!x.dto.empty()) tb.Ascii(exif, 36867, x.dto);
  if (!x.offset.empty()) tb.Ascii(exif, 36881, x.offset);
  if (!x.subsec.empty()) tb.Ascii(exif, 37521, x.subsec);
  tb.Ascii(exif, 42036, "RF24-105mm F4 L IS USM");
  // Static because the reader views these bytes without copying. The next call replaces them,
  // which does not disturb an earlier result: cr3File holds its own strings and numbers.
  static std::string keep;
  keep = tb.Build(ifd0);
  auto t = newTIFF(bytesOf(keep));
  cr3File m;
  m.parseIFD0(*t);
  // The value of tag 34665 is the file offset of the EXIF IFD, so the fixture follows it by hand
  // and passes the entries on.
  for (const tiffEntry& e : t->root()) {
    if (e.tag == 34665) m.parseExifEntries(*t, t->ifd(t->uint(e)));
  }
  return m;
}

TEST(Metadata, IFD0AndExif) {
  cr3File m = parseExifFixture({.iso = 400});
  EXPECT_EQ(m.make_, "Canon");
  EXPECT_EQ(m.model, "Canon EOS R5");
  EXPECT_EQ(m.orientation, 3);
  EXPECT_DOUBLE_EQ(m.exposure, 1.0 / 250);
  EXPECT_DOUBLE_EQ(m.fnumber, 2.8);
  EXPECT_EQ(m.lens, "RF24-105mm F4 L IS USM");
}

TEST(Metadata, ISOFromRecommendedExposureIndex) {
  struct Case {
    uint32_t iso;
    int64_t rei;
    int want;
  };
  // Tag 34855 is 16 bits wide, so 65535 can stand for a higher speed. The index in 34866 is used
  // only when the ISO is 65535 or missing: 400 stays 400 beside 12800, and an index of 0 does not
  // replace 65535.
  const Case cases[] = {{65535, 12800, 12800}, {0, 51200, 51200}, {400, 12800, 400},
                        {65535, 0, 65535},     {0, -1, 0},         {100, -1, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(parseExifFixture({.iso = c.iso, .rei = c.rei}).iso, c.want) << c.iso << " " << c.rei;
  }
}

// Pins the process to one time zone, so that times without a usable offset give the same result on
// every machine, and puts the old setting back after each test.
class CaptureTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTZ_ = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (hadTZ_) oldTZ_ = old;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) {
      // A TZ that was set, even to an empty string, is restored as it was; one that was absent is
      // removed again, since the two can select different zones. tzset then makes the C library
      // take up the change.
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_F(CaptureTime, Cases) {
  struct Case {
    Exif x;
    const char* want;  // RFC 3339 with nanoseconds; "" = zero time
  };
  // Sub-second digits are a decimal fraction: "27" is .27 s, digits after the ninth are dropped,
  // and "5x9" stops at the x. An offset without two hour digits is ignored. January and July
  // differ by an hour because the local zone applies its own summer time. An impossible date such
  // as 30 February, or dashes in place of colons, gives the zero time.
  const Case cases[] = {
      {{.dto = "2023:07:14 18:30:05", .offset = "+02:00", .subsec = "27"}, "2023-07-14T18:30:05.27+02:00"},
      {{.dto = "2023:07:14 18:30:05", .offset = "-05:30", .subsec = "123456789123"},
       "2023-07-14T18:30:05.123456789-05:30"},
      {{.dto = "2023:07:14 18:30:05", .offset = "+02:00", .subsec = "5x9"}, "2023-07-14T18:30:05.5+02:00"},
      // Sub-seconds only go with DateTimeOriginal.
      {{.offset = "+02:00", .subsec = "27", .dt = "2023:07:14 18:30:05"}, "2023-07-14T18:30:05+02:00"},
      // No usable offset: the local zone (New York, summer time).
      {{.dto = "2023:07:14 18:30:05", .offset = "+2:00"}, "2023-07-14T18:30:05-04:00"},
      {{.dto = "2023:01:14 18:30:05"}, "2023-01-14T18:30:05-05:00"},
      {{.dto = "2023:02:30 18:30:05"}, ""},
      {{.dto = "2023-07-14 18:30:05"}, ""},
      {{.dto = "2023:07:14 18:30:05 "}, "2023-07-14T18:30:05-04:00"},  // trimmed by str
      {{}, ""},
  };
  for (const Case& c : cases) {
    const base::Time t = parseExifFixture(c.x).captureTime();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(t.IsZero()) << c.x.dto;
    } else {
      EXPECT_EQ(t.FormatRFC3339Nano(), c.want) << c.x.dto << " " << c.x.offset;
    }
  }
}

TEST_F(CaptureTime, ZoneName) {
  const base::Time t = parseExifFixture({.dto = "2023:07:14 18:30:05", .offset = "+02:00"}).captureTime();
  // 18:30:05 at +02:00 is 16:30:05 UTC; comparing with Unix seconds checks the instant itself,
  // whatever zone the time carries.
  EXPECT_TRUE(t.Equal(base::Time::FromUnix(1689352205, 0)));
}

// A Canon makernote IFD (offsets relative to the file) with the given
// entries, parsed by parseCanonMakernoteIFD.
cr3File parseMakernote(const std::function<void(TiffBuilder&, int)>& fill) {
  TiffBuilder tb;
  // Keeps the order in which fill adds entries, so a test can repeat a tag and know which one
  // comes first.
  tb.SetSorted(false);
  const int mn = tb.AddIFD();
  fill(tb, mn);
  static std::string keep;
  keep = tb.Build(mn);
  auto t = newTIFF(bytesOf(keep));
  cr3File m;
  m.parseCanonMakernoteIFD(*t, t->root());
  return m;
}

// An array of n zeros with the listed positions set. The length matters as much as the values,
// because the number of shorts in tag 0x4001 selects the layout.
std::vector<uint32_t> colorData(size_t n, std::initializer_list<std::pair<size_t, uint32_t>> set) {
  std::vector<uint32_t> v(n, 0);
  for (auto [i, x] : set) v[i] = x;
  return v;
}

TEST(Makernote, ColorDataVersions) {
  struct Case {
    std::vector<uint32_t> data;
    std::array<float, 4> camMul;
    std::array<int, 4> black;
    int average;
  };
  // Values are stored as R, G, G, B and land at indices 0, 1, 3, 2: 2000, 1024, 1030, 1500 becomes
  // {2000, 1024, 1500, 1030}. The average is taken over the four blacks, (510 + 512 + 514 + 516) /
  // 4 = 513. Extra non-zero values, such as the 9 at 329 or the 7 at 636, sit where that layout
  // must not read its black.
  const Case cases[] = {
      // 1816: WB at 71..74, black at 792..795 (R, G, G, B -> 0, 1, 3, 2).
      {colorData(1816, {{71, 2000}, {72, 1024}, {73, 1030}, {74, 1500}, {792, 510}, {793, 512}, {794, 514},
                        {795, 516}, {329, 9}}),
       {2000, 1024, 1500, 1030}, {510, 512, 516, 514}, 513},
      // Unknown count: nothing.
      {colorData(4000, {{71, 2000}, {105, 3}, {792, 510}}), {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
      // 582: WB only.
      {colorData(582, {{25, 1}, {26, 2}, {27, 3}, {28, 4}}), {1, 2, 4, 3}, {0, 0, 0, 0}, 0},
      // 3778 with value 0 = 65: black at 656.
      {colorData(3778, {{0, 65}, {656, 100}, {657, 100}, {658, 100}, {659, 100}, {636, 7}}), {0, 0, 0, 0},
       {100, 100, 100, 100}, 100},
      // 3973 otherwise: black at 636.
      {colorData(3973, {{0, 64}, {656, 100}, {636, 7}, {637, 7}, {638, 7}, {639, 7}}), {0, 0, 0, 0},
       {7, 7, 7, 7}, 7},
      // Black 0 at the main offset: the fallback offset fills it.
      {colorData(2024, {{343, 256}, {344, 256}, {345, 258}, {346, 258}}), {0, 0, 0, 0}, {256, 256, 258, 258},
       257},
      // 500 values or fewer: ignored whatever the layout.
      {colorData(500, {{25, 9}}), {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    cr3File m = parseMakernote([&](TiffBuilder& tb, int mn) { tb.Short(mn, 0x4001, c.data); });
    EXPECT_EQ(m.mn.camMul, c.camMul) << c.data.size();
    EXPECT_EQ(m.mn.channelBlack, c.black) << c.data.size();
    EXPECT_EQ(m.mn.averageBlack, c.average) << c.data.size();
  }
}

TEST(Makernote, LensSensorInfoMultishot) {
  cr3File m = parseMakernote([](TiffBuilder& tb, int mn) {
    tb.Ascii(mn, 0x0095, "EF100mm f/2.8L");
    tb.Ascii(mn, 0x0095, "second");
    // Width and height are values 1 and 2; the crop's left, top, right and bottom are values 5 to
    // 8.
    tb.Short(mn, 0x00E0, {34, 5568, 3708, 1, 1, 73, 39, 5541, 3705, 0, 0, 0, 0, 0, 0, 0, 0});
    tb.Short(mn, 0x4001, colorData(1816, {{71, 2000}, {72, 1000}, {73, 1000}, {74, 1500}}));
    tb.Long(mn, 0x4021, {1, 2});
  });
  // Of two lens entries the first one is kept.
  EXPECT_EQ(m.mn.lens, "EF100mm f/2.8L");
  EXPECT_TRUE(m.mn.hasSensorInfo);
  EXPECT_EQ(m.mn.sensorWidth, 5568);
  EXPECT_EQ(m.mn.sensorHeight, 3708);
  EXPECT_EQ(m.mn.cropL, 73);
  EXPECT_EQ(m.mn.cropT, 39);
  EXPECT_EQ(m.mn.cropR, 5541);
  EXPECT_EQ(m.mn.cropB, 3705);
  // The {1, 2} in tag 0x4021 sets all four multipliers to 1024 in place of the white balance from
  // 0x4001. The {1, 0} below is stored but leaves them at zero.
  EXPECT_EQ(m.mn.camMul, (std::array<float, 4>{1024, 1024, 1024, 1024}));

  cr3File short8 = parseMakernote([](TiffBuilder& tb, int mn) {
    // The bottom edge would be the ninth value, so the whole block is refused rather than partly
    // filled.
    tb.Short(mn, 0x00E0, {34, 5568, 3708, 1, 1, 73, 39, 5541});  // 8 values: ignored
    tb.Long(mn, 0x4021, {1, 0});
  });
  EXPECT_FALSE(short8.mn.hasSensorInfo);
  EXPECT_EQ(short8.mn.multishot, (std::array<uint32_t, 2>{1, 0}));
  EXPECT_EQ(short8.mn.camMul, (std::array<float, 4>{}));
}

TEST(DeriveSize, SensorTable) {
  struct Case {
    int W, H;
    bool even;
    int left, top, width, height, filters, cfaTop;
  };
  // With even margins an odd top moves down a row while the bottom edge stays: top 51 becomes 52
  // and the height falls from 3465 to 3464. cfaTop keeps the table's 51, so the colour pattern is
  // still counted from the original row.
  const Case cases[] = {
      {6192, 4060, false, 168, 52, 6000, 4000, 0, 52},  // the later of two rows
      {5344, 3516, true, 142, 52, 5202, 3464, 0, 51},   // odd top made even
      {5344, 3516, false, 142, 51, 5202, 3465, 0, 51},
      {4176, 3062, true, 96, 18, 4072, 3044, 0x49, 17},
      {1000, 800, true, 0, 0, 1000, 800, 0, 0},  // not in the table
  };
  for (const Case& c : cases) {
    cr3File m;
    m.evenMargins = c.even;
    m.deriveSize(c.W, c.H);
    EXPECT_EQ(m.leftMargin, c.left) << c.W;
    EXPECT_EQ(m.topMargin, c.top) << c.W;
    EXPECT_EQ(m.width, c.width) << c.W;
    EXPECT_EQ(m.height, c.height) << c.W;
    EXPECT_EQ(m.filters, c.filters) << c.W;
    EXPECT_EQ(m.cfaTop, c.cfaTop) << c.W;
  }
}

TEST(DeriveSize, MaskedStrips) {
  // 6192 x 4060, second row: m01 16, m03 48, m11 32, m13 0.
  cr3File m;
  m.evenMargins = true;
  m.deriveSize(6192, 4060);
  // Left strip: columns m11+2 .. left-m03-2; right strip: left+width+m11+2 .. W-m13.
  EXPECT_EQ(m.mask[0], (maskRect{52, 34, 4052, 168 - 48 - 2}));
  // The left edge works out at 6202, beyond the right edge at 6192, so this strip holds no pixels
  // and only the left one, columns 34 to 117, can be measured.
  EXPECT_EQ(m.mask[1], (maskRect{52, 168 + 6000 + 32 + 2, 4052, 6192}));
  EXPECT_TRUE(m.needMaskedPixels());
}

TEST(DeriveSize, MakernoteBlackAndSensorInfo) {
  cr3File m;
  m.mn.averageBlack = 512;
  m.deriveSize(1000, 800);
  // With a black level from the makernote, the first strip runs from column 2 to column 1 and is
  // empty, and no masked pixels are asked for.
  EXPECT_EQ(m.mask[0][3], 1);
  EXPECT_EQ(m.mask[0][1], 2);
  EXPECT_FALSE(m.needMaskedPixels());

  cr3File s;
  s.evenMargins = true;
  s.mn.averageBlack = 512;
  s.mn.hasSensorInfo = true;
  s.mn.sensorWidth = 1000;
  s.mn.sensorHeight = 800;
  s.mn.cropL = 61;
  s.mn.cropT = 33;
  s.mn.cropR = 999;
  s.mn.cropB = 799;
  // Only the left and top edges are rounded up to even, 61 to 62 and 33 to 34. Right and bottom
  // stay put, so the size shrinks to 937 x 765.
  s.deriveSize(1000, 800);
  EXPECT_EQ(s.leftMargin, 62);
  EXPECT_EQ(s.topMargin, 34);
  EXPECT_EQ(s.width, 999 - 62);
  EXPECT_EQ(s.height, 799 - 34);

  // A SensorInfo rectangle outside the frame falls back to the whole frame.
  s.mn.cropR = 2000;
  // Called again on the same object: margins and size from the first call must be replaced, not
  // kept.
  s.deriveSize(1000, 800);
  EXPECT_EQ(s.leftMargin, 0);
  EXPECT_EQ(s.width, 1000);
}

TEST(MaskedBlack, Measure) {
  cr3File m;
  m.rawW = 8;
  m.rawH = 4;
  m.mask[0] = {0, 0, 4, 2};
  std::vector<uint16_t> raw(32, 0);
  const std::array<std::array<int, 2>, 2> idx = {{{0, 1}, {3, 2}}};
  EXPECT_FALSE(m.maskedBlack(raw, idx));  // all zero
  for (int y = 0; y < 4; y++) {
    // The y / 2 term makes rows 2 and 3 one higher. Under the two-column mask each index gets two
    // samples, for index 0 the values 100 and 101, whose mean of 100.5 comes out as 100.
    for (int x = 0; x < 8; x++) raw[y * 8 + x] = static_cast<uint16_t>(100 + 10 * idx[y & 1][x & 1] + y / 2);
  }
  auto b = m.maskedBlack(raw, idx);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::array<int, 4>{100, 110, 120, 130}));
  // A mask that covers only even columns leaves indices 1 and 2 uncounted.
  m.mask[0] = {0, 0, 4, 1};
  // One index without samples is enough to make the whole measurement unusable.
  EXPECT_FALSE(m.maskedBlack(raw, idx));
  // Masks are clipped to the frame.
  m.mask[0] = {-5, -5, 100, 100};
  // Clipping leaves rows 0 to 3 and columns 0 to 7, the whole frame, so all four indices are
  // counted again.
  EXPECT_TRUE(m.maskedBlack(raw, idx));
}

}  // namespace
}  // namespace pelorin::raw
