// Load on arbitrary bytes: every refusal is a base::Error, never a crash or
// a read outside the data; accepted models run on a tiny input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "nn/nn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<pelorin::nn::Model> m;
  try {
    m = pelorin::nn::Load(std::span<const uint8_t>(data, size));
  } catch (const pelorin::base::Error&) {
    return 0;
  }
  // Run small accepted models at their smallest side, so the layer walk
  // sees every list the loader lets through.
  const int64_t a = m->Align();
  if (a <= 16 && m->packed.size() <= (1u << 16)) {
    const int side = static_cast<int>(a);
    std::vector<float> in(static_cast<size_t>(side) * side * m->Cin, 0.5f);
    (void)m->ForwardCPU(in, side, side);
  }
  return 0;
}
