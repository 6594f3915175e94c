// Decodes any bytes as "archives.json" and checks that whatever decodes
// writes back stably and compares its paths without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "library/archives.h"
#include "library/records.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<library::ArchiveRecord> recs;
  try {
    recs = library::decodeArchiveList(in);
  } catch (const base::Error&) {
    return 0;  // a damaged list reads as empty
  }
  // Encoding is total and stable: written text reads back to itself.
  const std::string text = library::encodeArchiveList(recs);
  const std::string again = library::encodeArchiveList(library::decodeArchiveList(text));
  if (again != text) std::abort();
  for (size_t i = 0; i < recs.size(); ++i) {
    const std::string clean = base::CleanPath(recs[i].path);
    // Cleaning is idempotent, and a path is the same as its cleaned form.
    if (base::CleanPath(clean) != clean) std::abort();
    if (!library::samePath(recs[i].path, clean)) std::abort();
    if (i > 0) (void)library::samePath(recs[i - 1].path, recs[i].path);
  }
  return 0;
}
