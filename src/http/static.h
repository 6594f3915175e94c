// The browser files carried inside the program: the "static" folder of the
// source tree, turned into byte arrays at build time (xxd -i) with a lookup
// table by path.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/request.h"

namespace pelorin::http {

struct StaticFile {
  std::string_view path;  // relative to the folder: "index.html", "js/app.js"
  std::string_view data;
};

// The embedded file at path (no leading "/"), or nullptr. Folders are not
// files.
const StaticFile* FindStatic(std::string_view path);

// The number of embedded files.
size_t StaticCount();

// Serves the embedded tree: "/" gives "index.html", "/a/b.js" gives
// "a/b.js"; a folder or a missing file answers 404 "404 page not found".
// Content type from the extension; embedded files have no modification
// time, so no Last-Modified. Ranges are honoured.
void ServeStatic(Reply& w, Request& r);

}  // namespace pelorin::http
