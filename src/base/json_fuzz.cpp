// Decodes any bytes into a record with every field kind, as a request body
// and as a file, and checks that whatever decodes writes back stably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/json_testrecords.h"

namespace {

using namespace pelorin::base;
using namespace pelorin::base::jsontest;

template <class T>
void Check(std::string_view in, bool body) {
  T v{};
  try {
    if (body) {
      json::Unmarshal(in, v);
    } else {
      json::UnmarshalAll(in, v);
    }
  } catch (const Error&) {
    // Type errors leave a partly decoded value that must still encode.
  }
  // Everything that decodes encodes: raw values were checked on the way in
  // and no decoded number is NaN or infinite.
  std::string compact = json::Marshal(v);
  std::string indented = json::MarshalIndent(v);
  T again{};
  json::UnmarshalAll(compact, again);
  if (json::Marshal(again) != compact) std::abort();
  T fromIndent{};
  json::UnmarshalAll(indented, fromIndent);
  if (json::Marshal(fromIndent) != compact) std::abort();
}

// Whatever nlohmann accepts as one JSON text our syntax check accepts too
// (nlohmann has no depth limit, where we stop at 10000 levels; it skips a
// leading byte-order mark and ends the text at a NUL byte, which Go refuses).
void Differential(std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF") || in.find('\0') != std::string_view::npos) return;
  if (!nlohmann::json::accept(in.begin(), in.end())) return;
  try {
    json::RawJSON raw;
    json::UnmarshalAll(in, raw);
  } catch (const Error& e) {
    if (e.Text().find("exceeded max depth") == std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Differential(in);
  Check<Every>(in, true);
  Check<Every>(in, false);
  Check<std::vector<Frame>>(in, false);
  Check<json::RawJSON>(in, true);
  // A patch over a stored value.
  Frame stored;
  stored.params.lens = Lens{"a", "b", 1};
  stored.tags = {"x"};
  try {
    json::Merge(in, stored);
  } catch (const Error&) {
  }
  return 0;
}
