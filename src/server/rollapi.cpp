// The roll handlers: create, change and delete rolls, capture and drop a
// roll's flat field, and lock or unlock a roll's density levels.
//
// All storage goes through the library. A record write that fails answers
// 404 only when the roll is gone (library::ErrNoSuchRoll); any other
// failure is the server's, 500, so a client never takes it for "deleted".
#include "server/rollapi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/calservices.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/limit.h"
#include "base/log.h"
#include "base/tasks.h"
#include "camera/camera.h"
#include "imgproc/flat.h"
#include "imgproc/load.h"
#include "library/library.h"
#include "neg/limits.h"
#include "server/api.h"
#include "server/app.h"
#include "server/importapi.h"
#include "server/jobs.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

RollPatch decodeRollPatch(std::string_view body) {
  RollPatch p;
  json::Unmarshal(body, p);
  return p;
}

namespace {

bool fixedKey(std::string_view key) {
  return std::any_of(kFixedRollKeys.begin(), kFixedRollKeys.end(),
                     [&](std::string_view k) { return json::FoldEqual(key, k); });
}

// The lab's learned settings for the stock, applied to the recipe when
// there are any.
void applyLabProfile(neg::Params& p, const std::string& stock) {
  if (auto lab = backup::stockProfile(stock)) backup::labToParams(p, *lab);
}

// The PATCH as one JSON object, without the keys it may not change.
std::string patchText(const RollPatch& patch) {
  json::Encoder e(false);
  e.BeginObject();
  for (const auto& [key, value] : patch) {
    if (fixedKey(key)) continue;
    e.Key(key);
    if (value.text.empty()) {
      e.Null();
    } else {
      e.Raw(value.text);
    }
  }
  e.EndObject();
  return e.Take();
}

}  // namespace

void checkRoll(const library::Roll& r) {
  base::CheckTextSize("notes", r.notes, kMaxNotes);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"name", &r.name}, {"stock", &r.stock}, {"format", &r.format},           {"camera", &r.camera},
      {"lab", &r.lab},   {"shot", &r.shot},   {"photographer", &r.photographer}, {"cover", &r.cover},
  };
  for (const auto& [key, text] : texts) base::CheckTextSize(key, *text, kMaxText);
  neg::CheckLimits(r.defaults, "defaults");
}

void checkRollPatch(const RollPatch& patch) {
  // Decoded over the zero roll, whose texts are empty and whose numbers are
  // all inside the limits: what is checked is exactly what the patch sets.
  library::Roll probe;
  json::UnmarshalAll(patchText(patch), probe);
  checkRoll(probe);
}

void patchRoll(library::Roll& r, const RollPatch& patch) {
  library::Roll next = r;
  json::Merge(patchText(patch), next);
  if (next.stock != r.stock) {
    next.defaults.ApplyStock(next.stock);
    applyLabProfile(next.defaults, next.stock);
  }
  r = std::move(next);
}

