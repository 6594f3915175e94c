// Roll archives: one tar file holding every file of a roll folder, with a
// manifest and a recovery file beside it.
//
// Not built yet: these are the stand-ins with the real interface. Every
// operation that reads or writes an archive throws "roll archives aren't
// built yet" and touches nothing; RemoveFile deletes what it names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelorin::backup {

extern const char* const kArchivesNotBuilt;  // "roll archives aren't built yet"

// Called once per file: files done (from 1), the total (0 when unknown) and
// the path relative to the roll folder.
using Progress = std::function<void(int done, int total, const std::string& path)>;

// Chooses the files of a roll folder by their relative, slash-separated path.
using Filter = std::function<bool(const std::string& rel)>;

// One archived file of a manifest.
struct Entry {
  std::string Path;    // relative to the roll folder, "/" between names
  int64_t Size = 0;    // bytes
  std::string SHA256;  // 64 lower-case hexadecimal digits
};

// The manifest of an archive.
struct Manifest {
  base::Time Created;
  std::string RollID;
  base::json::RawJSON Roll;  // the roll folder's "roll.json" as it was
  std::vector<Entry> Files;  // in member order
};

// The result of writing an archive.
struct Stats {
  int Files = 0;
  int64_t Original = 0;     // summed file sizes
  int64_t Archive = 0;      // size of the archive file
  std::string SHA256;       // of the whole archive file
  int64_t Recovery = 0;     // size of "<archive>.par2" when written
  std::string RecoveryErr;  // why the recovery file could not be written
  std::string Path;
};

// The result of checking one archive.
struct Health {
  bool Intact = false;       // "intact"
  bool Repaired = false;     // "repaired"
  int BadSlices = 0;         // "badSlices"
  bool HasRecovery = false;  // "hasRecovery"
  bool Rewritten = false;    // "rewritten"
  std::string Detail;        // "detail", left out when empty

  static const base::json::Record<Health>& JSONRecord();
};

// Writes the regular files of dir that filter accepts (all when it is empty)
// into the archive dest. Stand-in: throws.
Stats WriteFiles(const std::string& dir, const std::string& rollID, const std::string& dest,
                 const Filter& filter, const Progress& progress);
// The manifest of the archive at path. Stand-in: throws.
Manifest ReadManifest(const std::string& path);
// Restores every file of the archive into folder, which must not exist.
// Stand-in: throws.
void Restore(const std::string& archive, const std::string& folder, const Progress& progress);
// Deletes the archive, "<archive>.par2" and "<archive>.par2.tmp"; failures
// are ignored.
void RemoveFile(const std::string& archive);
// Verifies and repairs the archive. Stand-in: throws.
Health Check(const std::string& archive);

}  // namespace pelorin::backup
