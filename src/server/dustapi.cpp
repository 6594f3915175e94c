#include "server/api.h"

namespace pelorin::server {

void dustRoutes(App&, const Handle&) {}

}  // namespace pelorin::server
