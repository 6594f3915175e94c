#include "server/api.h"

namespace pelorin::server {

void importRoutes(App&, const Handle&) {}

}  // namespace pelorin::server
