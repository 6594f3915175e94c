/*
 * Pins down the byte layout of the TWAIN records and the way decoded values behave, without a
 * driver. Most tests build a record by hand or with an encoder, view it as bytes through B and
 * compare the decoder's result, or single offsets, with literal numbers. Truncated records have to
 * end in base::Fault, while odd but complete ones, such as an index past the end or an item type
 * without a size, have to decode to defined values. The last tests cover the error texts and how
 * errors are recognised after wrapping.
 */
#include "twain/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "twain/constants.h"

namespace pelorin::twain {
namespace {

// Passes the length along with the pointer, so zero bytes inside a record don't end it.
Bytes B(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(TwainRecordsTest, StrFieldKeepsAtMost32BytesAndTwoZeros) {
  // Filled with 'x' so that a terminator putStr failed to write would show up as an 'x' instead of
  // a zero.
  std::string f(kStr32Size, 'x');
  auto* p = reinterpret_cast<uint8_t*>(f.data());
  std::string name = "  Film Scanner 9000 with a long name ok!";  // 40 bytes
  ASSERT_EQ(name.size(), 40u);
  putStr({p, f.size()}, name);
  EXPECT_EQ(f.substr(0, 32), name.substr(0, 32));
  EXPECT_EQ(f[32], '\0');
  EXPECT_EQ(f[33], '\0');
  // The 32 bytes kept are two blanks, the 29 characters expected here and one more blank; getStr
  // trims both ends.
  EXPECT_EQ(getStr(B(f)), "Film Scanner 9000 with a long");
}

// Each byte is one Latin-1 character and comes out as UTF-8, so 0xE9 becomes the two bytes C3 A9.
// Trimming works on characters, which is how 0xA0 and 0x85 can go as white space.
TEST(TwainRecordsTest, GetStrDecodesLatin1AndTrimsGoSpace) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"caf\xE9", "caf\xC3\xA9"},
      {"\xA0 x \x85", "x"},           // U+00A0 and U+0085 are white space
      {"ab\0cd", "ab"},
      {"\t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getStr(B(c.in)), c.want) << c.in;
  std::string eight("\xE9", 1);
  EXPECT_EQ(getStr(B(eight)), "\xC3\xA9");
}

TEST(TwainRecordsTest, Fix32) {
  EXPECT_EQ(toFix32(1.46), 1u | (0x75C3u << 16));
  EXPECT_NEAR(fromFix32(toFix32(1.46)), 1.4600067, 1e-7);
  EXPECT_EQ(toFix32(-0.5), 0xFFFFu | (0x8000u << 16));
  EXPECT_EQ(fromFix32(toFix32(-0.5)), -0.5);
  EXPECT_EQ(fromFix32(toFix32(300)), 300);
}

TEST(TwainRecordsTest, ItemSizesValuesAndBits) {
  // Indexed by the type number. A zero marks types that have no fixed size here, and the container
  // tests below rely on such items carrying no values.
  const size_t sizes[] = {1, 2, 4, 1, 2, 4, 2, 4, 16, 34, 66, 130, 256, 0, 0, 8, 0};
  for (uint16_t ty = 0; ty < 17; ty++) EXPECT_EQ(itemSize(ty), sizes[ty]) << ty;
  EXPECT_EQ(itemSize(0xFFFF), 0u);
  // Bits above the item's width are ignored before the sign is applied: 0x1FF keeps 0xFF, which is
  // -1 as INT8 and 255 as UINT8.
  EXPECT_EQ(itemValue(TWTY_INT8, 0x1FF), -1);
  EXPECT_EQ(itemValue(TWTY_INT16, 0x18000), -32768);
  EXPECT_EQ(itemValue(TWTY_INT32, 0xFFFFFFFF), -1);
  EXPECT_EQ(itemValue(TWTY_UINT8, 0x1FF), 255);
  EXPECT_EQ(itemValue(TWTY_UINT32, 0xFFFFFFFF), 4294967295.0);
  EXPECT_EQ(itemValue(TWTY_BOOL, 0x10001), 1);
  EXPECT_EQ(itemValue(TWTY_FRAME, 5), 0);
  EXPECT_EQ(itemBits(TWTY_INT8, -1), 0xFFu);
  // Fractions are cut toward zero, not rounded: -2.7 becomes -2 (0xFFFE) and 1250.9 becomes 1250.
  EXPECT_EQ(itemBits(TWTY_INT16, -2.7), 0xFFFEu);
  EXPECT_EQ(itemBits(TWTY_INT32, -1), 0xFFFFFFFFu);
  EXPECT_EQ(itemBits(TWTY_UINT16, 1250.9), 1250u);
  EXPECT_EQ(itemBits(TWTY_FIX32, 2.2), toFix32(2.2));
}

TEST(TwainRecordsTest, IdentityLayoutAndRoundTrip) {
  Identity id;
  id.ID = 0x01020304;
  id.Ver = {1, 2, 13, 1, "v1"};
  id.ProtocolMajor = 2;
  id.ProtocolMinor = 4;
  id.SupportedGroups = 0x20000003;
  id.Manufacturer = "M";
  id.ProductFamily = "F";
  id.ProductName = "N";
  std::string b = id.encode();
  ASSERT_EQ(b.size(), 156u);
  // The offsets follow from packed fields: 4 bytes of ID, four 16-bit version numbers, then
  // 34-byte texts. The version text at 12 thus ends at 46, and the names at 54, 88 and 122 end at
  // 156. One byte less has to throw.
  EXPECT_EQ(base::LE32(B(b), 0), 0x01020304u);
  EXPECT_EQ(base::LE16(B(b), 8), 13);
  EXPECT_EQ(b[12], 'v');
  EXPECT_EQ(base::LE16(B(b), 46), 2);
  EXPECT_EQ(base::LE16(B(b), 48), 4);
  EXPECT_EQ(base::LE32(B(b), 50), 0x20000003u);
  EXPECT_EQ(b[54], 'M');
  EXPECT_EQ(b[88], 'F');
  EXPECT_EQ(b[122], 'N');
  Identity back = decodeIdentity(B(b));
  EXPECT_EQ(back.ID, id.ID);
  EXPECT_EQ(back.Ver.Info, "v1");
  EXPECT_EQ(back.ProductName, "N");
  EXPECT_THROW(decodeIdentity(B(b.substr(0, 155))), base::Fault);
}

// Builds a range container of 22 bytes: the type, then five 32-bit values, which are the bounds,
// the step and two more that are both set to lo.
std::string Range(uint16_t ty, double lo, double hi, double step) {
  std::string b;
  base::PutLE16(b, ty);
  for (double v : {lo, hi, step, lo, lo}) base::PutLE32(b, itemBits(ty, v));
  return b;
}

TEST(TwainRecordsTest, HasOnRanges) {
  container c = decodeContainer(TWON_RANGE, B(Range(TWTY_FIX32, 100, 7200, 100)));
  EXPECT_TRUE(c.items.empty());
  EXPECT_EQ(c.lo, 100);
  EXPECT_EQ(c.hi, 7200);
  EXPECT_TRUE(c.has(300));
  EXPECT_TRUE(c.has(7200 + 1e-6));
  EXPECT_FALSE(c.has(350));
  EXPECT_FALSE(c.has(7300));
  container z = decodeContainer(TWON_RANGE, B(Range(TWTY_UINT32, 100, 200, 0)));
  EXPECT_TRUE(z.has(137.5));
  EXPECT_FALSE(z.has(99));
}

// The header is 14 bytes: type, count, current index and default index. Two 16-bit items bring it
// to 18. Index 5 has no item, so cur stays 0 and nothing is thrown, while default index 1 still
// picks 600.
TEST(TwainRecordsTest, EnumerationIndexPastEndLeavesCurZero) {
  std::string b;
  base::PutLE16(b, TWTY_UINT16);
  base::PutLE32(b, 2);
  base::PutLE32(b, 5);  // CurrentIndex past the end
  base::PutLE32(b, 1);
  base::PutLE16(b, 300);
  base::PutLE16(b, 600);
  ASSERT_EQ(containerLen(TWON_ENUMERATION, B(b)), b.size());
  container c = decodeContainer(TWON_ENUMERATION, B(b));
  EXPECT_EQ(c.items, (std::vector<double>{300, 600}));
  EXPECT_EQ(c.cur, 0);
  EXPECT_EQ(c.def, 600);
  EXPECT_TRUE(c.has(600));
  EXPECT_FALSE(c.has(601));
}

// Type and count, six bytes, are enough to work out the length. A single value takes at least 4
// bytes after its type, so UINT16 gives 2 + 4, while a frame gives 2 + 16. Three 4-byte items give
// 6 + 12 in an array and 14 + 12 in an enumeration. An unknown container gives 0.
TEST(TwainRecordsTest, ContainerLengths) {
  struct Case { uint16_t con, ty; uint32_t n; uint64_t want; };
  const Case cases[] = {
      {TWON_ONEVALUE, TWTY_UINT16, 0, 6},  {TWON_ONEVALUE, TWTY_STR1024, 0, 6},
      {TWON_ONEVALUE, TWTY_FRAME, 0, 18},  {TWON_ONEVALUE, TWTY_HANDLE, 0, 10},
      {TWON_ARRAY, TWTY_UINT32, 3, 18},    {TWON_ENUMERATION, TWTY_FIX32, 3, 26},
      {TWON_RANGE, TWTY_FIX32, 0, 22},     {7, TWTY_FIX32, 0, 0},
      // A source's u32 count is multiplied in 64 bits: no wrap.
      {TWON_ARRAY, TWTY_STR255, 0xFFFFFFFF, 6 + 0xFFFFFFFFull * 256},
      {TWON_ENUMERATION, TWTY_FIX32, 2000000, 14 + 8000000},
  };
  for (const auto& c : cases) {
    std::string h;
    base::PutLE16(h, c.ty);
    base::PutLE32(h, c.n);
    EXPECT_EQ(containerLen(c.con, B(h)), c.want) << c.con << " " << c.ty;
  }
}

TEST(TwainRecordsTest, OneValueFrameAndUnknownType) {
  Frame f{0.25, 0.5, 1.46, 0.98};
  std::string b = encodeOneFrame(f);
  ASSERT_EQ(b.size(), 18u);
  container c = decodeContainer(TWON_ONEVALUE, B(b));
  EXPECT_TRUE(c.items.empty());
  // 1.46 has no exact 16-bit fraction, so it comes back only nearly equal; 0.25 is 16384 / 65536
  // and comes back exactly.
  EXPECT_NEAR(c.frame.right, 1.46, 1e-4);
  EXPECT_EQ(c.frame.left, 0.25);
  std::string u = encodeOneValue(99, 5);
  ASSERT_EQ(u.size(), 6u);
  container d = decodeContainer(TWON_ONEVALUE, B(u));
  EXPECT_EQ(d.items, (std::vector<double>{0}));
  container e = decodeContainer(TWON_ONEVALUE, B(encodeOneValue(TWTY_FIX32, 2.2)));
  EXPECT_NEAR(e.cur, 2.2, 1e-4);
  // A single value has no default of its own, so def repeats cur.
  EXPECT_EQ(e.def, e.cur);
}

// Text items land in strs and leave items empty. Two 34-byte texts need 68 bytes after the header,
// and one byte less throws. A count of 2000000 with no items behind it has to throw as well.
TEST(TwainRecordsTest, TextArrayAndShortInput) {
  std::string b;
  base::PutLE16(b, TWTY_STR32);
  base::PutLE32(b, 2);
  std::string s(68, '\0');
  s.replace(0, 3, "one");
  s.replace(34, 3, "two");
  b += s;
  container c = decodeContainer(TWON_ARRAY, B(b));
  EXPECT_EQ(c.strs, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(c.items.empty());
  EXPECT_THROW(decodeContainer(TWON_ARRAY, B(b.substr(0, b.size() - 1))), base::Fault);
  std::string huge = b.substr(0, 2);
  base::PutLE32(huge, 2000000);
  EXPECT_THROW(decodeContainer(TWON_ARRAY, B(huge)), base::Fault);
  // Items without a size carry no values, whatever the count claims.
  std::string sizeless;
  base::PutLE16(sizeless, TWTY_STR1024);
  base::PutLE32(sizeless, 0x84800400);
  EXPECT_EQ(containerLen(TWON_ARRAY, B(sizeless)), 6u);
  EXPECT_TRUE(decodeContainer(TWON_ARRAY, B(sizeless)).items.empty());
  // Eight more bytes stand for the two index fields, which completes the 14-byte enumeration
  // header.
  sizeless.append(8, '\0');
  EXPECT_TRUE(decodeContainer(TWON_ENUMERATION, B(sizeless)).items.empty());
}

// Fields are packed without the padding a 64-bit value would normally get: a capability is 2 + 2 +
// 8 = 12 bytes, not 16, and an event is 8 + 2 = 10.
TEST(TwainRecordsTest, RecordSizes) {
  EXPECT_EQ(encodeCapability(1, 2, 3).size(), 12u);
  EXPECT_EQ(encodeStatus(1, 2).size(), 4u);
  EXPECT_EQ(encodePendingXfers(-1, 0).size(), 6u);
  EXPECT_EQ(encodeUserInterface(true, true, 7).size(), 12u);
  EXPECT_EQ(encodeEvent(0x5000).size(), 10u);
  EXPECT_EQ(encodeCallback(0xCA11BAC).size(), 14u);
  EXPECT_EQ(encodeEntryPoint().size(), 44u);
  EXPECT_EQ(encodeSetupMemXfer(1, 2, 3).size(), 12u);
  EXPECT_EQ(encodeLayout({}).size(), 28u);
  EXPECT_EQ(memXfer{}.encode().size(), 42u);
  EXPECT_EQ(encodeImageInfo({}).size(), 42u);
}

TEST(TwainRecordsTest, ImageInfoAndMemXferRoundTrip) {
  ImageInfo info;
  info.XResolution = 4000;
  info.ImageWidth = 5678;
  info.ImageLength = -1;
  info.SamplesPerPixel = 3;
  info.BitsPerSample = {16, 16, 16, 0, 0, 0, 0, 0};
  info.BitsPerPixel = 48;
  info.Planar = true;
  info.PixelType = 2;
  ImageInfo back = decodeImageInfo(B(encodeImageInfo(info)));
  EXPECT_EQ(back.XResolution, 4000);
  EXPECT_EQ(back.ImageLength, -1);
  EXPECT_EQ(back.BitsPerSample, info.BitsPerSample);
  EXPECT_TRUE(back.Planar);
  memXfer m{0, 1, 2, 3, 4, 5, 6, 9, 0xFFFFFFFF, 0x123456789ull};
  std::string mb = m.encode();
  memXfer mm = decodeMemXfer(B(mb));
  EXPECT_EQ(mm.encode(), mb);
  // The address follows one 16-bit and eight 32-bit fields, 2 + 32 = 34, with no alignment gap.
  EXPECT_EQ(base::LE64(B(mb), 34), 0x123456789ull);
  EXPECT_THROW(decodeMemXfer(B(mb.substr(1))), base::Fault);
}

// With return code 1 the condition code picks the text; with 10 the return code wins, so condition
// code 3 reads differently in the two rows. Codes without a text of their own show their number.
// Wrapping must keep the error findable by type, with its code.
TEST(TwainRecordsTest, ErrorTexts) {
  struct Case { uint16_t rc, cc; std::string want; };
  const Case cases[] = {
      {1, 0, "TWAIN open x: failed (the driver gave no reason)"},
      {1, 7, "TWAIN open x: condition code 7"},
      {1, 3, "TWAIN open x: the scanner's TWAIN driver isn't installed or couldn't be loaded (it must be a 64-bit driver)"},
      {10, 3, "TWAIN open x: the scanner is busy - try again in a moment"},
      {42, 0, "TWAIN open x: return code 42"},
      {1, 30, "TWAIN open x: condition code 30"},
  };
  for (const auto& c : cases) {
    Error e("open x", c.rc, c.cc);
    EXPECT_EQ(std::string(e.what()), c.want);
    base::Error wrapped = base::Wrap("scan", e);
    const Error* as = base::As<Error>(wrapped);
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(as->CC(), c.cc);
  }
}

// A cancel in the driver's window has to match the same sentinel as a cancelled context, also once
// wrapped, so that callers need one check for both.
TEST(TwainRecordsTest, CancelledIsContextCanceled) {
  base::Error e = cancelled();
  EXPECT_EQ(std::string(e.what()), "cancelled in the scanner driver's window");
  EXPECT_TRUE(base::Is(e, base::ErrCanceled));
  EXPECT_TRUE(base::Is(base::Wrap("scan", e), base::ErrCanceled));
}

}  // namespace
}  // namespace pelorin::twain
