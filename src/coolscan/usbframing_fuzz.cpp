// The USB framing against a pipe that plays fuzzed phase bytes, counts and
// status blocks. Every exchange must end in a sense or an error (with an
// all-zero sense), with a data-in count inside the buffer.
//
// Input: records of a command header (opcode selector, data-out length,
// data-in length; one byte each, lengths times 16) followed by the pipe's
// script, consumed as the framing calls the pipe: each Write takes one byte
// (0: accept all, 1: accept none, 2: fail, 3: report one too many, else
// accept that many modulo the length); each Read takes a mode byte (0: fail,
// 1: report a negative count, 2: report one too many, else deliver) and a
// length byte, then that many data bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "coolscan/commands.h"
#include "coolscan/usb.h"

namespace {

using namespace pelorin::coolscan;

struct Script {
  std::span<const uint8_t> d;
  size_t pos = 0;
  bool more() const { return pos < d.size(); }
  uint8_t u8() { return pos < d.size() ? d[pos++] : 0; }
};

class FuzzPipe : public BulkPipe {
 public:
  explicit FuzzPipe(Script& s) : s_(s) {}
  void Close() override {}
  PipeResult Write(std::span<const uint8_t> buf) override {
    const uint8_t m = s_.u8();
    const int n = static_cast<int>(buf.size());
    switch (m) {
      case 0: return {n, std::nullopt};
      case 1: return {0, std::nullopt};
      case 2: return {0, pelorin::base::Error("fuzz: write failed")};
      case 3: return {n + 1, std::nullopt};
      default: return {n == 0 ? 0 : m % (n + 1), std::nullopt};
    }
  }
  PipeResult Read(std::span<uint8_t> buf) override {
    const uint8_t m = s_.u8();
    const size_t want = std::min<size_t>(s_.u8() * 3u, buf.size());
    const size_t n = std::min(want, s_.d.size() - std::min(s_.pos, s_.d.size()));
    if (n > 0) std::memcpy(buf.data(), s_.d.data() + s_.pos, n);
    s_.pos += n;
    switch (m) {
      case 0: return {static_cast<int>(n), pelorin::base::Error("fuzz: read failed")};
      case 1: return {-1, std::nullopt};
      case 2: return {static_cast<int>(buf.size()) + 1, std::nullopt};
      default: return {static_cast<int>(n), std::nullopt};
    }
  }

 private:
  Script& s_;
};

const uint8_t kOps[] = {opTestUnitReady, opInquiry, opRead, opSend, opSetWindow, opGetParameter, opScan, opExecute};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s{{data, size}};
  usbDevice dev(std::make_unique<FuzzPipe>(s), "USB");
  for (int n = 0; s.more() && n < 32; ++n) {
    const uint8_t op = kOps[s.u8() % std::size(kOps)];
    std::vector<uint8_t> cdb(cdbLength(op), 0);
    cdb[0] = op;
    const std::vector<uint8_t> out(s.u8() * 16u, 0x5A);
    std::vector<uint8_t> in(out.empty() ? s.u8() * 16u : 0);
    const ExecResult r = dev.Exec(cdb, out, in);
    if (r.count < 0 || static_cast<size_t>(r.count) > in.size()) std::abort();
    if (r.err && !(r.sense == Sense{})) std::abort();
    if (!r.err && !out.empty() && r.count != 0) std::abort();
  }
  return 0;
}
