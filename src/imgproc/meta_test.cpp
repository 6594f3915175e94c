/*
 * Checks how a FileMeta is turned into an EXIF block, an XMP packet and the JPEG segments that
 * carry both. The tests fill in a FileMeta, serialise it, and read the bytes back through string
 * searches for XMP or metacheck::WalkEXIF for EXIF, so that they compare plain values. The readers
 * return "<absent>" for a missing property, which lets a table of cases treat absence as one more
 * expected value. The text, rational, date and IFD layout helpers are also tested directly, down
 * to single bytes and size limits. The last tests hand the output to exiftool, exiv2 and xmllint
 * and are skipped where those tools are not installed.
 */
#include "imgproc/meta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "base/sink.h"
#include "base/testing/testutil.h"
#include "imgproc/meta_check.h"
#include "pjpeg/writer.h"

namespace pelorin::imgproc {
namespace {

using base::Time;
namespace tu = pelorin::testutil;

// Ends in a slash because file names are appended to it directly.
const std::string kTestdata = std::string(PELORIN_SOURCE_DIR) + "/testdata/imgproc/";

std::string hex(std::string_view b) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative when widened for
  // "%02x"; 0xff has to print as two digits.
  for (unsigned char c : b) out += base::Sprintf("%02x", c);
  return out;
}

// Compares got with a golden file; PELORIN_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& name, const std::string& got) {
  EXPECT_EQ(got, tu::golden(kTestdata + name, got)) << name;
}

// The value of XMP attribute name, or "<absent>".
std::string attr(const std::string& xmp, std::string_view name) {
  // The newline and space tie the match to the start of an attribute line, and the =" ends the
  // name, so a name that is merely part of a longer one does not match.
  const std::string key = "\n " + std::string(name) + "=\"";
  const size_t p = xmp.find(key);
  if (p == std::string::npos) return "<absent>";
  const size_t b = p + key.size();
  // The value comes back still escaped. Stopping at the next quote is right because a quote inside
  // a value is written as &#34;.
  return xmp.substr(b, xmp.find('"', b) - b);
}

// The text between open and close, or "<absent>".
std::string element(const std::string& xmp, std::string_view open, std::string_view close) {
  const size_t p = xmp.find(open);
  if (p == std::string::npos) return "<absent>";
  const size_t b = p + open.size();
  // With no closing text, find returns npos and substr runs to the end of the packet, so a missing
  // end tag shows up as a failed comparison and not as "<absent>".
  return xmp.substr(b, xmp.find(close, b) - b);
}
// Reads a language alternative through its x-default item. The text is returned as written in the
// packet, escapes included.
std::string alt(const std::string& xmp, std::string_view name) {
  return element(xmp, "<" + std::string(name) + "><rdf:Alt><rdf:li xml:lang=\"x-default\">",
                 "</rdf:li></rdf:Alt></" + std::string(name) + ">");
}

// A structural problem is reported with EXPECT, so the calling test goes on with whatever WalkEXIF
// has filled in and may report further failures after the first.
metacheck::EXIFBlock walk(const FileMeta& m) {
  metacheck::EXIFBlock b;
  const std::string problem = metacheck::WalkEXIF(m.EXIF(), &b);
  EXPECT_EQ(problem, "");
  return b;
}

// The text of an ASCII entry without its NUL, or "<absent>".
std::string ascii(const metacheck::IFD& ifd, uint16_t tag) {
  const auto it = ifd.find(tag);
  if (it == ifd.end()) return "<absent>";
  EXPECT_EQ(it->second.typ, 2) << tag;
  // The last byte is dropped without a look at its value; EXIFEntries checks on the tag list that
  // it is a NUL.
  return it->second.value.substr(0, it->second.value.size() - 1);
}

// Several tests and the golden file meta_full.xmp depend on these exact values. The three dates
// have three different offsets (+01:00, -05:00 and UTC) so that a conversion to another zone would
// show, and the third keyword repeats the first in another letter case so that it must be dropped.
FileMeta fullMeta() {
  FileMeta m;
  m.Title = "Harbour at dusk";
  m.Description = "Fishing boats & nets at \"low\" tide";
  m.Artist = "Ana Souza";
  m.Copyright = "\u00a9 2026 Ana Souza";
  m.Email = "ana@example.org";
  m.URL = "https://example.org/ana";
  m.Make = "Canon";
  m.Model = "Canon EOS R5";
  m.Software = "Pelorin AI";
  m.Original = Time::Date(1986, 7, 14, 18, 30, 5, 0, 3600, "");
  m.OriginalPrecision = 0;
  m.Digitized = Time::Date(2026, 12, 16, 9, 15, 30, 0, -5 * 3600, "");
  m.Modified = Time::Date(2026, 12, 16, 14, 20, 0, 0);
  m.Rating = 4;
  m.Label = "Red";
  m.Keywords = {"harbour", "boats", "Harbour"};
  m.Film = "Kodak Portra 400";
  m.LensMake = "Canon";
  m.LensModel = "RF 100mm F2.8 L Macro IS USM";
  m.FocalLength = 50;
  m.FNumber = 2.8;
  return m;
}

// ---------------------------------------------------------------------------
// Golden files.

TEST(Meta, EmptyEXIFGolden) {
  // The 44 bytes are 8 for the header and 18 for each of two IFDs: a 2-byte count, one 12-byte
  // entry and a 4-byte next offset. The second IFD therefore starts at 8 + 18 = 26, or 0x1a.
  const std::string e = FileMeta{}.EXIF();
  ASSERT_EQ(e.size(), 44u);
  // Header | IFD0 at 8: one entry, 34665 LONG 1 -> 26 | Exif IFD at 26: one
  // entry, 36864 UNDEFINED 4 "0232".
  EXPECT_EQ(hex(e),
            "49492a0008000000"
            "0100" "6987" "0400" "01000000" "1a000000" "00000000"
            "0100" "0090" "0700" "04000000" "30323332" "00000000");
  // Newlines at the end of the golden file are stripped, since the hex string it is compared with
  // has none.
  std::string golden = tu::readFile(kTestdata + "meta_empty_exif.hex");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(hex(e), golden);
  // Even with no field set, the pointer to the Exif IFD and the version entry are written, so
  // neither IFD is empty.
  const auto b = walk(FileMeta{});
  EXPECT_EQ(b.ifd0.size(), 1u);
  EXPECT_EQ(b.exif.size(), 1u);
}

