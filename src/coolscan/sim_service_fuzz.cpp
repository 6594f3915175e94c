// Runs fuzzed service commands on the simulator: READ BUFFER, READ of a
// calibration payload, SEND of calibration arrays and the diagnostic pages,
// with any offset, length and buffer. Reads stay inside the flash log and
// the arrays (the sanitizers see any other access); every reply fits its
// buffer.
//
// Input: byte 0 picks the model (bit 0: LS-2000); then records of 10 bytes:
// byte 0 picks the opcode, bytes 1..9 are CDB bytes 1..9; then a 16-bit
// big-endian buffer length (data-out bytes follow it for SEND commands).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "coolscan/commands.h"
#include "coolscan/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::coolscan;
  static constexpr std::array<uint8_t, 5> kOps{opReadBuffer, opRead, opSend, opReceiveDiagnostic, opSendDiagnostic};
  std::span<const uint8_t> d(data, size);
  if (d.empty()) return 0;
  auto sim = NewSim((d[0] & 1) ? 4 : 2);
  size_t pos = 1;
  for (int n = 0; pos + 12 <= d.size() && n < 32; ++n) {
    const uint8_t op = kOps[d[pos] % kOps.size()];
    std::vector<uint8_t> cdb(cdbLength(op));
    cdb[0] = op;
    for (size_t i = 1; i < cdb.size(); ++i) cdb[i] = d[pos + i];
    pos += 10;
    const size_t len = static_cast<size_t>(d[pos]) << 8 | d[pos + 1];
    pos += 2;
    std::vector<uint8_t> out, in;
    if (op == opSend || op == opSendDiagnostic) {
      const size_t k = std::min(len, d.size() - pos);
      out.assign(d.begin() + static_cast<std::ptrdiff_t>(pos), d.begin() + static_cast<std::ptrdiff_t>(pos + k));
      pos += k;
    } else {
      in.resize(len);
    }
    const ExecResult r = sim->Exec(cdb, out, in);
    if (r.err || r.count < 0 || static_cast<size_t>(r.count) > in.size()) std::abort();
  }
  (void)sim->Writes();
  return 0;
}
