// The library: the one store of rolls and frames of the process.
//
// A Library is an in-memory index of every roll and frame record under its
// root folder (layout in records.h), guarded by one reader/writer lock. Every
// operation hands out copies; changes come back through UpdateRoll and
// UpdateFrame, whose mutators run under the exclusive lock and must not call
// the library. Operations that change a record write its file while holding
// the lock, so files change in the same order as the index, and then
// announce the change once through OnChange.
//
// Failures are thrown as base::Error; "no such roll" and "no such frame"
// carry the identities ErrNoSuchRoll and ErrNoSuchFrame.
//
// Lifetime: a Library lives from Open to the end of its owner (the process).
// Set OnChange and OnPack right after Open, before the library is shared;
// after that every member function may be called from any thread.
// Destruction waits for running change notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <map>
#include <mutex>
#include <vector>

#include "archive/rollarchive.h"
#include "base/error.h"
#include "base/time.h"
#include "library/records.h"

namespace pelorin::library {

extern const base::Error ErrNoSuchRoll;   // "no such roll"
extern const base::Error ErrNoSuchFrame;  // "no such frame"

// Change hook: (kind, id) with kind "roll", "frame", "archives" or "trash".
using ChangeHook = std::function<void(const std::string& kind, const std::string& id)>;

// What EmptyTrash did: the bytes freed and, when some entries could not be
// deleted, one error joining all failures (one per line).
struct TrashEmptied {
  int64_t freed = 0;
  std::optional<base::Error> error;
};

// A free place to restore an archived roll into (ImportDir).
struct ImportPlace {
  std::string dir;  // rolls/<id> under the root; not created
  std::string id;
};

class Notifier;

// Test seam: when set, DeleteFrame calls it before each move into the trash
// (an original, then the record); a throw there acts as a failed move. Set
// it only while no other thread deletes frames.
extern std::function<void(const std::string& from, const std::string& to)> beforeTrashMove;

// Test seam: when set, AddFrame calls it first with the roll's id; a throw
// there acts as a failed write (a full disk, say). Set it only while no
// other thread adds frames.
extern std::function<void(const std::string& rollId)> beforeAddFrame;

// Test seam: when set, Compress and EnsureExpanded call it at each step of
// the pack state table: "compress:encoding" (a file encoded),
// "compress:written" (pack in place, roll not yet packed),
// "compress:recorded" (roll packed, originals still there),
// "compress:deleting" (the first original deleted), "expand:restored" (the
// work folder filled), "expand:moving" (the first original moved back),
// "expand:recorded" (roll unpacked, pack still there). Set it only while no
// other thread packs.
extern std::function<void(const std::string& step)> packStep;

class Library {
 public:
  // Opens or creates the library at root: makes "rolls", "cache" and
  // "trash" (0755), loads every valid roll and frame record (invalid ones
  // are logged and skipped) and derives the counts. Throws the first folder
  // failure; the caller wraps it ("open library %s: %w").
  static std::unique_ptr<Library> Open(const std::string& root);

  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string Root;
  // Called on a thread of its own after each change; may be empty.
  ChangeHook OnChange;
  // Default progress hook of packing and expanding; may be empty.
  PackProgress OnPack;

  // ----- Rolls -----

  // Adds a roll: fills created (now), stock ("c41"), name ("<stock name>
  // YYYY-MM-DD") and defaults (the stock's default recipe) when empty,
  // derives a free id, writes "roll.json", makes "raw". Returns the stored
  // copy.
  library::Roll CreateRoll(library::Roll r);
  // Copies of all rolls, newest "created" first.
  std::vector<library::Roll> Rolls() const;
  std::optional<library::Roll> Roll(const std::string& id) const;
  // Runs mutate on a copy (its id is restored afterwards), writes it, stores
  // it. The counts are not recomputed.
  library::Roll UpdateRoll(const std::string& id, const std::function<void(library::Roll&)>& mutate);
  // Moves the roll's folder to trash/<id>-<YYYYMMDD>-<HHMMSS> (with "-2", …
  // when taken) and drops the roll and its frames.
  void DeleteRoll(const std::string& id);

  // ----- Frames -----

  // Filtered copies in library order (newest roll first, then index).
  // Empty rollId, heartsOnly false, minRating 0, empty query and empty label
  // filter nothing. The query is trimmed and lower-cased and searched in the
  // frame's notes, tags and id and its roll's name, stock, camera, notes and
  // shot; the label must match exactly.
  std::vector<library::Frame> Frames(const std::string& rollId, bool heartsOnly, int64_t minRating,
                                     const std::string& query, const std::string& label) const;
  std::optional<library::Frame> Frame(const std::string& id) const;
  // Runs mutate on a full copy; it answers whether the source preparation
  // changed ("srcRev" +1). "rev" always +1; ids restored; written, stored.
  library::Frame UpdateFrame(const std::string& id, const std::function<bool(library::Frame&)>& mutate);
  // Adds the next frame of a roll with its originals, named by OriginalName
  // and placed without ever replacing a file.
  library::Frame AddFrame(const std::string& rollId, const std::string& mode, const std::vector<NamedData>& files);
  // Moves the frame's originals and record into trash/<id>-<HHMMSS> (with
  // "-2", … when taken), all or nothing, then forgets the frame and deletes
  // its derived files.
  void DeleteFrame(const std::string& id);

  // ----- Paths (none checks its ids; check outside ids with ValidID) -----

  std::string RollDir(const std::string& rollId) const;
  std::string RawPath(const library::Frame& f, const std::string& fileName) const;
  std::string FlatDir(const std::string& rollId) const;
  std::string ThumbDir(const std::string& rollId) const;
  std::string CacheDir(const std::string& frameId) const;