TEST(Meta, XMPGoldens) {
  const std::string empty = FileMeta{}.XMP();
  expectGolden("meta_empty.xmp", empty);
  expectGolden("meta_full.xmp", fullMeta().XMP());
  // No properties, only the frame and 20 padding lines of 99 spaces.
  EXPECT_EQ(empty.find("\n xmp:"), std::string::npos);
  // Looks for a newline followed by 20 spaces, which is the start of a padding line.
  EXPECT_NE(empty.find(std::string(20, ' ').insert(0, "\n")), std::string::npos);
  // The three bytes in the begin attribute are U+FEFF in UTF-8, by which a reader can tell the
  // packet's encoding.
  EXPECT_TRUE(empty.starts_with("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"));
  EXPECT_TRUE(empty.ends_with(std::string(99, ' ') + "\n<?xpacket end=\"w\"?>"));
  EXPECT_EQ(metacheck::CheckXML(empty), "");
  EXPECT_EQ(metacheck::CheckXML(fullMeta().XMP()), "");
}

TEST(Meta, NamespaceOrder) {
  const std::string x = FileMeta{}.XMP();
  // Two of these URIs are the beginning of a longer one in the list (the one ending in rights/ and
  // the one ending in aux/). They carry the closing quote of the attribute so that find cannot
  // stop at the longer URI instead.
  const char* uris[] = {"http://purl.org/dc/elements/1.1/",     "http://ns.adobe.com/xap/1.0/\"",
                        "http://ns.adobe.com/xap/1.0/rights/",  "http://ns.adobe.com/photoshop/1.0/",
                        "http://ns.adobe.com/exif/1.0/\"",      "http://ns.adobe.com/tiff/1.0/",
                        "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "http://cipa.jp/exif/1.0/",
                        "http://ns.adobe.com/exif/1.0/aux/"};
  size_t last = 0;
  for (const char* u : uris) {
    const size_t p = x.find(u);
    ASSERT_NE(p, std::string::npos) << u;
    EXPECT_GT(p, last) << u;
    last = p;
  }
}

// ---------------------------------------------------------------------------
// Text helpers.

TEST(Meta, Clean) {
  const std::string ell = "\u2026";
  struct Case {
    std::string in;
    int max;
    std::string want;
  } cases[] = {
      {"plain", 512, "plain"},
      {"  \t padded \r\n", 512, "padded"},
      {"a\tb\nc\rd", 512, "a b c d"},
      {std::string("a\x00\x01\x1f\x7f" "b", 6), 512, "ab"},
      {"bad \xff\xfe utf-8 \xc3(", 512, "bad  utf-8 ("},
      {"\xed\xa0\x80surrogate", 512, "surrogate"},      // UTF-16 surrogate is not UTF-8
      {"x\xef\xbf\xbe\xef\xbf\xbfy", 512, "xy"},         // U+FFFE, U+FFFF
      {"keep \xef\xbf\xbd", 512, "keep \xef\xbf\xbd"},   // a real U+FFFD stays
      {"\u00a0nbsp\u3000", 512, "nbsp"},                 // Unicode white space trims
      {"abcdefgh", 5, "abcde" + ell},
      {"abc  defgh", 5, "abc" + ell},                    // trimmed before the ellipsis
      {"abcd\u00e9fg", 5, "abcd" + ell},                 // cut inside é moves back
      {"ab\u20acxyz", 4, "ab" + ell},                    // inside a 3-byte character
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 0, "abcdefg"},                         // max 0: no limit
      {"", 512, ""},
  };
  // The input is quoted in the failure message because many of the cases differ in characters that
  // do not print.
  for (const Case& c : cases) EXPECT_EQ(clean(c.in, c.max), c.want) << base::GoQuote(c.in) << " " << c.max;
}

TEST(Meta, ExifText) {
  // The sign becomes three ASCII characters, while & and < stay as they are because EXIF text is
  // not markup.
  EXPECT_EQ(exifText("\u00a9 2026 A & B <x>", 512), "(c) 2026 A & B <x>");
  EXPECT_EQ(exifText(" \u00a9\u00a9 ", 512), "(c)(c)");
  // Cleaned first, then replaced: the cut counts the two-byte sign.
  EXPECT_EQ(exifText("\u00a9abcdef", 4), "(c)ab\u2026");
}

