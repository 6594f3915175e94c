// The front-end chip of the emulated LS-2000 board: it lights the film with
// its LEDs, exposes and digitises one sensor line, corrects it with the
// firmware's tables (black level, per-pixel gain, output curve) and writes
// it into board RAM. Lines are also collected into groups that the firmware
// releases for output; released groups of the same scan cell are averaged
// and queued byte by byte for the SCSI controller's DMA.
//
// Registers: 512 bytes at board addresses 0x200000-0x2001FF, big-endian
// multi-byte values. 0x70 output reset, 0x71 command (0xC0 start exposure,
// 0x80 stop, 0x02 release), 0x72 status (always 0), 0x80 span, 0x82 first
// pixel, 0x84 processing switches, 0x85 cell pitch, 0x86 step - 1, 0x87 LED
// mask, 0x88 exposure (24 bits), 0x8B bank select, 0x8E/0x91 bank A/B
// destination (24 bits), 0x94/0x95/0x96 black/gain/output table pages
// (0xA00000 + page * 4096).
//
// A whole line is synthesised inside the register write that ends its
// exposure: no emulated time passes. Every table and RAM access goes through
// the board bus, so firmware-chosen pages and destinations can never index
// out of bounds (unmapped addresses read 0xFF).
//
// The ASIC does not own its board, which must outlive it. Hooks get User
// first. Not thread-safe: used under the emulated device's lock only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::coolemu {

class Board;

class ASIC {
 public:
  explicit ASIC(Board& board) : b(board) {}

  struct lineGroup {
    int64_t pos = 0;    // scanPos when the group was opened
    uint32_t bank = 0;  // destination & 0xF80000
    std::vector<uint8_t> data;
    bool closed = false;
  };
  struct cellPos {
    int64_t pos = 0;
    std::vector<std::vector<uint8_t>> lines;  // one block per release
  };

  Board& b;
  std::array<uint8_t, 512> r{};
  uint8_t busy = 0;
  std::vector<lineGroup> lines;
  std::deque<uint8_t> queue;
  // Transmitted light at sensor pixel x of scan line y in channel c (0 red,
  // 1 green, 2 blue, 3 infrared); null means an open light path (1.0).
  double (*Scene)(void* user, int c, double x, double y) = nullptr;
  // Defocus radius in pixels; null means 0.
  double (*Blur)(void* user) = nullptr;
  int64_t Lines = 0;
  void (*Trace)(void* user, uint32_t reg, uint8_t v) = nullptr;
  void (*OnLine)(void* user, const std::string& text) = nullptr;
  void* User = nullptr;
  bool running = false;
  uint8_t led = 0;
  uint32_t exp = 0;
  uint8_t daCom = 0;
  uint8_t daCh = 0;
  std::vector<cellPos> cell;
  int64_t cellKey = 0;

  uint8_t read(uint32_t a) const;
  void write(uint32_t a, uint8_t v);
  void writeDAC(uint8_t v);
  // The next output byte; false when nothing is left.
  std::pair<uint8_t, bool> Next();
  void captureBank();
  void capture(uint32_t dest);
  double sample(int c, double x, double y, double blur) const;
  double dark() const;
  void output(std::vector<uint8_t> block, int64_t pos);
  void flushCell();
  uint32_t r24(uint32_t off) const;
  uint16_t r16(uint32_t off) const;

  static constexpr size_t kMaxPixels = 4096;

 private:
  void command(uint8_t v);
};

}  // namespace pelorin::coolemu
