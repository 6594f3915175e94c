// Reads any bytes as recipe JSON: decoding must never crash, a failed decode
// must leave the recipe as it was, whatever decodes must write back stably
// (decode -> encode -> decode -> encode gives the same bytes) and pass
// through the limits check without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "neg/limits.h"
#include "neg/recipe.h"

namespace {

using namespace pelorin;

void stable(const neg::Params& p) {
  const std::string once = base::json::Marshal(p);
  neg::Params again;
  base::json::UnmarshalAll(once, again);
  if (base::json::Marshal(again) != once) std::abort();
  const std::string indented = base::json::MarshalIndent(p);
  neg::Params fromIndent;
  base::json::UnmarshalAll(indented, fromIndent);
  if (base::json::Marshal(fromIndent) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Over a fresh recipe.
  neg::Params fresh;
  try {
    neg::MergeParams(in, fresh);
  } catch (const base::Error&) {
    // A failed decode leaves the template untouched.
    if (base::json::Marshal(fresh) != base::json::Marshal(neg::Params{})) std::abort();
  }
  stable(fresh);
  // The limits take any decoded recipe: inside them, or refused with an
  // Error.
  try {
    neg::CheckLimits(fresh, "params");
  } catch (const base::Error&) {
  }

  // Over a stock's default recipe, as a patch.
  neg::Params stored = neg::Defaults(neg::StockByKey("portra400"));
  const std::string before = base::json::Marshal(stored);
  try {
    neg::MergeParams(in, stored);
  } catch (const base::Error&) {
    if (base::json::Marshal(stored) != before) std::abort();
  }
  stable(stored);

  // The turn and stock operations accept any decoded recipe.
  stored.TurnCW(static_cast<int>(size));
  stored.ApplyStock(stored.Stock);
  (void)stored.OutputCrop();
  (void)stored.vigExponent();
  (void)neg::Active(stored.Lens);
  stable(stored);
  return 0;
}
