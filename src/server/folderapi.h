// The folder browser: GET /api/fs/dirs lists a folder of the server machine
// (sub-folders, and files by extension) and POST /api/fs/mkdir makes one
// new folder in it; registered by folderRoutes (api.h). The browser page
// picks library, import, export and archive folders through them.
#pragma once

#include <string>
#include <vector>

namespace pelorin::server {

// The starting points of the folder browser, in this order: "/"; the
// entries of "/Volumes", then "/media", then "/mnt" (each folder's entries
// in byte order of their names) whose name begins neither with "." nor with
// "com.apple." and which are folders, links to folders included, as full
// paths; then the home folder ($HOME) when it is set.
std::vector<std::string> fsRoots();

}  // namespace pelorin::server
