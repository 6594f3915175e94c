/*
 * Maps the dust settings and their spots to and from JSON, and turns raw settings into the values
 * the engines work with. The settings record takes in the spot record through its spots field, so
 * one call on a DustOptions covers both. The getters change no field, so a recipe is written back
 * with its unset values still unset.
 */
#include "imgproc/dust.h"

#include "base/json.h"

namespace pelorin::imgproc {

namespace json = base::json;

// A function-local static: the record is built on the first call, and the returned reference stays
// valid afterwards.
const json::Record<Spot>& Spot::JSONRecord() {
  static const json::Record<Spot> r("Spot", {
                                                json::Field("x", &Spot::X),
                                                json::Field("y", &Spot::Y),
                                                json::Field("r", &Spot::R),
                                            });
  return r;
}

const json::Record<DustOptions>& DustOptions::JSONRecord() {
  // Fields are written in the order listed here, so moving one changes the stored text.
  static const json::Record<DustOptions> r("DustOptions",
                                           {
                                               json::Field("auto", &DustOptions::Auto),
                                               json::Field("sensitivity", &DustOptions::Sensitivity),
                                               json::Field("maxSize", &DustOptions::MaxSize),
                                               json::Field("spots", &DustOptions::Spots),
                                               json::Field("engine", &DustOptions::Engine, json::OmitEmpty),
                                               json::Field("hair", &DustOptions::Hair, json::OmitEmpty),
                                           });
  return r;
}

// The comparison is false for NaN, so that gives 0.5 too; 2 comes back as 2.
double DustOptions::EffectiveSensitivity() const { return Sensitivity > 0 ? Sensitivity : 0.5; }

double DustOptions::EffectiveMaxSize() const { return MaxSize > 0 ? MaxSize : 0.004; }

std::string DustOptions::dustNet() const { return Hair == "experimental" ? "v4b" : ""; }

bool DustOptions::faintPass() const { return Hair == "faint" || Hair == "experimental"; }

}  // namespace pelorin::imgproc
