// Reads any bytes as a Lensfun XML document. A document either fails and
// adds nothing, or adds lenses that keep the database's promises: unique
// ids, a model, a positive crop factor, an aspect of at least 1, rows in
// focal order, and profiles that can be taken at any focal length.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/error.h"
#include "lensdb/lensdb.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  lensdb::DB db;
  try {
    db.ParseXML(in, "fuzz.xml");
  } catch (const base::Error&) {
    if (!db.Lenses.empty()) std::abort();  // nothing half-added
    return 0;
  }
  std::set<std::string> ids;
  for (const auto& l : db.Lenses) {
    if (!ids.insert(l->ID).second) std::abort();
    if (l->Model.empty() || !(l->Crop > 0) || !(l->Aspect >= 1)) std::abort();
    for (size_t i = 1; i < l->dist.size(); ++i) {
      if (l->dist[i].focal < l->dist[i - 1].focal) std::abort();
    }
    for (const double f : {0.0, l->FocalMin, (l->FocalMin + l->FocalMax) / 2, 1e6}) {
      (void)l->Profile(f, 0);
      (void)l->Profile(f, 2.8);
    }
  }
  (void)db.Facets("");
  (void)db.Find(in.substr(0, 16), "", "", 10);
  return 0;
}
