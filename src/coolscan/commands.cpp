/*
 * Turns command parameters into CDB bytes and reads lengths back out of them; nothing here talks
 * to a scanner. The builders go through six() or ten(), which fix the byte layout, and the READ
 * and SEND builders share dataTypeQualifier so that both directions of a data type agree in byte
 * 5. The callers run the finished vector.
 */
#include "coolscan/commands.h"

namespace pelorin::coolscan {

uint8_t dataTypeQualifier(uint8_t type) {
  switch (type) {
    case dtToneCurve:
    case dtWhiteLevel:
    case dtShading:
    case dtBlack: return 1;
    case dtBoundaries:
    case dtGain:
    case dtExposure: return 3;
    default: return 0;
  }
}

// INQUIRY (0x12) gives 6 and READ (0x28) gives 10; C0 and C1 are the exceptions above 0x20.
size_t cdbLength(uint8_t op) { return op < 0x20 || op == opAbort || op == opExecute ? 6 : 10; }

uint32_t cdbLength24(std::span<const uint8_t> cdb) {
  // Guards the reads of bytes 6 to 8. As an example, 00 07 D6 is 2006: 1000 shading words and a
  // 6-byte header.
  if (cdb.size() < 10) return 0;
  return static_cast<uint32_t>(cdb[6]) << 16 | static_cast<uint32_t>(cdb[7]) << 8 | cdb[8];
}

namespace {

// Byte 4 carries the length or count, so it is limited to 255.
CDB six(uint8_t op, uint8_t b1, uint8_t b2, uint8_t b4) { return {op, b1, b2, 0, b4, 0}; }

// A 10-byte CDB with a 24-bit length in bytes 6..8.
CDB ten(uint8_t op, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint32_t len, uint8_t ctl) {
  // Only the low 24 bits of len are sent, so it must stay below 16777216.
  return {op,
          b1,
          b2,
          b3,
          b4,
          b5,
          static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len),
          ctl};
}

}  // namespace

CDB cdbTestUnitReady() { return six(opTestUnitReady, 0, 0, 0); }
CDB cdbInquiry() { return six(opInquiry, 0, 0, 36); }
CDB cdbInquiryPage(uint8_t page, uint8_t n) { return six(opInquiry, 0x01, page, n); }
CDB cdbModeSelect() { return six(opModeSelect, 0x10, 0, 20); }
CDB cdbReserve() { return six(opReserve, 0, 0, 0); }
CDB cdbRelease() { return six(opRelease, 0, 0, 0); }
CDB cdbScan(uint8_t n) { return six(opScan, 0, 0, n); }
CDB cdbReceiveDiagnostic(uint8_t n) { return six(opReceiveDiagnostic, 0, 0, n); }
CDB cdbSendDiagnostic() { return six(opSendDiagnostic, 0x10, 0, 4); }
CDB cdbSetWindow(uint32_t n, uint8_t ctl) { return ten(opSetWindow, 0, 0, 0, 0, 0, n, ctl); }
CDB cdbGetWindow(uint8_t id, uint32_t n, uint8_t ctl) { return ten(opGetWindow, 0x01, 0, 0, 0, id, n, ctl); }
// len is passed on unchanged; for typed data the caller has already added the header.
CDB cdbRead(uint8_t type, uint8_t qual, uint32_t len, uint8_t ctl) {
  return ten(opRead, 0, type, 0, qual, dataTypeQualifier(type), len, ctl);
}
CDB cdbSend(uint8_t type, uint8_t qual, uint32_t len) {
  return ten(opSend, 0, type, 0, qual, dataTypeQualifier(type), len, 0);
}
// The offset is split big-endian over bytes 3 to 5 and has the same 24-bit limit as the length.
CDB cdbWriteBuffer(uint8_t mode, uint8_t id, uint32_t offset, uint32_t len) {
  return ten(opWriteBuffer, mode, id, static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8),
             static_cast<uint8_t>(offset), len, 0);
}
CDB cdbReadBuffer(uint8_t mode, uint8_t id, uint32_t offset, uint32_t len) {
  return ten(opReadBuffer, mode, id, static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8),
             static_cast<uint8_t>(offset), len, 0);
}
CDB cdbAbort() { return six(opAbort, 0, 0, 0); }
CDB cdbExecute() { return six(opExecute, 0, 0, 0); }
CDB cdbSetOperation(uint8_t op, uint32_t n) { return ten(opSetOperation, 0, op, 0, 0, 0, n, 0); }
CDB cdbGetParameter(uint8_t code) { return ten(opGetParameter, 0, code, 0, 0, 0, 13, 0); }

}  // namespace pelorin::coolscan
