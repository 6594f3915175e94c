#include <atomic>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "cl/device.h"

namespace pelorin::cl {
namespace {

// Bytes of buffers charged now, shared by every device of the process.
std::atomic<int64_t> live{0};

// At most this share of the device memory may be held in buffers.
constexpr double kLimitFactor = 0.9;

}  // namespace

const base::Error ErrBudget = base::Error::Sentinel("cl: GPU memory budget exceeded");

int64_t LiveBytes() { return live.load(); }

void reserve(const Device& d, int64_t n) {
  int64_t want = 4 * n;
  if (d.Mem() != 0) {
    auto limit = static_cast<int64_t>(kLimitFactor * static_cast<double>(d.Mem()));
    int64_t now = live.load();
    if (now + want > limit) {
      throw base::Errorf("%w (%d MB live + %d MB > %d MB)", ErrBudget, now >> 20, want >> 20, limit >> 20);
    }
  }
  live.fetch_add(want);
}

void unreserve(int64_t n) { live.fetch_sub(4 * n); }

std::pair<uint64_t, uint64_t> simulatedMem(uint64_t mem, uint64_t maxAlloc) {
  const char* env = std::getenv("PELORIN_GPU_MEM_GB");
  if (env == nullptr || *env == '\0' || std::isspace(static_cast<unsigned char>(*env))) return {mem, maxAlloc};
  // A Go float: the whole text must parse.
  char* end = nullptr;
  errno = 0;
  double gb = std::strtod(env, &end);
  if (end == env || *end != '\0' || errno == ERANGE || !(gb > 0) || std::isnan(gb)) return {mem, maxAlloc};
  double bytes = gb * 1073741824.0;
  uint64_t sim = bytes >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(bytes);
  // A positive size never means "no budget".
  if (sim == 0) sim = 1;
  if (sim < mem) return {sim, std::min(maxAlloc, sim / 4)};
  return {mem, maxAlloc};
}

}  // namespace pelorin::cl
