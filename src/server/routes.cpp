/*
 * Builds the server's route table and the small helpers its handlers answer with. App::Handler
 * registers the static tree, the inline handlers, the route groups and the 501 placeholders
 * through Routes::handle, which feeds the router and the pattern list together. An outside request
 * passes guard, then logRecover, then the table; the agent endpoint's own calls enter at a second
 * logRecover over the same table, behind the guard. Inline handlers turn an expected base::Error
 * into a JSON error with fail, and whatever else escapes becomes a 500 in logRecover. routeFor and
 * patterns read the finished table and give empty results until Handler has run.
 */
#include "server/routes.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/version.h"
#include "camera/camera.h"
#include "http/router.h"
#include "mcp/server.h"
#include "neg/recipe.h"
#include "server/api.h"
#include "server/app.h"
#include "server/guard.h"
#include "server/scanner_standin.h"

namespace pelorin::server {

namespace json = base::json;

const json::Record<OKReply>& OKReply::JSONRecord() {
  // A function-local static is built once, on the first call, and C++ makes that first call
  // thread-safe, so handlers on several threads can share the record.
  static const json::Record<OKReply> r("OKReply", {json::Field("ok", &OKReply::ok)});
  return r;
}
const OKReply okReply{};

namespace {

struct ErrorReply {
  std::string error;
  static const json::Record<ErrorReply>& JSONRecord() {
    static const json::Record<ErrorReply> r("ErrorReply", {json::Field("error", &ErrorReply::error)});
    return r;
  }
};

}  // namespace

void fail(http::Reply& w, int status, std::string_view text) {
  // Headers go in before WriteHeader, as in the other reply helpers: once the status is out, later
  // changes come too late for the client.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Marshal(ErrorReply{std::string(text)}) + "\n");
}

void writeJSONText(http::Reply& w, std::string_view text) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // The line end is joined to a copy first, so the whole body goes out in one Write.
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

std::string readBodyText(http::Request& r) { return readBodyUpTo(r, kMaxBody); }

std::string readBodyUpTo(http::Request& r, uint64_t limit) {
  http::Body body = r.OpenBody(limit);
  std::string out;
  char buf[64 << 10];
  // Each read asks for no more than the room left, so out never passes limit. With limit 100000
  // the first read takes at most 65536 bytes and, if it was full, the second at most 34464. A read
  // of 0 bytes means the body has ended; a limit of 0 reads nothing.
  while (out.size() < limit) {
    size_t n = body.Read(buf, std::min<uint64_t>(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// The caller gets its own shared pointer, so the camera object stays alive for the rest of the
// handler even if another request disconnects it meanwhile.
std::shared_ptr<camera::Camera> needCam(App& a, http::Reply& w) {
  auto cam = a.Camera();
  if (!cam) fail(w, 409, "camera not connected");
  return cam;
}

http::Handler logRecover(http::Handler next) {
  return [next = std::move(next)](http::Reply& w, http::Request& r) {
    // Set before next runs, so a handler can still replace it. The test needs the trailing slash:
    // a path of just "/api" counts as outside and gets the header.
    if (!r.path.starts_with("/api/")) w.Header().Set("Cache-Control", "no-cache");
    // Holds the text beyond the catch blocks, where the exception object is gone, so one piece of
    // code below answers for both kinds of exception.
    std::string value;
    try {
      next(w, r);
      return;
    } catch (const std::exception& e) {
      value = e.what();
    } catch (...) {
      value = "unknown exception";
    }
    http::PlainError(w, "internal error: " + value, 500);
    // The line is put together first and written with one call, so that output from other threads
    // is less likely to split it; the flush makes it appear at once even when standard output is a
    // buffered file or pipe.
    std::string line = "panic: " + r.path + " " + value + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

http::Handler notBuilt(std::string pattern) {
  // The text is composed once, at registration, and kept in the closure. "GET /api/config" gives
  // "GET /api/config isn't built yet".
  return [text = pattern + " isn't built yet"](http::Reply& w, http::Request&) { fail(w, 501, text); };
}

// ----- The table -----

struct App::Routes {
  http::Router mux;
  std::vector<std::string> patterns;
  http::Handler recovered;  // the panic layer over the table, no guard
  std::shared_ptr<const mcp::Server> agent;

  // The one way into the table. Going around it to mux would leave a route that works but is
  // missing from patterns, which the placeholder step and App::patterns rely on.
  void handle(const std::string& pattern, http::Handler h) {
    mux.Handle(pattern, std::move(h));
    patterns.push_back(pattern);
  }
};

namespace {

// The agent endpoint's base URL: a name that never leaves the process,
// since its requests go straight to the table.
constexpr const char* kAgentBase = "http://pelorin.internal";

// Routes of subsystems that come later; each answers 501 until then.
const char* const kLater[] = {
    // Configuration and state.
    "GET /api/config", "PUT /api/config",
    // Folder browser.
    "GET /api/fs/dirs", "POST /api/fs/mkdir",
    // Rolls.
    "POST /api/rolls", "PATCH /api/rolls/{id}", "DELETE /api/rolls/{id}", "POST /api/rolls/{id}/flat",
    "DELETE /api/rolls/{id}/flat", "POST /api/rolls/{id}/sync",
    // Frames.
    "GET /api/frames", "GET /api/frames/{id}", "PATCH /api/frames/{id}", "DELETE /api/frames/{id}",
    "POST /api/frames/{id}/analyze", "POST /api/frames/{id}/copyto",
    // Import and upload.
    "POST /api/rolls/{id}/import", "POST /api/rolls/{id}/upload",
    // Pictures.
    "GET /api/frames/{id}/thumb", "GET /api/frames/{id}/render", "GET /api/frames/{id}/proxy",
    "GET /api/frames/{id}/raw/{name}", "POST /api/export",
    // Dust.
    "GET /api/frames/{id}/dustmask", "POST /api/frames/{id}/dust/triage", "POST /api/frames/{id}/dust/hairs",
    // Contact sheets.
    "GET /api/rolls/{id}/contact.pdf",
    // Calibration.
    "POST /api/frames/{id}/target/recheck", "POST /api/frames/{id}/target/undo", "GET /api/it8refs",
    "POST /api/it8refs", "DELETE /api/it8refs/{name}", "GET /api/caltree", "PATCH /api/caltree/{id}",
    "DELETE /api/caltree/{id}", "POST /api/caltree/{id}/apply", "POST /api/frames/{id}/calibrate",
    "GET /api/calibrations", "POST /api/rolls/{id}/calibration", "POST /api/frames/{id}/it8",
    "GET /api/scanprofiles", "POST /api/rolls/{id}/scanprofile",
    // Processing lab.
    "GET /api/ml/sources", "POST /api/ml/upload", "POST /api/ml/run", "GET /api/ml/presets",
    "PUT /api/ml/presets/{name}", "DELETE /api/ml/presets/{name}", "DELETE /api/ml/stocks/{key}",
    "POST /api/ml/apply",
};

struct LearnBody {
  // Keys missing from the body leave these empty. An empty step is not "a", so such a request
  // finishes a learning run instead of starting one.
  std::string kind, step, pick;
  static const json::Record<LearnBody>& JSONRecord() {
    static const json::Record<LearnBody> r("LearnBody", {
        json::Field("kind", &LearnBody::kind),
        json::Field("step", &LearnBody::step),
        json::Field("pick", &LearnBody::pick),
    });
    return r;
  }
};

// The autocapture body: "on" and "rollId"; the capture request's keys are
// read from the same text.
struct AutoBody {
  // Stays false when the key is missing, so a body of {} asks for a stop.
  bool on = false;
  std::string rollId;
  static const json::Record<AutoBody>& JSONRecord() {
    static const json::Record<AutoBody> r("AutoBody", {
        json::Field("on", &AutoBody::on),
        json::Field("rollId", &AutoBody::rollId),
    });
    return r;
  }
};

struct RemoteBody {
  bool enabled = false;
  bool newPairing = false;
  static const json::Record<RemoteBody>& JSONRecord() {
    static const json::Record<RemoteBody> r("RemoteBody", {
        json::Field("enabled", &RemoteBody::enabled),
        json::Field("newPairing", &RemoteBody::newPairing),
    });
    return r;
  }
};

// Decodes the body into dst; a failure is ignored (missing keys stay).
template <class T>
void readBodyLoose(http::Request& r, T& dst) {
  // Only base::Error is swallowed; any other exception goes on to the panic layer. Fields decoded
  // before the error keep their new values.
  try {
    readBody(r, dst);
  } catch (const base::Error&) {
  }
}

// A redirect in the manner of Go's http.Redirect for a local path.
void redirect(http::Reply& w, http::Request& r, std::string_view to, int status) {
  w.Header().Set("Location", to);
  // HEAD gets the same type as GET but no body; other methods get just the location and the
  // status.
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.method == "GET") w.Write("<a href=\"" + std::string(to) + "\">See Other</a>.\n\n");
}

}  // namespace

// Fills a fresh table, wraps it and returns the result, which is also kept in handler. The
// closures hold this App by reference, so the App must outlive the returned handler.
http::Handler App::Handler(http::Handler staticFiles) {
  auto rt = std::make_shared<Routes>();
  App& a = *this;

  // 1. The browser interface.
  rt->handle("/", std::move(staticFiles));

  // 2. The inline handlers.
  rt->handle("GET /api/stocks", [](http::Reply& w, http::Request&) { writeJSON(w, neg::Stocks(), json::NeverNull); });
  rt->handle("POST /api/camera/disconnect", [&a](http::Reply& w, http::Request&) {
    a.Disconnect();
    writeJSON(w, okReply);
  });
  rt->handle("POST /api/camera/learn", [&a](http::Reply& w, http::Request& r) {
    LearnBody b;
    readBodyLoose(r, b);
    // Exactly "a" starts; every other step, also "A" or none, goes on to LearnFinish.
    if (b.step == "a") {
      try {
        a.LearnStart(b.kind);
      } catch (const base::Error& e) {
        fail(w, 400, e);
        return;
      }
      writeJSON(w, okReply);
      return;
    }
    LearnResult res;
    try {
      res = a.LearnFinish(b.kind, b.pick);
    } catch (const base::Error& e) {
      fail(w, 400, e);
      return;
    }
    writeJSON(w, res);
  });
  rt->handle("POST /api/camera/autocapture", [&a](http::Reply& w, http::Request& r) {
    AutoBody b;
    camera::CaptureRequest req;
    try {
      // The body is a stream that can be read once, so it is kept as text and decoded twice, each
      // type taking its own keys. Both decodes come before the look at b.on, so a malformed body
      // gets 400 and doesn't stop a running session.
      std::string text = readBodyText(r);
      json::Unmarshal(text, b);
      json::Unmarshal(text, req);
    } catch (const base::Error& e) {
      fail(w, 400, e);
      return;
    }
    if (b.on) {
      try {
        a.StartAuto(b.rollId, req);
      } catch (const base::Error& e) {
        fail(w, 409, e);
        return;
      }
    } else {
      a.StopAuto("Hands-free stopped");
    }
    writeJSON(w, a.autoState());
  });
  rt->handle("GET /api/camera/autocapture", [&a](http::Reply& w, http::Request&) { writeJSON(w, a.autoState()); });
  rt->handle("POST /api/camera/sim/advance", [&a](http::Reply& w, http::Request&) {
    auto cam = a.Camera();
    // dynamic_cast of a null pointer gives null, so having no camera and having one that can't
    // advance film end in the same 409.
    auto* adv = dynamic_cast<camera::Advancer*>(cam.get());
    if (!adv) {
      fail(w, 409, "only the simulator can advance film");
      return;
    }
    try {
      adv->Advance();
    } catch (const base::Error& e) {
      fail(w, 502, e);
      return;
    }
    writeJSON(w, okReply);
  });
  rt->handle("POST /api/camera/autoexpose", [&a](http::Reply& w, http::Request& r) {
    AEResult res;
    try {
      res = a.AutoExpose(r.ctx);
    } catch (const base::Error& e) {
      fail(w, 502, e);
      return;
    }
    writeJSON(w, res);
  });
  rt->handle("GET /api/rolls", [&a](http::Reply& w, http::Request&) { writeJSON(w, a.Lib->Rolls(), json::NeverNull); });
  rt->handle("GET /api/jobs", [&a](http::Reply& w, http::Request&) { writeJSON(w, a.Jobs().snapshot(), json::NeverNull); });
  rt->handle("GET /api/remote", [&a](http::Reply& w, http::Request&) { writeJSON(w, a.remoteInfo()); });
  rt->handle("POST /api/remote", [&a](http::Reply& w, http::Request& r) {
    RemoteBody b;
    // An unreadable or empty body leaves both flags false, which then means switching the remote
    // off.
    readBodyLoose(r, b);
    RemoteInfo info;
    try {
      info = a.SetRemote(b.enabled, b.newPairing);
    } catch (const base::Error& e) {
      fail(w, 502, e);
      return;
    }
    writeJSON(w, info);
  });
  rt->handle("GET /remote", [](http::Reply& w, http::Request& r) { redirect(w, r, "/remote.html", 303); });

  // Routes of other parts of the server.
  hub* h = hub_.get();
  rt->handle("GET /api/events", [h](http::Reply& w, http::Request& r) { h->hEvents(w, r); });
  {
    // Holds the local rt by reference, so the route groups may call it only while they run and
    // must not store it.
    Handle handle = [&rt](const std::string& p, http::Handler h) { rt->handle(p, std::move(h)); };
    folderRoutes(a, handle);
    configRoutes(a, handle);
    rollRoutes(a, handle);
    frameRoutes(a, handle);
    importRoutes(a, handle);
    pictureRoutes(a, handle);
    dustRoutes(a, handle);
    contactRoutes(a, handle);
    watchRoutes(a, handle);
    styleRoutes(a, handle);
    remoteRoutes(a, handle);
    backupRoutes(a, handle);
    updateRoutes(a, handle);
    cameraRoutes(a, handle);
    lensRoutes(a, handle);
    archiveRoutes(a, handle);
    offlineRoutes(a, handle);
    compressRoutes(a, handle);
    integrityRoutes(a, handle);
  }
  for (const char* p : kLater) {
    // Placeholders come after the groups above and fill only the gaps. The comparison is by exact
    // text, wildcard names included: a group that registers {roll} where the list says {id} would
    // not count as present.
    if (std::find(rt->patterns.begin(), rt->patterns.end(), p) == rt->patterns.end()) rt->handle(p, notBuilt(p));
  }
  {
    // The scanner session's routes, the SANE discovery, the Epson wizard
    // and the panorama.
    Handle handle = [&rt](const std::string& p, http::Handler h) { rt->handle(p, std::move(h)); };
    // These come after the placeholders, so a pattern registered here must not also stand in
    // kLater, or it would be registered twice.
    scannerRoutes(a, handle);
    saneServerRoutes(a, handle);
    epsonWizardRoutes(handle);
    panoRoutes(handle);
  }

  // 3. The agent endpoint over the panic layer, no guard, in-process.
  rt->recovered = logRecover(rt->mux.AsHandler());
  auto agent = std::make_shared<mcp::Server>();
  agent->Base = kAgentBase;
  // The agent's calls run against the table in this process. The request to /mcp itself has
  // already passed the guard when it came from outside.
  agent->HTTP = mcp::localTransport(rt->recovered);
  agent->Version = std::string(base::kVersion);
  rt->agent = agent;
  rt->handle("/mcp", mcp::Handler(rt->agent));

  // 4. Guard around the panic layer around the table.
  routes_ = rt;
  // The guard is outermost, so a request it refuses reaches neither the table nor the panic layer.
  handler = guard(logRecover(rt->mux.AsHandler()));

  // 5. The phone remote, when configured on.
  bool remoteOn;
  {
    // The flag is copied under the lock and the lock is released before the thread starts, so
    // cfgMu isn't held here while SetRemote runs.
    std::lock_guard lock(cfgMu);
    remoteOn = Cfg.Remote.Enabled;
  }
  if (remoteOn) {
    spawn([this] {
      try {
        SetRemote(true, false);
      } catch (const std::exception& e) {
        base::Logf("phone remote: %v", std::string_view(e.what()));
      }
    });
  }
  return handler;
}

// Gives the registered pattern that would take the request, such as "GET /api/frames/{id}" for GET
// and /api/frames/x1, without running its handler.
std::string App::routeFor(std::string_view method, std::string_view rawPath) const {
  return routes_ ? routes_->mux.Match(method, rawPath) : std::string();
}

std::vector<std::string> App::patterns() const { return routes_ ? routes_->patterns : std::vector<std::string>{}; }

}  // namespace pelorin::server
