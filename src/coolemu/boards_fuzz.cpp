// Fuzzed firmware on every board set-up: the input becomes the start of a
// 0xFF-filled flash image (reset vector, vector table and code), each board
// is built from it and runs 20 emulation slices of 20,000 instructions with
// the board's Tick after each, as the emulation thread does. Whatever the
// code does, the emulation must not crash, read or write outside the
// board's memory, or let a controller queue grow without bound; a stop with
// an illegal instruction ends the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "coolemu/asic40.h"
#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"
#include "coolemu/setup.h"
#include "coolemu/usb40.h"

namespace {

using namespace pelorin::coolemu;

std::vector<uint8_t> image(std::span<const uint8_t> code, size_t size, const std::vector<std::string>& marks) {
  std::vector<uint8_t> img(size, 0xFF);
  std::copy_n(code.begin(), std::min(code.size(), size / 2), img.begin());
  size_t at = size - 0x100;
  for (const auto& m : marks) {
    std::memcpy(img.data() + at, m.data(), m.size());
    at += 0x20;
  }
  return img;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void run(std::unique_ptr<Board> b) {
  b->Chip->Reset();
  for (int i = 0; i < 20; i++) {
    try {
      b->Chip->Run(20000);
    } catch (const std::exception&) {
      return;
    }
    b->Tick();
    if (b->ASIC40) {
      check(b->ASIC40->pending.size() <= ASIC40::kMaxPending);
      check(b->ASIC40->stream.size() <= 64 * (4 * 16384 * 2 + ASIC40::kPacket));
    }
    if (b->FW) check(b->FW->pend.size() <= 1024);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> code(data, std::min<size_t>(size, 64 * 1024));
  run(NewLS2000(image(code, 256 * 1024, {})));
  std::vector<uint8_t> update(std::max<size_t>(code.size(), 4096), 0xFF);
  std::copy(code.begin(), code.end(), update.begin());
  run(NewLS40(update, image(code, 64 * 1024, {})));
  run(NewLS4000(image(code, 512 * 1024, {})));
  run(NewLS50(image(code, 512 * 1024, {})));
  run(NewLS50(image(code, 512 * 1024, {"LS-5000 ED"})));
  run(NewLS8000(image(code, 512 * 1024, {"Nikon   LS-", "LS-8000 ED"})));
  run(NewLS8000(image(code, 512 * 1024, {"Nikon   LS-", "LS-9000 ED"})));
  return 0;
}
