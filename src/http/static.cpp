/*
 * Answers requests from a sorted in-memory file table. ServeStatic turns the request path into a
 * table key, FindStatic looks it up by binary search, and a hit goes to ServeContent with a
 * callback that copies out the byte range asked for.
 */
#include "http/static.h"

#include <algorithm>
#include <cstring>

#include "base/time.h"
#include "http/files.h"

namespace pelorin::http {

// Defined by the generated static_files.cpp, sorted by path.
namespace embedded {
extern const StaticFile kFiles[];
extern const size_t kFileCount;
}  // namespace embedded

const StaticFile* FindStatic(std::string_view path) {
  const StaticFile* begin = embedded::kFiles;
  const StaticFile* end = embedded::kFiles + embedded::kFileCount;
  auto it = std::lower_bound(begin, end, path, [](const StaticFile& f, std::string_view p) { return f.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

size_t StaticCount() { return embedded::kFileCount; }

void ServeStatic(Reply& w, Request& r) {
  std::string_view p = r.path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string path = p.empty() ? std::string("index.html") : std::string(p);
  // path can't be empty here, so back() is valid. A trailing slash skips the lookup and ends in
  // the 404 below.
  const StaticFile* f = path.back() == '/' ? nullptr : FindStatic(path);
  if (!f) return PlainError(w, "404 page not found", 404);
  ServeContent(w, r, f->path, base::Time(), f->data.size(), [f](uint64_t off, char* buf, size_t n) {
    size_t k = std::min<size_t>(n, f->data.size() - off);
    std::memcpy(buf, f->data.data() + off, k);
    return k;
  });
}

}  // namespace pelorin::http
