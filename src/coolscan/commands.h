// The Coolscan command set as this driver sends it: operation codes, the
// command descriptor blocks (CDBs), READ/SEND data types, channel ids and
// vendor operations. All multi-byte numbers in CDBs, parameter lists and
// replies are big-endian. Positions and sizes are device units (one pixel or
// line at the scanner's highest resolution); exposures are counts of 10 ns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelorin::coolscan {

using CDB = std::vector<uint8_t>;

// Operation codes (CDB byte 0).
inline constexpr uint8_t opTestUnitReady = 0x00;
inline constexpr uint8_t opInquiry = 0x12;
inline constexpr uint8_t opModeSelect = 0x15;
inline constexpr uint8_t opReserve = 0x16;
inline constexpr uint8_t opRelease = 0x17;
inline constexpr uint8_t opScan = 0x1B;
inline constexpr uint8_t opReceiveDiagnostic = 0x1C;
inline constexpr uint8_t opSendDiagnostic = 0x1D;
inline constexpr uint8_t opSetWindow = 0x24;
inline constexpr uint8_t opGetWindow = 0x25;
inline constexpr uint8_t opRead = 0x28;
inline constexpr uint8_t opSend = 0x2A;
inline constexpr uint8_t opWriteBuffer = 0x3B;
inline constexpr uint8_t opReadBuffer = 0x3C;
inline constexpr uint8_t opAbort = 0xC0;         // vendor: stop the scan
inline constexpr uint8_t opExecute = 0xC1;       // vendor: run the announced operation
inline constexpr uint8_t opSetOperation = 0xE0;  // vendor: announce an operation
inline constexpr uint8_t opGetParameter = 0xE1;  // vendor: 13-byte parameter reply

// READ(10)/SEND(10) data types (CDB byte 2).
inline constexpr uint8_t dtImage = 0x00;       // image data
inline constexpr uint8_t dtToneCurve = 0x03;   // tone curve per channel
inline constexpr uint8_t dtWhiteLevel = 0x81;  // white level of a channel, 2 bytes
inline constexpr uint8_t dtShading = 0x84;     // flat-field words of a channel
inline constexpr uint8_t dtBlack = 0x85;       // black-level words of a channel
inline constexpr uint8_t dtStatus = 0x87;      // status block, 18 bytes
inline constexpr uint8_t dtBoundaries = 0x88;  // frame boundaries
inline constexpr uint8_t dtGain = 0x8A;        // gain factors, 8 bytes
inline constexpr uint8_t dtExposure = 0x8C;    // exposure of a channel, 4 bytes
inline constexpr uint8_t dtFrameTable = 0x8F;  // frame table

// CDB byte 5 of a READ or SEND of a data type (0 for types not listed).
uint8_t dataTypeQualifier(uint8_t type);

// Window and channel ids.
inline constexpr uint8_t chRed = 1;
inline constexpr uint8_t chGreen = 2;
inline constexpr uint8_t chBlue = 3;
inline constexpr uint8_t chInfrared = 9;

// Vendor operations (SET OPERATION byte 2, then EXECUTE).
inline constexpr uint8_t vopMoveCarriage = 0x40;  // 11 bytes: 0x40, position, zeros
inline constexpr uint8_t vopInitialise = 0x80;    // 13 zero bytes; also the reset
inline constexpr uint8_t vopAutoFocus = 0xA0;     // 9 bytes: 0, x, y
inline constexpr uint8_t vopDark = 0xB1;          // 13 zero bytes: dark measurement
inline constexpr uint8_t vopSetFocus = 0xC1;      // 9 bytes: 0, position, 0 0 0 0
inline constexpr uint8_t vopEject = 0xD0;         // 13 zero bytes
inline constexpr uint8_t vopLoad = 0xD1;          // 13 zero bytes

// GET PARAMETER code of the focus position (reply bytes 1..4).
inline constexpr uint8_t paramFocus = 0xC1;

// Frame placement on the LS-40's strip adapter: one perforation (4.75 mm)
// in device units at 2900 dpi, and one sub-perforation step.
inline constexpr double unitsPerPerforation = 542.3228346456693;
inline constexpr double unitsPerSubStep = 2.685185185185185;

// The CDB length of an opcode as the USB scanners tell it: 6 bytes below
// 0x20 and for the vendor stop and execute (C0, C1), 10 for all others.
size_t cdbLength(uint8_t op);

// The 24-bit big-endian number in bytes 6..8 of a 10-byte CDB (a transfer
// length); 0 for shorter CDBs.
uint32_t cdbLength24(std::span<const uint8_t> cdb);

// CDB builders. n is an allocation or parameter-list length, len a 24-bit
// transfer length (bytes 6..8), ctl the control byte.
CDB cdbTestUnitReady();                                          // 00 00 00 00 00 00
CDB cdbInquiry();                                                // 12 00 00 00 24 00
CDB cdbInquiryPage(uint8_t page, uint8_t n);                     // 12 01 page 00 n 00
CDB cdbModeSelect();                                             // 15 10 00 00 14 00
CDB cdbReserve();                                                // 16 00 00 00 00 00
CDB cdbRelease();                                                // 17 00 00 00 00 00
CDB cdbScan(uint8_t n);                                          // 1B 00 00 00 n 00
CDB cdbReceiveDiagnostic(uint8_t n);                             // 1C 00 00 00 n 00
CDB cdbSendDiagnostic();                                         // 1D 10 00 00 04 00
CDB cdbSetWindow(uint32_t n, uint8_t ctl);                       // 24 00 .. len24 ctl
CDB cdbGetWindow(uint8_t id, uint32_t n, uint8_t ctl);           // 25 01 00 00 00 id len24 ctl
CDB cdbRead(uint8_t type, uint8_t qual, uint32_t len, uint8_t ctl);  // 28 00 type 00 qual q5 len24 ctl
CDB cdbSend(uint8_t type, uint8_t qual, uint32_t len);           // 2A 00 type 00 qual q5 len24 00
CDB cdbWriteBuffer(uint8_t mode, uint8_t id, uint32_t offset, uint32_t len);  // 3B mode id off24 len24 00
CDB cdbReadBuffer(uint8_t mode, uint8_t id, uint32_t offset, uint32_t len);   // 3C mode id off24 len24 00
CDB cdbAbort();                                                  // C0 00 00 00 00 00
CDB cdbExecute();                                                // C1 00 00 00 00 00
CDB cdbSetOperation(uint8_t op, uint32_t n);                     // E0 00 op 00 00 00 len24 00
CDB cdbGetParameter(uint8_t code);                               // E1 00 code 00 00 00 00 00 0D 00

// Whether a parameter code answers with data: the codes that start an
// operation (44, 80, B0, B1, D0, D1, D5) have no reply to read.
constexpr bool paramHasReply(uint8_t code) {
  switch (code) {
    case 0x44:
    case 0x80:
    case 0xB0:
    case 0xB1:
    case 0xD0:
    case 0xD1:
    case 0xD5: return false;
    default: return true;
  }
}

}  // namespace pelorin::coolscan
