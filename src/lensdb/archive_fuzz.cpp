// Reads any bytes as the lens database archive: it either fails with an
// error or gives a database of lenses with unique ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "base/error.h"
#include "lensdb/lensdb.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const lensdb::DB db = lensdb::ParseTarBz2(std::span<const uint8_t>(data, size));
    std::set<std::string> ids;
    for (const auto& l : db.Lenses) {
      if (!ids.insert(l->ID).second) std::abort();
    }
  } catch (const base::Error&) {
  }
  return 0;
}
