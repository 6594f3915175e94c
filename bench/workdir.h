// A benchmark program's scratch folder: made under the system temporary
// folder on first use and removed with everything in it when the program
// ends, so peers' input and output files never pile up.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace pelorin::bench {

// prefix names the folder ("<prefix>-XXXXXX"); the first call's prefix wins.
inline const std::string& workDir(const char* prefix) {
  struct Dir {
    std::string path;
    explicit Dir(std::string p) : path(std::move(p)) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir = [prefix] {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return Dir(std::move(t));
  }();
  return dir.path;
}

}  // namespace pelorin::bench
