// The SCSI protocol controller of the emulated LS-2000 board, in the target
// role. The firmware drives it through sixteen byte registers (only the low
// four address bits select one, so the set repeats through its window); the
// host side selects the target with Start, handing over a CDB and data-out
// bytes, and collects data-in, status and message bytes once Done. No SCSI
// bus is modelled: bytes move between the host buffers, the FIFO and the
// optional DMA hook, and every command completes inside the register write.
//
// Status register (stat): bit 7 interrupt pending, bit 4 count exhausted,
// bits 2-0 the bus phase (0 data-out, 1 data-in, 2 command, 3 status,
// 6 message-out, 7 message-in). Interrupt status (instat): 0x80 bus reset,
// 0x40 illegal command, 0x20 disconnected, 0x08 function complete, 0x02
// selected with attention.
//
// Hooks get User first. Not thread-safe: used under the emulated device's
// lock only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace pelorin::coolemu {

class FSC {
 public:
  void (*irq)(void* user, bool level) = nullptr;
  void (*log)(void* user, const std::string& text) = nullptr;
  void (*Trace)(void* user, const std::string& text) = nullptr;
  // The board's DMA: with fromMemory true it supplies the next byte (ok
  // false when it has none); with false it is asked to take a byte into the
  // board and answers ok only.
  std::pair<uint8_t, bool> (*DMA)(void* user, bool fromMemory) = nullptr;
  void* User = nullptr;

  uint32_t tc = 0;  // transfer count, 24 bits
  std::vector<uint8_t> fifo;
  uint8_t instat = 0;
  uint8_t seq = 0;
  uint8_t stat = 0;
  bool bank1 = false;
  bool enSel = false;
  std::array<uint8_t, 16> regs{};
  bool busy = false;
  std::vector<uint8_t> cdb;
  std::vector<uint8_t> out;  // data-out not yet taken
  std::vector<uint8_t> in;   // data-in sent by the firmware
  uint8_t status = 0;
  bool gotStat = false;
  std::vector<uint8_t> msgs;
  bool done = false;

  // Board device hooks; the register is a & 0x0F.
  uint8_t read(uint32_t a);
  void write(uint32_t a, uint8_t v);

  // The host's selection. Throws base::Error "scsi: target not accepting
  // selection" unless Ready.
  void Start(const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& dataOut, int initiatorID, int targetID);
  bool Ready() const { return enSel && !busy; }
  bool Done() const { return done; }

  template <class... A>
  void note(std::string_view format, const A&... args) {
    if (!log) return;
    log(User, "fsc: " + base::Sprintf(format, args...));
  }

  static constexpr size_t kFIFOSize = 16;

 private:
  void interrupt(uint8_t bits, uint8_t step, uint8_t phase);
  void command(uint8_t v);
  std::vector<uint8_t> drain(bool dma);
  void receiveData(bool dma);
  void release();
  void updateIRQ();
  std::vector<uint8_t> takeFIFO();
};

}  // namespace pelorin::coolemu
