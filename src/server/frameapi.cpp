#include "server/api.h"

namespace pelorin::server {

void frameRoutes(App&, const Handle&) {}

}  // namespace pelorin::server
