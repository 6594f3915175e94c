// Feeds arbitrary daemon replies to the client: INIT, the device list, OPEN
// with descriptors, an option set, parameters and a scan whose data
// connection serves the tail of the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sane/client.h"
#include "sane/testing/memstream.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first two bytes give the length of the control stream; the rest
  // after it is the data connection's.
  size_t split = size >= 2 ? (size_t{data[0]} << 8 | data[1]) : 0;
  in = in.substr(std::min<size_t>(2, size));
  split = std::min(split, in.size());
  sane::testing::Script sc({in.substr(0, split), in.substr(split)});
  try {
    auto c = sane::Client::DialWith(base::Background(), "u:p@h", {}, sc.Dialer());
    try {
      c->Devices();
    } catch (const base::Error&) {
    }
    auto h = c->Open("d");
    for (const auto& o : h->Options()) {
      if (!o.Settable()) continue;
      try {
        if (o.Type == sane::kTypeString) {
          h->SetString(o.Name, "x");
        } else {
          h->SetWord(o.Name, 1);
        }
      } catch (const base::Error&) {
      }
      break;
    }
    try {
      h->Parameters();
    } catch (const base::Error&) {
    }
    h->Scan(base::Background(), [](double) {});
  } catch (const base::Error&) {
  }
  return 0;
}
