// What the library and the server parts use of the conversion recipe: one
// narrow place that names those services and forwards to the recipe code in
// src/neg, so that their callers depend on this list and nothing more.
//
//   Params         the per-frame recipe, stored in frame ("params") and roll
//                  ("defaults") records; Params::HasLevels and
//                  Params::ApplyStock are its members
//   Stock, Stocks  the built-in film-stock table; StockByKey finds a row,
//                  an unknown key the first one ("c41")
//   Defaults       a stock's default recipe (the template with dust
//                  sensitivity 0.5, filled from the row)
//   MergeParams    recipe JSON laid over a stored recipe, all or nothing
//   Lens           the recipe's taking-lens record
//   slideDmin      the minimum density of a slide stock by key
//
// Analysis and rendering are added here by the parts that first call them.
#pragma once

#include "neg/convert.h"
#include "neg/recipe.h"

namespace pelorin::library::neg5 {

using neg::Defaults;
using neg::Lens;
using neg::MergeParams;
using neg::Params;
using neg::slideDmin;
using neg::Stock;
using neg::StockByKey;
using neg::Stocks;

}  // namespace pelorin::library::neg5
