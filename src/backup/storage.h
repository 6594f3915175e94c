// The application's storage services over the library: making a frame's
// originals available before they are read.
#pragma once

#include "library/library.h"
#include "library/records.h"

namespace pelorin::backup {

// Before a frame's originals are read: records a use of the frame's roll,
// brings the frame's originals back from their archive when the frame is
// offline, and expands the roll when it is packed; the first failure is
// thrown unchanged. Until offline rolls are built, an offline frame fails
// "roll archives aren't built yet". Blocks the calling thread.
void needRaw(library::Library& lib, const library::Frame& frame);

}  // namespace pelorin::backup
