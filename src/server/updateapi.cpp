// Self-update and quitting: the update routes and POST /api/quit.
#include <chrono>
#include <thread>

#include "server/api.h"
#include "server/app.h"
#include "server/routes.h"

namespace pelorin::server {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kQuitDelay = 300ms;
}  // namespace

void updateRoutes(App& a, const Handle& handle) {
  handle("POST /api/quit", [&a](http::Reply& w, http::Request&) {
    writeJSON(w, okReply);
    // The answer leaves first; the process quits 300 ms later.
    a.spawn([&a] {
      if (a.Clock().Sleep(a.Ctx(), kQuitDelay) && a.Quit) a.Quit();
    });
  });
}

}  // namespace pelorin::server
