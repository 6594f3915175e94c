// The scanner session over fake drivers (scannerfakes.h) inside a whole
// App (apitest.h), for the session's tests. Header-only.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "server/testing/apitest.h"
#include "server/testing/scannerfakes.h"

namespace pelorin::server::testing {

// An App whose scanner worker is off (its first pass throws), so that tests
// run the watcher's passes themselves, on a fake clock.
struct Session {
  base::FakeClock clock;
  FakeDrivers fake;
  std::unique_ptr<apitest::Fixture> fx;
  hub::Queue events;

  explicit Session(const std::string& spec = "none", const std::function<void(Config&)>& edit = {}) {
    Seams s;
    s.clock = &clock;
    s.scanner = fake.drivers();
    s.onPass = [](std::string_view w) {
      if (w == "scanner") throw base::Error("the test runs the scanner watcher");
    };
    fx = std::make_unique<apitest::Fixture>(std::move(s), [&](Config& c) {
      c.ScannerSpec = spec;
      if (edit) edit(c);
    });
    events = app().Hub().subscribe();
  }
  App& app() { return *fx->app; }
  void setSpec(const std::string& spec) {
    std::lock_guard l(app().scan.mu);
    app().scan.spec = spec;
  }
  // The "scanner" events sent since the last call, as JSON.
  std::vector<nlohmann::ordered_json> pushed() {
    std::vector<nlohmann::ordered_json> out;
    while (auto f = events->tryPop()) {
      const std::string prefix = "event: scanner\ndata: ";
      if (!f->starts_with(prefix)) continue;
      out.push_back(nlohmann::ordered_json::parse(f->substr(prefix.size(), f->size() - prefix.size() - 2)));
    }
    return out;
  }
  std::string statusJSON() { return base::json::Marshal(app().scannerStatus()); }
};

}  // namespace pelorin::server::testing
