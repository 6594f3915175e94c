// Outside bytes as a configuration file, read over the defaults as at start.
// Nothing may crash or throw, and whatever was read must write out and read
// back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/config.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  server::Config cfg = server::Config::Defaults();
  server::DecodeConfigText(text, cfg);
  cfg.ForceDriveMode();
  const std::string out = cfg.Text();
  server::Config back = server::Config::Defaults();
  server::DecodeConfigText(out, back);
  back.ForceDriveMode();
  if (back.Text() != out) std::abort();
  return 0;
}
