// The roll handlers' pieces that tests and the fuzz target reach directly:
// the change of a roll by a PATCH body and the shared levels of a roll.
// The handlers themselves (create, change, delete, flat field, levels) are
// registered by rollRoutes (api.h).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "library/records.h"
#include "neg/recipe.h"

namespace pelorin::server {

// A PATCH body: top-level keys with their values kept as JSON text.
using RollPatch = std::map<std::string, base::json::RawJSON>;

// Reads a PATCH body. Throws the decoder's base::Error when it is not JSON
// or not an object ("null" reads as no keys).
RollPatch decodeRollPatch(std::string_view body);

// The keys a PATCH never changes. A body key is dropped when it names one of
// them under the JSON layer's key fold (FoldEqual), since decoding would
// match it the same way: "Offline" and "FRAMES" are dropped too.
inline constexpr std::array<std::string_view, 6> kFixedRollKeys = {"id",     "packed", "lastUsed",
                                                                   "frames", "hearts", "offline"};

// Throws base::Error when a roll from outside (a new roll's body, or what
// a PATCH sets, decoded over the zero roll) passes the limits: "notes" up to
// kMaxNotes bytes, the other texts up to kMaxText (routes.h), the default
// recipe within neg::CheckLimits (named "defaults").
void checkRoll(const library::Roll& r);

// Checks a PATCH before anything changes: throws the decoder's error for a
// value of the wrong type (as the frame edit does), then checkRoll's errors
// for what the patch sets. The fixed keys are not looked at.
void checkRollPatch(const RollPatch& patch);

// Applies a PATCH to r, as UpdateRoll's change: the remaining keys replace
// their fields (a nested object such as "defaults" changes only the keys it
// holds; a key naming no field is ignored). When the stock changed, the
// default recipe is reset to the new stock and the lab's learned settings
// for it, if any, applied. All or nothing: a value of the wrong type throws
// the decoder's error and leaves r as it was (checkRollPatch refuses such
// a patch first).
void patchRoll(library::Roll& r, const RollPatch& patch);

// One shared set of density levels: film base, low and high densities.
struct SharedLevels {
  std::array<float, 3> base{};
  std::array<float, 3> dlo{};
  std::array<float, 3> dhi{};
};

// The roll's shared levels from the recipes that have levels (HasLevels):
// per channel, of the ascending values, the element at round(0.5(n-1)) of
// the bases, round(0.15(n-1)) of the lows and round(0.85(n-1)) of the highs
// (halves away from zero). None when no recipe has levels.
std::optional<SharedLevels> rollLevels(const std::vector<neg::Params>& recipes);

}  // namespace pelorin::server
