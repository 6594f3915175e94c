#include "imgproc/budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"
#include "base/format.h"
#include "base/memory.h"

namespace pelorin::imgproc {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// How long a freed full-size picture is kept for the next load of its size
// (base::KeepBlock): loads of a batch follow each other within it.
constexpr base::Duration kKeepTime = std::chrono::seconds(1);

// Added to every decode's own count: the decoder's small buffers and
// tables, the worker threads' stacks and the allocator's rounding.
constexpr uint64_t kDecodeSlack = 8 * kMiB;

uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

}  // namespace

namespace detail {

uint64_t decodeBudgetSize(uint64_t physical, const char* env) {
  const uint64_t half = physical / 2;
  if (env == nullptr || *env < '0' || *env > '9') return half;
  char* end = nullptr;
  const unsigned long long mb = std::strtoull(env, &end, 10);
  // Whole mebibytes only; values too large to count in bytes are ignored.
  if (*end != '\0' || mb == 0 || mb > UINT64_MAX / kMiB) return half;
  return std::min(half, static_cast<uint64_t>(mb) * kMiB);
}

}  // namespace detail

base::Budget& DecodeBudget() {
  // Never destroyed: a picture freed while the process exits may still give
  // back a kept block's reservation.
  static base::Budget& b = [] () -> base::Budget& {
    auto* budget = new base::Budget(detail::decodeBudgetSize(physicalMemory(), std::getenv("PELORIN_DECODE_BUDGET_MB")));
    // The freed picture kept for the next one of its size is counted here,
    // and dropped whenever a decode would otherwise wait.
    base::SetKeepBudget(*budget, base::SystemClock(), kKeepTime);
    budget->SetReclaim([] { base::DropKeptBlock(); });
    return *budget;
  }();
  return b;
}

base::Reservation ReserveDecode(int64_t w, int64_t h, uint64_t bytes) {
  bytes += kDecodeSlack;
  try {
    return DecodeBudget().Reserve(bytes);
  } catch (const base::Error& e) {
    if (!base::Is(e, base::ErrOverBudget)) throw;
    const uint64_t needMB = bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
    throw base::Error::WithIdentity(
        base::Sprintf("picture of %dx%d needs %d MB to decode, more than the decoding budget of %d MB", w, h, needMB,
                      DecodeBudget().Limit() / kMiB),
        base::ErrOverBudget);
  }
}

uint64_t FitLongEdgeBytes(int64_t w, int64_t h, int edge, bool ir) {
  if (edge < 1 || w < 1 || h < 1 || (w <= edge && h <= edge)) return 0;
  // The fitted picture is edge pixels along the long side and at most the
  // rounded-up share of the short side.
  const uint64_t longSide = static_cast<uint64_t>(std::max(w, h));
  const uint64_t shortSide = static_cast<uint64_t>(std::min(w, h));
  const uint64_t e = static_cast<uint64_t>(edge);
  const uint64_t fitted = e * ((shortSide * e + longSide - 1) / longSide);
  uint64_t n = fitted * 12;
  // The resampler's column weights: a few doubles per source column.
  n += static_cast<uint64_t>(w) * 16 + e * 32;
  if (ir) {
    // The infrared plane is resampled as a picture of its own: a full-size
    // three-channel copy, its fitted result, and the fitted plane kept.
    n += static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 12 + fitted * 12 + fitted * 4;
  }
  return n;
}

}  // namespace pelorin::imgproc
