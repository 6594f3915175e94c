/*
 * Prepares a frame's originals for reading; the roll's use is recorded first, even when an offline
 * frame is then refused.
 */
#include "backup/storage.h"

#include "base/error.h"

namespace pelorin::backup {

void needRaw(library::Library& lib, const library::Frame& frame) {
  lib.Touch(frame.rollId);
  if (frame.offline) throw base::Error("roll archives aren't built yet");
  lib.EnsureExpanded(frame.rollId);
}

}  // namespace pelorin::backup
