// Scan against a scanner whose answers are the fuzz input: a simulator
// opens the scanner, then every read after that (FS G replies, data blocks,
// STAT and IMG replies) comes from the input bytes. Status polls always
// report ready so that no lamp wait sleeps. The request is small, so any
// buffer sized from the device's numbers instead of our own would show.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "epson/scanner.h"
#include "epson/sim.h"

namespace {

using namespace pelorin;
using namespace pelorin::epson;

class FuzzPipe : public Pipe {
 public:
  FuzzPipe(std::unique_ptr<Sim> s, std::span<const uint8_t> d) : sim(std::move(s)), data(d) {}
  void Close() override {}
  coolscan::PipeResult Write(std::span<const uint8_t> b) override {
    if (!live) return sim->Write(b);
    if (b.size() == 2 && b[0] == FS && b[1] == 'F') {
      // FS F: ready, transparency unit connected (16 bytes, read in parts).
      status.assign(16, 0);
      status[2] = 0x80;
    }
    return {static_cast<int>(b.size()), std::nullopt};
  }
  coolscan::PipeResult Read(std::span<uint8_t> b) override {
    if (!live) return sim->Read(b);
    if (!status.empty()) {
      size_t n = std::min(b.size(), status.size());
      std::copy_n(status.begin(), n, b.begin());
      status.erase(status.begin(), status.begin() + static_cast<ptrdiff_t>(n));
      return {static_cast<int>(n), std::nullopt};
    }
    if (pos >= data.size()) return {0, base::Error("fuzz input used up")};
    size_t n = std::min(b.size(), data.size() - pos);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, b.begin());
    pos += n;
    return {static_cast<int>(n), std::nullopt};
  }

  std::unique_ptr<Sim> sim;
  std::span<const uint8_t> data;
  size_t pos = 0;
  bool live = false;
  std::vector<uint8_t> status;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  auto pipe = std::make_unique<FuzzPipe>(Sim::NewSim(mode & 1 ? "ESCI2" : "V700"), std::span(data + 1, size - 1));
  FuzzPipe* fp = pipe.get();
  std::unique_ptr<Pipe> owned = std::move(pipe);
  auto s = Scanner::Open(owned, fp->sim->M.Protocol);
  fp->live = true;
  if (mode & 2) s->Has16Bit = false;
  ScanRequest req;
  req.DPI = 6400;
  req.W = 64;  // 64 x 10 px at optical resolution
  req.H = 10;
  req.IR = (mode & 4) != 0;
  try {
    coolscan::Image img = s->Scan(base::Background(), req);
    size_t n = size_t(img.W) * img.H;
    if (img.W != 64 || img.H != 10 || img.Pix.size() != 3 * n || (req.IR && img.IR.size() != n)) std::abort();
  } catch (const base::Error&) {
  }
  return 0;
}
