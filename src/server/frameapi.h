// Frame handlers' shared operations: the {id} lookup that answers 404
// itself, turning a frame into a positive, and the top-level key test of raw
// JSON bodies. The handlers themselves (list, get, edit, delete, analyse,
// copy settings) are registered by frameRoutes (api.h).
//
// Recording a use of a roll is library::Library::Touch.
#pragma once

#include <optional>
#include <string_view>

#include "http/request.h"
#include "library/records.h"
#include "neg/recipe.h"

namespace pelorin::server {

class App;

// The frame of the request's {id} path value. When the library has no such
// frame it has already answered 404 "no such frame" and returns nothing;
// the handler then stops.
std::optional<library::Frame> frame(App& a, http::Reply& w, http::Request& r);

// Gives f the default recipe of the stock "positive" (mode "pos") while
// keeping its dust settings, through UpdateFrame (not a source change).
// Returns the changed frame, or f as given when the update failed (the
// failure is logged).
library::Frame markPositive(App& a, const library::Frame& f);

// Whether raw is a JSON object with that key at its top level, whatever the
// value (null included). The key matches exactly (no case folding); text
// that is not a JSON object gives false.
bool hasKey(std::string_view raw, std::string_view key);

// Applies a recipe patch (one JSON value, as a client sends it) to p: a
// present "lens" key drops the stored lens first, then the patch decodes
// over the recipe (nested records change only the keys given, null removes
// optional parts, lists are replaced). Answers whether the change reaches
// the source preparation: the dust settings' JSON text or the grain value
// differ afterwards. Throws the JSON layer's error and leaves p as it was
// when the patch does not decode as a whole.
bool patchParams(std::string_view params, neg::Params& p);

}  // namespace pelorin::server
