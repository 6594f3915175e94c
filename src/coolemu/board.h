// The emulated main board of a Coolscan: the flash holding the firmware,
// external RAM blocks and memory-mapped devices behind the CPU chip. The
// board is the chip's Bus: the chip answers for its own RAM and registers
// and passes every other byte access here.
//
// Routing of an access: the flash (addresses below its size) first, then
// the RAM blocks in the order added, then the devices in the order added.
// What nothing answers reads 0xFF, drops writes, and is noted once per
// distinct message text through Log.
//
// Ownership: the board owns its chip, flash, controllers and strip. Device
// hooks get the device's own ctx pointer; Watch, ReadWatch and Log get User.
// A board is driven by one thread at a time; only note's counting is
// guarded (seenMu), and Log is called outside that lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "coolemu/flash.h"
#include "coolemu/strip.h"
#include "h8/chip.h"

namespace pelorin::coolemu {

class FSC;
class ASIC;
class ASIC40;
class FW1394;
class ISP1581;
class USB40;

// A RAM block answering start <= a < start + mem.size().
struct region {
  uint32_t start = 0;
  std::vector<uint8_t> mem;
};

// A memory-mapped device answering start <= a <= end. The hooks get the full
// bus address; each device subtracts its own base.
struct device {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  std::string name;
  uint8_t (*read)(void* ctx, uint32_t a) = nullptr;
  void (*write)(void* ctx, uint32_t a, uint8_t v) = nullptr;
  void* ctx = nullptr;
};

// The USB device controller seen from the host side and the board's DMA.
class usbPort {
 public:
  virtual ~usbPort() = default;
  virtual std::pair<std::vector<uint8_t>, bool> HostIn(size_t maximum) = 0;
  virtual void HostOut(std::vector<uint8_t> bytes) = 0;
  virtual std::string String() = 0;
  virtual void dmaIn(std::vector<uint8_t> bytes) = 0;
  virtual std::vector<uint8_t> dmaOut(size_t maximum) = 0;
  virtual bool dmaOutArmed() = 0;
};

class Board final : public h8::Bus {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  std::unique_ptr<h8::Chip> Chip;
  coolemu::Flash Flash;
  std::unique_ptr<coolemu::FSC> FSC;    // LS-2000 only
  std::unique_ptr<coolemu::ASIC> ASIC;  // LS-2000 only
  std::unique_ptr<coolemu::ASIC40> ASIC40;  // every later model
  std::unique_ptr<coolemu::FW1394> FW;      // IEEE 1394 boards
  int Adapter = 0;
  uint64_t FilmAt = 0;  // cycle from which film counts as present; 0 = none
  bool Reload = false;
  bool stripWasIn = false;
  int stripMoves = 0;
  uint64_t stripMovedAt = 0;
  int scanPos = 0;  // scan-motor position in micro-steps
  coolemu::Strip Strip;
  // The USB controllers (set by the board set-ups that have them).
  std::unique_ptr<coolemu::USB40> USB;    // LS-40
  std::unique_ptr<coolemu::ISP1581> ISP;  // LS-50, LS-5000
  std::string Model;  // empty for the LS-2000
  std::vector<std::string> MotorFaults;

  std::vector<region> rams;
  std::vector<device> devs;

  // Optional hooks, each given User first.
  void (*Watch)(void* user, uint32_t a, uint8_t v) = nullptr;  // writes not to flash
  void (*ReadWatch)(void* user, uint32_t a) = nullptr;         // every read
  void (*Log)(void* user, const std::string& text) = nullptr;  // messages, once each
  void* User = nullptr;

  std::map<std::string, int> seen;
  std::mutex seenMu;

  uint8_t Read8(uint32_t a) override;
  void Write8(uint32_t a, uint8_t v) override;
  uint16_t read16(uint32_t a);

  // The message log: with Log unset nothing at all happens; else the text is
  // counted and passed to Log the first time it occurs.
  template <class... A>
  void note(std::string_view format, const A&... args) {
    if (!Log) return;
    noteText(base::Sprintf(format, args...));
  }
  void noteText(std::string text);

  void addRAM(size_t size, uint32_t start);
  void addDev(device d);
  // ISP when set, else USB, else null.
  usbPort* usb();

  // The program counter quoted in messages (0 without a chip).
  uint32_t pc() const;
};

}  // namespace pelorin::coolemu
