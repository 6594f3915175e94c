#include "server/api.h"
#include "server/routes.h"

namespace pelorin::server {

// GET /api/state until the application state is built: an empty object.
void configRoutes(App&, const Handle& handle) {
  handle("GET /api/state", [](http::Reply& w, http::Request&) { writeJSONText(w, "{}"); });
}

}  // namespace pelorin::server
