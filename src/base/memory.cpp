#include "base/memory.h"

#include <malloc.h>

// GCC announces the sanitizers with __SANITIZE_*__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORIN_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELORIN_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace pelorin::base {

void ReturnFreedMemory() {
#ifndef PELORIN_SANITIZED_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace pelorin::base
