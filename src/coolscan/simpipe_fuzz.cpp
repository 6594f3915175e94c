// Random writes and reads on the simulator pipe over the simulator. The
// pipe must take each write whole or refuse it with 0, and hand out at most
// what a read asks for.
//
// Input: byte 0 picks the model (bit 0: LS-2000); then steps of one byte:
// bit 7 set: a read of (byte & 0x7F) * 64 + 1 bytes; clear: a write of the
// next (byte + 1) input bytes, or of a 16-bit big-endian length when the
// byte is 0x7F.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "coolscan/simpipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::coolscan;
  if (size == 0) return 0;
  SimPipe pipe(NewSim((data[0] & 1) ? 4 : 2));
  size_t pos = 1;
  for (int n = 0; pos < size && n < 256; ++n) {
    const uint8_t step = data[pos++];
    if (step & 0x80) {
      std::vector<uint8_t> buf((step & 0x7F) * 64 + 1);
      const PipeResult r = pipe.Read(buf);
      if (r.count < 0 || static_cast<size_t>(r.count) > buf.size() || (r.err && r.count != 0)) std::abort();
      continue;
    }
    size_t len = step + 1u;
    if (step == 0x7F && pos + 2 <= size) {
      len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
      pos += 2;
    }
    len = std::min(len, size - pos);
    const PipeResult r = pipe.Write({data + pos, len});
    pos += len;
    if (r.err ? r.count != 0 : r.count != static_cast<int>(len)) std::abort();
  }
  return 0;
}
