// Fuzzes the naming of downloaded Canon objects with an arbitrary camera
// name and content: never fails, never returns an empty name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "camera/eos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::string name(reinterpret_cast<const char*>(data), cut);
  auto n = pelorin::camera::EOS::fileName(name, 0x1234, {data + cut, size - cut});
  if (n.empty()) std::abort();
  return 0;
}
