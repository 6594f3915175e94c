// Step and Run allocate nothing on the normal path: this binary counts every
// operator new while a chip runs firmware with timers, DMA and interrupts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "h8/chip.h"
#include "h8/flatbus.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair malloc with free, as the standard allows; GCC cannot
// see that inlined library code uses these.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations++;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pelorin::h8 {
namespace {

TEST(Alloc, RunAllocatesNothing) {
  FlatBus board;
  // INC.B R0L; MOV.W R1,@-ER7; MOV.W @ER7+,R2; MULXU.B R0H,R1; BSR +2;
  // BRA -12 (back to the start); the subroutine: RTS.
  board.Put32(0, 0x1000);
  board.Load(0x1000, std::vector<uint8_t>{0x0A, 0x08, 0x6D, 0xF1, 0x6D, 0x72, 0x50, 0x01, 0x55, 0x02, 0x40, 0xF4,
                                          0x54, 0x70});
  for (int v = 1; v < 128; v++) board.Put32(uint32_t(v) * 4, 0x2000);
  board.Load(0x2000, std::vector<uint8_t>{0x7F, 0x67, 0x72, 0x00, 0x56, 0x70});  // BCLR #0,@0x67:8; RTE
  for (bool h8s : {false, true}) {
    auto chip = h8s ? NewChipS(&board, H8S2357) : NewChip(&board);
    chip->Reset();
    chip->CPU.ER[7] = h8s ? 0xFFEF00 : 0xFFFF00;
    chip->CPU.CCR = 0;
    if (!h8s) {
      chip->Write8(0xFFFF64, 0x20);
      chip->Write8(0xFFFF66, 0x01);
      chip->Write8(0xFFFF6A, 0x01);
      chip->Write8(0xFFFF6B, 0x00);
      chip->Write8(0xFFFF60, 0x01);
    } else {
      chip->Write8(0xFFFFD0, 0x20);
      chip->Write8(0xFFFFD8, 0x01);
      chip->Write8(0xFFFFD9, 0x00);
      chip->Write8(0xFFFFC0, 0x01);
    }
    chip->Run(1000);
    long before = allocations.load();
    chip->Run(20000);
    EXPECT_EQ(allocations.load(), before) << (h8s ? "H8S" : "H8/3003");
    EXPECT_FALSE(chip->CPU.Illegal);
  }
}

}  // namespace
}  // namespace pelorin::h8
