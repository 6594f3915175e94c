// Outside bytes as library records: a roll, a frame and the archive list,
// then the name rules over what they hold. Nothing may crash; damaged
// records are errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "library/records.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  library::Roll roll;
  try {
    base::json::UnmarshalAll(text, roll);
    (void)library::ValidID(roll.id);
    (void)library::RollIDBase(roll.name, roll.created);
    (void)library::recordText(roll);
  } catch (const base::Error&) {
  }
  library::Frame frame;
  try {
    base::json::UnmarshalAll(text, frame);
    try {
      frame.check();
    } catch (const base::Error&) {
    }
    for (const auto& f : frame.files) {
      (void)library::ValidFileName(f.name);
      (void)library::OriginalName(frame.index, 1, 2, f.name);
    }
    (void)library::FrameID(frame.rollId, frame.index);
    (void)library::recordText(frame);
  } catch (const base::Error&) {
  }
  std::vector<library::ArchiveRecord> list;
  try {
    base::json::UnmarshalAll(text, list);
    (void)library::recordText(list);
  } catch (const base::Error&) {
  }
  (void)library::Slug(text);
  (void)library::ValidID(text);
  (void)library::ValidFileName(text);
  (void)library::OriginalExt(text);
  return 0;
}