// The denominator is fixed at 100 and the numerator is the value times 100, rounded with halves
// going up: 1.994 gives 199.4 and so 199, 0.125 gives 12.5 and so 13, where rounding halves to
// even would give 12. A value too large for 32 bits is held at 0xFFFFFFFF.
TEST(Meta, RationalTag) {
  struct Case {
    double v;
    uint32_t num;
  } cases[] = {{2.8, 280}, {50, 5000}, {0.125, 13}, {1.994, 199}, {1.995, 200}, {1e300, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    const tiffTag t = rationalTag(33437, c.v);
    EXPECT_EQ(t.tag, 33437);
    EXPECT_EQ(t.typ, 5);
    EXPECT_EQ(t.count, 1u);
    // ASSERT stops the test here, since the two reads below need all eight bytes: numerator at 0,
    // denominator at 4, both little-endian.
    ASSERT_EQ(t.data.size(), 8u);
    EXPECT_EQ(base::LE32(tu::bytesOf(t.data), 0), c.num) << c.v;
    EXPECT_EQ(base::LE32(tu::bytesOf(t.data), 4), 100u);
  }
}

// Precision 0 gives the full time, 1 the day, 2 the month and 3 the year. The half second is
// dropped, not rounded, and the result carries no zone offset.
TEST(Meta, XmpDate) {
  // 23:45:06 at -03:00 is already the next day in UTC; the own zone counts.
  const Time t = Time::Date(1999, 12, 31, 23, 45, 6, 500000000, -3 * 3600, "");
  EXPECT_EQ(xmpDate(t, 0), "1999-12-31T23:45:06");
  EXPECT_EQ(xmpDate(t, 1), "1999-12-31");
  EXPECT_EQ(xmpDate(t, 2), "1999-12");
  EXPECT_EQ(xmpDate(t, 3), "1999");
  // A precision outside 0 to 3 falls back to the full time.
  EXPECT_EQ(xmpDate(t, 7), "1999-12-31T23:45:06");
  EXPECT_EQ(xmpDate(t, -1), "1999-12-31T23:45:06");
}

// ---------------------------------------------------------------------------
// IFD layout.

tiffTag entry(uint16_t tag, uint16_t typ, uint32_t count, std::string data) {
  // The empty last member means there is no sub-IFD callback, so layoutIFD takes data as the value
  // of the entry.
  return tiffTag{tag, typ, count, std::move(data), {}};
}

TEST(Meta, LayoutIFD) {
  std::vector<uint32_t> subOffsets;
  tiffTag sub;
  sub.tag = 500;
  sub.typ = 99;  // ignored: a sub-IFD entry is always LONG, count 1
  sub.count = 7;
  // The callback is given the absolute offset at which its bytes will land, which a nested IFD
  // needs in order to compute offsets of its own.
  sub.sub = [&](uint32_t off) {
    subOffsets.push_back(off);
    return std::string("SUB");  // odd length: the next value gets a pad byte
  };
  // Given out of order, at base 100: the area starts at 100 + 2 + 5*12 + 4.
  const std::string b = layoutIFD({entry(700, 1, 5, "ABCDE"), sub, entry(300, 2, 2, std::string("x\0", 2)),
                                   entry(200, 7, 5, "12345"), entry(400, 3, 1, std::string("\x07\x00", 2))},
                                  100);
  // Entries come out sorted by tag, as TIFF requires, and values of more than four bytes follow in
  // the same order. The first value fills 166 to 170 and a pad moves the next to 172; "SUB" fills
  // 172 to 174 and a pad moves the last to 176. The last value is odd too, but nothing follows it,
  // so it gets no pad.
  EXPECT_EQ(hex(b),
            "0500"
            "c800" "0700" "05000000" "a6000000"   // 200 UNDEFINED 5 at 166
            "2c01" "0200" "02000000" "78000000"   // 300 ASCII "x\0" inline, zero-filled
            "9001" "0300" "01000000" "07000000"   // 400 SHORT 7 inline
            "f401" "0400" "01000000" "ac000000"   // 500 sub-IFD: LONG 1 -> 172 (after a pad)
            "bc02" "0100" "05000000" "b0000000"   // 700 BYTE 5 at 176 (after a pad)
            "00000000"                            // no next IFD
            "3132333435" "00" "535542" "00" "4142434445");
  // One element in the list shows that the callback ran once, and that it saw the offset after the
  // pad, 172, rather than 171.
  EXPECT_EQ(subOffsets, std::vector<uint32_t>{172});

  // Exactly four bytes stay inline; nothing is padded when nothing is out of line.
  EXPECT_EQ(hex(layoutIFD({entry(1, 4, 1, std::string("\x01\x02\x03\x04", 4))}, 8)),
            "0100" "0100" "0400" "01000000" "01020304" "00000000");
  // With no entries there remain the 2-byte count and the 4-byte next offset.
  EXPECT_EQ(hex(layoutIFD({}, 8)), "0000" "00000000");
}

// One entry takes 2 + 12 + 4 = 18 bytes, so the value starts 18 bytes after the base. From
// 0xFFFFFFE0 that is 0xFFFFFFF2, with 14 bytes left below 2^32 for a value of 64. From 0xFFFFFFE6
// the block of 18 + 8 = 26 bytes ends exactly at 2^32.
TEST(Meta, LayoutIFDRefuses32BitOverflow) {
  // An IFD near the end of the 32-bit range whose value would pass 2^32.
  const std::string err = tu::errorText([] { layoutIFD({entry(1, 1, 64, std::string(64, 'v'))}, 0xFFFFFFE0u); });
  EXPECT_EQ(err, "tiff: image too large to write");
  // A block that ends exactly at 4 GiB still fits; two bytes more do not.
  EXPECT_NO_THROW(layoutIFD({entry(1, 1, 8, std::string(8, 'v'))}, 0xFFFFFFE6u));
  EXPECT_EQ(tu::errorText([] { layoutIFD({entry(1, 1, 8, std::string(8, 'v'))}, 0xFFFFFFE8u); }),
            "tiff: image too large to write");
}

// ---------------------------------------------------------------------------
// EXIF.

TEST(Meta, EXIFEntries) {
  const FileMeta m = fullMeta();
  const auto b = walk(m);
  EXPECT_EQ(ascii(b.ifd0, 270), "Fishing boats & nets at \"low\" tide");  // written as is
  EXPECT_EQ(ascii(b.ifd0, 271), "Canon");
  EXPECT_EQ(ascii(b.ifd0, 272), "Canon EOS R5");
  EXPECT_EQ(ascii(b.ifd0, 305), "Pelorin AI");
  EXPECT_EQ(ascii(b.ifd0, 306), "2026:12:16 14:20:00");
  EXPECT_EQ(ascii(b.ifd0, 315), "Ana Souza");
  EXPECT_EQ(ascii(b.ifd0, 33432), "(c) 2026 Ana Souza");
  // The count catches entries that should not be there: seven texts and the pointer to the Exif
  // IFD. Title, keywords, rating and contact data have no entry in this IFD.
  EXPECT_EQ(b.ifd0.size(), 8u);
  // Dates in their own zones.
  EXPECT_EQ(ascii(b.exif, 36867), "1986:07:14 18:30:05");
  EXPECT_EQ(ascii(b.exif, 36868), "2026:12:16 09:15:30");
  EXPECT_EQ(b.exif.at(36864).value, "0232");
  EXPECT_EQ(b.exif.at(36864).typ, 7);
  // Little-endian: 18 01 is 0x0118 = 280, and 64 is 100.
  EXPECT_EQ(hex(b.exif.at(33437).value), "1801000064000000");  // 280/100
  EXPECT_EQ(hex(b.exif.at(37386).value), "8813000064000000");  // 5000/100
  EXPECT_EQ(ascii(b.exif, 42035), "Canon");
  EXPECT_EQ(ascii(b.exif, 42036), "RF 100mm F2.8 L Macro IS USM");
  EXPECT_EQ(b.exif.size(), 7u);

  // The tag lists in their table order, ASCII counts = bytes + 1.
  std::vector<uint16_t> tags;
  // The walked IFDs are looked up by tag and do not show the order in which entries were listed,
  // so the lists are read here directly.
  for (const tiffTag& t : m.ifd0Tags()) {
    tags.push_back(t.tag);
    if (t.typ == 2) {
      EXPECT_EQ(t.count, t.data.size());
      EXPECT_EQ(t.data.back(), '\0');
    }
  }
  EXPECT_EQ(tags, (std::vector<uint16_t>{270, 271, 272, 305, 306, 315, 33432, 34665}));
  tags.clear();
  for (const tiffTag& t : m.exifTags()) tags.push_back(t.tag);
  // This list is not in ascending order, since 33437 comes after 36868; layoutIFD does the
  // sorting, so the tables need not.
  EXPECT_EQ(tags, (std::vector<uint16_t>{36864, 36867, 36868, 33437, 37386, 42035, 42036}));
}

TEST(Meta, EXIFLeavesOutEmptyAndUnknown) {
  FileMeta m;
  m.Make = " \t\x01 ";  // cleans to nothing
  // A negative number and a NaN both count as unknown and leave no entry, just like a field that
  // was not set.
  m.FNumber = -1;
  m.FocalLength = std::nan("");
  m.Original = Time::Date(2001, 2, 3, 4, 5, 6, 0);
  for (int precision : {0, 1, 2, 3}) {
    m.OriginalPrecision = precision;
    const auto b = walk(m);
    EXPECT_EQ(b.ifd0.size(), 1u);
    // An EXIF date entry has to name a day. Precision 2 (month) and 3 (year) therefore leave the
    // entry out, while precision 1 still writes it.
    EXPECT_EQ(b.exif.count(36867), precision <= 1 ? 1u : 0u) << precision;
    EXPECT_EQ(b.exif.count(33437) + b.exif.count(37386), 0u);
  }
}

TEST(Meta, LongDescriptionIsCut) {
  FileMeta m;
  // One byte over 4000 would be enough to force a cut; the ellipsis is added after the 4000 bytes
  // that are kept. EXIF and XMP are held to the same limit.
  m.Description = std::string(5000, 'd');
  const std::string want = std::string(4000, 'd') + "\u2026";
  EXPECT_EQ(ascii(walk(m).ifd0, 270), want);
  EXPECT_EQ(alt(m.XMP(), "dc:description"), want);
  // A cut inside a multi-byte character moves back to its start.
  m.Description = std::string(3999, 'd') + "\u00e9" + std::string(1000, 'e');
  EXPECT_EQ(ascii(walk(m).ifd0, 270), std::string(3999, 'd') + "\u2026");
  // The other texts are cut at 512.
  m.Make = std::string(600, 'm');
  EXPECT_EQ(ascii(walk(m).ifd0, 271), std::string(512, 'm') + "\u2026");
  EXPECT_EQ(attr(m.XMP(), "tiff:Make"), std::string(512, 'm') + "\u2026");
}

// One notice is written in two forms: EXIF gets "(c)", XMP keeps the sign itself. The Marked
// attribute depends on the notice after cleaning, not on the raw field.
TEST(Meta, CopyrightSign) {
  FileMeta m;
  m.Copyright = "\u00a9 2026 Ana";
  EXPECT_EQ(ascii(walk(m).ifd0, 33432), "(c) 2026 Ana");
  const std::string x = m.XMP();
  EXPECT_EQ(alt(x, "dc:rights"), "\u00a9 2026 Ana");
  EXPECT_EQ(attr(x, "xmpRights:Marked"), "True");
  // A notice that cleans to nothing marks nothing.
  m.Copyright = "\x01\x02 \t";
  EXPECT_EQ(attr(m.XMP(), "xmpRights:Marked"), "<absent>");
  EXPECT_EQ(alt(m.XMP(), "dc:rights"), "<absent>");
  EXPECT_EQ(ascii(walk(m).ifd0, 33432), "<absent>");
}

// ---------------------------------------------------------------------------
// XMP.

TEST(Meta, XMPAttributes) {
  const std::string x = fullMeta().XMP();
  EXPECT_EQ(attr(x, "xmp:CreatorTool"), "Pelorin AI");
  // Modified feeds both ModifyDate and MetadataDate. Its UTC offset is written as Z.
  EXPECT_EQ(attr(x, "xmp:ModifyDate"), "2026-12-16T14:20:00Z");
  EXPECT_EQ(attr(x, "xmp:MetadataDate"), "2026-12-16T14:20:00Z");
  // Original feeds three attributes, each without a zone offset, whereas Digitized and Modified
  // carry theirs.
  EXPECT_EQ(attr(x, "xmp:CreateDate"), "1986-07-14T18:30:05");
  EXPECT_EQ(attr(x, "photoshop:DateCreated"), "1986-07-14T18:30:05");
  EXPECT_EQ(attr(x, "exif:DateTimeOriginal"), "1986-07-14T18:30:05");
  EXPECT_EQ(attr(x, "exif:DateTimeDigitized"), "2026-12-16T09:15:30-05:00");
  EXPECT_EQ(attr(x, "xmp:Rating"), "4");
  EXPECT_EQ(attr(x, "exif:FNumber"), "280/100");
  EXPECT_EQ(attr(x, "exif:FocalLength"), "5000/100");
  // The make is put in front because the model does not already begin with it.
  EXPECT_EQ(attr(x, "aux:Lens"), "Canon RF 100mm F2.8 L Macro IS USM");
  EXPECT_EQ(attr(x, "photoshop:Credit"), "Ana Souza");
  // The attributes come in table order.
  const char* order[] = {"xmp:CreatorTool",     "xmp:ModifyDate",       "xmp:MetadataDate", "xmp:CreateDate",
                         "photoshop:DateCreated", "exif:DateTimeOriginal", "exif:DateTimeDigitized",
                         "xmp:Rating",          "xmp:Label",            "tiff:Make",        "tiff:Model",
                         "photoshop:Credit",    "exifEX:LensMake",      "exifEX:LensModel", "aux:Lens",
                         "exif:FocalLength",    "exif:FNumber",         "xmpRights:Marked"};
  // Each name has to be found after the one before it, so inserting or moving an attribute in the
  // writer means changing the list above as well.
  size_t last = 0;
  for (const char* name : order) {
    const size_t p = x.find("\n " + std::string(name) + "=\"");
    ASSERT_NE(p, std::string::npos) << name;
    EXPECT_GT(p, last) << name;
    last = p;
  }
  // Pins the seam between the two parts of the description: the last attribute closes the start
  // tag on its own line, and dc:creator is the first child element.
  EXPECT_NE(x.find("xmpRights:Marked=\"True\">\n<dc:creator>"), std::string::npos);
}

TEST(Meta, MonthPrecision) {
  FileMeta m;
  // Midnight on 1 June at +02:00 is still 31 May in UTC, so a conversion to UTC would give
  // 1975-05.
  m.Original = Time::Date(1975, 6, 1, 0, 0, 0, 0, 7200, "");
  m.OriginalPrecision = 2;
  const std::string x = m.XMP();
  for (const char* name : {"xmp:CreateDate", "photoshop:DateCreated", "exif:DateTimeOriginal"}) {
    EXPECT_EQ(attr(x, name), "1975-06") << name;
  }
  EXPECT_EQ(walk(m).exif.count(36867), 0u);
}

TEST(Meta, Rating) {
  // Values above 5 are lowered to 5. Zero and negative values mean no rating, so the attribute is
  // left out rather than written as 0.
  struct Case {
    int rating;
    std::string want;
  } cases[] = {{7, "5"}, {5, "5"}, {1, "1"}, {0, "<absent>"}, {-3, "<absent>"}};
  for (const Case& c : cases) {
    FileMeta m;
    m.Rating = c.rating;
    EXPECT_EQ(attr(m.XMP(), "xmp:Rating"), c.want) << c.rating;
  }
}

TEST(Meta, LensName) {
  // The make is left off when the model begins with it in any letter case, and the model then
  // keeps its own spelling. The case with the accented capital would repeat the make if letters
  // were compared by ASCII rules alone.
  struct Case {
    std::string make, model, want;
  } cases[] = {
      {"Canon", "Canon EF 50mm f/1.8", "Canon EF 50mm f/1.8"},    // already begins with the make
      {"canon", "CANON EF 50mm", "CANON EF 50mm"},                // in any letter case
      {"Nikon", "AF-S 50mm f/1.8G", "Nikon AF-S 50mm f/1.8G"},
      {"  Zeiss ", " Planar 50 ", "Zeiss Planar 50"},             // both trimmed
      {"", "Helios 44-2", "Helios 44-2"},
      {"Leica", "", "Leica"},
      {"\u00c9CLAIR", "\u00e9clair 25mm", "\u00e9clair 25mm"},    // Unicode letter case
      {"", "", "<absent>"},
  };
  for (const Case& c : cases) {
    FileMeta m;
    m.LensMake = c.make;
    m.LensModel = c.model;
    EXPECT_EQ(attr(m.XMP(), "aux:Lens"), c.want) << c.make << "|" << c.model;
  }
}

// Returns the keywords in packet order, still escaped, and an empty list when there is no subject
// element.
std::vector<std::string> keywords(const std::string& xmp) {
  std::vector<std::string> out;
  std::string bag = element(xmp, "<dc:subject><rdf:Bag>", "</rdf:Bag></dc:subject>\n");
  if (bag == "<absent>") return out;
  // The step of 8 is the length of "<rdf:li>". A keyword that contains this text itself is written
  // with &lt; and cannot be taken for the start of an item.
  for (size_t p = 0; (p = bag.find("<rdf:li>", p)) != std::string::npos;) {
    p += 8;
    out.push_back(bag.substr(p, bag.find("</rdf:li>", p) - p));
  }
  return out;
}

// Keywords are trimmed, empty ones dropped, and repeats in another letter case removed, with the
// first spelling kept: three forms of Harbour leave one. The Unicode pair shows that the
// comparison goes beyond ASCII.
TEST(Meta, Keywords) {
  FileMeta m;
  m.Keywords = {"Harbour", "", "  ", "harbour", "HARBOUR ", "Boats\t", "\u00c4rzte", "\u00e4RZTE", "kodak portra 400",
                "a<b"};
  // The film is added after the keywords and passes through the same check for repeats. Here it is
  // dropped, and the lower-case spelling from the list stays.
  m.Film = "Kodak Portra 400";
  EXPECT_EQ(keywords(m.XMP()),
            (std::vector<std::string>{"Harbour", "Boats", "\u00c4rzte", "kodak portra 400", "a&lt;b"}));
  // The film alone is a keyword.
  m.Keywords.clear();
  EXPECT_EQ(keywords(m.XMP()), std::vector<std::string>{"Kodak Portra 400"});
  // Of 150 distinct keywords the first 100 are kept; the film is the 151st.
  m.Keywords.clear();
  for (int i = 0; i < 150; ++i) m.Keywords.push_back(base::Sprintf("kw%03d", i));
  const auto kept = keywords(m.XMP());
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "kw000");
  EXPECT_EQ(kept.back(), "kw099");
  // None at all: no subject element.
  EXPECT_EQ(FileMeta{}.XMP().find("dc:subject>"), std::string::npos);
}

