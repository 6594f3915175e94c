/*
 * Checks the reader and the put functions against byte arrays written out by hand, so that a
 * mistake shared by reading and writing cannot hide; one round trip joins the two. The failure
 * tests also check that the cursor stays put, and the view tests compare pointers to show that the
 * caller's own bytes are returned.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>
#include <string>

namespace pelorin::base {
namespace {

TEST(ByteReader, ReadsBothByteOrders) {
  const std::array<uint8_t, 8> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ByteReader le(b, Endian::Little);
  EXPECT_EQ(le.U16(), 0x0201);
  // Starts at the unaligned offset 2 and takes 03 04 05 06, lowest byte first.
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
  // Here off + n would wrap round to 2 and seem to lie inside the 3 bytes.
  EXPECT_THROW(r.U32At(static_cast<size_t>(-2)), Fault);  // no overflow of off + n
  EXPECT_THROW(r.Sub(2, 2), Fault);
  EXPECT_NO_THROW(r.Seek(3));
  EXPECT_THROW(r.Seek(4), Fault);
}

TEST(ByteReader, SubReaderKeepsOrder) {
  const std::array<uint8_t, 6> b = {0, 0, 0xAB, 0xCD, 0, 0};
  // The parent's big-endian order must carry over: read as little-endian, AB CD would give 0xCDAB.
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

TEST(ByteReader, SignedAndFloatReadsInBothOrders) {
  // -2 as int16, -100000 as int32, 1.5f and -0.25 (IEEE 754), in both orders.
  struct Case {
    Endian order;
    std::array<uint8_t, 18> bytes;
  };
  // Each row is 2 + 4 + 4 + 8 = 18 bytes. The bit patterns are 0xFFFE, 0xFFFE7960, 0x3FC00000 and
  // 0xBFD0000000000000, stored lowest byte first in one row and highest first in the other.
  const Case cases[] = {
      {Endian::Little, {0xFE, 0xFF, 0x60, 0x79, 0xFE, 0xFF, 0x00, 0x00, 0xC0, 0x3F,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xBF}},
      {Endian::Big, {0xFF, 0xFE, 0xFF, 0xFE, 0x79, 0x60, 0x3F, 0xC0, 0x00, 0x00,
                     0xBF, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes, c.order);
    EXPECT_EQ(r.I16(), -2);
    EXPECT_EQ(r.I32(), -100000);
    EXPECT_EQ(r.F32(), 1.5f);
    EXPECT_EQ(r.F64(), -0.25);
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(ByteReader, OddWidthsAndSignedEdges) {
  const std::array<uint8_t, 8> b = {0x80, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  ByteReader le(b, Endian::Little);
  // Three bytes are widened without a sign: 80 00 01 is 0x010080 here and 0x800001 in big-endian
  // order, positive both times.
  EXPECT_EQ(le.U24(), 0x010080u);
  EXPECT_EQ(le.I8(), -1);
  ByteReader be(b, Endian::Big);
  EXPECT_EQ(be.U24(), 0x800001u);
  EXPECT_EQ(be.I8(), -1);
  // The top byte decides the sign: 0x80 comes first and makes this value negative, while the
  // little-endian read below has 0x7F on top and stays positive.
  EXPECT_EQ(ByteReader(b, Endian::Big).I64(), static_cast<int64_t>(0x800001FFFFFFFF7FULL));
  EXPECT_EQ(ByteReader(b, Endian::Little).I64(), static_cast<int64_t>(0x7FFFFFFFFF010080LL));
  // The byte order may change between fields (TIFF maker notes do).
  ByteReader r(b, Endian::Little);
  EXPECT_EQ(r.U16(), 0x0080);
  r.SetByteOrder(Endian::Big);
  EXPECT_EQ(r.U16(), 0x01FF);
}

TEST(ByteReader, EveryReadPastTheEndIsAFault) {
  const std::array<uint8_t, 4> b = {1, 2, 3, 4};
  // The largest size_t makes a plain sum wrap: 1 + huge is 0 and 2 + huge is 1, both of which
  // would look in range.
  const size_t huge = static_cast<size_t>(-1);
  // Each read starts with the cursor at 2: two bytes remain.
  const std::function<void(ByteReader&)> reads[] = {
      [](ByteReader& r) { r.U24(); },         [](ByteReader& r) { r.U32(); },
      [](ByteReader& r) { r.U64(); },         [](ByteReader& r) { r.I32(); },
      [](ByteReader& r) { r.F32(); },         [](ByteReader& r) { r.F64(); },
      [](ByteReader& r) { r.Bytes(3); },      [](ByteReader& r) { r.Text(3); },
      [&](ByteReader& r) { r.Skip(huge); },   [](ByteReader& r) { r.Skip(3); },
      [&](ByteReader& r) { r.Bytes(huge); },  [](ByteReader& r) { r.U8At(4); },
      [](ByteReader& r) { r.U16At(3); },      [](ByteReader& r) { r.U64At(0); },
      [&](ByteReader& r) { r.BytesAt(1, huge); },
      [&](ByteReader& r) { r.BytesAt(huge, 1); },
      [&](ByteReader& r) { r.Sub(huge, 2); }, [](ByteReader& r) { r.Sub(3, 2); },
      [](ByteReader& r) { r.Sub(0, 5); },
  };
  int i = 0;
  for (const auto& read : reads) {
    // Names the index of the failing read, since the lambdas share the same assertions.
    SCOPED_TRACE(i++);
    // A fresh reader for each case keeps one read from affecting the next.
    ByteReader r(b);
    r.Skip(2);
    EXPECT_THROW(read(r), Fault);
    EXPECT_EQ(r.Pos(), 2u);
  }
  // The span loads share the checks.
  EXPECT_THROW(LE16(b, 3), Fault);
  // Needs offsets 1 to 4, one more than the array has.
  EXPECT_THROW(BE32(b, 1), Fault);
  EXPECT_THROW(LE64(b, 0), Fault);
  EXPECT_THROW(BE64(std::span<const uint8_t>(), 0), Fault);
  // An empty reader has nothing to read, but an empty read at the end is fine.
  ByteReader empty;
  EXPECT_THROW(empty.U8(), Fault);
  EXPECT_EQ(empty.Bytes(0).size(), 0u);
  EXPECT_TRUE(empty.AtEnd());
}

TEST(ByteReader, FaultSaysWhereAndHowMuch) {
  const std::array<uint8_t, 3> b = {1, 2, 3};
  try {
    ByteReader(b).U32At(1);
    // Reached only when nothing was thrown; without it the test would then pass unnoticed.
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "read of 4 bytes at offset 1 past the end of 3 bytes");
  }
}

TEST(ByteReader, SpansViewTheCallersBytes) {
  const std::array<uint8_t, 6> b = {'a', 'b', 'c', 'd', 'e', 'f'};
  ByteReader r(b);
  r.Skip(1);
  auto s = r.Bytes(2);
  EXPECT_EQ(s.data(), b.data() + 1);  // no copy
  EXPECT_EQ(r.Text(3), "def");
  EXPECT_EQ(r.BytesAt(4, 2).data(), b.data() + 4);
  // One skipped byte, then 2 and 3 read in sequence, make 6.
  EXPECT_EQ(r.Pos(), 6u);  // absolute reads leave the cursor alone
  auto sub = r.Sub(2, 3);
  EXPECT_EQ(sub.Size(), 3u);
  EXPECT_EQ(sub.Data().data(), b.data() + 2);
  // The parent still has the four bytes c to f from offset 2, so only the sub-reader's own length
  // of 3 can stop this read.
  EXPECT_THROW(sub.U32(), Fault);  // a sub-reader cannot see past its own end
  EXPECT_NO_THROW(r.Sub(6, 0));    // an empty sub-reader at the end
}

TEST(ByteWriter, RoundTripsThroughTheReader) {
  std::string s;
  PutLE16(s, 0xBEEF);
  PutLE64(s, 0x0102030405060708ULL);
  PutBE32(s, 0xCAFEBABE);
  PutBE64(s, 0xF0E0D0C0B0A09080ULL);
  ByteReader r(s.data(), s.size());
  EXPECT_EQ(r.U16(), 0xBEEF);
  EXPECT_EQ(r.U64(), 0x0102030405060708ULL);
  // The reader starts out little-endian, which suits the first two values; the last two were
  // stored big-endian.
  r.SetByteOrder(Endian::Big);
  EXPECT_EQ(r.U32(), 0xCAFEBABEu);
  EXPECT_EQ(r.U64(), 0xF0E0D0C0B0A09080ULL);
  // All 2 + 8 + 4 + 8 = 22 bytes are used up, so no store appended too many.
  EXPECT_TRUE(r.AtEnd());
}

}  // namespace
}  // namespace pelorin::base
