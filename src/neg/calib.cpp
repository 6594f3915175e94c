/*
 * Binds the members of the colour records to their JSON keys, one table per record type. Each
 * JSONRecord pairs key strings with member pointers in a function-local static and returns a
 * reference to it, so the table is built on the first call and that same object is handed out
 * afterwards. The language makes that first construction safe when several threads arrive
 * together, and no table depends on the initialisation order of other source files. The key
 * strings are the stored format: renaming a C++ member leaves them alone, while changing a string
 * changes the JSON.
 */
#include "neg/calib.h"

#include "base/json.h"

namespace pelorin::neg {

namespace json = base::json;

// A member added to the struct must be listed here too. The defaulted operator== picks it up by
// itself, so without an entry two records could compare unequal and still have the same JSON.
const json::Record<Calibration>& Calibration::JSONRecord() {
  using Cal = Calibration;
  // Inside this struct PatchDE names the array of 24 errors, not the PatchDE type, so "patchDE"
  // carries bare numbers without ids and a patch is known only by its position.
  static const json::Record<Cal> r("Calibration", {
                                                      json::Field("stock", &Cal::Stock),
                                                      json::Field("k", &Cal::K),
                                                      json::Field("o", &Cal::O),
                                                      json::Field("gamma", &Cal::Gamma),
                                                      json::Field("c", &Cal::C),
                                                      json::Field("b", &Cal::B),
                                                      json::Field("n", &Cal::N),
                                                      json::Field("space", &Cal::Space),
                                                      json::Field("deLOO", &Cal::DELOO),
                                                      json::Field("deLOOMax", &Cal::DELOOMax),
                                                      json::Field("deBefore", &Cal::DEBefore),
                                                      json::Field("deAfter", &Cal::DEAfter),
                                                      json::Field("deMax", &Cal::DEMax),
                                                      json::Field("patchDE", &Cal::PatchDE),
                                                      json::Field("created", &Cal::Created),
                                                      json::Field("fromFrame", &Cal::FromFrame),
                                                      json::Field("neutral", &Cal::Neutral, json::OmitEmpty),
                                                  });
  return r;
}

// The element type of ScanProfile::Worst, where the id is needed because the entries are sorted by
// error and not by chart position.
const json::Record<PatchDE>& PatchDE::JSONRecord() {
  static const json::Record<PatchDE> r("PatchDE", {
                                                      json::Field("id", &PatchDE::ID),
                                                      json::Field("de", &PatchDE::DE),
                                                  });
  return r;
}

const json::Record<ScanProfile>& ScanProfile::JSONRecord() {
  using S = ScanProfile;
  // M is one flat array here, unlike the nested rows of Calibration's matrices: row 1, column 2
  // sits at index 1 * 3 + 2 = 5.
  static const json::Record<S> r("ScanProfile", {
                                                    json::Field("model", &S::Model),
                                                    json::Field("target", &S::Target),
                                                    json::Field("m", &S::M),
                                                    json::Field("black", &S::Black),
                                                    json::Field("gamma", &S::Gamma),
                                                    json::Field("patches", &S::Patches),
                                                    json::Field("deBefore", &S::DEBefore),
                                                    json::Field("deAfter", &S::DEAfter),
                                                    json::Field("deMax", &S::DEMax),
                                                    json::Field("deLOO", &S::DELOO),
                                                    json::Field("worst", &S::Worst),
                                                    json::Field("created", &S::Created),
                                                    json::Field("fromFrame", &S::FromFrame),
                                                });
  return r;
}

const json::Record<StyleFit>& StyleFit::JSONRecord() {
  using F = StyleFit;
  // No field is optional, so a measured zero stays visible; a missing fit is expressed one level
  // up, by the empty optional in Style.
  static const json::Record<F> r("StyleFit", {
                                                 json::Field("before", &F::Before),
                                                 json::Field("after", &F::After),
                                                 json::Field("heldOut", &F::HeldOut),
                                                 json::Field("flipped", &F::Flipped),
                                                 json::Field("cover", &F::Cover),
                                                 json::Field("match", &F::Match),
                                             });
  return r;
}

const json::Record<Style>& Style::JSONRecord() {
  using S = Style;
  // Strength has no OmitEmpty, so a style that is switched off still states its 0. That value
  // matters for a default Style: its curves are all zero, not the identity (knot 16 would be 16/32
  // = 0.5), and only Strength 0 keeps them from acting.
  static const json::Record<S> r("Style", {
                                              json::Field("id", &S::ID, json::OmitEmpty),
                                              json::Field("name", &S::Name),
                                              json::Field("curves", &S::Curves),
                                              json::Field("strength", &S::Strength),
                                              json::Field("fit", &S::Fit, json::OmitEmpty),
                                          });
  return r;
}

}  // namespace pelorin::neg
