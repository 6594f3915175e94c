// A board with the LS-2000's RAM blocks (tables at 0xA00000, line banks at
// 0xB00000 and 0xB80000), its front-end chip at 0x200000 and its SCSI
// controller at 0x800000, without a CPU: for tests, fuzzing and benchmarks.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "coolemu/asic.h"
#include "coolemu/asic40.h"
#include "coolemu/board.h"
#include "coolemu/fsc.h"
#include "h8/chip.h"

namespace pelorin::coolemu::testing {

inline std::unique_ptr<Board> LS2000Rig() {
  auto b = std::make_unique<Board>();
  b->addRAM(96 * 1024, 0xA00000);
  b->addRAM(512 * 1024, 0xB00000);
  b->addRAM(512 * 1024, 0xB80000);
  b->ASIC = std::make_unique<ASIC>(*b);
  b->FSC = std::make_unique<FSC>();
  b->addDev(device{0x200000, 0x2001FF, "asic",
                   [](void* c, uint32_t a) { return static_cast<ASIC*>(c)->read(a); },
                   [](void* c, uint32_t a, uint8_t v) { static_cast<ASIC*>(c)->write(a, v); }, b->ASIC.get()});
  b->addDev(device{0x800000, 0x80FFFF, "scsi",
                   [](void* c, uint32_t a) { return static_cast<FSC*>(c)->read(a); },
                   [](void* c, uint32_t a, uint8_t v) { static_cast<FSC*>(c)->write(a, v); }, b->FSC.get()});
  b->FSC->User = b->ASIC.get();
  b->FSC->DMA = [](void* u, bool fromMemory) -> std::pair<uint8_t, bool> {
    if (!fromMemory) return {0, false};
    return static_cast<ASIC*>(u)->Next();
  };
  return b;
}

// A board with an ASIC40 at 0x200000, 1 MiB of buffer RAM at 0x800000 and
// 256 KiB of capture RAM at 0xC00000, and an H8/3003 whose cycle count the
// test advances by hand (no program runs). Model names the board.
inline std::unique_ptr<Board> ASIC40Rig(std::string model = "LS-40") {
  auto b = std::make_unique<Board>();
  b->Model = std::move(model);
  b->Chip = h8::NewChip(b.get());
  b->addRAM(1024 * 1024, 0x800000);
  b->addRAM(256 * 1024, 0xC00000);
  b->ASIC40 = std::make_unique<ASIC40>(*b);
  b->ASIC40->r[0x41] = 2;
  b->addDev(device{0x200000, 0x2004FF, "asic",
                   [](void* c, uint32_t a) { return static_cast<ASIC40*>(c)->read(a); },
                   [](void* c, uint32_t a, uint8_t v) { static_cast<ASIC40*>(c)->write(a, v); }, b->ASIC40.get()});
  return b;
}

}  // namespace pelorin::coolemu::testing