TEST(Meta, ContactBlock) {
  struct Case {
    // Holds the inner markup as written in the packet, so & appears as &amp;. "<absent>" means
    // that the whole contact block is missing.
    std::string email, url, want;
  } cases[] = {
      {"", "", "<absent>"},
      {"a@b.org", "", "<Iptc4xmpCore:CiEmailWork>a@b.org</Iptc4xmpCore:CiEmailWork>"},
      {"", "https://b.org/?x=1&y=2", "<Iptc4xmpCore:CiUrlWork>https://b.org/?x=1&amp;y=2</Iptc4xmpCore:CiUrlWork>"},
      // Given but cleaned to nothing: the element is still written, empty.
      {"\x01", "", "<Iptc4xmpCore:CiEmailWork></Iptc4xmpCore:CiEmailWork>"},
      {"a@b.org", "b.org", "<Iptc4xmpCore:CiEmailWork>a@b.org</Iptc4xmpCore:CiEmailWork>"
                            "<Iptc4xmpCore:CiUrlWork>b.org</Iptc4xmpCore:CiUrlWork>"},
  };
  for (const Case& c : cases) {
    FileMeta m;
    m.Email = c.email;
    m.URL = c.url;
    const std::string x = m.XMP();
    EXPECT_EQ(element(x, "<Iptc4xmpCore:CreatorContactInfo rdf:parseType=\"Resource\">",
                      "</Iptc4xmpCore:CreatorContactInfo>\n"),
              c.want)
        << c.email << "|" << c.url;
    EXPECT_EQ(metacheck::CheckXML(x), "");
  }
}

