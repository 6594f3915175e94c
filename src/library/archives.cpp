// The library's archive list, archive import (Adopt), disk usage and trash.

#include "library/archives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "library/library.h"

namespace pelorin::library {

using base::Error;
using base::Errorf;

// ----- Paths -----

bool samePath(std::string_view a, std::string_view b) { return base::CleanPath(a) == base::CleanPath(b); }

// ----- The list file -----

std::vector<ArchiveRecord> decodeArchiveList(std::string_view text) {
  std::vector<ArchiveRecord> out;
  base::json::UnmarshalAll(text, out);
  return out;
}

std::string encodeArchiveList(const std::vector<ArchiveRecord>& records) {
  return recordText(records);
}

namespace {

// The list as read: its records, and whether a file was there that could
// not be read or decoded (kept aside before the next write).
struct ArchiveList {
  std::vector<ArchiveRecord> records;
  bool damaged = false;
};

ArchiveList loadArchiveList(const std::string& path) {
  ArchiveList list;
  std::string text;
  try {
    text = readRecordText(path);
  } catch (const Error& e) {
    list.damaged = !base::Is(e, base::ErrNotExist);
    return list;
  }
  try {
    list.records = decodeArchiveList(text);
  } catch (const Error&) {
    list.records.clear();
    list.damaged = true;
  }
  return list;
}

// Writes records over the list, first moving a damaged file aside so that
// none of its bytes is lost. A failure of either step is thrown; the damaged
// bytes then stay under one of the two names.
void storeArchiveList(const std::string& path, const ArchiveList& list) {
  if (list.damaged) {
    const std::string aside = path + std::string(kDamagedSuffix);
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      throw base::PathError("rename", path + " " + aside, errno);
    }
  }
  writeRecordText(path, encodeArchiveList(list.records));
}

// ----- Folder walks -----

// Deletes path with everything under it, going on past failures; returns
// the first one (Go's os.RemoveAll reads "unlinkat <path>: <reason>").
std::optional<Error> removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::PathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("unlinkat", path, errno);
    return std::nullopt;
  }
  std::optional<Error> first;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  } else {
    first = base::PathError("open", path, errno);
  }
  for (const auto& n : names) {
    auto err = removeAll(path + "/" + n);
    if (err && !first) first = std::move(err);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) {
    first = base::PathError("unlinkat", path, errno);
  }
  return first;
}

// The names directly inside dir, sorted; throws when it cannot be listed.
std::vector<std::string> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw base::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

int64_t Library::dirSize(const std::string& dir) {
  // An explicit stack of folders keeps one folder open at a time, however
  // deep the tree. Sizes are apparent sizes (st_size) of regular files.
  int64_t total = 0;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (!S_ISDIR(st.st_mode)) return 0;
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    const std::string cur = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(cur.c_str());
    if (d == nullptr) continue;  // unreadable: skipped
    const int fd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        total += st.st_size;
      } else if (S_ISDIR(st.st_mode)) {
        stack.push_back(cur + "/" + std::string(n));
      }
    }
    ::closedir(d);
  }
  return total;
}

// ----- Archive records -----

std::vector<ArchiveRecord> Library::Archives() const {
  std::vector<ArchiveRecord> recs;
  {
    std::shared_lock lock(mu_);
    recs = loadArchiveList(archivesPath()).records;
  }
  std::stable_sort(recs.begin(), recs.end(), [](const ArchiveRecord& a, const ArchiveRecord& b) {
    return a.created.After(b.created);
  });
  return recs;
}

void Library::AddArchive(const ArchiveRecord& rec) {
  std::unique_lock lock(mu_);
  ArchiveList list = loadArchiveList(archivesPath());
  std::erase_if(list.records, [&](const ArchiveRecord& r) { return samePath(r.path, rec.path); });
  list.records.push_back(rec);
  storeArchiveList(archivesPath(), list);
  notify("archives", rec.rollId);
}

void Library::ForgetArchive(const std::string& path) {
  std::unique_lock lock(mu_);
  ArchiveList list = loadArchiveList(archivesPath());
  const size_t dropped =
      std::erase_if(list.records, [&](const ArchiveRecord& r) { return samePath(r.path, path); });
  if (dropped == 0) throw Error("no such archive");
  storeArchiveList(archivesPath(), list);
  notify("archives", "");
}

// ----- Archive import -----

ImportPlace Library::ImportDir(const std::string& archivedRollId) const {
  if (!ValidID(archivedRollId)) throw Errorf("the archive's roll id %q isn't valid", archivedRollId);
  std::shared_lock lock(mu_);
  std::string id = archivedRollId;
  for (int n = 2; rollIdTaken(id); ++n) id = archivedRollId + "-" + std::to_string(n);
  return {RollDir(id), id};
}

