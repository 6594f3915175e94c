/*
 * Pins the bytes of the Coolscan command blocks and the helpers that measure them. A table
 * compares the builders' results with literal bytes, and two further tests cover the qualifier of
 * a data type and the length rules. The last test hands built blocks to sg_decode_sense, so their
 * opcodes are also judged by a program outside this code; it is skipped where that tool is
 * missing.
 */
#include "coolscan/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/testing/testutil.h"

namespace pelorin::coolscan {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Commands, Layouts) {
  struct Case {
    const char* name;
    CDB got;
    Bytes want;
  };
  // Multi-byte numbers go high byte first. In a ten-byte read the length fills bytes 6 to 8 and
  // the type's qualifier sits in byte 5: 5746 is 0x1672, so the shading row ends in 1, 0, 0x16,
  // 0x72 and the control byte 0x80. The buffer commands also hold a 24-bit offset in bytes 3 to 5,
  // where 0x18000 becomes 0x01, 0x80, 0.
  const Case cases[] = {
      {"test unit ready", cdbTestUnitReady(), {0x00, 0, 0, 0, 0, 0}},
      {"inquiry", cdbInquiry(), {0x12, 0, 0, 0, 0x24, 0}},
      {"inquiry page", cdbInquiryPage(0xC1, 0x5C), {0x12, 0x01, 0xC1, 0, 0x5C, 0}},
      {"mode select", cdbModeSelect(), {0x15, 0x10, 0, 0, 0x14, 0}},
      {"reserve", cdbReserve(), {0x16, 0, 0, 0, 0, 0}},
      {"release", cdbRelease(), {0x17, 0, 0, 0, 0, 0}},
      {"scan", cdbScan(4), {0x1B, 0, 0, 0, 4, 0}},
      {"receive diagnostic", cdbReceiveDiagnostic(56), {0x1C, 0, 0, 0, 56, 0}},
      {"send diagnostic", cdbSendDiagnostic(), {0x1D, 0x10, 0, 0, 4, 0}},
      {"set window", cdbSetWindow(58, 0x80), {0x24, 0, 0, 0, 0, 0, 0, 0, 58, 0x80}},
      {"get window", cdbGetWindow(9, 0x42, 0x40), {0x25, 0x01, 0, 0, 0, 9, 0, 0, 0x42, 0x40}},
      {"read image", cdbRead(dtImage, 0, 0x123456, 0), {0x28, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0}},
      {"read shading", cdbRead(dtShading, 2, 5746, 0x80), {0x28, 0, 0x84, 0, 2, 1, 0, 0x16, 0x72, 0x80}},
      {"read exposure", cdbRead(dtExposure, 3, 10, 0), {0x28, 0, 0x8C, 0, 3, 3, 0, 0, 10, 0}},
      {"read frame table", cdbRead(dtFrameTable, 0, 58, 0), {0x28, 0, 0x8F, 0, 0, 0, 0, 0, 58, 0}},
      {"send tone curve", cdbSend(dtToneCurve, 2, 8192), {0x2A, 0, 0x03, 0, 2, 1, 0, 0x20, 0, 0}},
      {"send boundaries", cdbSend(dtBoundaries, 0, 22), {0x2A, 0, 0x88, 0, 0, 3, 0, 0, 22, 0}},
      {"write buffer", cdbWriteBuffer(2, 0, 0x830000, 0x8000), {0x3B, 2, 0, 0x83, 0, 0, 0, 0x80, 0, 0}},
      {"read buffer", cdbReadBuffer(5, 2, 0x18000, 0x8000), {0x3C, 5, 2, 0x01, 0x80, 0, 0, 0x80, 0, 0}},
      {"abort", cdbAbort(), {0xC0, 0, 0, 0, 0, 0}},
      {"execute", cdbExecute(), {0xC1, 0, 0, 0, 0, 0}},
      {"set operation", cdbSetOperation(vopSetFocus, 9), {0xE0, 0, 0xC1, 0, 0, 0, 0, 0, 9, 0}},
      {"get parameter", cdbGetParameter(paramFocus), {0xE1, 0, 0xC1, 0, 0, 0, 0, 0, 0x0D, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Commands, DataTypeQualifiers) {
  const std::pair<uint8_t, uint8_t> table[] = {{0x00, 0}, {0x03, 1}, {0x81, 1}, {0x84, 1}, {0x85, 1}, {0x87, 0},
                                               {0x88, 3}, {0x8A, 3}, {0x8C, 3}, {0x8F, 0}, {0x42, 0}, {0xFF, 0}};
  // The cast makes a failure print the type as a number; a uint8_t would be streamed as a
  // character.
  for (auto [type, q] : table) EXPECT_EQ(dataTypeQualifier(type), q) << int(type);
}

TEST(Commands, Lengths) {
  for (int op = 0; op < 256; ++op) {
    // The opcode alone fixes the length: 0xE0 and 0xE1 take ten bytes although 0xC0 and 0xC1, also
    // vendor opcodes, take six.
    const size_t want = op < 0x20 || op == 0xC0 || op == 0xC1 ? 6 : 10;
    EXPECT_EQ(cdbLength(static_cast<uint8_t>(op)), want) << op;
  }
  EXPECT_EQ(cdbLength24(cdbRead(dtImage, 0, 0xABCDEF, 0)), 0xABCDEFu);
  // A six-byte block has no bytes 6 to 8, so the answer is 0 even though this INQUIRY asks for
  // 0x24 bytes through its byte 4.
  EXPECT_EQ(cdbLength24(cdbInquiry()), 0u);
}

// sg3-utils names the CDBs whose opcodes mean the same on every device type;
// the scanner-only opcodes decode under their disk names, so for those only
// the opcode and the length are ours to check.
TEST(Commands, DecodedBySg3Utils) {
  if (!testutil::haveTool("sg_decode_sense")) GTEST_SKIP() << "sg3-utils is not installed";
  struct Case {
    CDB cdb;
    std::string name;
  };
  const Case cases[] = {
      {cdbTestUnitReady(), "Test Unit Ready"},
      {cdbInquiry(), "Inquiry"},
      {cdbInquiryPage(0xD1, 8), "Inquiry"},
      {cdbModeSelect(), "Mode select(6)"},
      {cdbReserve(), "Reserve(6)"},
      {cdbRelease(), "Release(6)"},
      {cdbRead(dtImage, 0, 65536, 0), "Read(10)"},
      {cdbWriteBuffer(2, 0, 0x400528, 4), "Write buffer, data"},
      {cdbReadBuffer(2, 0, 0x400528, 4), "Read buffer(10), data"},
      {cdbSendDiagnostic(), "Send diagnostic"},
      {cdbReceiveDiagnostic(9), "Receive diagnostic results"},
  };
  for (const Case& c : cases) {
    const std::string out = testutil::output(base::Sprintf("sg_decode_sense --cdb % x", c.cdb));
    EXPECT_EQ(out, c.name + "\n") << base::Sprintf("% x", c.cdb);
  }
  const Case diskNames[] = {
      {cdbScan(3), "Start stop unit"},
      {cdbSetWindow(58, 0x80), "Set window"},
      {cdbGetWindow(1, 58, 0), "Read capacity(10)"},
      {cdbSend(dtToneCurve, 1, 8192), "Write(10)"},
  };
  for (const Case& c : diskNames) {
    // 0xC0 and 0xC1 do not occur in this table, so the 0x20 boundary is enough here to tell the
    // two lengths apart.
    EXPECT_EQ(c.cdb.size(), c.cdb[0] < 0x20 ? 6u : 10u);
    EXPECT_EQ(testutil::output(base::Sprintf("sg_decode_sense --cdb % x", c.cdb)), c.name + "\n");
  }
}

}  // namespace
}  // namespace pelorin::coolscan
