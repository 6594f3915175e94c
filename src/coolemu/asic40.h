// The imaging front end of the later emulated boards (LS-40, LS-4000, LS-50,
// LS-5000, LS-8000, LS-9000). The firmware sees 1280 byte-wide registers at
// board addresses 0x200000-0x2004FF, big-endian multi-byte values.
//
// Raw captures: one channel, one line of raw 16-bit samples written
// big-endian into capture RAM at 0xC00000 + reg[0x14E] * 1024. A capture
// takes 20000 CPU cycles and is produced by the first read of status
// register 0x02 at or after that time (the chip raises no interrupt).
//
// Scan lines: up to four channels (0 red, 1 green, 2 blue, 3 infrared),
// dark-corrected and freed of the per-pixel response, kept as reals in
// `pending` (USB40 and IEEE 1394 boards, at most 64) or binned at once into
// `stream` padded to 512-byte packets (ISP1581 boards).
//
// Status register 0x02 bits: 0x01 host-to-board DMA done, 0x02 cleared by
// every write of 0x1C1, 0x08 DMA handed to the IEEE 1394 link, 0x20 capture
// in progress, 0x40 board-to-host DMA done.
//
// Every RAM access goes through the board bus, so firmware-chosen pages
// never index out of bounds. The ASIC40 does not own its board, which must
// outlive it. Hooks get User first. Not thread-safe: used under the emulated
// device's lock only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::coolemu {

class Board;

class ASIC40 {
 public:
  explicit ASIC40(Board& board) : b(board) {}

  static constexpr uint32_t kBase = 0x200000;
  static constexpr uint32_t kBuffer = 0x800000;   // buffer RAM
  static constexpr uint32_t kCapture = 0xC00000;  // capture RAM
  static constexpr uint64_t captureCycles = 20000;
  static constexpr size_t kMaxPending = 64;
  static constexpr size_t kPacket = 512;  // ISP1581 bulk packet size

  Board& b;
  std::array<uint8_t, 1280> r{};
  uint32_t dmaAddr = 0;
  int64_t outLeft = 0;
  bool ispSend = false;
  bool ispStaged = false;
  std::vector<uint8_t> stream;
  std::string streamSig;
  bool armed = false;
  uint64_t capDone = 0;

  // Transmitted light of channel c at sensor pixel x, scan line y; null
  // means 1.0. Defocus radius in pixels; null means 0.
  double (*Scene)(void* user, int c, double x, double y) = nullptr;
  double (*Blur)(void* user) = nullptr;
  // Model constants (0 = unset; see the set-ups).
  double FineStep = 0;    // counts per fine-offset step; 0: 0.18 * full/4095
  double OffsetWord = 0;  // counts per 9-bit offset word step; 0: coarse/fine model
  double OffsetBase = 0;  // dark level at offset word 256
  int64_t CaptureMax = 0; // pixel cap of a raw capture; < 4096 counts as 4096
  double ExpScale = 0;    // exposure multiplier; <= 0 means none
  double ScanGain = 0;    // scan-line multiplier, applied with ExpScale only
  int64_t Lines = 0;      // captured lines; seeds the temporal noise
  // Scan lines waiting for delivery, oldest first: channel lines of reals.
  std::vector<std::vector<std::vector<double>>> pending;
  void (*OnCapture)(void* user, const std::string& text) = nullptr;
  void (*Trace)(void* user, bool write, uint32_t reg, uint8_t v) = nullptr;
  void* User = nullptr;

  uint8_t read(uint32_t a);
  void write(uint32_t a, uint8_t v);

  void capture();
  void scanLine();
  uint16_t sample(int ch, double x, double light, double E) const;
  double scene(int ch, double x, double y, double blur) const;
  double dark(int ch) const;
  double full() const;
  double blur() const { return Blur ? Blur(User) : 0; }
  uint32_t exposure(int ch) const;

  // Bins the oldest pending line at dmaAddr; returns the address after it.
  uint32_t deliverLine();
  // Copies the newest pending line (which stays pending) to capture RAM.
  void storeLine();
  void runDMA();
  void pullOut();
  // ISP1581 boards: hand the staged page, or the scan stream, to a running
  // board-to-host DMA of the controller.
  void sendStaged();
  void flushISP();
  // IEEE 1394: count is the link's current transfer length.
  std::vector<uint8_t> fwSend(uint32_t count);
  void fwReceive(const std::vector<uint8_t>& data, uint32_t count);

  uint16_t r16(uint32_t off) const { return uint16_t(r[off] << 8 | r[off + 1]); }
  uint32_t r24(uint32_t off) const { return uint32_t(r[off]) << 16 | uint32_t(r[off + 1]) << 8 | r[off + 2]; }

 private:
  void command(uint8_t v);
  uint64_t cycles() const;
  bool hasISP() const;
  bool hasLink() const;
};

}  // namespace pelorin::coolemu
