// Self-update and quitting: the update routes and POST /api/quit.
#include <chrono>

#include "base/error.h"
#include "base/json.h"
#include "server/api.h"
#include "server/app.h"
#include "server/routes.h"

namespace pelorin::server {

using namespace std::chrono_literals;
namespace json = base::json;

namespace {

constexpr base::Duration kQuitDelay = 300ms;

struct UpdateSettings {
  bool autoCheck = false;
  static const json::Record<UpdateSettings>& JSONRecord() {
    static const json::Record<UpdateSettings> r("UpdateSettings", {json::Field("auto", &UpdateSettings::autoCheck)});
    return r;
  }
};

}  // namespace

void updateRoutes(App& a, const Handle& handle) {
  handle("GET /api/update", [&a](http::Reply& w, http::Request&) { writeJSON(w, a.updateStatus()); });

  handle("POST /api/update", [&a](http::Reply& w, http::Request& r) {
    UpdateSettings b;
    try {
      readBody(r, b);
    } catch (const base::Error& e) {
      return fail(w, 400, e);
    }
    {
      std::lock_guard lock(a.cfgMu);
      Config next = a.Cfg;
      next.Updates.Check = b.autoCheck;
      try {
        next.Save();
      } catch (const base::Error& e) {
        return fail(w, 500, e);
      }
      a.Cfg = std::move(next);
    }
    writeJSON(w, a.updateStatus());
  });

  handle("POST /api/update/check", [&a](http::Reply& w, http::Request& r) {
    try {
      a.CheckUpdate(r.ctx);
    } catch (const base::Error&) {
      // Recorded in the status (or, in a build without updates, not a
      // failure of the request).
    }
    writeJSON(w, a.updateStatus());
  });

  handle("POST /api/update/install", [&a](http::Reply& w, http::Request& r) {
    try {
      // Keeps the request's values, but a client that leaves does not stop
      // an installation under way.
      a.InstallUpdate(base::WithoutCancel(r.ctx));
    } catch (const base::Error& e) {
      return fail(w, 409, e);
    }
    writeJSON(w, a.updateStatus());
  });

  handle("POST /api/quit", [&a](http::Reply& w, http::Request&) {
    writeJSON(w, okReply);
    // The answer leaves first; the process quits 300 ms later.
    a.spawn([&a] {
      if (a.Clock().Sleep(a.Ctx(), kQuitDelay) && a.Quit) a.Quit();
    });
  });
}

}  // namespace pelorin::server
