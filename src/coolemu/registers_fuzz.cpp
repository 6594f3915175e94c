// Fuzzed register writes from the firmware's side to the front-end chip and
// the SCSI controller on a board with the LS-2000 RAM blocks, with host
// selections and output pulls in between. No count, span, table page or DMA
// length may reach outside the board's memory.
//
// Input: records of 3 bytes. Byte 0: bit 7 selects the SCSI controller
// (else the chip), bits 0-6 with byte 1 give the register (chip: 9 bits,
// controller: 4 bits); byte 2 is the value. Op 0x7F in byte 0 is a host
// selection with a 6-byte CDB, 0x7E pulls up to byte 2 output bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "coolemu/testing/rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::coolemu;
  auto b = testing::LS2000Rig();
  // No board log: unmapped table reads would format a message per pixel
  // and slow the search down; the log itself is tested elsewhere.
  b->FSC->log = [](void*, const std::string&) {};
  for (size_t i = 0; i + 2 < size && i < 3 * 2000; i += 3) {
    const uint8_t op = data[i], lo = data[i + 1], v = data[i + 2];
    if (op == 0x7F) {
      try {
        b->FSC->Start({v, lo, 0, 0, v, 0}, {lo, v}, 7, 0);
      } catch (const pelorin::base::Error&) {
      }
    } else if (op == 0x7E) {
      for (int k = 0; k < v; k++) b->ASIC->Next();
    } else if (op & 0x80) {
      b->Write8(0x800000 + (lo & 0x0F), v);
      b->Read8(0x800000 + (op & 0x0F));
    } else {
      b->Write8(0x200000 + ((uint32_t(op & 1) << 8) | lo), v);
    }
  }
  return 0;
}
