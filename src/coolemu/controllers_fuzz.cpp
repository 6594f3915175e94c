// Fuzzed firmware-side register traffic to the ASIC40, the IEEE 1394 link
// and both USB controllers, with host calls and emulated time in between.
// No count, page, pointer or DMA length may reach outside the board's
// memory, and no queue may grow without bound.
//
// Input: records of 3 bytes (op, a, v). Op bits 0-2 pick the target:
// 0/1 ASIC40 register ((op >> 3 & 7) << 8 | a) mod 1280, 2 ISP1581 register
// a, 3 USB40 register a (writes); 4 the same targets read back; 5 host
// call (a & 3: HostOut of v bytes to ISP1581 / USB40, HostIn of up to v*16,
// link Event v); 6 link register a; 7 advance the clock by v * 1000 cycles
// and tick the ISP1581 and the link.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "coolemu/asic40.h"
#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"
#include "coolemu/testing/rig.h"
#include "coolemu/usb40.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::coolemu;
  // Two boards: an ISP1581 board and an IEEE 1394 board with a USB40 on the
  // side (the ASIC40 takes the ISP1581 when there is one).
  for (int kind = 0; kind < 2; kind++) {
    auto b = testing::ASIC40Rig(kind == 0 ? "LS-50" : "LS-4000");
    b->USB = std::make_unique<USB40>(*b);
    if (kind == 0) {
      b->ISP = std::make_unique<ISP1581>(*b);
    } else {
      b->FW = std::make_unique<FW1394>(*b);
    }
    for (size_t i = 0; i + 2 < size && i < 3 * 600; i += 3) {
      const uint8_t op = data[i], a = data[i + 1], v = data[i + 2];
      const uint32_t areg = ((uint32_t(op >> 3) & 7) << 8 | a) % 1280;
      switch (op & 7) {
        case 0:
        case 1:
          b->Write8(0x200000 + areg, v);
          break;
        case 2:
          if (b->ISP) b->ISP->write(0x600000 + a, v);
          break;
        case 3:
          b->USB->write(0x700000 + a, v);
          break;
        case 4:
          b->Read8(0x200000 + areg);
          if (b->ISP) b->ISP->read(0x600000 + a);
          b->USB->read(0x700000 + a);
          if (b->FW) b->FW->read(0x600000 + a);
          break;
        case 5:
          if ((a & 3) == 0 && b->ISP) b->ISP->HostOut(std::vector<uint8_t>(v, a));
          if ((a & 3) == 1) b->USB->HostOut(std::vector<uint8_t>(v, a));
          if ((a & 3) == 2) {
            if (b->ISP) b->ISP->HostIn(size_t(v) * 16);
            b->USB->HostIn(size_t(v) * 16);
          }
          if ((a & 3) == 3 && b->FW) b->FW->Event(v);
          break;
        case 6:
          if (b->FW) b->FW->write(0x600000 + a, v);
          break;
        default:
          b->Chip->CPU.Cycles += uint64_t(v) * 1000;
          if (b->ISP) b->ISP->tick();
          if (b->FW) b->FW->tick();
          break;
      }
    }
  }
  return 0;
}
