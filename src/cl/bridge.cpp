/*
 * Turns a dispatch's global sizes into a group shape and group counts, either from the caller's
 * local sizes or from the thread limit and width.
 */
#include "cl/bridge.h"

#include <algorithm>

namespace pelorin::cl {

Threadgroups ChooseThreadgroups(int dims, const std::array<uint32_t, 3>& global,
                                const std::array<uint32_t, 3>* local, uint32_t maxThreads, uint32_t width,
                                bool nonUniform) {
  std::array<uint32_t, 3> g{1, 1, 1};
  for (int i = 0; i < dims && i < 3; ++i) g[i] = global[i];
  Threadgroups t{};
  if (local != nullptr) {
    t.threads = {1, 1, 1};
    for (int i = 0; i < dims && i < 3; ++i) t.threads[i] = (*local)[i];
    for (int i = 0; i < 3; ++i) t.groups[i] = t.threads[i] == 0 ? 0 : g[i] / t.threads[i];
    t.exactGrid = false;
    return t;
  }
  if (dims == 1) {
    t.threads = {std::min(maxThreads, g[0]), 1, 1};
  } else {
    uint32_t w = width == 0 ? 1 : width;
    t.threads = {std::min(w, g[0]), std::min(maxThreads / w, g[1]), 1};
  }
  t.exactGrid = nonUniform;
  for (int i = 0; i < 2; ++i) {
    // maxThreads / w is 0 when the width exceeds the limit, so the divisor is kept at 1 or more.
    uint32_t tx = t.threads[i] == 0 ? 1 : t.threads[i];
    // The 64-bit sum cannot wrap for sizes near the 32-bit limit; 5000 over 1024 gives 6023 / 1024
    // = 5.
    t.groups[i] = static_cast<uint32_t>((uint64_t{g[i]} + tx - 1) / tx);
  }
  t.groups[2] = g[2];
  return t;
}

}  // namespace pelorin::cl
