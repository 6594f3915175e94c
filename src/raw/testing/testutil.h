// The shared test helpers under the names the raw decoder tests use.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "base/testing/testutil.h"

namespace pelorin::raw::testing {

using pelorin::testutil::bytesOf;
using pelorin::testutil::errorText;
using pelorin::testutil::isError;
inline std::string run(const std::string& cmd) { return pelorin::testutil::output(cmd); }

// The text of a shared nef-/raf-matrices.tsv as the importer embeds it:
// without the comment lines that describe the table in its provider's own
// terms, and with the column "given_in_part" named "documented".
inline std::string embeddedTableText(const std::string& shared) {
  std::istringstream in(shared);
  std::string out;
  bool columns = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# Part ", 0) == 0 || line.rfind("# given_in_part", 0) == 0) continue;
    if (!columns && line.rfind("#", 0) != 0) {
      columns = true;
      if (line.rfind("given_in_part", 0) == 0) line = "documented" + line.substr(13);
    }
    out += line + "\n";
  }
  return out;
}

// The folder of real sample raw files (../shared/samples/raw).
inline std::filesystem::path sampleDir() {
  return std::filesystem::path(PELORIN_SHARED_DIR) / "samples" / "raw";
}

// One sample file: its name, its extension lower-cased with the dot, and
// its bytes.
struct SampleFile {
  std::string name;
  std::string ext;
  std::string bytes;
};

// Calls fn for every sample file whose extension is one of exts, in folder
// order, and returns how many there were (0 without the folder; callers
// skip with their own message).
inline int forEachSample(std::initializer_list<std::string_view> exts, const std::function<void(const SampleFile&)>& fn) {
  if (!std::filesystem::is_directory(sampleDir())) return 0;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sampleDir())) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
    seen++;
    fn(SampleFile{entry.path().filename().string(), ext, pelorin::testutil::readFile(entry.path().string())});
  }
  return seen;
}

}  // namespace pelorin::raw::testing
