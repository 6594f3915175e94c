// Feeds arbitrary bytes through the JSON-RPC line reader (in small pieces,
// with a small line limit so the overlong path is reached) and answers each
// line as the standard-input loop does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mcp/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pelorin::mcp::LineReader;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  size_t pos = 0;
  LineReader r(
      [&](char* buf, size_t n) {
        size_t k = std::min({n, piece, text.size() - pos});
        std::copy_n(text.data() + pos, k, buf);
        pos += k;
        return k;
      },
      256);
  pelorin::mcp::Server s;
  try {
    std::string line;
    while (r.Next(line)) (void)s.Handle(line);
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
