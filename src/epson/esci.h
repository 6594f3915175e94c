// ESC/I, Epson's byte-oriented scanner command set, from the host's side.
//
// Every command is a prefix byte, ESC (0x1B) or FS (0x1C), and an ASCII
// letter. The scanner answers with one acknowledgement byte (ACK 0x06 or NAK
// 0x15), a fixed-length block, or a framed reply (STX, status, 16-bit
// length, data). A command with parameters is acknowledged twice: once for
// the command and once for the parameter block. All block integers are
// little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "epson/tables.h"

namespace pelorin::epson {

inline constexpr uint8_t ESC = 0x1B, FS = 0x1C, ACK = 0x06, NAK = 0x15, STX = 0x02, CAN = 0x18;

// A refused command; callers test for it by identity.
extern const base::Error errNAK;  // "scanner refused the command (NAK)"

// One line of log text; may be empty (nothing is logged).
using LogHook = std::function<void(const std::string&)>;

// The scan parameters of one pass (the FS W block).
struct scanParams {
  uint32_t ResMain = 0, ResSub = 0;  // dpi
  uint32_t X = 0, Y = 0, W = 0, H = 0;  // window in pixels at that resolution
  uint8_t ColorMode = 0;  // 0x13 colour, 0x00 monochrome
  uint8_t Bits = 0;       // 8 or 16
  uint8_t Option = 0;     // option unit chosen by ESC e
  uint8_t Lines = 0;      // lines per data block
  uint8_t Gamma = 0;
  uint8_t FilmType = 0;

  // The 64-byte FS W block.
  std::array<uint8_t, 64> bytes() const;
  bool operator==(const scanParams&) const = default;
};
// The inverse of bytes(). Throws when the block is shorter than 64 bytes.
scanParams parseScanParams(std::span<const uint8_t> block);

// The extended identity (reply to FS I), as parsed.
struct identity {
  std::string Level;  // command level, two characters
  uint32_t Optical = 0, ResMin = 0, ResMax = 0, MaxWidth = 0;
  uint32_t FlatW = 0, FlatH = 0, TPUW = 0, TPUH = 0, GuideW = 0, GuideH = 0;
  bool HasTPU = false, Has16Bit = false, HasIR = false;
  std::string Model;
};
// The record and, when the block is short or names no resolution, the
// error (the record comes back with "no resolution").
struct identityResult {
  identity id;
  std::optional<base::Error> err;
};
identityResult parseExtIdentity(std::span<const uint8_t> block);

// Bytes 0, 1, 2, 3 and 9 of the 16-byte FS F status block.
struct fsStatus {
  uint8_t Main = 0;  // bit 7 error, bit 6 busy, bit 1 lamp warming up
  uint8_t B1 = 0;
  uint8_t Unit = 0;  // transparency unit: bit 7 connected, 0 lamp failed, 1 lid open, 5 error
  uint8_t B3 = 0;
  uint8_t B9 = 0;
  // The first error the status reports; busy and warm-up are none.
  std::optional<base::Error> err() const;
};

// The answer of a framed ESC request.
struct framedReply {
  uint8_t status = 0;
  std::vector<uint8_t> data;
};

// The ESC/I command channel over a pipe it does not own. One thread at a
// time; no state besides the pipe and the hook. Every operation throws
// base::Error.
class esci {
 public:
  esci(Pipe* p, LogHook log = nullptr) : p(p), log(std::move(log)) {}

  // Raw I/O: every byte written / the whole buffer read, or the pipe's error
  // unchanged; "short write" / "unexpected EOF" when the pipe moves nothing.
  void write(std::span<const uint8_t> b);
  void readFull(std::span<uint8_t> buf);
  // One byte: ACK, or errNAK, or "expected ACK, got %#02x".
  void readAck();
  void logf(const std::string& line) const;

  // prefix+letter, ACK, then params and ACK when there are any.
  void set(uint8_t prefix, char letter, std::optional<std::span<const uint8_t>> params = std::nullopt);
  // ESC letter and a framed reply (always reads 4 bytes first).
  framedReply request(char letter);
  // FS letter and an n-byte block (one byte first, for a NAK).
  std::vector<uint8_t> fsRequest(char letter, size_t n);

  fsStatus scannerStatus();
  // The focus position in mm (ESC q).
  double focusNow();

  Pipe* p;
  LogHook log;
};

}  // namespace pelorin::epson
