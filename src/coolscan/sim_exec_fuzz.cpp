// Runs fuzzed commands on the simulator: every CDB, data-out and buffer size
// must give a sense, a count inside the buffer and never a transport error.
//
// Input: byte 0 picks the model (bit 0: LS-2000); then records of a CDB
// length byte (0..16), the CDB, a 16-bit big-endian data-out length with the
// bytes, and a 16-bit big-endian data-in buffer length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "coolscan/sim.h"

namespace {

struct Input {
  std::span<const uint8_t> d;
  size_t pos = 0;
  bool more() const { return pos < d.size(); }
  uint8_t u8() { return pos < d.size() ? d[pos++] : 0; }
  size_t u16() { return static_cast<size_t>(u8()) << 8 | u8(); }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, d.size() - pos);
    auto s = d.subspan(pos, n);
    pos += n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::coolscan;
  Input in{{data, size}};
  auto sim = NewSim((in.u8() & 1) ? 4 : 2);
  for (int n = 0; in.more() && n < 64; ++n) {
    const auto cdb = in.take(in.u8() % 17);
    const auto out = in.take(in.u16());
    std::vector<uint8_t> buf(in.u16());
    const ExecResult r = sim->Exec(cdb, out, buf);
    if (r.err || r.count < 0 || static_cast<size_t>(r.count) > buf.size()) std::abort();
  }
  (void)sim->Commands();
  return 0;
}
