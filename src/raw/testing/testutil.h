// The shared test helpers under the names the raw decoder tests use.
#pragma once

#include <sstream>
#include <string>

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

}  // namespace pelorin::raw::testing
