// Packing a roll's originals into its pack file and expanding them again,
// as jobs: the two routes, needRaw (called before any source file is read)
// and the automatic packing pass of the compression worker.
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "library/library.h"
#include "server/api.h"
#include "server/app.h"
#include "server/jobs.h"
#include "server/routes.h"
#include "server/storage.h"

namespace pelorin::server {

namespace {

// The idle time after which the automatic pass packs a roll; none when
// automatic packing is off ("manual", "off" and every other mode).
std::optional<base::Duration> idleThreshold(const CompressionConfig& c) {
  if (c.Mode == "auto") return std::chrono::hours(24 * int64_t(std::max(c.Days, 1)));
  if (c.Mode == "always") return std::chrono::hours(1);
  return std::nullopt;
}

}  // namespace

void App::compressRoll(const std::string& rollId) {
  std::optional<base::Error> err;
  std::string line;
  try {
    library::PackInfo p = Lib->Compress(rollId, [this](const std::string& id, const std::string& phase, int64_t done,
                                                         int64_t total) { packProgress(id, phase, done, total); });
    line = fmt::format("{} → {} (saved {})", human(p.original), human(p.stored), human(p.original - p.stored));
  } catch (const base::Error& e) {
    err = e;
  }
  finishPackJob("compress", rollId, line, err);
  if (err) throw *err;
}

void App::expandRoll(const std::string& rollId) {
  if (!Lib->Packed(rollId)) return;
  std::optional<base::Error> err;
  try {
    Lib->EnsureExpanded(rollId, [this](const std::string& id, const std::string& phase, int64_t done, int64_t total) {
      packProgress(id, phase, done, total);
    });
  } catch (const base::Error& e) {
    err = e;
  }
  finishPackJob("expand", rollId, "", err);
  if (err) throw *err;
}

void App::needRaw(const library::Frame& frame) {
  Lib->Touch(frame.rollId);
  if (Lib->FrameOffline(frame.id)) bringBack(frame.rollId, std::vector<std::string>{frame.id});
  expandRoll(frame.rollId);
}

void App::autoCompress() {
  CompressionConfig c;
  {
    std::lock_guard lock(cfgMu);
    c = Cfg.Compression;
  }
  auto threshold = idleThreshold(c);
  if (!threshold) return;
  for (const auto& r : Lib->Rolls()) {
    if (Ctx().Done()) return;
    if (r.packed || Lib->Offline(r.id) || r.frames == 0) continue;
    if (Clock().Now().Sub(Lib->IdleSince(r.id)) < *threshold) continue;
    try {
      compressRoll(r.id);
    } catch (const base::Error& e) {
      base::Logf("auto-compress %s: %v", r.id, e);
    }
  }
}

void compressRoutes(App& a, const Handle& handle) {
  handle("POST /api/rolls/{id}/compress", [&a](http::Reply& w, http::Request& r) {
    auto roll = a.Lib->Roll(r.PathValue("id"));
    if (!roll) return fail(w, 404, "no such roll");
    std::string id = roll->id;
    a.spawn([&a, id] {
      survive([&] {
        try {
          a.compressRoll(id);
        } catch (const base::Error&) {
          // Shown in the job.
        }
      });
    });
    writeJSON(w, okReply);
  });

  handle("POST /api/rolls/{id}/expand", [&a](http::Reply& w, http::Request& r) {
    auto roll = a.Lib->Roll(r.PathValue("id"));
    if (!roll) return fail(w, 404, "no such roll");
    a.Lib->Touch(roll->id);
    std::string id = roll->id;
    a.spawn([&a, id] {
      survive([&] {
        try {
          a.expandRoll(id);
        } catch (const base::Error&) {
          // Shown in the job.
        }
      });
    });
    writeJSON(w, okReply);
  });
}

}  // namespace pelorin::server
