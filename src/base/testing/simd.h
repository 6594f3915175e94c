// Test helper for SIMD kernels: every instruction set that this build
// compiled and this processor runs, and a guard that forces Highway's
// run-time dispatch onto one of them. A kernel's test compares each set's
// output with the plain C++ path, byte for byte.
//
// Tests only. The guard changes process-wide dispatch, so tests using it
// must not run kernels on other threads meanwhile.
#pragma once

#include <hwy/targets.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::base::testing {

struct SimdTarget {
  int64_t bits = 0;  // one HWY_* target bit
  std::string name;  // "AVX2", "SSE4", ...
};

// The targets this build generated code for that the processor supports,
// best first as Highway orders them.
inline std::vector<SimdTarget> SimdTargets() {
  std::vector<SimdTarget> out;
  for (int64_t t : hwy::SupportedAndGeneratedTargets()) out.push_back({t, hwy::TargetName(t)});
  return out;
}

// While alive, HWY_DYNAMIC_DISPATCH picks `target`; afterwards the normal
// choice returns.
class ForceSimdTarget {
 public:
  explicit ForceSimdTarget(int64_t target) {
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().DeInit();
  }
  ~ForceSimdTarget() {
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().DeInit();
  }
  ForceSimdTarget(const ForceSimdTarget&) = delete;
  ForceSimdTarget& operator=(const ForceSimdTarget&) = delete;
};

}  // namespace pelorin::base::testing
