// Helpers of the scrub of backed-up archives (Backup::Check).
#pragma once

#include <string>
#include <string_view>

namespace pelorin::backup {

class remote;

// The SHA-256 digest (hex) of the local file at path. Throws on failure.
std::string fileHash(const std::string& path);
// Whether rel on the target has the same SHA-256 digest as the local file.
// Throws when either cannot be read (a missing copy included).
bool sameAs(remote& r, const std::string& rel, const std::string& local);
// Writes json to path through "<path>.tmp" (0644) and a rename, making the
// folder first.
void writeJSONFile(const std::string& path, std::string_view json);

}  // namespace pelorin::backup
