// Packing of a roll's originals, last use, and the offline state.
//
// States of a roll (record / disk) and how an interruption is mended at the
// next Open (fixPack):
//   unpacked            no "packed" / originals in raw
//   packing             no "packed" / raw + "<pack>.part"      -> .part deleted
//   packed, cleaning    "packed"   / pack + raw                 -> originals equal
//                                                                  to the pack deleted
//   packed              "packed"   / pack, no raw
//   expanding           "packed"   / pack + ".expanding" + raw  -> .expanding deleted
//   unpacked, cleaning  no "packed" / raw + pack                -> pack deleted when
//                                                                  every original is there
// No original is deleted before a verified pack holding it is recorded in
// roll.json, or before it is proven equal to the pack.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <shared_mutex>

#include "archive/rollarchive.h"
#include "base/file.h"
#include "base/format.h"
#include "library/library.h"

namespace pelorin::library {

// Test hook, empty unless someone sets it. The packing code calls it with a step name at points
// where the disk and roll.json are in a known state, so a test can stop the process right there.
std::function<void(const std::string& step)> packStep;

namespace {

// Calls the hook if one is set. The names passed here are matched as plain strings by the kill
// test in pack_test.cpp, so renaming one breaks that test.
void step(const char* name) {
  if (packStep) packStep(name);
}

constexpr const char* kPackName = "raw.korvanel.tar";

// Uses lstat, so a dangling symlink still counts as present.
bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether dir can be listed and holds at least one entry.
bool hasEntries(const std::string& dir) {
  // A folder that is missing or can't be opened gives false, which makes a roll without a raw
  // folder look the same as one with an empty raw folder.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// Errors are dropped on purpose of the signature: callers use this for leftovers and caches and
// have no way to tell whether anything stayed behind.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Removes a pack with its recovery files; a missing pack is fine.
void dropPack(const std::string& pack) {
  try {
    archive::RemoveFile(pack);
  } catch (const base::Error&) {
  }
}

// A member path that stays inside the roll folder: not empty, not
// absolute, no ".." element.
bool localPath(const std::string& p) {
  // Walks the elements between slashes. For "raw/../x" the pieces are "raw" (i=0, j=3) and ".."
  // (i=4, j=6), and the second one rejects the path; "raw/..a" passes because its last piece has
  // three characters.
  if (p.empty() || p[0] == '/') return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (p.compare(i, j - i, "..") == 0 && j - i == 2) return false;
    i = j + 1;
  }
  return true;
}

// Compares in blocks of 1 MiB, so large originals never sit in memory whole. Files of different
// length show up as differing gcount values, at the latest in the last block.
bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    // Both reads gave nothing. That means equal only if both streams reached their end; a read
    // error also yields zero bytes but leaves eof unset, and then the answer is false.
    if (fa.gcount() == 0) return fa.eof() && fb.eof();
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

// Gives -1 for anything that is missing or not a regular file, so that a comparison with a size
// from the manifest fails without a separate existence test.
int64_t sizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

// One mutex per roll, made on first use. It is held through a pointer, so the returned reference
// stays good when the map grows. packMu_ guards only the lookup; the caller locks the result. The
// methods here take the pack lock first and mu_ inside it, and the reverse order could deadlock.
std::mutex& Library::PackLock(const std::string& rollId) {
  std::lock_guard l(packMu_);
  auto& m = packLocks_[rollId];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// The answer can be out of date as soon as mu_ is released. Code that acts on it has to ask while
// holding the roll's pack lock.
bool Library::Packed(const std::string& rollId) const {
  std::shared_lock l(mu_);
  auto it = rolls_.find(rollId);
  return it != rolls_.end() && it->second.packed.has_value();
}

void Library::Touch(const std::string& rollId) {
  std::unique_lock l(mu_);
  auto it = rolls_.find(rollId);
  if (it == rolls_.end()) return;
  base::Time now = base::Time::Now();
  library::Roll& r = it->second;
  // Decided before lastUsed is overwritten below; afterwards the difference would be zero and
  // nothing would be written. Memory is updated on each call, the file only when this is true.
  bool write = r.lastUsed.IsZero() || now.Sub(r.lastUsed) >= std::chrono::seconds(3600);
  r.lastUsed = now;
  if (!write) return;
  try {
    writeJSON(rollPath(rollId), r);
  } catch (const base::Error&) {
  }
}

// Uses lastUsed when set, else the latest of the roll's creation and the capture times of its
// frames. With creation at 10:00 and captures at 10:05 and 10:20 the result is 10:20. An unknown
// roll gives the zero time.
base::Time Library::IdleSince(const std::string& rollId) const {
  std::shared_lock l(mu_);
  auto it = rolls_.find(rollId);
  if (it == rolls_.end()) return base::Time();
  if (!it->second.lastUsed.IsZero()) return it->second.lastUsed;
  base::Time t = it->second.created;
  for (const auto& [id, f] : frames_) {
    if (f.rollId == rollId && f.captured.After(t)) t = f.captured;
  }
  return t;
}

// Changes the record in memory and on disk under mu_, then notifies with the lock released, so
// that a listener may call back into the library. A failed write is thrown only after the
// notification, and the new value then stays in memory; Compress undoes it in its own handler.
void Library::setPacked(const std::string& rollId, const std::optional<PackInfo>& info) {
  std::optional<base::Error> err;
  {
    std::unique_lock l(mu_);
    auto it = rolls_.find(rollId);
    if (it == rolls_.end()) throw ErrNoSuchRoll;
    it->second.packed = info;
    try {
      writeJSON(rollPath(rollId), it->second);
    } catch (const base::Error& e) {
      err = e;
    }
  }
  notify("roll", rollId);
  if (err) throw *err;
}

// Writes the pack, reads its manifest back, records the pack in roll.json and only then deletes
// originals. Each failure before the record is in place removes the new pack and leaves raw as it
// was. The pack lock is held throughout, so expanding and checking the same roll wait.
PackInfo Library::Compress(const std::string& rollId, const PackProgress& progress) {
  std::lock_guard packLock(PackLock(rollId));
  {
    std::shared_lock l(mu_);
    auto it = rolls_.find(rollId);
    if (it == rolls_.end()) throw ErrNoSuchRoll;
    // Asked under the pack lock, so a second caller that waited for the first gets the finished
    // result instead of packing an emptied folder.
    if (it->second.packed) return *it->second.packed;
  }
  const std::string dir = RollDir(rollId);
  if (!hasEntries(dir + "/raw")) throw base::Error("this roll has no originals to compress");
  const std::string pack = packPath(rollId);
  dropPack(pack);
  const PackProgress hook = progress ? progress : OnPack;
  archive::Stats st;
  archive::Manifest m;
  try {
    // Only the originals; names ending ".tmp" are captures or uploads still
    // being written and stay outside the pack.
    st = archive::WriteFiles(
        dir, rollId, pack,
        [](const std::string& rel) {
          // The length test must come first: for a name shorter than four characters, size() - 4
          // would wrap around and compare would throw. "raw/004.CR3.tmp" is left out,
          // "raw/004.CR3" is taken.
          return rel.rfind("raw/", 0) == 0 && !(rel.size() >= 4 && rel.compare(rel.size() - 4, 4, ".tmp") == 0);
        },
        [&](int done, int total, const std::string&) {
          step("compress:encoding");
          if (hook) hook(rollId, "compress", done, total);
        });
    step("compress:written");
    // Read back from the finished pack before anything is deleted. If it can't be read, the
    // handler below drops the pack while the originals are still in place.
    m = archive::ReadManifest(pack);
  } catch (...) {
    dropPack(pack);
    throw;
  }
  PackInfo info;
  info.files = st.Files;
  info.original = st.Original;
  info.stored = st.Archive;
  info.at = base::Time::Now();
  try {
    setPacked(rollId, info);
  } catch (...) {
    {
      // setPacked may have changed the record in memory before its write failed. Without this
      // reset the roll would count as packed although its pack is removed next.
      std::unique_lock l(mu_);
      auto it = rolls_.find(rollId);
      if (it != rolls_.end()) it->second.packed.reset();
    }
    dropPack(pack);
    throw;
  }
  step("compress:recorded");
  // Deletes what the manifest lists, not what the folder holds, so a file that came into raw after
  // packing stays. The rmdir that follows then fails and leaves the folder, which is intended.
  for (const auto& e : m.Files) {
    ::unlink((dir + "/" + e.Path).c_str());
    step("compress:deleting");
  }
  ::rmdir((dir + "/raw").c_str());
  return info;
}

// Restores into a work folder, moves the originals into raw, records the roll as unpacked and
// drops the pack last. It does nothing for a roll that isn't packed, so callers can use it before
// any access to raw.
void Library::EnsureExpanded(const std::string& rollId, const PackProgress& progress) {
  if (!Packed(rollId)) return;
  std::lock_guard packLock(PackLock(rollId));
  // Asked again because another thread may have expanded the roll while this one waited for the
  // lock.
  if (!Packed(rollId)) return;
  const std::string dir = RollDir(rollId);
  const std::string work = dir + "/.expanding";
  removeAll(work);
  // Removes the work folder on every way out, exceptions included. It is declared after packLock
  // and so runs before the lock is released.
  struct Cleanup {
    std::string path;
    ~Cleanup() { removeAll(path); }
  } cleanup{work};
  const std::string packFile = packPath(rollId);
  archive::Manifest m;
  try {
    m = archive::ReadManifest(packFile);
  } catch (const base::Error& e) {
    throw base::Errorf("compressed roll %s: %w", rollId, e);
  }
  const PackProgress hook = progress ? progress : OnPack;
  const int total = static_cast<int>(m.Files.size());
  try {
    archive::Restore(packFile, work, [&](int done, int, const std::string&) {
      if (hook) hook(rollId, "expand", done, total);
    });
  } catch (const base::Error& e) {
    throw base::Errorf("expanding %s: %w", rollId, e);
  }
  step("expand:restored");
  for (const auto& e : m.Files) {
    if (!localPath(e.Path)) throw base::Errorf("expanding %s: unsafe path %q in the pack", rollId, e.Path);
    const std::string target = dir + "/" + e.Path;
    const std::string restored = work + "/" + e.Path;
    // A file that can't be read at the target is put in place by a rename. The work folder lies
    // inside the roll folder, so the rename normally stays on one file system and needs no copy.
    if (::access(target.c_str(), R_OK) != 0) {
      // The raw folder may be gone, since Compress removes it when it ends up empty. For
      // ".../raw/001.CR3" the text before the last slash is ".../raw".
      base::MkdirAll(target.substr(0, target.rfind('/')), 0755);
      if (::rename(restored.c_str(), target.c_str()) != 0) {
        throw base::Error(base::PathError("rename", restored + " " + target, errno));
      }
      step("expand:moving");
    } else if (!sameBytes(target, restored)) {
      throw base::Errorf("expanding %s: %s exists and differs from the compressed copy; left both in place", rollId,
                         e.Path);
    }
  }
  // Recorded before the pack is dropped. A stop between the two leaves an unpacked roll with a
  // spare pack, which fixPack clears up; the other order could leave a packed roll without its
  // pack.
  setPacked(rollId, std::nullopt);
  step("expand:recorded");
  dropPack(packFile);
  Touch(rollId);
}

// Works out the state from three facts: the "packed" record, the pack file and entries in raw. It
// takes no lock itself and changes the record it is given, so nobody else may be using the roll
// meanwhile.
void Library::fixPack(library::Roll& r) {
  const std::string dir = RollDir(r.id);
  const std::string pack = dir + "/" + kPackName;
  const bool havePack = present(pack);
  removeAll(dir + "/.expanding");
  ::unlink((pack + ".part").c_str());
  const bool haveRaw = hasEntries(dir + "/raw");
  if (!r.packed) {
    if (!havePack) return;
    // An unfinished unpack or a pack of an unpacked roll: the pack goes
    // unless some original it lists is missing or of another size.
    try {
      archive::Manifest m = archive::ReadManifest(pack);
      for (const auto& e : m.Files) {
        // A missing original has size -1 here and so differs too. One mismatch is enough to keep
        // the whole pack.
        if (sizeOf(dir + "/" + e.Path) != e.Size) return;
      }
    } catch (const base::Error&) {
    }
    dropPack(pack);
    return;
  }
  if (!havePack) {
    // With originals but no pack the roll is in fact unpacked, and the record is corrected. With
    // neither, the record is left alone, as there is nothing to derive a better state from.
    if (haveRaw) {
      r.packed.reset();
      try {
        writeJSON(rollPath(r.id), r);
      } catch (const base::Error&) {
      }
    }
    return;
  }
  if (!haveRaw) return;
  // Packed with originals still present: an interrupted clean-up. Only
  // originals proven equal to the pack are deleted.
  archive::Manifest m;
  try {
    m = archive::ReadManifest(pack);
  } catch (const base::Error&) {
    // Without a readable manifest nothing can be proven equal, so both the originals and the pack
    // stay.
    return;
  }
  for (const auto& e : m.Files) {
    const std::string f = dir + "/" + e.Path;
    // The size is compared first because it is cheap; the checksum below has to read the whole
    // file.
    if (!localPath(e.Path) || sizeOf(f) != e.Size) continue;
    try {
      if (archive::fileSum(f) == e.SHA256) ::unlink(f.c_str());
    } catch (const base::Error&) {
    }
  }
  ::rmdir((dir + "/raw").c_str());
}

// Holds the pack lock while reading, so the pack can't be replaced or removed in the middle of the
// check. An unpacked roll gives nullopt, which differs from a pack in bad condition.
std::optional<archive::Health> Library::CheckPack(const std::string& rollId) {
  std::lock_guard packLock(PackLock(rollId));
  if (!Packed(rollId)) return std::nullopt;
  return archive::Check(packPath(rollId));
}

// An unknown roll and a roll that isn't offline both give nullopt.
std::optional<OfflineInfo> Library::Offline(const std::string& rollId) const {
  std::shared_lock l(mu_);
  auto it = rolls_.find(rollId);
  if (it == rolls_.end()) return std::nullopt;
  return it->second.offline;
}

bool Library::FrameOffline(const std::string& frameId) const {
  std::shared_lock l(mu_);
  auto it = frames_.find(frameId);
  return it != frames_.end() && it->second.offline;
}

// Sets the offline flag on the given frames and the offline info on the roll in one locked step.
// Passing no info clears the roll's info only when no frame of it is offline any more: with two
// frames offline, bringing back one keeps the info and bringing back the second removes it.
void Library::SetOffline(const std::string& rollId, const std::optional<OfflineInfo>& info,
                         const std::vector<std::string>& frameIds, bool offline) {
  std::optional<base::Error> err;
  {
    std::unique_lock l(mu_);
    auto rit = rolls_.find(rollId);
    if (rit == rolls_.end()) throw ErrNoSuchRoll;
    std::vector<library::Frame> changed;
    for (const auto& id : frameIds) {
      auto it = frames_.find(id);
      // Unknown ids, frames of other rolls and frames already in the wanted state are passed over,
      // so only records that really change are written.
      if (it == frames_.end() || it->second.rollId != rollId || it->second.offline == offline) continue;
      it->second.offline = offline;
      changed.push_back(it->second);
    }
    if (info) {
      rit->second.offline = info;
    } else {
      bool any = false;
      for (const auto& [id, f] : frames_) any = any || (f.rollId == rollId && f.offline);
      if (!any) rit->second.offline.reset();
    }
    const library::Roll snapshot = rit->second;
    for (const auto& f : changed) writeJSON(framePath(f), f);  // the first failure ends it here
    try {
      writeJSON(rollPath(rollId), snapshot);
    } catch (const base::Error& e) {
      err = e;
    }
  }
  notify("roll", rollId);
  if (err) throw *err;
}

std::vector<library::Frame> Library::OfflineFrames(const std::string& rollId) const {
  std::vector<library::Frame> out;
  for (auto& f : Frames(rollId, false, 0, "", "")) {
    if (f.offline) out.push_back(std::move(f));
  }
  return out;
}

// Frame ids are collected under the lock and the folders deleted after it is released, so slow
// disk work doesn't block other users of the library.
void Library::removeCaches(const std::string& rollId) {
  removeAll(RollDir(rollId) + "/cache");
  std::vector<std::string> ids;
  {
    std::shared_lock l(mu_);
    for (const auto& [id, f] : frames_) {
      if (f.rollId == rollId) ids.push_back(id);
    }
  }
  for (const auto& id : ids) removeAll(CacheDir(id));
}

// Deletes raw, pack, flat and caches without comparing them to anything. The caller must already
// know that the content is held elsewhere. roll.json and the frame records are not touched.
void Library::RemoveLocal(const std::string& rollId) {
  const std::string dir = RollDir(rollId);
  removeAll(dir + "/raw");
  ::unlink(packPath(rollId).c_str());
  removeAll(dir + "/flat");
  removeCaches(rollId);
}

// The careful variant: a file goes only if it is listed in kept and its checksum still matches the
// entry. Caches go in any case, as they can be derived again.
void Library::RemoveLocal(const std::string& rollId, const std::vector<archive::Entry>& kept) {
  const std::string dir = RollDir(rollId);
  const std::string pack = packPath(rollId);
  for (const auto& e : kept) {
    const bool source = e.Path.rfind("raw/", 0) == 0 || e.Path.rfind("flat/", 0) == 0;
    const std::string path = dir + "/" + e.Path;
    // Entries outside raw/ and flat/, such as roll.json, are skipped even when listed; the pack is
    // the one exception.
    if (!source && path != pack) continue;
    std::string sum;
    try {
      sum = archive::fileSum(path);
    } catch (const base::Error&) {
      continue;  // already gone or unreadable: nothing to delete
    }
    if (sum == e.SHA256) ::unlink(path.c_str());
  }
  // Empty folders left behind (rmdir fails on any that still hold files).
  for (const char* sub : {"/raw", "/flat"}) {
    std::error_code ec;
    std::vector<std::string> dirs;
    // A missing folder sets ec, which ends the loop at once instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(dir + sub, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) dirs.push_back(it->path().string());
    }
    // The walk meets a folder before its subfolders, so going backwards removes the inner ones
    // first: "raw/a/b", then "raw/a". Otherwise "raw/a" would still hold "b" and stay.
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());
    ::rmdir((dir + sub).c_str());
  }
  removeCaches(rollId);
}

}  // namespace pelorin::library
