// Kernel sources are text the translation parses: it must never crash, and
// whatever it accepts must translate the same way twice and keep the two
// header lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cl/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  std::string out;
  try {
    out = pelorin::cl::ToMetal(src);
  } catch (const pelorin::base::Error&) {
    return 0;
  }
  if (out.rfind("#include <metal_stdlib>\nusing namespace metal;\n", 0) != 0) std::abort();
  if (pelorin::cl::ToMetal(src) != out) std::abort();
  pelorin::cl::KernelArgSizes(src);
  return 0;
}