TEST(Meta, HostileTextEscapedInXMPAndAsIsInEXIF) {
  FileMeta m;
  m.Title = "a<b & \"c\" 'd' >e";
  // Carriage return, line feed and tab give three spaces, as runs are not collapsed. Of the escape
  // sequence just the ESC byte goes; "[0m" is ordinary text and stays.
  m.Artist = "line1\nline2\r\n\tend\x1b[0m";
  m.Label = "<script>";
  const std::string x = m.XMP();
  EXPECT_EQ(alt(x, "dc:title"), "a&lt;b &amp; &#34;c&#34; &#39;d&#39; &gt;e");
  EXPECT_EQ(attr(x, "xmp:Label"), "&lt;script&gt;");
  EXPECT_EQ(attr(x, "photoshop:Credit"), "line1 line2   end[0m");  // one line, no ESC
  EXPECT_EQ(ascii(walk(m).ifd0, 315), "line1 line2   end[0m");
  EXPECT_EQ(metacheck::CheckXML(x), "");
}

// ---------------------------------------------------------------------------
// JPEG segments.

// The size of an XMP packet before its padding and trailer.
size_t bodySize(const FileMeta& m) {
  // Measures the part that decides about padding. The trailer is subtracted in both cases, and the
  // 2000 bytes of padding (20 lines of 99 spaces and a newline) when a padding line is found.
  const std::string x = m.XMP();
  size_t n = x.size() - std::strlen("<?xpacket end=\"w\"?>");
  if (x.find(std::string(99, ' ') + "\n") != std::string::npos) n -= 2000;
  return n;
}

