#include "server/api.h"

namespace pelorin::server {

void pictureRoutes(App&, const Handle&) {}

}  // namespace pelorin::server