library::Roll Library::Adopt(const std::string& oldIdGiven, const std::string& newId) {
  std::unique_lock lock(mu_);
  if (!ValidID(newId)) throw Errorf("roll id %q isn't valid", newId);
  if (rolls_.count(newId) != 0) throw Error("a roll with that id is already in the library");

  library::Roll roll;
  try {
    readJSON(rollPath(newId), roll);
  } catch (const Error& e) {
    throw Errorf("not a roll folder: %w", e);
  }
  const std::string oldId = oldIdGiven.empty() ? roll.id : oldIdGiven;
  const bool renaming = newId != oldId;
  roll.offline.reset();
  if (roll.id != newId) {
    roll.id = newId;
    roll.name = std::string(base::TrimSpace(roll.name + " (imported)"));
    if (renaming && startsWith(roll.cover, oldId)) roll.cover = newId + roll.cover.substr(oldId.size());
    writeJSON(rollPath(newId), roll);
  }

  // First every frame file is read and judged, then the records that change
  // are rewritten: a folder from outside cannot make one frame's record
  // overwrite another's file.
  const std::string framesDir = RollDir(newId) + "/frames";
  std::vector<std::string> names;
  try {
    names = listDir(framesDir);
  } catch (const Error&) {
    // no frames folder: a roll without frames
  }
  const std::set<std::string> listed(names.begin(), names.end());
  struct Adopted {
    library::Frame frame;
    std::string readName;  // the file it was read from
    std::string newId;
  };
  std::vector<Adopted> adopted;
  std::set<std::string> newIds;
  for (const auto& name : names) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    const std::string path = framesDir + "/" + name;
    library::Frame f;
    try {
      readJSON(path, f);
    } catch (const Error&) {
      continue;  // unreadable or undecodable: left in place
    }
    try {
      f.check();
    } catch (const Error& e) {
      throw Errorf("the archive isn't safe to import: %w", e);
    }
    std::string fid = f.id;
    if (renaming && startsWith(f.id, oldId)) fid = newId + f.id.substr(oldId.size());
    const std::string newName = fid + ".json";
    if (!ValidID(fid) || !samePath(path, framesDir + "/" + f.id + ".json") ||
        (newName != name && listed.count(newName) != 0) || !newIds.insert(fid).second) {
      throw Errorf("the archive isn't safe to import: frame file %s names id %q", name, f.id);
    }
    if (frames_.count(fid) != 0) throw Errorf("frame %s is already in the library", fid);
    adopted.push_back({std::move(f), name, fid});
  }
  for (auto& a : adopted) {
    if (a.frame.rollId == newId && a.frame.id == a.newId) continue;
    a.frame.rollId = newId;
    a.frame.id = a.newId;
    writeJSON(framePath(a.frame), a.frame);
    if (a.newId + ".json" != a.readName) ::unlink((framesDir + "/" + a.readName).c_str());
  }

  rolls_[newId] = roll;
  for (auto& a : adopted) {
    removeAll(CacheDir(a.newId));
    frames_[a.newId] = std::move(a.frame);
  }
  recount();
  notify("roll", newId);
  return rolls_.at(newId);
}

// ----- Disk usage and trash -----

Usage Library::DiskUsage() const {
  Usage u;
  u.rolls = dirSize(rollsDir());
  u.cache = dirSize(cacheRoot());
  u.trash = dirSize(trashDir());
  try {
    u.trashItems = static_cast<int64_t>(listDir(trashDir()).size());
  } catch (const Error&) {
    u.trashItems = 0;
  }
  for (const auto& r : Rolls()) {
    if (r.offline) {
      ++u.offline;
      u.offSaved += r.offline->original;
    }
    if (r.packed) {
      ++u.packed;
      u.packSaved += r.packed->original - r.packed->stored;
    }
  }
  for (const auto& a : Archives()) {
    struct stat st;
    if (::stat(a.path.c_str(), &st) != 0) continue;
    u.archived += st.st_size;
    if (a.removed) u.saved += a.original - st.st_size;
  }
  return u;
}

TrashEmptied Library::EmptyTrash() {
  std::unique_lock lock(mu_);
  const std::string trash = trashDir();
  const int64_t before = dirSize(trash);
  const std::vector<std::string> names = listDir(trash);
  std::string failures;
  for (const auto& n : names) {
    if (auto err = removeAll(trash + "/" + n)) {
      if (!failures.empty()) failures += '\n';
      failures += err->what();
    }
  }
  const int64_t after = dirSize(trash);
  notify("trash", "");
  TrashEmptied out;
  out.freed = before - after;
  if (!failures.empty()) out.error = Error(failures);
  return out;
}

}  // namespace pelorin::library
