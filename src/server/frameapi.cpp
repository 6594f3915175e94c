// The frame handlers: list and search, one frame with its capture
// metadata, edits (marks, notes and recipe patches), deletion, a new
// analysis, and copying groups of recipe settings to other frames.
#include "server/frameapi.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/limit.h"
#include "base/log.h"
#include "imgproc/image.h"
#include "library/library.h"
#include "neg/limits.h"
#include "neg/recipe.h"
#include "server/api.h"
#include "server/app.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

std::optional<library::Frame> frame(App& a, http::Reply& w, http::Request& r) {
  auto f = a.Lib->Frame(r.PathValue("id"));
  if (!f) fail(w, 404, library::ErrNoSuchFrame.what());
  return f;
}

library::Frame markPositive(App& a, const library::Frame& f) {
  try {
    return a.Lib->UpdateFrame(f.id, [](library::Frame& x) {
      imgproc::DustOptions dust = x.params.Dust;
      x.params = neg::Defaults(neg::StockByKey("positive"));
      x.params.Dust = std::move(dust);
      return false;
    });
  } catch (const base::Error& e) {
    base::Logf("mark %s as a positive: %v", f.id, e);
    return f;
  }
}

bool hasKey(std::string_view raw, std::string_view key) {
  // Go's reading of the text into a map of raw values: any JSON object
  // (exactly one value), keys compared exactly.
  std::map<std::string, json::RawJSON> top;
  try {
    json::UnmarshalAll(raw, top);
  } catch (const base::Error&) {
    return false;
  }
  return top.find(std::string(key)) != top.end();
}

// Applies the recipe patch params (one JSON value, as read from a request)
// to p by the frame-edit rules and answers whether it changes the source
// preparation. Throws the JSON layer's error and leaves p as it was when
// the patch does not decode as a whole.
bool patchParams(std::string_view params, neg::Params& p) {
  neg::Params next = p;
  const std::string dustBefore = json::Marshal(next.Dust);
  const double grainBefore = next.Grain;
  // A lens in the patch replaces the stored one whole; null removes it.
  if (hasKey(params, "lens")) next.Lens.reset();
  neg::MergeParams(params, next);
  const bool source = json::Marshal(next.Dust) != dustBefore || next.Grain != grainBefore;
  p = std::move(next);
  return source;
}

