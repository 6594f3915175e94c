#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace pelorin::base {
namespace {

TEST(ByteReader, ReadsBothByteOrders) {
  const std::array<uint8_t, 8> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ByteReader le(b, Endian::Little);
  EXPECT_EQ(le.U16(), 0x0201);
  EXPECT_EQ(le.U32(), 0x06050403u);
  EXPECT_EQ(le.Pos(), 6u);
  ByteReader be(b, Endian::Big);
  EXPECT_EQ(be.U64(), 0x0102030405060708ull);
  EXPECT_EQ(be.U16At(1), 0x0203);
  EXPECT_EQ(BE32(b, 4), 0x05060708u);
  EXPECT_EQ(LE16(b, 6), 0x0807);
}

TEST(ByteReader, ReadPastEndIsAFault) {
  const std::array<uint8_t, 3> b = {1, 2, 3};
  ByteReader r(b);
  r.Skip(2);
  EXPECT_THROW(r.U16(), Fault);
  EXPECT_EQ(r.Pos(), 2u);  // a failed read does not move the cursor
  EXPECT_THROW(r.U32At(static_cast<size_t>(-2)), Fault);  // no overflow of off + n
  EXPECT_THROW(r.Sub(2, 2), Fault);
  EXPECT_NO_THROW(r.Seek(3));
  EXPECT_THROW(r.Seek(4), Fault);
}

TEST(ByteReader, SubReaderKeepsOrder) {
  const std::array<uint8_t, 6> b = {0, 0, 0xAB, 0xCD, 0, 0};
  auto sub = ByteReader(b, Endian::Big).Sub(2, 2);
  EXPECT_EQ(sub.U16(), 0xABCD);
  EXPECT_TRUE(sub.AtEnd());
}

TEST(ByteWriter, PutsBothOrders) {
  std::string s;
  PutLE32(s, 0x01020304);
  PutBE16(s, 0x0506);
  EXPECT_EQ(s, std::string("\x04\x03\x02\x01\x05\x06", 6));
}

}  // namespace
}  // namespace pelorin::base
