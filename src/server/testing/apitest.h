// A test fixture for the JSON API handlers: an App over a scratch library
// and a configuration file in a scratch folder, its whole route table
// (App::Handler) and one call per request, run in process through the
// request guard like a request from the local browser page.
//
// The configuration is loaded from "<dir>/config/config.json" (written by
// the optional setup before the App starts) with an in-memory credential
// store, so saves land in the scratch folder and secrets can be checked
// with store->Peek. Header-only; for test binaries of the server package.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "http/request.h"
#include "http/static.h"
#include "server/app.h"
#include "server/config.h"
#include "server/credstore.h"
#include "server/servicefakes.h"

namespace pelorin::server::apitest {

// The timers an App on a FakeClock waits on between passes when no watch
// folder is set: one for each of its seven workers and the two backup
// runners' tickers.
inline constexpr size_t kIdleTimers = 9;

struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<App> app;
  http::Handler h;

  // edit changes the loaded configuration before New (library and config
  // path are already set: "<dir>/lib", "<dir>/config/config.json"; an
  // empty scanner spec is "none").
  explicit Fixture(Seams seams = {}, const std::function<void(Config&)>& edit = {}) {
    Config cfg = LoadConfig(configPath(), store);
    cfg.Library = dir / "lib";
    // No scanner of the machine is searched for or opened unless a test
    // asks for one.
    if (cfg.ScannerSpec.empty()) cfg.ScannerSpec = "none";
    if (edit) edit(cfg);
    app = New(base::Background(), cfg, std::move(seams));
    h = app->Handler(http::ServeStatic);
  }

  std::string configPath() const { return dir / "config/config.json"; }

  // One request as the local page sends it (Host 127.0.0.1:8642; writes
  // carry a same-site Origin).
  http::Recorder call(const std::string& method, const std::string& target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = method;
    req.target = target;
    req.host = "127.0.0.1:8642";
    req.header.Set("Host", req.host);
    if (method != "GET" && method != "HEAD") req.header.Set("Origin", "http://127.0.0.1:8642");
    for (auto& [k, v] : headers) req.header.Set(k, v);
    return http::RunInProcess(h, std::move(req), std::move(body));
  }

  // A new roll named name.
  library::Roll roll(const std::string& name, const std::string& stock = "portra400") {
    library::Roll r;
    r.name = name;
    r.stock = stock;
    r.format = "135";
    return app->Lib->CreateRoll(r);
  }
  // A new frame of the roll with one source file.
  library::Frame frame(const std::string& rollId, const std::string& file, const std::string& bytes,
                       const std::string& mode = "import") {
    return app->Lib->AddFrame(rollId, mode, {{file, bytes, "", 0, false}});
  }
};

// The "error" text of a failure reply ("" when the body has none).
inline std::string errorOf(const http::Recorder& rec) {
  struct Failure {
    std::string error;
    static const base::json::Record<Failure>& JSONRecord() {
      static const base::json::Record<Failure> r("Failure", {base::json::Field("error", &Failure::error)});
      return r;
    }
  } f;
  base::json::Unmarshal(rec.BodyText(), f);
  return f.error;
}

// The exact body of a failure reply with that text.
inline std::string errorBody(const std::string& text) {
  return "{\"error\":" + base::json::Marshal(text) + "}\n";
}

// The Fixture over fake picture services (servicefakes.h), with one roll
// named rollName (none when empty): tests put the picture each original
// decodes to with fake.put. seams' other members (a camera, say) are kept.
struct FakeEnv {
  testing::FakeServices fake;  // outlives the App
  std::unique_ptr<Fixture> fx;
  library::Roll roll;
  std::string rollId;

  explicit FakeEnv(const std::string& rollName, Seams seams = {}) {
    seams.services = fake.services();
    fx = std::make_unique<Fixture>(std::move(seams));
    if (rollName.empty()) return;
    library::Roll r;
    r.name = rollName;
    roll = lib().CreateRoll(r);
    rollId = roll.id;
  }
  library::Library& lib() { return *fx->app->Lib; }
  App& app() { return *fx->app; }
};

}  // namespace pelorin::server::apitest
