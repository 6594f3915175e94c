// Giving freed memory back to the system, and asking for huge pages.
#pragma once

#include <cstddef>

#include "base/time.h"

namespace pelorin::base {

class Budget;
class Clock;

// Asks the C library to hand back the memory free() has kept for reuse
// (glibc's malloc_trim), and drops the kept block (below), so that a worker
// which has just dropped a full-resolution picture does not keep its
// hundreds of megabytes. Safe to call from any thread.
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

// ---- One freed block kept for the next allocation of its size ----
//
// The first write to freshly allocated memory costs a page fault per page:
// for a full-size picture (hundreds of megabytes) anywhere from a tenth to
// several times the work of computing it, depending on the host. A writer
// that overwrites every byte of its output anyway may instead take the
// block that the last output of that size left behind. At most one block is
// kept, only of the size last asked for by TakeKeptBlock, and only while
// the budget given to SetKeepBudget holds its bytes: a reservation of that
// budget that does not fit at once drops it first (Budget::SetReclaim), and
// so does ReturnFreedMemory. Blocks come from and go back to ::operator
// new / ::operator delete. Safe to call from any thread.

// The budget a kept block is counted in, and the clock and time after
// which a block kept and not taken is freed (the process is idle: what a
// full-size load gains by it is the next load's, not an idle process's
// memory); nothing is kept until they are set. Both must live as long as
// the process.
void SetKeepBudget(Budget& b, Clock& clock, Duration keep);

// The kept block when it has exactly `bytes` bytes (its old contents
// left as they are), else null; a kept block of another size is freed.
// Either way `bytes` becomes the size worth keeping.
void* TakeKeptBlock(size_t bytes);

// Keeps p (a block of `bytes` from ::operator new that its owner is done
// with) when it has the size worth keeping, nothing is kept yet and the
// budget holds its bytes now; false when it is not kept (the caller frees
// it). A block nobody takes is freed once the keep time has passed.
bool KeepBlock(void* p, size_t bytes) noexcept;

// Frees the kept block, if any, and forgets the size worth keeping.
void DropKeptBlock() noexcept;

// Bytes kept now (0 or one block's size).
size_t KeptBytes();

}  // namespace pelorin::base