// A FileMeta whose XMP packet measures body bytes (55000 to 65535) before
// its padding: 100 keywords of escaped "&" and a plain description.
FileMeta metaWithBody(size_t body) {
  FileMeta m;
  // The description is cut at 4000 bytes, so the bulk must come from the keywords. The 20 bytes
  // are the item's tags (8 + 9) and a 3-digit number, and each & is written as the 5 bytes of
  // &amp;. For a body of 60000 this gives (56000 / 100 - 20) / 5 = 108, or 56000 bytes of items;
  // whatever the divisions drop is made up by the description.
  const size_t amps = ((body - 4000) / 100 - 20) / 5;  // each keyword is 20 + 5*amps bytes
  // The number in front keeps the keywords distinct, as repeats would be removed, and 100 is the
  // most that are kept.
  for (int i = 0; i < 100; ++i) m.Keywords.push_back(base::Sprintf("%03d", i) + std::string(amps, '&'));
  const size_t now = bodySize(m);
  const size_t frame =
      std::strlen("<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\"></rdf:li></rdf:Alt></dc:description>\n");
  // The description has to fill the gap exactly, one byte per letter with no escaping. It must
  // have at least 1 byte, or its element would be missing, and at most 4000, or it would be cut
  // and gain an ellipsis.
  EXPECT_LT(now + frame, body);
  EXPECT_LE(body, now + frame + 4000);
  m.Description = std::string(body - now - frame, 'd');
  EXPECT_EQ(bodySize(m), body);
  return m;
}

TEST(Meta, Padding) {
  const std::string trailer = "<?xpacket end=\"w\"?>";
  const std::string empty = FileMeta{}.XMP();
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += std::string(99, ' ') + "\n";
  EXPECT_TRUE(empty.ends_with("</rdf:RDF></x:xmpmeta>\n" + lines + trailer));
  // Below 60000 bytes 20 lines of 99 spaces are added; from 60000 none.
  const std::string padded = metaWithBody(59999).XMP();
  // The threshold looks at the size before padding, so the packet gets smaller when it is crossed:
  // 59999 + 2000 + 19 = 62018 bytes here, against 60000 + 19 = 60019 below.
  EXPECT_EQ(padded.size(), 59999 + 2000 + trailer.size());
  EXPECT_TRUE(padded.ends_with("</rdf:RDF></x:xmpmeta>\n" + lines + trailer));
  const std::string bare = metaWithBody(60000).XMP();
  EXPECT_EQ(bare.size(), 60000 + trailer.size());
  EXPECT_TRUE(bare.ends_with("</rdf:RDF></x:xmpmeta>\n" + trailer));
  EXPECT_EQ(metacheck::CheckXML(bare), "");
}

