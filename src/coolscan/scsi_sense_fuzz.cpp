// Sense data of any length (0-32 bytes, as the driver writes it) and any
// format, read by the SCSI transport: never a read past the written bytes,
// and a CHECK CONDITION always ends in a sense or an error.
//
// Input: the sense bytes, at most 32 (the rest is ignored).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "coolscan/commands.h"
#include "coolscan/scsitask.h"

namespace {

using namespace pelorin::coolscan;

// One device that answers every command with CHECK CONDITION and the
// fuzzed sense bytes.
class SenseSg : public ScsiGeneric {
 public:
  explicit SenseSg(std::span<const uint8_t> sense) : sense_(sense) {}
  std::vector<ScsiNode> List(int) override { return {}; }
  Handle Open(uint64_t) override { return 1; }
  ScsiOutcome Exec(Handle, std::span<const uint8_t>, std::span<uint8_t>, ScsiDir, uint32_t) override {
    ScsiOutcome o;
    o.status = 2;
    if (!sense_.empty()) std::memcpy(o.sense.data(), sense_.data(), sense_.size());
    o.senseLen = sense_.size();
    return o;
  }
  void Close(Handle) override {}
  std::string Err(int) override { return ""; }
  int MaxTransfer(Handle) override { return 0; }

 private:
  std::span<const uint8_t> sense_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the written bytes, so that a sanitizer sees any read
  // past them.
  const std::vector<uint8_t> sense(data, data + std::min<size_t>(size, 32));
  const auto s = parseSense(sense);
  if (s && s->Key > 15) std::abort();
  SenseSg sg(sense);
  auto dev = openSCSITask(sg, {"scsitask:1", "scsitask", "SCSI"});
  const ExecResult r = dev->Exec(cdbTestUnitReady(), {}, {});
  if (r.err.has_value() == s.has_value()) std::abort();
  if (s && !(r.sense == *s)) std::abort();
  return 0;
}
