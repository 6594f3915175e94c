// Outside text as a scanner spec: the grammar, the LS-40 split and the
// shown address. Nothing may crash; the parts found must come from the
// text, and no password may survive in the shown spec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/scanner.h"
#include "server/scanner_spec.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  server::ParsedSpec p = server::parseScannerSpec(spec);
  using K = server::ParsedSpec::Kind;
  if (p.kind == K::Emulator && !p.malformed) {
    // The paths are pieces of the spec.
    if (spec.find(p.firmware) == std::string_view::npos) std::abort();
    if (p.board == "ls40" && (p.firmware.find(':') != std::string::npos || p.boot.find(':') != std::string::npos)) {
      std::abort();
    }
  }
  if (p.kind == K::Nikon && !spec.ends_with(p.path)) std::abort();
  if (p.kind == K::Sim && spec != "sim") std::abort();

  // The shown address keeps no password: what follows the user name's colon
  // in the user part is gone.
  if (spec.starts_with("sane:")) {
    std::string shown = server::shownSpec(spec);
    if (shown.size() > spec.size() || !shown.starts_with("sane:")) std::abort();
  }
  std::string addr = server::shownAddr(spec);
  size_t at = spec.rfind('@');
  if (at != std::string_view::npos) {
    size_t colon = spec.substr(0, at).find(':');
    if (colon != std::string_view::npos && addr != std::string(spec.substr(0, colon)) + std::string(spec.substr(at))) {
      std::abort();
    }
  } else if (addr != spec) {
    std::abort();
  }
  (void)server::watcherConnects(spec);
  (void)server::fileSafe(spec);
  return 0;
}
