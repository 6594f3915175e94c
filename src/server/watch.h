// The watch folder: pictures that tethering software saves into a folder
// become frames of a chosen roll, each once, as soon as they are finished.
//
// One worker looks at the folder every second (watchTick). A file is ready
// when its size is above 0, its size and modification time have stayed the
// same for at least 1.5 s since they were first seen with those values, and
// it can be opened. A camera raw file is preferred over the JPEG (or other
// picture) of the same lower-cased stem: the JPEG waits while its raw file
// is pending and is skipped once the raw file has been imported. Files
// present when watching starts count as handled and are never imported;
// every file is imported or fails once and is never retried.
//
// Ownership and locking: the App owns one Watcher. Its mutex mu_ guards the
// status and the two maps; it is never held while importing or while the
// status is sent. Time goes through the injected clock and the folder
// through the WatchFS seam, so tests drive both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "server/api.h"
#include "server/config.h"

namespace pelorin::server {

// The answer of /api/watch and the payload of the event "watch".
struct WatchStatus {
  std::string dir;
  bool on = false;
  std::string roll;
  int64_t imported = 0;  // since watching was last switched off through the API
  std::string last;      // file name of the last import; left out when empty
  base::Time lastAt;     // when it was imported; the zero time before
  std::string error;     // the latest problem; left out when empty
  bool operator==(const WatchStatus&) const = default;
  static const base::json::Record<WatchStatus>& JSONRecord();
};

// What the watcher asks of the file system. The real one (RealWatchFS) uses
// the operating system; tests hand in a fake.
class WatchFS {
 public:
  virtual ~WatchFS() = default;
  // Whether the folder can be examined (stat succeeds).
  virtual bool statDir(const std::string& dir) = 0;
  // The names of the folder's regular files (a link to a regular file
  // counts), in any order; empty when the folder cannot be read.
  virtual std::vector<std::string> regularFiles(const std::string& dir) = 0;
  // Size in bytes and modification time; none when the file cannot be
  // examined (gone, no permission).
  struct Stat {
    int64_t size = 0;
    base::Time mod;
  };
  virtual std::optional<Stat> stat(const std::string& path) = 0;
  // Whether the file can be opened for reading (closed again at once).
  virtual bool canOpen(const std::string& path) = 0;
};

// The operating system's file system. Shared, stateless.
WatchFS& RealWatchFS();

// Whether the file can be opened for reading; opened without blocking
// (O_NONBLOCK), so a FIFO or device never stalls the caller, and closed at
// once.
bool canOpen(const std::string& path);

// The paths (folder + "/" + name) of the folder's importable regular files
// whose names do not begin with ".", sorted in byte order. Subfolders are
// not read.
std::vector<std::string> watchFiles(WatchFS& fs, const std::string& dir);

// The path without its extension (extOf), lower-cased.
std::string stemOf(std::string_view path);

// The stop signal of one watch worker: its context ends when the worker is
// replaced or the application stops; id tells whether it is still the
// current one.
struct WatchStop {
  base::Context ctx;
  uint64_t id = 0;
};

class Watcher {
 public:
  // Imports one file into the settings' roll; throws base::Error.
  using ImportFn = std::function<void(const WatchConfig&, const std::string& path)>;
  // Sends the status as the event "watch".
  using SendFn = std::function<void(const WatchStatus&)>;

  // clock and fs must outlive the Watcher.
  Watcher(base::Clock& clock, WatchFS& fs, ImportFn import, SendFn send);

  // (Re)starts watching with the settings: stops the running worker's
  // signal, copies the settings into the status (counts and the last
  // import stay), clears the error; when on with a folder, marks every file
  // listed now as seen and returns the new worker's stop signal (a child of
  // parent), which the caller runs watchTick with every second. Sends the
  // status either way.
  std::optional<WatchStop> startWatch(const WatchConfig& cfg, const base::Context& parent);
  // One look at the folder (see the file comment); does nothing once stop
  // is no longer the current signal.
  void watchTick(const WatchConfig& cfg, const WatchStop& stop);
  // Sends the status (copied under the lock).
  void pushWatch();
  // The status, copied under the lock.
  WatchStatus status();
  // Sets "imported" to 0 (watching switched off through the API).
  void resetImported();
  // Ends the running worker's signal, if any (shut-down).
  void stop();

 private:
  struct Cand {
    int64_t size = 0;
    base::Time mod;
    base::Time since;
  };

  base::Clock& clock_;
  WatchFS& fs_;
  ImportFn import_;
  SendFn send_;

  std::mutex mu_;  // guards everything below
  WatchStatus st_;
  std::set<std::string> seen_;
  std::map<std::string, Cand> pending_;
  uint64_t current_ = 0;  // id of the running worker's signal; 0 when none
  uint64_t lastId_ = 0;
  base::CancelFunc cancel_;
};

// How long a file must stay unchanged, and the worker's period.
inline constexpr base::Duration kWatchSettle = std::chrono::milliseconds(1500);

// Imports one file into the settings' roll: "the roll new captures go to
// no longer exists: pick one in the Capture panel" when the roll is gone,
// else a frame of capture mode "import" with the file copied in, queued
// for ingestion and logged. Throws base::Error.
void watchImport(App& a, const WatchConfig& cfg, const std::string& path);

}  // namespace pelorin::server