namespace {


// A failure of a record change: 404 only when the frame is unknown, 500 for
// every other failure (a write failure is not a deletion).
void failUpdate(http::Reply& w, const base::Error& e) {
  fail(w, base::Is(e, library::ErrNoSuchFrame) ? 404 : 500, e);
}

struct FrameReply {
  library::Frame frame;
  std::array<float, 9> camToSRGB{};
  imgproc::Meta meta;
  static const json::Record<FrameReply>& JSONRecord() {
    static const json::Record<FrameReply> r("FrameReply", {
                                                              json::Field("frame", &FrameReply::frame),
                                                              json::Field("camToSRGB", &FrameReply::camToSRGB),
                                                              json::Field("meta", &FrameReply::meta),
                                                          });
    return r;
  }
};

// The edit request. Every key is optional; null counts as absent.
struct PatchBody {
  std::optional<bool> heart;
  std::optional<int64_t> rating;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> notes;
  std::optional<std::string> stock;
  json::RawJSON params;  // empty when absent or null
  static const json::Record<PatchBody>& JSONRecord() {
    static const json::Record<PatchBody> r("frameEdit", {
                                                            json::Field("heart", &PatchBody::heart),
                                                            json::Field("rating", &PatchBody::rating),
                                                            json::Field("label", &PatchBody::label),
                                                            json::Field("tags", &PatchBody::tags),
                                                            json::Field("notes", &PatchBody::notes),
                                                            json::Field("params", &PatchBody::params),
                                                            json::Field("stock", &PatchBody::stock),
                                                        });
    return r;
  }
};

struct AnalyzeBody {
  bool keepBase = false;
  bool keepGeometry = false;
  static const json::Record<AnalyzeBody>& JSONRecord() {
    static const json::Record<AnalyzeBody> r("analyzeRequest", {
                                                                   json::Field("keepBase", &AnalyzeBody::keepBase),
                                                                   json::Field("keepGeometry", &AnalyzeBody::keepGeometry),
                                                               });
    return r;
  }
};

struct CopyBody {
  std::vector<std::string> ids;
  bool colour = false;
  bool tone = false;
  bool geometry = false;
  bool dust = false;
  bool style = false;
  static const json::Record<CopyBody>& JSONRecord() {
    static const json::Record<CopyBody> r("copyRequest", {
                                                             json::Field("ids", &CopyBody::ids),
                                                             json::Field("colour", &CopyBody::colour),
                                                             json::Field("tone", &CopyBody::tone),
                                                             json::Field("geometry", &CopyBody::geometry),
                                                             json::Field("dust", &CopyBody::dust),
                                                             json::Field("style", &CopyBody::style),
                                                         });
    return r;
  }
};

void hFrames(App& a, http::Reply& w, http::Request& r) {
  const int64_t stars = base::Atoi(r.Query("stars")).value_or(0);
  const bool hearts = r.Query("hearts") == "1";
  const std::string roll = r.Query("roll");
  if (!roll.empty()) a.Lib->Touch(roll);
  writeJSON(w, a.Lib->Frames(roll, hearts, stars, r.Query("q"), r.Query("label")));
}

void hFrame(App& a, http::Reply& w, http::Request& r) {
  auto f = frame(a, w, r);
  if (!f) return;
  FrameReply out;
  out.meta = a.Cache().metaFor(*f);
  out.camToSRGB = out.meta.CamToSRGB;
  if (out.camToSRGB == std::array<float, 9>{}) out.camToSRGB = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  out.frame = std::move(*f);
  writeJSON(w, out);
}

// The limits of an edit (routes.h, neg/limits.h): throws the first
// refusal. The recipe patch is checked as it decodes over the zero recipe,
// so only the values it sets count.
void checkEdit(const PatchBody& b) {
  if (b.label) base::CheckTextSize("label", *b.label, kMaxText);
  if (b.notes) base::CheckTextSize("notes", *b.notes, kMaxNotes);
  if (b.stock) base::CheckTextSize("stock", *b.stock, kMaxText);
  if (b.tags) {
    if (b.tags->size() > kMaxTags) throw base::Errorf("a frame takes at most %d tags", kMaxTags);
    for (const auto& t : *b.tags) base::CheckTextSize("a tag", t, kMaxText);
  }
  if (!b.params.text.empty()) {
    neg::Params probe;
    neg::MergeParams(b.params.text, probe);
    neg::CheckLimits(probe, "params");
  }
}

void hPatchFrame(App& a, http::Reply& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto f = a.Lib->Frame(id)) a.Lib->Touch(f->rollId);
  PatchBody b;
  try {
    readBody(r, b);
    checkEdit(b);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  // A patch that does not decode as a whole changes nothing and is the
  // client's fault; it is told apart from the library's own failures.
  std::optional<base::Error> badParams;
  library::Frame f;
  try {
    f = a.Lib->UpdateFrame(id, [&](library::Frame& x) {
      if (b.heart) x.heart = *b.heart;
      if (b.rating) x.rating = std::clamp<int64_t>(*b.rating, 0, 5);
      if (b.label) x.label = *b.label;
      if (b.tags) x.tags = *b.tags;
      if (b.notes) x.notes = *b.notes;
      if (b.stock) x.params.ApplyStock(*b.stock);
      if (b.params.text.empty()) return false;
      try {
        return patchParams(b.params.text, x.params);
      } catch (const base::Error& e) {
        badParams = e;
        throw;
      }
    });
  } catch (const base::Error& e) {
    if (badParams) {
      fail(w, 400, *badParams);
    } else {
      failUpdate(w, e);
    }
    return;
  }
  if (f.params.Dust.Auto && !a.Dust().dustCached(f, f.params)) a.Dust().scheduleDust(f.id);
  writeJSON(w, f);
}

void hDeleteFrame(App& a, http::Reply& w, http::Request& r) {
  try {
    a.Lib->DeleteFrame(r.PathValue("id"));
  } catch (const base::Error& e) {
    failUpdate(w, e);
    return;
  }
  writeJSON(w, okReply);
}

void hAnalyze(App& a, http::Reply& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  AnalyzeBody b;
  try {
    readBody(r, b);
  } catch (const base::Error&) {
    b = {};  // missing or undecodable: both keeps off
  }
  try {
    a.Cache().analyzeWith(id, b.keepBase, b.keepGeometry, std::nullopt);
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  auto f = a.Lib->Frame(id);
  if (!f) {
    fail(w, 500, library::ErrNoSuchFrame.what());
    return;
  }
  writeJSON(w, *f);
}

// Copies the chosen groups of src into dst; answers whether that changes
// the source preparation (the dust group does).
bool copyGroups(const CopyBody& b, const neg::Params& src, neg::Params& dst) {
  if (b.colour) {
    dst.Mode = src.Mode;
    dst.Stock = src.Stock;
    dst.Base = src.Base;
    dst.DLo = src.DLo;
    dst.DHi = src.DHi;
    dst.FilmGamma = src.FilmGamma;
    dst.Balance = src.Balance;
    dst.Temp = src.Temp;
    dst.Tint = src.Tint;
    dst.WB = src.WB;
    dst.Saturation = src.Saturation;
    dst.Colorimetric = src.Colorimetric;
    dst.LevelsLocked = true;
  }
  if (b.tone) {
    dst.Exposure = src.Exposure;
    dst.Contrast = src.Contrast;
    dst.WhitePoint = src.WhitePoint;
    dst.Black = src.Black;
  }
  if (b.style) dst.Style = src.Style;
  if (b.geometry) {
    dst.Rotate90 = src.Rotate90;
    dst.FlipH = src.FlipH;
    dst.Angle = src.Angle;
    dst.Crop = src.Crop;
    dst.Gate = src.Gate;
    dst.Quad = src.Quad;
    dst.Border = src.Border;
    dst.FilmArea = src.FilmArea;
  }
  if (b.dust) {
    // The manual spots belong to the target picture.
    dst.Dust.Auto = src.Dust.Auto;
    dst.Dust.Sensitivity = src.Dust.Sensitivity;
    dst.Dust.MaxSize = src.Dust.MaxSize;
    dst.Dust.Engine = src.Dust.Engine;
    dst.Dust.Hair = src.Dust.Hair;
  }
  return b.dust;
}

void hCopyTo(App& a, http::Reply& w, http::Request& r) {
  auto src = frame(a, w, r);
  if (!src) return;
  CopyBody b;
  try {
    readBody(r, b);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  const neg::Params from = src->params;
  for (const auto& id : b.ids) {
    if (id == src->id) continue;
    try {
      a.Lib->UpdateFrame(id, [&](library::Frame& x) { return copyGroups(b, from, x.params); });
    } catch (const base::Error&) {
      // An unknown or unwritable target is skipped.
    }
  }
  writeJSON(w, okReply);
}

}  // namespace

void frameRoutes(App& a, const Handle& handle) {
  handle("GET /api/frames", [&a](http::Reply& w, http::Request& r) { hFrames(a, w, r); });
  handle("GET /api/frames/{id}", [&a](http::Reply& w, http::Request& r) { hFrame(a, w, r); });
  handle("PATCH /api/frames/{id}", [&a](http::Reply& w, http::Request& r) { hPatchFrame(a, w, r); });
  handle("DELETE /api/frames/{id}", [&a](http::Reply& w, http::Request& r) { hDeleteFrame(a, w, r); });
  handle("POST /api/frames/{id}/analyze", [&a](http::Reply& w, http::Request& r) { hAnalyze(a, w, r); });
  handle("POST /api/frames/{id}/copyto", [&a](http::Reply& w, http::Request& r) { hCopyTo(a, w, r); });
}

}  // namespace pelorin::server
