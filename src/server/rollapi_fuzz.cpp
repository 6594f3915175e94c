// Outside bytes as the body of a roll change, checked and merged into a
// stored roll the way PATCH /api/rolls/{id} does. Nothing may crash; a
// patch the check takes applies without an error; the keys a change never
// touches stay as they were; the changed roll must write out and read back
// to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "library/records.h"
#include "server/rollapi.h"

using namespace pelorin;
namespace json = base::json;

namespace {

library::Roll storedRoll() {
  library::Roll r;
  json::UnmarshalAll(R"({"id":"20240501-test","name":"Test","stock":"c41","notes":"n",
      "created":"2024-05-01T10:00:00Z","defaults":{"mode":"c41","stock":"c41","base":[0.5,0.4,0.3]},
      "frames":3,"hearts":1,"cover":"20240501-test-001",
      "packed":{"files":3,"original":100,"stored":90,"at":"2024-05-02T10:00:00Z"},
      "lastUsed":"2024-05-03T10:00:00Z",
      "offline":{"archive":"/a/b.tar","sha256":"00","at":"2024-05-04T10:00:00Z"}})",
                     r);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  server::RollPatch patch;
  try {
    patch = server::decodeRollPatch(body);
  } catch (const base::Error&) {
    return 0;  // answered 400
  }
  try {
    server::checkRollPatch(patch);
  } catch (const base::Error&) {
    return 0;  // answered 400
  }
  static const library::Roll before = storedRoll();
  library::Roll r = before;
  server::patchRoll(r, patch);  // a checked patch applies whole

  if (r.id != before.id || r.packed != before.packed || r.offline != before.offline || r.frames != before.frames ||
      r.hearts != before.hearts || !r.lastUsed.Equal(before.lastUsed)) {
    std::abort();
  }
  std::string out;
  try {
    out = json::MarshalIndent(r);
  } catch (const base::Error&) {
    std::abort();  // a change that cannot be stored
  }
  library::Roll back;
  json::UnmarshalAll(out, back);
  if (json::MarshalIndent(back) != out) std::abort();
  return 0;
}