std::optional<SharedLevels> rollLevels(const std::vector<neg::Params>& recipes) {
  std::array<std::vector<float>, 3> bases, lows, highs;
  for (const auto& p : recipes) {
    if (!p.HasLevels()) continue;
    for (int c = 0; c < 3; ++c) {
      bases[c].push_back(p.Base[c]);
      lows[c].push_back(p.DLo[c]);
      highs[c].push_back(p.DHi[c]);
    }
  }
  if (bases[0].empty()) return std::nullopt;
  // Position of the fraction f in an ascending list of n values, rounded
  // half away from zero in double as the client's numbers are.
  auto at = [](std::vector<float>& v, double f) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(std::round(f * static_cast<double>(v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
  };
  SharedLevels s;
  for (int c = 0; c < 3; ++c) {
    s.base[c] = at(bases[c], 0.5);
    s.dlo[c] = at(lows[c], 0.15);
    s.dhi[c] = at(highs[c], 0.85);
  }
  return s;
}

namespace {

// The answer of a failed record write: 404 with the text when the roll is
// gone, 500 otherwise.
void failWrite(http::Reply& w, const base::Error& e) {
  fail(w, base::Is(e, library::ErrNoSuchRoll) ? 404 : 500, e);
}

// ----- Create, change, delete -----

void hCreateRoll(App& a, http::Reply& w, http::Request& r) {
  library::Roll roll;
  try {
    readBody(r, roll);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  try {
    checkRoll(roll);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  roll.id.clear();
  roll.packed.reset();
  roll.offline.reset();
  roll.frames = 0;
  roll.hearts = 0;
  library::Roll created;
  try {
    created = a.Lib->CreateRoll(std::move(roll));
  } catch (const base::Error& e) {
    fail(w, 500, e);
    return;
  }
  if (auto lab = backup::stockProfile(created.stock)) {
    try {
      created = a.Lib->UpdateRoll(created.id, [&](library::Roll& x) { backup::labToParams(x.defaults, *lab); });
    } catch (const base::Error& e) {
      base::Logf("roll %s: lab settings for %s: %v", created.id, created.stock, e);
    }
  }
  writeJSON(w, created);
}

void hPatchRoll(App& a, http::Reply& w, http::Request& r) {
  // A body that is not an object, a value of the wrong type or one past
  // the limits changes nothing and answers 400.
  RollPatch patch;
  try {
    patch = decodeRollPatch(readBodyText(r));
    checkRollPatch(patch);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  try {
    writeJSON(w, a.Lib->UpdateRoll(r.PathValue("id"), [&](library::Roll& x) { patchRoll(x, patch); }));
  } catch (const base::Error& e) {
    failWrite(w, e);
  }
}

void hDeleteRoll(App& a, http::Reply& w, http::Request& r) {
  try {
    a.Lib->DeleteRoll(r.PathValue("id"));
  } catch (const base::Error& e) {
    failWrite(w, e);
    return;
  }
  writeJSON(w, okReply);
}

// ----- Flat field -----

struct FlatReply {
  library::Roll roll;
  double clippedPct = 0;
  static const json::Record<FlatReply>& JSONRecord() {
    static const json::Record<FlatReply> rec(
        "FlatReply", {json::Field("roll", &FlatReply::roll), json::Field("clippedPct", &FlatReply::clippedPct)});
    return rec;
  }
};

// Samples above this count as clipped.
constexpr float kClipLevel = 0.97f;

void hCaptureFlat(App& a, http::Reply& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (!a.Lib->Roll(id)) {
    fail(w, 404, library::ErrNoSuchRoll.what());
    return;
  }
  auto cam = needCam(a, w);
  if (!cam) return;
  std::vector<camera::File> files;
  try {
    camera::CaptureRequest req;
    req.Mode = "single";
    files = cam->Capture(r.ctx, req);
  } catch (const std::exception& e) {
    // Pictures already taken off the camera are kept, not lost.
    std::string text = e.what();
    if (const auto* ce = dynamic_cast<const camera::CaptureError*>(&e); ce && !ce->Files().empty()) {
      try {
        text += base::Sprintf("; the pictures already taken were kept in %s", a.keepUnsaved(ce->Files()));
      } catch (const base::Error& k) {
        base::Logf("flat field of %s: keeping pictures: %v", id, k);
      }
    }
    fail(w, 502, text);
    return;
  }
  // A picture left over in the camera's buffer is not this flat field; it
  // is kept apart.
  std::vector<camera::File> strays;
  for (const auto& f : files) {
    if (f.Stray) strays.push_back(f);
  }
  std::erase_if(files, [](const camera::File& f) { return f.Stray; });
  if (!strays.empty()) {
    try {
      a.keepUnsaved(strays);
    } catch (const base::Error& k) {
      base::Logf("flat field of %s: keeping pictures: %v", id, k);
    }
  }
  if (files.empty()) {
    fail(w, 502, "the camera returned no file");
    return;
  }

  // Each file as "flat" plus its upper-cased extension, replacing the last
  // capture's; a file that cannot be written shows up when it is loaded.
  const std::string dir = a.Lib->FlatDir(id);
  try {
    base::MkdirAll(dir);
  } catch (const base::Error& e) {
    base::Logf("flat field of %s: %v", id, e);
  }
  std::string measure;
  for (const auto& f : files) {
    const std::string path = dir + "/flat" + library::OriginalExt(f.Name);
    try {
      base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(f.Data.data()), f.Data.size()));
    } catch (const base::Error& e) {
      base::Logf("flat field of %s: %v", id, e);
    }
    if (isRawExt(f.Name)) measure = path;
  }
  if (measure.empty()) measure = dir + "/flat" + library::OriginalExt(files.front().Name);

  imgproc::Loaded src;
  try {
    src = imgproc::Load(measure, false);
  } catch (const base::Error& e) {
    fail(w, 500, e);
    return;
  }
  const auto& pix = src.Picture->Pix;
  const auto clipped = std::count_if(pix.begin(), pix.end(), [](float v) { return v > kClipLevel; });
  const double clippedPct = pix.empty() ? 0 : 100.0 * static_cast<double>(clipped) / static_cast<double>(pix.size());

  const auto flat = imgproc::BuildFlat(*src.Picture);
  const std::string lightPath = dir + "/light.json";
  try {
    flat->Save(dir + "/gain.bin");
    std::error_code ec;
    std::filesystem::remove(lightPath, ec);
    if (ec) throw base::PathError("remove", lightPath, ec.value());
    if (flat->Light[0] > 0 && flat->Light[1] > 0 && flat->Light[2] > 0) {
      imgproc::LightInfo li;
      li.Light = flat->Light;
      li.Exposure = imgproc::RelExposure(&src.Info);
      li.Raw = src.Info.Raw;
      li.Save(lightPath);
    }
  } catch (const base::Error& e) {
    fail(w, 500, e);
    return;
  }

  FlatReply reply;
  try {
    reply.roll = a.Lib->UpdateRoll(id, [](library::Roll& x) {
      x.hasFlat = true;
      ++x.flatRev;
    });
  } catch (const base::Error& e) {
    failWrite(w, e);
    return;
  }
  // Every proxy of the roll is built again with the new flat field.
  for (const auto& f : a.Lib->Frames(id, false, 0, "", "")) a.Ingest(f.id);
  reply.clippedPct = clippedPct;
  writeJSON(w, reply);
}

void hDeleteFlat(App& a, http::Reply& w, http::Request& r) {
  try {
    writeJSON(w, a.Lib->UpdateRoll(r.PathValue("id"), [](library::Roll& x) {
      x.hasFlat = false;
      ++x.flatRev;
    }));
  } catch (const base::Error& e) {
    failWrite(w, e);
  }
}

// ----- Levels -----

struct SyncRequest {
  std::string from;
  bool unlock = false;
  std::string method;
  static const json::Record<SyncRequest>& JSONRecord() {
    static const json::Record<SyncRequest> rec("SyncRequest", {
                                                                  json::Field("from", &SyncRequest::from),
                                                                  json::Field("unlock", &SyncRequest::unlock),
                                                                  json::Field("method", &SyncRequest::method),
                                                              });
    return rec;
  }
};

// Re-analyses run on this many threads at once: each holds a decoded
// picture, and a long roll must not hold them all.
constexpr int kReanalysers = 2;

// Analyses every frame again, keeping its film base and geometry, on a
// small pool. Runs as a unit of the application's background queue, so it
// ends before the caches and the library do; frames not yet started when
// the application shuts down are skipped.
void reanalyse(App& a, std::vector<std::string> ids) {
  a.Export([&a, ids = std::move(ids)] {
    base::RunTasks(ids.size(), kReanalysers, [&](size_t i) {
      if (a.Ctx().Err()) return;
      survive([&] {
        try {
          a.Cache().analyzeWith(ids[i], true, true, std::nullopt);
        } catch (const base::Error& e) {
          base::Logf("analyze %s: %v", ids[i], e);
        }
      });
    });
  });
}

void hSyncRoll(App& a, http::Reply& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  SyncRequest req;
  try {
    readBody(r, req);
  } catch (const base::Error&) {
    req = SyncRequest{};  // a missing or undecodable body asks for nothing
  }
  const auto frames = a.Lib->Frames(id, false, 0, "", "");

  if (req.method == "fit" && !req.unlock && req.from.empty()) {
    try {
      writeJSON(w, backup::syncRollFit(id, frames));
    } catch (const base::Error& e) {
      fail(w, 400, e);
    }
    return;
  }

  // Frame updates are not checked: a frame deleted meanwhile is skipped.
  auto eachFrame = [&](const std::function<void(neg::Params&)>& change) {
    for (const auto& f : frames) {
      try {
        a.Lib->UpdateFrame(f.id, [&](library::Frame& x) {
          change(x.params);
          return false;
        });
      } catch (const base::Error&) {
      }
    }
  };

  if (req.unlock) {
    eachFrame([](neg::Params& p) { p.LevelsLocked = false; });
    try {
      a.Lib->UpdateRoll(id, [](library::Roll& x) { x.defaults.LevelsLocked = false; });
    } catch (const base::Error& e) {
      failWrite(w, e);
      return;
    }
    std::vector<std::string> ids;
    ids.reserve(frames.size());
    for (const auto& f : frames) ids.push_back(f.id);
    reanalyse(a, std::move(ids));
    writeJSON(w, okReply);
    return;
  }

  SharedLevels levels;
  if (!req.from.empty()) {
    const auto ref = a.Lib->Frame(req.from);
    if (!ref || !ref->params.HasLevels()) {
      fail(w, 400, "reference frame has not been analysed yet");
      return;
    }
    levels = {ref->params.Base, ref->params.DLo, ref->params.DHi};
  } else {
    std::vector<neg::Params> recipes;
    recipes.reserve(frames.size());
    for (const auto& f : frames) recipes.push_back(f.params);
    const auto shared = rollLevels(recipes);
    if (!shared) {
      fail(w, 400, "no analysed frames on this roll yet");
      return;
    }
    levels = *shared;
  }
  auto lock = [&](neg::Params& p) {
    p.Base = levels.base;
    p.DLo = levels.dlo;
    p.DHi = levels.dhi;
    p.LevelsLocked = true;
  };
  eachFrame(lock);
  try {
    writeJSON(w, a.Lib->UpdateRoll(id, [&](library::Roll& x) { lock(x.defaults); }));
  } catch (const base::Error& e) {
    failWrite(w, e);
  }
}

}  // namespace

void rollRoutes(App& a, const Handle& handle) {
  handle("POST /api/rolls", [&a](http::Reply& w, http::Request& r) { hCreateRoll(a, w, r); });
  handle("PATCH /api/rolls/{id}", [&a](http::Reply& w, http::Request& r) { hPatchRoll(a, w, r); });
  handle("DELETE /api/rolls/{id}", [&a](http::Reply& w, http::Request& r) { hDeleteRoll(a, w, r); });
  handle("POST /api/rolls/{id}/flat", [&a](http::Reply& w, http::Request& r) { hCaptureFlat(a, w, r); });
  handle("DELETE /api/rolls/{id}/flat", [&a](http::Reply& w, http::Request& r) { hDeleteFlat(a, w, r); });
  handle("POST /api/rolls/{id}/sync", [&a](http::Reply& w, http::Request& r) { hSyncRoll(a, w, r); });
}

}  // namespace pelorin::server