TEST(Meta, JPEGSegments) {
  const FileMeta m = fullMeta();
  const std::string s = m.jpegSegments();
  const std::string e = m.EXIF(), x = m.XMP();
  // Each segment starts with a 2-byte marker and a 2-byte length. Then come 6 bytes of EXIF header
  // or 29 bytes of XMP namespace, its closing NUL included.
  ASSERT_EQ(s.size(), 4 + 6 + e.size() + 4 + 29 + x.size());
  // The length field counts itself and the header but not the marker: 2 + 6 for EXIF, 2 + 29 = 31
  // for XMP below.
  EXPECT_EQ(hex(s.substr(0, 4)), "ffe1" + base::Sprintf("%04x", e.size() + 8));
  // The explicit length is needed because the header ends in two NUL bytes, at which a plain
  // literal would stop.
  EXPECT_EQ(s.substr(4, 6), std::string("Exif\0\0", 6));
  EXPECT_EQ(s.substr(10, e.size()), e);
  const std::string xs = s.substr(10 + e.size());
  EXPECT_EQ(hex(xs.substr(0, 4)), "ffe1" + base::Sprintf("%04x", x.size() + 31));
  EXPECT_EQ(xs.substr(4, 29), std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  EXPECT_EQ(xs.substr(33), x);
}

TEST(Meta, OversizedXMPIsLeftOut) {
  // 65504 + 31 = 65535 still fits; one byte more does not, while EXIF stays.
  for (size_t size : {size_t{65504}, size_t{65505}}) {
    // Both bodies are above 60000, so no padding is added and the packet is the body and its
    // 19-byte trailer: 65485 + 19 = 65504.
    const FileMeta m = metaWithBody(size - std::strlen("<?xpacket end=\"w\"?>"));
    ASSERT_EQ(m.XMP().size(), size);
    const std::string s = m.jpegSegments();
    const std::string e = m.EXIF();
    EXPECT_EQ(s.substr(10, e.size()), e) << size;
    if (size == 65504) {
      EXPECT_EQ(s.size(), 10 + e.size() + 33 + size);
      EXPECT_EQ(hex(s.substr(10 + e.size(), 4)), "ffe1ffff");
    } else {
      EXPECT_EQ(s.size(), 10 + e.size()) << "XMP segment should be left out";
    }
  }
}

// ---------------------------------------------------------------------------
// Outside tools.

// A small JPEG from the encoder with the segments spliced in behind its SOI.
std::string jpegWith(const std::string& segments) {
  // A 16 by 16 picture of four bytes per pixel, hence the row length of 64 passed to the encoder.
  std::vector<uint8_t> rgba(16 * 16 * 4, 128);
  std::string stream;
  base::StringSink sink(stream);
  pjpeg::Encode(sink, pjpeg::RGBAView{16, 16, 64, rgba}, 90);
  // SOI is the first two bytes of a JPEG stream, and application segments belong right behind it,
  // before the encoder's own segments.
  return stream.substr(0, 2) + segments + stream.substr(2);
}

TEST(Meta, ExifToolAndExiv2ReadTheSegments) {
  if (!tu::haveTool("exiftool") || !tu::haveTool("exiv2")) GTEST_SKIP() << "needs exiftool and exiv2";
  tu::TempDir dir;
  const FileMeta m = fullMeta();
  const std::string path = dir / "meta.jpg";
  tu::writeFile(path, jpegWith(m.jpegSegments()));

  // -validate: the EXIF standard's conformance list for JPEG files also
  // requires resolution, YCbCr positioning, components, FlashPix version,
  // colour space and pixel dimensions, which this block does not carry (it
  // knows neither the picture's size nor its resolution). Those "Missing
  // required" notes are the only ones allowed; nothing may be malformed.
  const std::string val = tu::output("exiftool -a -G1 -s -validate -warning " + path + " 2>&1");
  const std::string allowed[] = {
      "Missing required JPEG ExifIFD tag 0x9101 ComponentsConfiguration",
      "Missing required JPEG ExifIFD tag 0xa000 FlashpixVersion",
      "Missing required JPEG ExifIFD tag 0xa001 ColorSpace",
      "Missing required JPEG ExifIFD tag 0xa002 ExifImageWidth",
      "Missing required JPEG ExifIFD tag 0xa003 ExifImageHeight",
      "Missing required JPEG IFD0 tag 0x011a XResolution",
      "Missing required JPEG IFD0 tag 0x011b YResolution",
      "Missing required JPEG IFD0 tag 0x0128 ResolutionUnit",
      "Missing required JPEG IFD0 tag 0x0213 YCbCrPositioning"};
  std::string rest;
  // The last line may lack a newline. In that case e is set to the size of the text, and the next
  // p lies beyond it and ends the loop.
  for (size_t p = 0, e; p < val.size(); p = e + 1) {
    e = val.find('\n', p);
    if (e == std::string::npos) e = val.size();
    const std::string_view line = std::string_view(val).substr(p, e - p);
    if (line.empty() || line.starts_with("[ExifTool]      Validate ")) continue;
    bool ok = false;
    for (const std::string& a : allowed) ok = ok || line.ends_with(": " + a);
    // Unexpected lines are collected instead of failing one by one, so a failure shows them
    // together.
    if (!ok) rest += std::string(line) + "\n";
  }
  EXPECT_EQ(rest, "") << val;
  // Without -validate exiftool reads everything without a warning.
  EXPECT_EQ(tu::output("exiftool -a -G1 -s -warning " + path + " 2>&1"), "");

  const std::string et = tu::output("exiftool -a -G1 -s " + path + " 2>&1");
  // The spacing inside these strings is exiftool's column layout and has to match exactly. Subject
  // lists three keywords: the repeated "Harbour" is gone and the film has been appended.
  for (const char* want : {"[IFD0]          Make                            : Canon",
                           "[IFD0]          Software                        : Pelorin AI",
                           "[IFD0]          Copyright                       : (c) 2026 Ana Souza",
                           "[ExifIFD]       ExifVersion                     : 0232",
                           "[ExifIFD]       FNumber                         : 2.8",
                           "[ExifIFD]       FocalLength                     : 50.0 mm",
                           "[ExifIFD]       DateTimeOriginal                : 1986:07:14 18:30:05",
                           "[ExifIFD]       LensModel                       : RF 100mm F2.8 L Macro IS USM",
                           "[XMP-dc]        Subject                         : harbour, boats, Kodak Portra 400",
                           "[XMP-dc]        Rights                          : \u00a9 2026 Ana Souza",
                           "[XMP-aux]       Lens                            : Canon RF 100mm F2.8 L Macro IS USM",
                           "[XMP-xmpRights] Marked                          : True",
                           "[XMP-iptcCore]  CreatorWorkEmail                : ana@example.org",
                           "[XMP-exif]      FNumber                         : 2.8",
                           "[XMP-xmp]       Rating                          : 4"}) {
    EXPECT_NE(et.find(want), std::string::npos) << want << "\n" << et;
  }
  EXPECT_EQ(et.find("Warning"), std::string::npos) << et;

  const std::string pa = tu::output("exiv2 -pa " + path + " 2>&1");
  // The number column shows stored sizes. "Canon" counts 6 in EXIF because of its NUL, while the
  // XMP lens text counts its 34 characters alone.
  for (const char* want : {"Exif.Image.Make                              Ascii       6  Canon",
                           "Exif.Image.Software                          Ascii      11  Pelorin AI",
                           "Exif.Photo.ExifVersion                       Undefined   4  2.32",
                           "Exif.Photo.FNumber                           Rational    1  F2.8",
                           "Exif.Photo.FocalLength                       Rational    1  50.0 mm",
                           "Xmp.dc.subject                               XmpBag      3  harbour, boats, Kodak Portra 400",
                           "Xmp.aux.Lens                                 XmpText    34  Canon RF 100mm F2.8 L Macro IS USM",
                           "Xmp.xmpRights.Marked                         XmpText     4  True"}) {
    EXPECT_NE(pa.find(want), std::string::npos) << want << "\n" << pa;
  }
  EXPECT_EQ(pa.find("Warning"), std::string::npos) << pa;
  EXPECT_EQ(pa.find("Error"), std::string::npos) << pa;
  // exiv2 hands back the packet byte for byte.
  EXPECT_EQ(tu::output("exiv2 -pX " + path + " 2>&1"), m.XMP());
}

FileMeta hostileMeta() {
  FileMeta m;
  m.Title = "<<&&\"\"''>>";
  // The literal has 8 characters, so a length of 9 takes in its closing NUL as well. After
  // cleaning, the tab, line feed and carriage return leave three spaces in front of the one before
  // "end".
  m.Artist = std::string("ctl\x00\x01\x02\x1f\x7f", 9) + "\t\n\r end";
  m.Copyright = "\xff\xfe\xc0\xafinvalid \xe2\x82 utf-8 \xed\xa0\x80";
  m.Label = "]]><!-- -->";
  m.Keywords = {"<rdf:li>", "&amp;", "\"quoted\"", "\xef\xbf\xbe\xef\xbf\xbf"};
  m.Film = "</dc:subject>";
  m.Email = "\"a\"@<b>";
  m.URL = "http://x/?a=1&b=<2>";
  m.LensMake = "'";
  m.LensModel = "\"";
  // 5000 characters whose cut at byte 4000 falls inside a three-byte
  // character (the one that starts at 3998).
  m.Description = "dd";
  for (int i = 0; i < 4998; ++i) m.Description += "\u20ac";
  return m;
}

TEST(Meta, XmllintAcceptsHostileText) {
  if (!tu::haveTool("xmllint")) GTEST_SKIP() << "needs xmllint";
  tu::TempDir dir;
  const FileMeta m = hostileMeta();
  const std::string x = m.XMP();
  EXPECT_EQ(metacheck::CheckXML(x), "");
  const std::string path = dir / "hostile.xmp";
  tu::writeFile(path, x);
  // The shell adds the exit status to the output, so this one comparison demands both that xmllint
  // succeeds and that it prints nothing.
  EXPECT_EQ(tu::output("xmllint --noout " + path + " 2>&1; echo rc=$?"), "rc=0\n");
  // The description was cut before the character that holds byte 4000.
  EXPECT_EQ(alt(x, "dc:description"), m.Description.substr(0, 3998) + "\u2026");
}

TEST(Meta, ToolsReadEmptyAndHostileMetadataWithoutWarnings) {
  if (!tu::haveTool("exiftool") || !tu::haveTool("exiv2")) GTEST_SKIP() << "needs exiftool and exiv2";
  tu::TempDir dir;
  const std::string path = dir / "meta.jpg";
  for (const FileMeta& m : {FileMeta{}, hostileMeta()}) {
    tu::writeFile(path, jpegWith(m.jpegSegments()));
    EXPECT_EQ(tu::output("exiftool -a -G1 -s -warning " + path + " 2>&1"), "");
    // The order of the redirections matters: stderr first goes to the captured output, then stdout
    // is discarded. The other way round both would be thrown away.
    EXPECT_EQ(tu::output("exiv2 -pa " + path + " 2>&1 >/dev/null"), "");  // nothing on stderr
    EXPECT_EQ(tu::output("exiv2 -pX " + path + " 2>/dev/null"), m.XMP());
  }
  // What a reader sees of the hostile texts: the escapes undone, the
  // controls gone.
  tu::writeFile(path, jpegWith(hostileMeta().jpegSegments()));
  const std::string et = tu::output("exiftool -a -G1 -s -XMP-dc:Title -XMP-xmp:Label -IFD0:Artist " + path);
  // The reader shows the original markup characters again, which means that they were escaped once
  // and not twice.
  EXPECT_NE(et.find("Title                           : <<&&\"\"''>>"), std::string::npos) << et;
  EXPECT_NE(et.find("Label                           : ]]><!-- -->"), std::string::npos) << et;
  EXPECT_NE(et.find("Artist                          : ctl    end"), std::string::npos) << et;
}

}  // namespace
}  // namespace pelorin::imgproc