  // ----- Packing and offline state (pack.cpp) -----
  //
  // A roll's originals ("raw/...") can be packed into the roll archive
  // "raw.korvanel.tar" in its folder and expanded again bit for bit. Each
  // roll has a pack lock for the life of the process; it is always taken
  // before mu_, never while mu_ is held.

  // The pack lock of a roll (made on first use, never freed).
  std::mutex& PackLock(const std::string& rollId);
  // The roll exists and carries a PackInfo. Shared lock.
  bool Packed(const std::string& rollId) const;
  // Records a use of the roll now; roll.json is written only when the last
  // use is an hour or more old (or unset). No notification.
  void Touch(const std::string& rollId);
  // The roll's last use, else the later of its "created" and its frames'
  // "captured"; the zero time for an unknown roll.
  base::Time IdleSince(const std::string& rollId) const;
  // Packs the roll's originals (progress: none means OnPack). A packed roll
  // returns its PackInfo at once.
  PackInfo Compress(const std::string& rollId, const PackProgress& progress = {});
  // Makes sure the roll's originals are unpacked: returns at once for an
  // unpacked roll, else expands the pack under the pack lock.
  void EnsureExpanded(const std::string& rollId, const PackProgress& progress = {});
  // The archive check of a packed roll's pack file (none when unpacked);
  // a failed check throws archive::CheckError.
  std::optional<archive::Health> CheckPack(const std::string& rollId);
  // A copy of the roll's offline information (none for an unknown roll).
  std::optional<OfflineInfo> Offline(const std::string& rollId) const;
  // The frame exists and is offline.
  bool FrameOffline(const std::string& frameId) const;
  // Sets the listed frames' offline flags and the roll's offline record
  // (none: cleared once no frame is offline). No "rev", no "frame" event.
  void SetOffline(const std::string& rollId, const std::optional<OfflineInfo>& info,
                  const std::vector<std::string>& frameIds, bool offline);
  // The roll's offline frames, in frame order.
  std::vector<library::Frame> OfflineFrames(const std::string& rollId) const;
  // Deletes the roll's "raw", "flat" and "cache" folders, its pack file and
  // its frames' cache folders; failures are ignored. No lock.
  void RemoveLocal(const std::string& rollId);
  // The same, keeping every file the archive does not hold: deletes the
  // roll's files under "raw" and "flat" and its pack file only when kept
  // lists them (path relative to the roll folder) and the file's SHA-256
  // still equals the entry's; the caches go whole. Folders left empty go
  // too. Failures are ignored. No lock.
  void RemoveLocal(const std::string& rollId, const std::vector<archive::Entry>& kept);
  // Sets or clears the roll's PackInfo, writes roll.json, notifies "roll"
  // (a roll whose pack goes offline and comes back).
  void SetPacked(const std::string& rollId, const std::optional<PackInfo>& info) { setPacked(rollId, info); }

  // ----- Archive records, import, disk usage, trash (archives.cpp) -----

  // All records of "archives.json", newest "created" first (stable).
  std::vector<ArchiveRecord> Archives() const;
  // Stores rec, replacing every record with the same path; notifies
  // "archives" with its roll id.
  void AddArchive(const ArchiveRecord& rec);
  // Removes every record with that path ("no such archive" when none).
  void ForgetArchive(const std::string& path);
  // A free roll id and folder to restore an archived roll into.
  ImportPlace ImportDir(const std::string& archivedRollId) const;
  // Takes the restored folder rolls/<newId> into the index.
  library::Roll Adopt(const std::string& oldId, const std::string& newId);
  Usage DiskUsage() const;
  TrashEmptied EmptyTrash();
  // Bytes of the regular files under dir (links not followed, unreadable
  // entries skipped, a missing folder 0).
  static int64_t dirSize(const std::string& dir);

 private:
  explicit Library(std::string root);

  // Paths under the root.
  std::string rollPath(const std::string& rollId) const;
  std::string framePath(const library::Frame& f) const;
  std::string packPath(const std::string& rollId) const;
  std::string archivesPath() const;
  std::string rollsDir() const;  // <root>/rolls
  std::string cacheRoot() const; // <root>/cache
  std::string trashDir() const;  // <root>/trash

  // Derives "frames", "hearts" and "cover" of every roll from the frames.
  // Memory only. Caller holds mu_ exclusively.
  void recount();
  // Starts OnChange(kind, id) on another thread and returns at once.
  void notify(const std::string& kind, const std::string& id);
  // Repairs an interrupted pack or expand at open (before r is indexed).
  void fixPack(library::Roll& r);
  // Sets or clears the roll's PackInfo, writes roll.json, notifies "roll".
  void setPacked(const std::string& rollId, const std::optional<PackInfo>& info);
  // Whether a roll id is taken: in the index or present under "rolls".
  // Caller holds mu_.
  bool rollIdTaken(const std::string& id) const;
  // Deletes the roll's "cache" folder and its frames' cache folders.
  void removeCaches(const std::string& rollId);
  // Loads one roll folder at Open.
  void loadRoll(const std::string& folderName);

  // mu_ guards rolls_, frames_ and the file "archives.json". Shared for
  // reading, exclusive for every change (file writes included). The pack
  // lock of a roll (when packing is built) is taken before mu_, never while
  // it is held. The maps own the records; hand out copies only.
  mutable std::shared_mutex mu_;
  // Ordered by id, so that recount picks the same cover in every run.
  std::map<std::string, library::Roll> rolls_;    // by roll id
  std::map<std::string, library::Frame> frames_;  // by frame id
  // The pack locks by roll id; packMu_ guards the map only.
  std::mutex packMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> packLocks_;
  // Runs change notifications; never blocks its caller.
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace pelorin::library
