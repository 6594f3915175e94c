// Fuzzes the manifest decoder: the input is the text of a manifest member.
#include <cstdint>
#include <string_view>

#include "archive/rollarchive.h"
#include "base/error.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const pelorin::archive::Manifest m =
        pelorin::archive::decodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& e : m.Files) (void)e.Member();
    (void)pelorin::base::json::MarshalIndent1(m);
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
