// Fuzzes Sprintf's format parser: the input is the format, the arguments are
// one of each kind. Any format must give a text, never a crash or a read out
// of bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view format(reinterpret_cast<const char*>(data), size);
  static const pelorin::base::Error err("boom");
  static const std::vector<uint8_t> bytes = {0, 0x7f, 0xff};
  static const std::vector<std::string> texts = {"a", "\xff"};
  (void)pelorin::base::Sprintf(format, -7, uint8_t{200}, 1.5, 0.1f, "t\xc3", true, err, bytes, texts,
                              std::chrono::milliseconds(1500), nullptr, int64_t{INT64_MIN});
  pelorin::base::Error e = pelorin::base::Errorf(format, err, 3);
  // Only the Error argument can become the cause.
  if (e.Cause() != nullptr && e.Cause()->Text() != "boom") std::abort();
  return 0;
}
