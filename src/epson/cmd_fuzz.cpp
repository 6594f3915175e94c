// esci2::cmd against a pipe that plays the input back as replies: random
// headers and lengths must give an error or a reply no longer than the
// limit, never an allocation the device sized.
//
// Input: byte 0 picks the command and limit; the rest is what the scanner
// sends, handed out in reads of at most 97 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/error.h"
#include "epson/esci2.h"

namespace {

class ReplayPipe : public pelorin::epson::Pipe {
 public:
  ReplayPipe(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  void Close() override {}
  pelorin::coolscan::PipeResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= n_) return {0, pelorin::base::Error("no more")};
    size_t k = std::min({buf.size(), n_ - pos_, size_t{97}});
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return {static_cast<int>(k), std::nullopt};
  }
  pelorin::coolscan::PipeResult Write(std::span<const uint8_t> buf) override {
    return {static_cast<int>(buf.size()), std::nullopt};
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::epson;
  if (size == 0) return 0;
  static const char* codes[] = {"INFO", "STAT", "IMG ", "FIN "};
  const char* code = codes[data[0] & 3];
  size_t limit = (data[0] & 4) ? maxQueryReply : 4096;
  ReplayPipe pipe(data + 1, size - 1);
  esci2 c(&pipe);
  c.locked = (data[0] & 8) != 0;
  try {
    if (data[0] & 16) {
      if (data[0] & 32) c.status();
      else c.info();
    } else {
      cmdReply r = c.cmd(code, {}, limit);
      if (r.data.size() > limit || r.header.size() != 52) std::abort();
    }
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
