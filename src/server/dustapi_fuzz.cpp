// Feeds arbitrary bytes to the triage body's decoder (POST
// /api/frames/{id}/dust/triage). A body that decodes re-encodes, and the
// text decodes again to the same request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "server/dustapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = pelorin::base::json;
  using pelorin::server::TriageRequest;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  TriageRequest req;
  try {
    json::Unmarshal(body, req);
  } catch (const pelorin::base::Error&) {
    return 0;
  }
  const std::string text = json::Marshal(req);
  TriageRequest again;
  json::Unmarshal(text, again);
  if (again.box != req.box || again.path != req.path || again.width != req.width) __builtin_trap();
  return 0;
}
