#include "server/api.h"

namespace pelorin::server {

void folderRoutes(App&, const Handle&) {}

}  // namespace pelorin::server
