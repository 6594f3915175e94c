// Runs fuzzed bytes as firmware: a few register writes, then the bytes as
// code on an H8/3003 and on an H8S chip over a flat board, 100,000 steps
// each. Every byte sequence must either execute or stop with the
// illegal-instruction error; nothing else may happen.
//
// Input: byte 0 selects the H8S layout (bit 0) and IRQ activity (bits 1-7);
// byte 1 gives the number of register writes n (up to 31), then n records
// of 3 bytes (address high, address low, value); the rest is code, loaded at
// 0x1000, with every exception vector pointing there.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "h8/chip.h"
#include "h8/flatbus.h"

namespace {

using pelorin::h8::Chip;
using pelorin::h8::FlatBus;

constexpr uint32_t kCode = 0x1000;
constexpr int kSteps = 100000;
constexpr int kSlice = 1000;

void RunOne(FlatBus& board, std::unique_ptr<Chip> chip, bool h8s, uint8_t irqs,
            std::span<const uint8_t> writes, std::span<const uint8_t> code) {
  std::fill(board.mem.begin(), board.mem.end(), 0);
  for (uint32_t v = 0; v < 256; v++) board.Put32(v * 4, kCode);
  board.Load(kCode, code);
  chip->ADC = [](void*, int ch) -> uint16_t { return uint16_t(ch * 0x91); };
  chip->PortIn = [](void*, int port) -> uint8_t { return uint8_t(port * 17); };
  chip->Reset();
  chip->CPU.ER[7] = h8s ? 0xFFEF00 : 0xFFFF00;
  for (size_t i = 0; i + 2 < writes.size(); i += 3) {
    uint32_t a = h8s ? 0xFFFC00u | (((uint32_t(writes[i]) << 8) | writes[i + 1]) & 0x3FF)
                     : 0xFFFF00u | writes[i + 1];
    chip->Write8(a, writes[i + 2]);
  }
  chip->CPU.CCR = 0;
  try {
    for (int done = 0, k = 0; done < kSteps; done += kSlice, k++) {
      if (irqs != 0) chip->SetIRQ(k & 7, ((irqs >> (k & 7)) & 1) != 0);
      chip->Run(kSlice);
    }
  } catch (const pelorin::base::Error&) {
    // The illegal-instruction stop: the expected way out.
  }
  (void)chip->String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FlatBus board;
  if (size < 2) return 0;
  const uint8_t control = data[0];
  const size_t n = data[1] & 31;
  std::span<const uint8_t> rest(data + 2, size - 2);
  const size_t wlen = std::min(rest.size(), 3 * n);
  std::span<const uint8_t> writes = rest.first(wlen);
  std::span<const uint8_t> code = rest.subspan(wlen);
  const uint8_t irqs = uint8_t(control >> 1);
  RunOne(board, pelorin::h8::NewChip(&board), false, irqs, writes, code);
  const auto& layout = (control & 1) ? pelorin::h8::H8S2633 : pelorin::h8::H8S2357;
  RunOne(board, pelorin::h8::NewChipS(&board, layout), true, irqs, writes, code);
  return 0;
}
