// Merges any bytes into a stored recipe by the frame-edit rules: no crash;
// a patch that fails leaves the recipe exactly as it was; whatever results
// writes back stably; the source-change answer matches the dust text and
// grain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "neg/recipe.h"
#include "server/frameapi.h"

namespace {

using namespace pelorin;
namespace json = base::json;

// A stored recipe with every optional part present.
neg::Params stored() {
  neg::Params p = neg::Defaults(neg::StockByKey("portra400"));
  auto lens = std::make_shared<neg::Lens>();
  lens->Model = "stored-lens-model";
  lens->Focal = 50;
  p.Lens = lens;
  p.Quad = std::make_shared<neg::QuadCorners>(neg::QuadCorners{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}});
  p.Look = std::make_shared<neg::LookValues>();
  auto style = std::make_shared<neg::Style>();
  style->Name = "warm";
  p.Style = style;
  p.Crop = {0.1, 0.1, 0.8, 0.8};
  p.Dust.Spots = {{0.5, 0.5, 0.01}};
  p.Grain = 0.2;
  return p;
}

void stable(const neg::Params& p) {
  const std::string once = json::Marshal(p);
  neg::Params again;
  json::UnmarshalAll(once, again);
  if (json::Marshal(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const neg::Params before = stored();
  const std::string beforeText = json::Marshal(before);
  neg::Params p = before;
  bool source = false;
  try {
    source = server::patchParams(in, p);
  } catch (const base::Error&) {
    if (json::Marshal(p) != beforeText) std::abort();
    stable(p);
    return 0;
  }
  stable(p);
  const bool changed = json::Marshal(p.Dust) != json::Marshal(before.Dust) || p.Grain != before.Grain;
  if (source != changed) std::abort();
  (void)server::hasKey(in, "lens");
  return 0;
}
