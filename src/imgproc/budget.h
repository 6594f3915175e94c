// The one budget of memory that every picture decode of the process draws
// from.
//
// A small file may describe an enormous picture (a Deflate TIFF of a few
// megabytes can claim 400 million 16-bit RGB pixels), and several decodes
// run at once (two ingest workers, the export loader, request threads).
// Each decoder therefore works out, from the file's header and before it
// allocates anything large, the most memory its decode holds at any one
// time (the file's bytes, its own buffers, the finished picture and, when
// the caller asks for one, the fit to a working size) and reserves that
// from this budget for as long as the decode runs. A decode that does not
// fit beside the others waits for them; one that could never fit is
// refused, naming the picture's size.
//
// Size: half of physical memory. The environment variable
// PELORIN_DECODE_BUDGET_MB (whole mebibytes, above 0) may set a smaller
// budget; larger values and anything that is not such a number are ignored.
//
// Thread safety: any thread may reserve. A thread must not reserve while it
// already holds a decode reservation (see base/budget.h).
#pragma once

#include <cstdint>

#include "base/budget.h"

namespace pelorin::imgproc {

// The process's decode budget, made on first use. It also counts the freed
// picture kept for reuse (base::SetKeepBudget); a reservation that does not
// fit at once drops that first.
base::Budget& DecodeBudget();

// Reserves bytes, and 8 MiB more for what no decoder counts (its small
// buffers and tables, thread stacks, the allocator's rounding), from the
// decode budget for a decode of a w x h picture, waiting while other
// decodes hold too much. A decode that needs more than the whole budget is
// refused with "picture of %dx%d needs %d MB to decode, more than the
// decoding budget of %d MB" (w, h, the need and the limit in MiB, the need
// rounded up), identity base::ErrOverBudget.
base::Reservation ReserveDecode(int64_t w, int64_t h, uint64_t bytes);

// The bytes RGB::FitLongEdge(edge) allocates for a w x h picture (ir: with
// an infrared plane) besides the picture itself: the fitted picture and, for
// the infrared plane, its full-size working copy. 0 when it fits already.
uint64_t FitLongEdgeBytes(int64_t w, int64_t h, int edge, bool ir);

namespace detail {
// The size rule above for the given physical memory and environment value
// (null when unset).
uint64_t decodeBudgetSize(uint64_t physical, const char* env);
}  // namespace detail

}  // namespace pelorin::imgproc
