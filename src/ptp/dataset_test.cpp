/*
 * Checks the PTP dataset reader and the device and object parsers against bytes assembled by hand.
 * Text decoding is compared both with a table of fixed cases and with Python's own decoder, which
 * needs a shell and /usr/bin/python3. Two helpers build complete datasets, and tests cut these at
 * chosen places to see which error is raised and which fields survive.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "ptp/ptp.h"
#include "ptp/testing/dataset_builder.h"

namespace pelorin::ptp {
namespace {

using ptptest::Builder;

TEST(Reader, ErrorsAreSticky) {
  std::vector<uint8_t> b = {1, 0, 2};
  Reader r(b);
  EXPECT_EQ(r.U16(), 1);
  EXPECT_EQ(r.U16(), 0);  // one byte left: short
  ASSERT_NE(r.Err(), nullptr);
  EXPECT_TRUE(base::Is(*r.Err(), ErrShortDataset));
  // The failed U16 consumed nothing: the position still stands before the single byte left.
  EXPECT_EQ(r.Pos(), 2u);
  EXPECT_EQ(r.U8(), 0);  // would fit, but the error is set
  EXPECT_EQ(r.Pos(), 2u);
  EXPECT_EQ(r.Str(), "");
  EXPECT_TRUE(r.U16Array().empty());
}

// The count asks for 8589934590 bytes while two remain. If the vector were sized before the check,
// this input would request that much memory.
TEST(Reader, U16ArrayCountIsCheckedBeforeAnyAllocation) {
  // A count of 0xFFFFFFFF with two bytes behind it.
  std::vector<uint8_t> b = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0};
  Reader r(b);
  EXPECT_TRUE(r.U16Array().empty());
  ASSERT_NE(r.Err(), nullptr);
  EXPECT_EQ(r.Err()->Text(), "ptp: short dataset");
  // The matching good case: a count that fits yields its elements and leaves no error.
  std::vector<uint8_t> ok = Builder().U32(2).U16(7).U16(9).bytes;
  Reader r2(ok);
  EXPECT_EQ(r2.U16Array(), (std::vector<uint16_t>{7, 9}));
  EXPECT_EQ(r2.Err(), nullptr);
}

TEST(Reader, StrRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
    bool short_;
  };
  // EF BF BD is U+FFFD; the x after it shows that only the lone surrogate is replaced. The pair is
  // U+1F600, four bytes in UTF-8. In the last row the count promises eight bytes and two follow.
  const Case cases[] = {
      {"count 0", {0}, "", false},
      {"terminated", Builder().U8(3).U16('h').U16('i').U16(0).bytes, "hi", false},
      {"last unit not zero stays", Builder().U8(2).U16('h').U16('i').bytes, "hi", false},
      {"only a zero", Builder().U8(1).U16(0).bytes, "", false},
      {"lone high surrogate", Builder().U8(3).U16(0xD800).U16('x').U16(0).bytes, "\xEF\xBF\xBDx", false},
      {"pair", Builder().U8(3).U16(0xD83D).U16(0xDE00).U16(0).bytes, "\xF0\x9F\x98\x80", false},
      {"past the end", Builder().U8(4).U16('a').bytes, "", true},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    EXPECT_EQ(r.Str(), c.want) << c.name;
    EXPECT_EQ(r.Err() != nullptr, c.short_) << c.name;
  }
}

// Our decoding of PTP strings against Python's UTF-16 decoder with
// replacement, for odd shapes (odd counts, missing terminators, lone
// surrogates in every position).
TEST(Reader, StrMatchesPythonUTF16Decoder) {
  // The row of two zeros keeps one of them, since a single terminator is removed.
  const std::vector<std::vector<uint16_t>> units = {
      {'a', 'b', 'c'},           {'a', 0},         {0xDC00},           {0xD800},
      {'x', 0xD800, 0},          {0xDBFF, 0xDFFF}, {0xD800, 0xD800, 'y'}, {0xDC00, 0xD800},
      {0x00E9, 0x4E2D, 0xFFFF},  {'z', 0, 'q'},    {0, 0},             {0xD834, 0xDD1E, 0xD834},
  };
  for (const auto& u : units) {
    Builder b;
    b.U8(static_cast<uint8_t>(u.size()));
    std::string hex;
    std::vector<uint16_t> decoded = u;
    // Mirrors Str(), which drops one final zero; Python would decode it as a character.
    if (!decoded.empty() && decoded.back() == 0) decoded.pop_back();
    for (uint16_t x : u) b.U16(x);
    // Low byte first, as utf-16-le expects: 0x00E9 is written as e900.
    for (uint16_t x : decoded) hex += base::Sprintf("%02x%02x", x & 0xFF, x >> 8);
    std::string cmd = "/usr/bin/python3 -c \"import sys; sys.stdout.buffer.write(bytes.fromhex('" + hex +
                      "').decode('utf-16-le', 'replace').encode('utf-8'))\"";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Output is appended by length, because the row with a zero between z and q yields a zero byte
    // that would end a C string.
    std::string want;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) want.append(buf, n);
    // Stops on a failed command, so its missing output can't pass for an empty decoding.
    ASSERT_EQ(pclose(p), 0) << cmd;
    Reader r(b.bytes);
    EXPECT_EQ(r.Str(), want) << hex;
  }
}

// With cutSerial the last string announces 10 units but holds one, so every earlier field is whole
// and only the serial number runs short.
std::vector<uint8_t> deviceInfo(const std::string& serial, bool cutSerial = false) {
  Builder b;
  b.U16(100).U32(6).U16(100).Str("microsoft.com: 1.0;").U16(0);
  b.U16Array({0x1001, 0x1002, 0x1003, 0x1008});
  b.U16Array({0x4002}).U16Array({0x5001, 0xD101}).U16Array({}).U16Array({0x3801});
  b.Str("Canon Inc.").Str("Canon EOS R5").Str("1-1.8.1");
  if (cutSerial) {
    b.U8(10).U16('1');
  } else {
    b.Str(serial);
  }
  return b.bytes;
}

TEST(ParseDeviceInfo, ReadsEveryField) {
  DeviceInfo d = ParseDeviceInfo(deviceInfo("0123456789"));
  EXPECT_EQ(d.StandardVersion, 100);
  EXPECT_EQ(d.VendorExtID, 6u);
  EXPECT_EQ(d.VendorExtDesc, "microsoft.com: 1.0;");
  EXPECT_EQ(d.Operations, (std::vector<uint16_t>{0x1001, 0x1002, 0x1003, 0x1008}));
  EXPECT_EQ(d.Events, (std::vector<uint16_t>{0x4002}));
  EXPECT_EQ(d.DeviceProps, (std::vector<uint16_t>{0x5001, 0xD101}));
  EXPECT_TRUE(d.CaptureFormats.empty());
  EXPECT_EQ(d.ImageFormats, (std::vector<uint16_t>{0x3801}));
  EXPECT_EQ(d.Manufacturer, "Canon Inc.");
  EXPECT_EQ(d.Model, "Canon EOS R5");
  EXPECT_EQ(d.DeviceVersion, "1-1.8.1");
  EXPECT_EQ(d.SerialNumber, "0123456789");
  // Bytes after the last string are ignored.
  auto more = deviceInfo("1");
  more.push_back(0xAA);
  EXPECT_EQ(ParseDeviceInfo(more).SerialNumber, "1");
}

TEST(ParseDeviceInfo, SerialPastTheEndIsShort) {
  // Caught by hand rather than with EXPECT_THROW, because the kind of error matters too; FAIL()
  // covers the case where nothing is thrown.
  try {
    ParseDeviceInfo(deviceInfo("", true));
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrShortDataset));
  }
}

std::vector<uint8_t> objectInfo(const std::string& name) {
  Builder b;
  b.U32(0x10001).U16(0x3801).U16(0).U32(123456).U16(0x3808);
  for (int i = 0; i < 7; i++) b.U32(static_cast<uint32_t>(i));
  b.U16(0).U32(0).U32(0);
  // Pins the offset that the cut to 56 bytes in a later test relies on.
  EXPECT_EQ(b.bytes.size(), 52u);  // the file name begins here
  b.Str(name);
  return b.bytes;
}

TEST(ParseObjectInfo, KeepsFormatSizeAndName) {
  ObjectInfo o;
  ParseObjectInfo(objectInfo("IMG_0001.CR3"), o);
  EXPECT_EQ(o, (ObjectInfo{0x3801, 123456, "IMG_0001.CR3"}));
}

TEST(ParseObjectInfo, FieldsStayBesideAShortError) {
  auto b = objectInfo("IMG_0001.CR3");
  // Leaves four bytes of the name: its count and three more, where twelve characters need at least
  // 24.
  b.resize(56);  // the name is cut
  ObjectInfo o;
  EXPECT_THROW(ParseObjectInfo(b, o), base::Error);
  EXPECT_EQ(o.Format, 0x3801);
  EXPECT_EQ(o.CompressedSize, 123456u);
  EXPECT_EQ(o.Filename, "");
  // Eight bytes hold the storage ID, format and protection status, so the size is the first field
  // missing. As o is reused, a size of 0 also proves that the old 123456 was cleared.
  b.resize(8);  // format read, size cut
  EXPECT_THROW(ParseObjectInfo(b, o), base::Error);
  EXPECT_EQ(o.Format, 0x3801);
  EXPECT_EQ(o.CompressedSize, 0u);
}

}  // namespace
}  // namespace pelorin::ptp
