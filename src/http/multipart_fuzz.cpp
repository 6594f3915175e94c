// The multipart reader on arbitrary bodies. The first byte picks the read
// step so that delimiters fall across reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "http/multipart.h"
#include "http/testhelpers/dribble.h"

using namespace pelorin::http;

using pelorin::http::testhelpers::Dribble;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = 1 + data[0] % 64;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  Request req;
  req.SetBodySource(std::make_shared<Dribble>(body, step));
  Body b = req.OpenBody(1 << 20);
  MultipartReader mr(b, "b");
  try {
    Part p;
    size_t total = 0;
    while (mr.NextPart(p)) {
      char buf[13];
      for (size_t k; (k = mr.Read(buf, sizeof buf)) > 0;) total += k;
    }
    if (total > body.size()) __builtin_trap();
  } catch (const pelorin::base::Error&) {
  }
  MediaType mt;
  (void)ParseMediaType(body, mt);
  return 0;
}
