// Giving freed memory back to the system.
#pragma once

namespace pelorin::base {

// Asks the C library to hand back the memory free() has kept for reuse
// (glibc's malloc_trim), so that a worker which has just dropped a
// full-resolution picture does not keep its hundreds of megabytes. Safe to
// call from any thread.
//
// Does nothing in AddressSanitizer and ThreadSanitizer builds: there the
// sanitizer's allocator serves malloc and free, glibc's arenas hold nothing
// to give back, and malloc_trim has been seen crashing inside them.
void ReturnFreedMemory();

}  // namespace pelorin::base
