#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "base/budget.h"
#include "base/clock.h"

// GCC announces the sanitizers with __SANITIZE_*__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORIN_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELORIN_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace pelorin::base {

namespace {

struct Kept {
  std::mutex mu;
  Budget* budget = nullptr;
  Clock* clock = nullptr;
  Duration keep{};
  void* block = nullptr;
  size_t bytes = 0;   // of block
  size_t wanted = 0;  // the size worth keeping
  Reservation hold;   // block's bytes in budget
  uint64_t kept = 0;  // blocks kept so far: tells a timer whether its block is still there
};

Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: frees may come after exit begins
  return *k;
}

}  // namespace

void SetKeepBudget(Budget& b, Clock& clock, Duration keep) {
  Kept& k = kept();
  std::lock_guard l(k.mu);
  k.budget = &b;
  k.clock = &clock;
  k.keep = keep;
}

namespace {

// Frees the kept block, only when it is block number n if n > 0, and
// forgets the size worth keeping when asked to.
void drop(uint64_t n, bool forget) noexcept {
  Kept& k = kept();
  void* p = nullptr;
  Reservation give;  // released after the lock
  try {
    std::lock_guard l(k.mu);
    if (forget) k.wanted = 0;
    if (k.block == nullptr || (n > 0 && k.kept != n)) return;
    p = std::exchange(k.block, nullptr);
    give = std::move(k.hold);
    k.bytes = 0;
  } catch (...) {
    return;
  }
  ::operator delete(p);
}

}  // namespace

void* TakeKeptBlock(size_t bytes) {
  Kept& k = kept();
  Reservation give;  // released after the lock
  void* block = nullptr;
  {
    std::lock_guard l(k.mu);
    k.wanted = bytes;
    give = std::move(k.hold);
    const size_t had = std::exchange(k.bytes, 0);
    block = std::exchange(k.block, nullptr);
    if (block == nullptr || had == bytes) return block;
  }
  // A block of another size is no longer worth keeping.
  ::operator delete(block);
  return nullptr;
}

bool KeepBlock(void* p, size_t bytes) noexcept {
  Kept& k = kept();
  uint64_t n = 0;
  Clock* clock = nullptr;
  Duration keep{};
  try {
    std::lock_guard l(k.mu);
    if (p == nullptr || bytes == 0 || bytes != k.wanted || k.block != nullptr || k.budget == nullptr) return false;
    Reservation r = k.budget->TryReserve(bytes);
    if (r.Bytes() != bytes) return false;
    k.hold = std::move(r);
    k.block = p;
    k.bytes = bytes;
    n = ++k.kept;
    clock = k.clock;
    keep = k.keep;
  } catch (...) {
    return false;  // a lock that failed: the caller frees
  }
  // Armed outside the lock: the timer's function takes it.
  try {
    clock->AfterFunc(keep, [n] { drop(n, false); });
  } catch (...) {
    drop(n, false);  // no timer: not kept after all
  }
  return true;
}

void DropKeptBlock() noexcept { drop(0, true); }

size_t KeptBytes() {
  Kept& k = kept();
  std::lock_guard l(k.mu);
  return k.bytes;
}

void ReturnFreedMemory() {
  DropKeptBlock();
#ifndef PELORIN_SANITIZED_ALLOCATOR
  ::malloc_trim(0);
#endif
}

void AdviseHugePages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  if (bytes < 4 * kHuge) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace pelorin::base
