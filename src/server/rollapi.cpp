#include "server/api.h"

namespace pelorin::server {

void rollRoutes(App&, const Handle&) {}

}  // namespace pelorin::server
