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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "coolemu/flash.h"
#include "coolemu/motor.h"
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
  // Adapter code: 0 none, 1 strip feeder, 2 and 3 other adapters (only
  // their identification pins differ), 4 slide mount adapter.
  int64_t Adapter = 0;
  // Strip feeder: the cycle at which the next strip goes in, 0 for none
  // pending. Other adapters: the cycle from which film is present, 0 none.
  uint64_t FilmAt = 0;
  bool Reload = false;  // a new strip follows 4 s after one has left
  bool stripWasIn = false;
  int64_t stripMoves = 0;     // LS-40 family: Strip.Moves at the last Tick
  uint64_t stripMovedAt = 0;  // LS-40 family: cycle of the last strip move
  std::map<std::string, Stepper> Motors;
  int64_t scanPos = 0;  // scan carriage position in micro-steps
  coolemu::Strip Strip;
  // The USB controllers (set by the board set-ups that have them).
  std::unique_ptr<coolemu::USB40> USB;    // LS-40
  std::unique_ptr<coolemu::ISP1581> ISP;  // LS-50, LS-5000
  // LS-8000/9000 mechanics: the carriage axis, the holder motor m2 and the
  // focus motor m3; the LS-9000 drives its axis with micro-steps, tracked
  // in quarter steps by ls9000Fine.
  std::optional<TableStepper> LS8000Axis, LS8000M2, LS8000M3;
  std::optional<MicroStepper> LS9000AxisDrive;
  int64_t ls9000Fine = 0;
  bool LS8000Holder = false;
  int64_t ls8000HolderAt = 0;  // m2's position when the holder went in
  uint64_t HolderAt = 0;       // cycle at which the holder goes in; 0 none
  std::string Model;  // empty for the LS-2000
  std::optional<GrayStepper> LS40Focus;  // focus motor of the later models
  std::vector<std::string> MotorFaults;  // oldest first, only appended to
  // Scan-motor tracking: the 16 micro-step patterns of one electrical
  // cycle in order, the index of the last pattern (-1 unknown) and the
  // carriage limits (applied only when scanMax > 0). With scanTableFlash
  // the table is the flash bytes at 0x2AECE, read live (the LS-2000).
  std::vector<uint8_t> scanTable;
  bool scanTableFlash = false;
  int64_t scanIdx = -1;
  int64_t scanMax = 0, scanMin = 0;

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
  // The chip's cycle count (0 without a chip).
  uint64_t cycles() const;

  // Film and adapter settings, made by the scanner session before the
  // emulation starts.
  void SetAdapter(int64_t code);
  void SetFilm(bool present);
  bool HasFilm() const;
  void InsertHolder();
  // The per-slice board work: the holder, the controllers' ticks and the
  // strip feeder's rules.
  void Tick();
  // A new pattern on the scan motor's drive pins.
  void scanPhase(uint8_t pattern);
  void ls40Tick();
  void ls2000StripRules();
  // Whether the firmware has brought its USB side up.
  bool usbReady();
  // The LS-40 family's sensor-to-film mapping (channel, pixel, line).
  double ls40Strip(int c, double x, double y) const;

  // The mechanics set-ups of the later boards.
  void ls40Mech();
  void ls5000Mech();
  void ls8000Mech();
  void ls9000Pins(int trigger, int pins, uint8_t v);
  double ls8000Scene(int c, double x, double y) const;
};

// The LS-40 family's mounted slide: sensor pixel and line to the slide.
double LS40SlideAt(int c, double x, double y);

}  // namespace pelorin::coolemu
