// The program's entry.
//
// Start-up proper (configuration, library, HTTP) is not wired in yet; until
// it is, this stand-in only answers -version and logs that it started.
#include <cstdio>
#include <string_view>

#include "base/version.h"

namespace {

bool IsVersionFlag(std::string_view arg) { return arg == "-version" || arg == "--version"; }

}  // namespace

int main(int argc, char** argv) {
  using pelorin::base::kProductName;
  using pelorin::base::kVersion;
  for (int i = 1; i < argc; ++i) {
    if (IsVersionFlag(argv[i])) {
      std::printf("%.*s %.*s\n", static_cast<int>(kProductName.size()), kProductName.data(),
                  static_cast<int>(kVersion.size()), kVersion.data());
      return 0;
    }
  }
  // Stand-in for start-up.
  std::fprintf(stderr, "%.*s %.*s starting\n", static_cast<int>(kProductName.size()), kProductName.data(),
               static_cast<int>(kVersion.size()), kVersion.data());
  return 0;
}
