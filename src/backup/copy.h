// The copy side of a backup run: the walk over the library, the copy order,
// the manifest of what was copied, the comparison with a drive's copies, the
// copy of one file to a target and the size text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/records.h"
#include "base/json_fwd.h"

namespace pelorin::backup {

class remote;

// What is known of one library file: size in bytes and modification time in
// nanoseconds since 1970-01-01 00:00 UTC. JSON {"s": size, "m": mtime}.
struct entry {
  int64_t Size = 0;
  int64_t MTime = 0;
  bool operator==(const entry&) const = default;

  static const base::json::Record<entry>& JSONRecord();
};

// Relative path ("/" separated) to the entry it had when last copied.
using manifest = std::map<std::string, entry>;

// Parses a manifest's text; an empty manifest when it is not one. Outside
// bytes (the file may be damaged).
manifest decodeManifest(std::string_view text);
// The compact JSON text of a manifest.
std::string encodeManifest(const manifest& m);

// The identity of the target a manifest describes: after any change of it
// the runner starts from an empty manifest, so a new target is filled
// completely. Folder targets: mode "path" and the cleaned folder; SMB: the
// server's address, the share and the folder inside it.
std::string manifestTarget(const Config& cfg);

// Calls fn for every library file under root that takes part in backups,
// depth first, names of each folder in byte order, links not followed.
// Skipped: the top folders "cache" and "trash", folders "exports/.*" and
// ".archive-*", files ending ".tmp", ".part" or ".repair", a top-level
// ".korvanel-backup.json", and everything that is not a regular file.
void walk(const std::string& root, const std::function<void(const std::string& rel, const entry& e)>& fn);

// Stable sort: originals ("/raw/") first, then ".json" files, then the rest.
void sortOriginalsFirst(std::vector<std::string>& list);

// Whether the file at path has e's size and a modification time strictly
// less than 2 s away from e's (file systems such as FAT keep 2 s steps).
bool sameFile(const std::string& path, const entry& e);

// Copies the local file src to rel on the target through "<rel>.part" and a
// rename; on drives flushed to the device first. Returns the bytes copied;
// throws on failure, after removing the ".part" file.
int64_t upload(remote& r, const std::string& src, const std::string& rel);

// A byte count as short text: "%.0f MB" below 1 GiB, else "%.1f GB".
std::string gb(int64_t n);

}  // namespace pelorin::backup
