// Outside bytes as a manifest file, opened with a fixed test key: nothing
// may crash, and no payload is decoded unless its signature verifies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "update/manifest.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<update::PublicKey> keys =
      update::ParseKeys("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  try {
    update::Signed s;
    base::json::UnmarshalAll(std::string_view(reinterpret_cast<const char*>(data), size), s);
    (void)update::Open(s, keys);
  } catch (const base::Error&) {
  }
  try {
    (void)update::ParseVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const base::Error&) {
  }
  return 0;
}
