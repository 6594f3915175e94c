// Giving freed memory back to the system, and asking for huge pages.
#pragma once

#include <cstddef>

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

// Asks the kernel to back the 2 MiB-aligned part of [p, p + bytes) with
// transparent huge pages; nothing for less than 8 MiB. Call it before the
// first write: a 24 MP picture faulted in 4 KiB pages can cost more than
// computing it (tenths of a second per 50 MB on virtual machines), in 2 MiB
// pages a tenth of that. Only advice: nothing changes when the kernel
// declines.
void AdviseHugePages(void* p, size_t bytes);

}  // namespace pelorin::base
