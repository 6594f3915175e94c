// The simulator's Write with random host bytes: every write is taken whole,
// reads hand out at most what was asked, and the first violation, once
// recorded, never changes.
//
// Input: byte 0 picks the model; then steps of one byte: bit 7 set, a read
// of (byte & 0x7F) * 64 + 1 bytes; clear, a write of the next byte + 1
// input bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "epson/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::epson;
  if (size == 0) return 0;
  static const char* models[] = {"V600", "V700", "V850", "ESCI2"};
  auto sim = Sim::NewSim(models[data[0] & 3]);
  sim->Realistic = (data[0] & 4) != 0;
  std::string first;
  size_t pos = 1;
  for (int n = 0; pos < size && n < 256; ++n) {
    const uint8_t step = data[pos++];
    if (step & 0x80) {
      std::vector<uint8_t> buf((step & 0x7F) * 64 + 1);
      auto r = sim->Read(buf);
      if (r.count < 0 || static_cast<size_t>(r.count) > buf.size()) std::abort();
    } else {
      size_t len = std::min<size_t>(step + 1u, size - pos);
      auto r = sim->Write({data + pos, len});
      pos += len;
      if (r.err || r.count != static_cast<int>(len)) std::abort();
    }
    if (!first.empty() && (!sim->Err || sim->Err->Text() != first)) std::abort();
    if (sim->Err) first = sim->Err->Text();
  }
  return 0;
}
