/*
 * Keeps rolls and frames as folders and JSON records under one root, mirrored by two maps in
 * memory. Open fills the maps from disk; after that the lookups shown here answer from memory,
 * while changes go to disk first and into the maps second, so a failed record write leaves the
 * index as it was. Originals enter a roll through a rename that refuses to replace, and deletion
 * is a rename of the same kind into the trash. Calls that may need a pack lock run before mu_ is
 * taken. A change ends with notify, which only queues the hook and so can be called with mu_ held.
 */
#include "library/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/lower.h"
#include "base/time.h"
#include "neg/recipe.h"

namespace pelorin::library {

const base::Error ErrNoSuchRoll = base::Error::Sentinel("no such roll");
const base::Error ErrNoSuchFrame = base::Error::Sentinel("no such frame");

std::function<void(const std::string& from, const std::string& to)> beforeTrashMove;
std::function<void(const std::string& rollId)> beforeAddFrame;

// ----- Change notifications -----

// Runs change hooks on threads of its own so that Post never waits: a
// queued change goes to an idle thread, or to a new one while fewer than
// kMaxThreads exist (a hook that blocks for long then holds up only the
// changes queued behind the whole pool). Every posted change runs exactly
// once; the destructor lets the queue drain and joins the threads.
class Notifier {
 public:
  static constexpr size_t kMaxThreads = 64;

  ~Notifier() {
    {
      // stop_ is set under m_ so that a thread which has just tested the wait condition but is not
      // yet asleep cannot miss the wake-up.
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // threads_ is read here without m_: Run never touches it, but no Post may overlap with
    // destruction.
    for (auto& t : threads_) t.join();
  }

  void Post(ChangeHook hook, std::string kind, std::string id) {
    std::lock_guard<std::mutex> l(m_);
    q_.push_back(Item{std::move(hook), std::move(kind), std::move(id)});
    // idle_ still counts a thread that was notified but has not woken yet, so the queue length is
    // compared with it instead of testing for zero. With one idle thread, a first item gives 1 >
    // 1, false, and wakes it; a second item posted before it wakes gives 2 > 1 and starts another
    // thread.
    if (q_.size() > idle_ && threads_.size() < kMaxThreads) {
      try {
        threads_.emplace_back([this] { Run(); });
        // No notify is needed: the new thread blocks on m_ until Post returns, then finds the
        // queue non-empty before it would sleep.
        return;
      } catch (const std::system_error&) {
        // No thread to be had now: the item waits for a running one (or
        // the next Post makes one).
      }
    }
    // With the pool full and nobody idle this wakes no one, yet the item is not lost: a running
    // thread tests the queue again when its hook returns.
    cv_.notify_one();
  }

 private:
  struct Item {
    ChangeHook hook;
    std::string kind;
    std::string id;
  };

  void Run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [this] { return stop_ || !q_.empty(); });
      --idle_;
      if (q_.empty()) return;  // stopping and drained
      // The item is moved out so that the hook runs without m_. Holding the lock would make Post
      // wait for the hook, and a hook that led to another Post would deadlock.
      Item it = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      // An exception leaving a thread function ends the process, so whatever the hook throws is
      // reported here and the thread goes on to the next item.
      try {
        it.hook(it.kind, it.id);
      } catch (const base::Error& e) {
        base::internalError(e);
      } catch (const std::exception& e) {
        base::internalError(e);
      } catch (...) {
        base::internalError("unknown exception");
      }
      l.lock();
    }
  }

  // Guards q_, idle_, stop_ and, until destruction, threads_.
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void Library::notify(const std::string& kind, const std::string& id) {
  if (!OnChange) return;
  // The hook and both strings go into the queue item by value, since the hook may run after the
  // caller's arguments are gone.
  notifier_->Post(OnChange, kind, id);
}

// ----- Helpers -----

namespace {

// Entries of a folder, sorted by name ("." and ".." left out); empty when
// it cannot be listed.
std::vector<std::string> listDir(const std::string& dir, bool foldersOnly) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (foldersOnly) {
      unsigned char type = e->d_type;
      // Some file systems do not report an entry's type, so it is looked up. lstat does not follow
      // links, which keeps a link to a folder out, just as the DT_DIR test does.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) continue;
      } else if (type != DT_DIR) {
        continue;
      }
    }
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes loading run the same way each time.
  std::sort(names.begin(), names.end());
  return names;
}

// Renames from onto to only when to does not exist. Returns 0 or errno
// (EEXIST when to is taken).
int renameNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests and renames in one step, so no other process can create the target in
  // between, as it could with a separate existence check.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without RENAME_NOREPLACE: link never replaces either.
  struct stat st;
  // Folders cannot be hard-linked, so for them the fallback ends here with the first error.
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return err;
  // link fails with EEXIST when the target is taken. Until the unlink that follows, the file has
  // both names, so its content is reachable throughout.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Puts a finished temporary file into place without replacing anything.
void placeOriginal(const std::string& temp, const std::string& target) {
  // The temporary file is used up either way: renamed on success, deleted on failure.
  int err = renameNoReplace(temp, target);
  if (err == EEXIST) {
    ::unlink(temp.c_str());
    throw base::Errorf("%s already exists; nothing was replaced", target);
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    throw base::PathError("rename", temp + " " + target, err);
  }
  // Flushing a file does not cover its entry in the folder, so the folder is synced after the
  // rename.
  base::SyncDir(base::DirOf(target));
}

// Writes an original to "<target>.tmp" (bytes, or streamed from the file
// at source), flushes it and puts it into place.
void storeOriginal(const std::string& target, const std::string* source, std::string_view data) {
  // The temporary file sits beside its target so that the final rename stays within one file
  // system. A leftover of the same name is truncated and reused.
  const std::string temp = target + ".tmp";
  int in = -1;
  if (source != nullptr) {
    in = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw base::PathError("open", *source, errno);
  }
  // Closes the source on every way out, including the throws below; -1 means the data came from
  // memory.
  struct InCloser {
    int fd;
    ~InCloser() {
      if (fd >= 0) ::close(fd);
    }
  } inCloser{in};
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw base::PathError("open", temp, errno);
  // Drops the half-written file and throws, so callers never continue past it. The error number is
  // passed in because close and unlink may change errno.
  auto fail = [&](const char* op, const std::string& path, int err) {
    ::close(out);
    ::unlink(temp.c_str());
    throw base::PathError(op, path, err);
  };
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set explicitly.
  if (::fchmod(out, 0644) != 0) fail("chmod", temp, errno);
  // write may take fewer bytes than offered, so the loop goes on from where it stopped: if 300,000
  // of 1,048,576 bytes are taken, the next call offers the remaining 748,576.
  auto writeAll = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(out, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("write", temp, errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
  if (source != nullptr) {
    std::vector<char> buf(size_t{1} << 20);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("read", *source, errno);
      }
      if (n == 0) break;
      writeAll(buf.data(), static_cast<size_t>(n));
    }
  } else {
    writeAll(data.data(), data.size());
  }
  // Flushed before the rename, so that the final name does not appear ahead of the content it
  // stands for.
  if (::fsync(out) != 0) fail("sync", temp, errno);
  // Does not go through fail, which would close the descriptor a second time; by then the number
  // could belong to a file opened by another thread.
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw base::PathError("close", temp, err);
  }
  placeOriginal(temp, target);
}

// Compares device and inode, so two spellings of a path or a link to the folder count as the same.
// A path that cannot be examined counts as different.
bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Only for files that can be made again: the error is dropped so that a stubborn cache cannot fail
// a deletion that is otherwise done.
void removeAllQuiet(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Go's int wraps; so do the revision counters rather than overflow.
int64_t plusOne(int64_t v) { return static_cast<int64_t>(static_cast<uint64_t>(v) + 1); }

}  // namespace

// ----- Paths -----

std::string Library::rollsDir() const { return Root + "/rolls"; }
std::string Library::cacheRoot() const { return Root + "/cache"; }
std::string Library::trashDir() const { return Root + "/trash"; }
std::string Library::RollDir(const std::string& rollId) const { return Root + "/rolls/" + rollId; }
std::string Library::rollPath(const std::string& rollId) const { return RollDir(rollId) + "/roll.json"; }
// Built from the record's own rollId and id, so both must be right before a record is written.
std::string Library::framePath(const library::Frame& f) const {
  return RollDir(f.rollId) + "/frames/" + f.id + ".json";
}
std::string Library::RawPath(const library::Frame& f, const std::string& fileName) const {
  return RollDir(f.rollId) + "/raw/" + fileName;
}
std::string Library::FlatDir(const std::string& rollId) const { return RollDir(rollId) + "/flat"; }
std::string Library::ThumbDir(const std::string& rollId) const { return RollDir(rollId) + "/thumbs"; }
// Lies outside the roll's folder, so moving or deleting that folder leaves it behind; DeleteRoll
// removes it per frame.
std::string Library::CacheDir(const std::string& frameId) const { return Root + "/cache/" + frameId; }
std::string Library::packPath(const std::string& rollId) const { return RollDir(rollId) + "/raw.korvanel.tar"; }
std::string Library::archivesPath() const { return Root + "/archives.json"; }

// ----- Open -----

Library::Library(std::string root) : Root(std::move(root)), notifier_(std::make_unique<Notifier>()) {}

// Defined here because the header only declares Notifier. notifier_ is the last member and is
// destroyed first, so its threads are joined while OnChange, the maps and mu_ still exist.
Library::~Library() = default;

std::unique_ptr<Library> Library::Open(const std::string& root) {
  // Trailing slashes are cut so that joined paths hold no double ones: "/a/b//" becomes "/a/b",
  // while "/" stays.
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The constructor is private, so make_unique cannot be used. No lock is taken during loading, as
  // nobody else has the object yet.
  std::unique_ptr<Library> lib(new Library(r));
  for (const char* sub : {"rolls", "cache", "trash"}) base::MkdirAll(r + "/" + sub, 0755);
  for (const auto& name : listDir(lib->rollsDir(), true)) lib->loadRoll(name);
  lib->recount();
  return lib;
}

void Library::loadRoll(const std::string& folderName) {
  library::Roll r;
  try {
    readJSON(rollPath(folderName), r);
  } catch (const base::Error& e) {
    // A roll that cannot be read must not vanish without a word.
    base::Logf("library: skipping roll folder %q (%v)", folderName, e);
    return;
  }
  // Paths are built from the id, so a record whose id differs from its folder name would send
  // later writes to another folder.
  if (r.id != folderName || !ValidID(r.id)) {
    base::Logf("library: skipping roll folder %q (its roll.json names id %q)", folderName, r.id);
    return;
  }
  fixPack(r);
  const std::string framesDir = RollDir(r.id) + "/frames";
  rolls_[r.id] = std::move(r);
  // r has been moved into the map; folderName holds the same id, as checked above.
  const std::string& id = folderName;
  for (const auto& name : listDir(framesDir, false)) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    const std::string path = framesDir + "/" + name;
    library::Frame f;
    try {
      readJSON(path, f);
    } catch (const base::Error&) {
      continue;
    }
    try {
      f.check();
      // framePath uses the frame's rollId, so a frame naming another roll would be saved into the
      // wrong folder.
      if (f.rollId != id) throw base::Errorf("frame %s: roll id %q is not this roll's", f.id, f.rollId);
    } catch (const base::Error& e) {
      base::Logf("library: skipping %s (%v)", path, e);
      continue;
    }
    std::string fid = f.id;
    frames_[fid] = std::move(f);
  }
}

// Counts are rebuilt from zero, but a cover already set is kept without checking that its frame
// exists; that is why DeleteFrame clears it first. For a roll without a cover whose frames are "a"
// and "b", with "b" hearted, the result is 2 frames, 1 heart and cover "a".
void Library::recount() {
  for (auto& [id, r] : rolls_) {
    r.frames = 0;
    r.hearts = 0;
  }
  for (const auto& [id, f] : frames_) {
    auto it = rolls_.find(f.rollId);
    if (it == rolls_.end()) continue;
    auto& r = it->second;
    ++r.frames;
    if (f.heart) ++r.hearts;
    if (r.cover.empty()) r.cover = f.id;
  }
}

bool Library::rollIdTaken(const std::string& id) const {
  return rolls_.count(id) != 0 || base::Exists(RollDir(id));
}

// ----- Rolls -----

library::Roll Library::CreateRoll(library::Roll r) {
  std::unique_lock l(mu_);
  // The order of these defaults matters: the name is made from the stock and the creation date,
  // and the id from the name and the date.
  if (r.created.IsZero()) r.created = base::Time::Now();
  if (r.stock.empty()) r.stock = "c41";
  const neg::Stock& stock = neg::StockByKey(r.stock);
  if (r.name.empty()) {
    base::Time t = r.created.Local();
    r.name = base::Sprintf("%s %04d-%02d-%02d", stock.Name, t.Year(), t.Month(), t.Day());
  }
  const std::string base = RollIDBase(r.name, r.created);
  // If base "x" and "x-2" are both taken, the loop ends with "x-3".
  std::string id = base;
  // A folder under "rolls" that Open skipped still holds someone's
  // originals: an id is free only when neither the index nor the disk has it.
  for (int n = 2; rollIdTaken(id); ++n) id = base + "-" + std::to_string(n);
  r.id = id;
  // An empty Mode marks a recipe that was not supplied.
  if (r.defaults.Mode.empty()) r.defaults = neg::Defaults(stock);
  writeJSON(rollPath(id), r);
  try {
    base::MkdirAll(RollDir(id) + "/raw", 0755);
  } catch (const base::Error&) {
    // AddFrame makes it again.
  }
  rolls_[id] = r;
  notify("roll", id);
  return r;
}

std::vector<library::Roll> Library::Rolls() const {
  std::vector<library::Roll> out;
  {
    std::shared_lock l(mu_);
    out.reserve(rolls_.size());
    for (const auto& [id, r] : rolls_) out.push_back(r);
  }
  // Sorted after the lock is released, since these are copies. Rolls created at the same moment
  // are ordered by id, descending, to keep the list stable between calls.
  std::sort(out.begin(), out.end(), [](const library::Roll& a, const library::Roll& b) {
    int c = a.created.Compare(b.created);
    if (c != 0) return c > 0;
    return a.id > b.id;
  });
  return out;
}

std::optional<library::Roll> Library::Roll(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = rolls_.find(id);
  if (it == rolls_.end()) return std::nullopt;
  return it->second;
}

library::Roll Library::UpdateRoll(const std::string& id, const std::function<void(library::Roll&)>& mutate) {
  std::unique_lock l(mu_);
  auto it = rolls_.find(id);
  if (it == rolls_.end()) throw ErrNoSuchRoll;
  library::Roll copy = it->second;
  // Works on a copy, so a throw from mutate or from the write leaves the indexed roll untouched.
  mutate(copy);
  // The id is both map key and folder name, so a change made by the mutator is undone.
  copy.id = id;
  writeJSON(rollPath(id), copy);
  it->second = copy;
  notify("roll", id);
  return copy;
}

// Moves the folder in one rename, so records, originals or the pack file travel together and a
// packed roll need not be expanded. The index changes only once the move has succeeded.
void Library::DeleteRoll(const std::string& id) {
  std::unique_lock l(mu_);
  if (rolls_.find(id) == rolls_.end()) throw ErrNoSuchRoll;
  base::Time now = base::Time::Now();
  const std::string base = trashDir() + "/" + id +
                           base::Sprintf("-%04d%02d%02d-%02d%02d%02d", now.Year(), now.Month(), now.Day(),
                                         now.Hour(), now.Minute(), now.Second());
  // Nothing in the trash is ever replaced: a taken name gets "-2", "-3" ….
  std::string target = base;
  for (int n = 2;; ++n) {
    int err = renameNoReplace(RollDir(id), target);
    if (err == 0) break;
    // Both codes mean the name is in use and lead to the next suffix; any other error would come
    // back for every name, so it ends the loop.
    if (err != EEXIST && err != ENOTEMPTY) throw base::PathError("rename", RollDir(id) + " " + target, err);
    target = base + "-" + std::to_string(n);
  }
  rolls_.erase(id);
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (it->second.rollId == id) {
      removeAllQuiet(CacheDir(it->first));
      it = frames_.erase(it);
    } else {
      ++it;
    }
  }
  notify("roll", id);
}

// ----- Frames -----

std::vector<library::Frame> Library::Frames(const std::string& rollId, bool heartsOnly, int64_t minRating,
                                            const std::string& query, const std::string& label) const {
  const std::string q = base::ToLower(base::TrimSpace(query));
  struct Hit {
    library::Frame frame;
    base::Time created;  // of its roll; the zero time when the roll is gone
  };
  std::vector<Hit> hits;
  // Lower-casing works rune by rune, so the roll's part of the search text
  // is lowered once per roll and call, not once per frame.
  std::map<std::string, std::string> rollText;
  std::string text;
  std::shared_lock l(mu_);
  for (const auto& [id, f] : frames_) {
    if (!rollId.empty() && f.rollId != rollId) continue;
    if (heartsOnly && !f.heart) continue;
    if (f.rating < minRating) continue;
    if (!label.empty() && f.label != label) continue;
    auto rit = rolls_.find(f.rollId);
    if (!q.empty()) {
      // Notes, tags and id are joined with spaces: notes "Dusk", tags "sea" and "pier" and id
      // "r-3" give "dusk sea pier r-3", so the query "sea pier" matches across two tags.
      text = f.notes;
      text += ' ';
      for (size_t i = 0; i < f.tags.size(); ++i) {
        if (i > 0) text += ' ';
        text += f.tags[i];
      }
      text += ' ';
      text += f.id;
      text = base::ToLower(text);
      if (rit != rolls_.end()) {
        // try_emplace reports whether the entry is new; only then is the roll's text built, and
        // later frames of that roll reuse it.
        auto [cached, fresh] = rollText.try_emplace(f.rollId);
        if (fresh) {
          const auto& r = rit->second;
          cached->second = ' ' + base::ToLower(r.name + ' ' + r.stock + ' ' + r.camera + ' ' + r.notes + ' ' + r.shot);
        }
        text += cached->second;
      }
      if (text.find(q) == std::string::npos) continue;
    }
    // The roll's date is copied along with the frame so that sorting needs no access to rolls_.
    hits.push_back(Hit{f, rit != rolls_.end() ? rit->second.created : base::Time()});
  }
  // From here on only copies are used, so writers need not wait for the sort.
  l.unlock();
  // Newest roll first, then roll id descending, then index: one key, so the
  // order is a strict weak ordering even for a frame without a roll.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.frame.rollId == b.frame.rollId) return a.frame.index < b.frame.index;
    int c = a.created.Compare(b.created);
    if (c != 0) return c > 0;
    return a.frame.rollId > b.frame.rollId;
  });
  std::vector<library::Frame> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(std::move(h.frame));
  return out;
}

std::optional<library::Frame> Library::Frame(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = frames_.find(id);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

library::Frame Library::UpdateFrame(const std::string& id, const std::function<bool(library::Frame&)>& mutate) {
  std::unique_lock l(mu_);
  auto it = frames_.find(id);
  if (it == frames_.end()) throw ErrNoSuchFrame;
  library::Frame copy = it->second;
  const std::string rollId = copy.rollId;
  // With rev 7 and srcRev 3, a mutator answering true leaves 8 and 4, one answering false 8 and 3.
  if (mutate(copy)) copy.srcRev = plusOne(copy.srcRev);
  copy.rev = plusOne(copy.rev);
  // Restored before the write because framePath is built from both ids.
  copy.id = id;
  copy.rollId = rollId;
  writeJSON(framePath(copy), copy);
  it->second = copy;
  // The mutator may have changed the heart, which the roll's count depends on.
  recount();
  notify("frame", id);
  return copy;
}

library::Frame Library::AddFrame(const std::string& rollId, const std::string& mode,
                                 const std::vector<NamedData>& files) {
  if (beforeAddFrame) beforeAddFrame(rollId);
  // Must come before mu_ is taken: expanding uses the roll's pack lock, which ranks before mu_,
  // and mu_ cannot be locked twice by one thread.
  EnsureExpanded(rollId);
  Touch(rollId);
  std::unique_lock l(mu_);
  // Looked up only now, under the lock, because the roll may have been deleted since the calls
  // above.
  auto rit = rolls_.find(rollId);
  if (rit == rolls_.end()) throw ErrNoSuchRoll;
  // The new index is the highest in use plus one, so gaps stay open: 1, 2, 5 gives 6. Once frame 5
  // is deleted, the next one is 3, and the number 5 can later come round again.
  int64_t last = 0;
  for (const auto& [id, f] : frames_) {
    if (f.rollId == rollId && f.index > last) last = f.index;
  }
  library::Frame f;
  f.index = plusOne(last);
  f.id = FrameID(rollId, f.index);
  f.rollId = rollId;
  f.mode = mode;
  f.captured = base::Time::Now();
  f.params = rit->second.defaults;
  const std::string rawDir = RollDir(rollId) + "/raw";
  base::MkdirAll(rawDir, 0755);
  const int count = static_cast<int>(files.size());
  for (int i = 0; i < count; ++i) {
    const NamedData& nd = files[static_cast<size_t>(i)];
    const std::string name = OriginalName(f.index, i + 1, count, nd.Name);
    if (!ValidFileName(name)) throw base::Errorf("original name %q isn't valid", name);
    const std::string target = rawDir + "/" + name;
    // A file already in the raw folder is only renamed, which spares a copy. The folder is checked
    // first because this consumes the source, whereas a plain Path is copied and left in place.
    if (nd.TempInRaw) {
      if (!sameFolder(base::DirOf(nd.Path), rawDir)) {
        throw base::Errorf("%s is not a temporary file of roll %s", nd.Path, rollId);
      }
      placeOriginal(nd.Path, target);
    } else if (!nd.Path.empty()) {
      storeOriginal(target, &nd.Path, {});
    } else {
      storeOriginal(target, nullptr, nd.Data);
    }
    struct stat st;
    int64_t size = ::stat(target.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    f.files.push_back(FileRef{name, size, nd.EV});
  }
  // Written after the originals, so a record on disk does not name files that were still to be
  // placed.
  writeJSON(framePath(f), f);
  frames_[f.id] = f;
  recount();
  notify("frame", f.id);
  return f;
}

void Library::DeleteFrame(const std::string& id) {
  // Originals inside a pack cannot be moved one by one, so the roll is expanded first. Frame takes
  // and releases mu_ by itself; the frame is therefore looked up again below, as it may have gone
  // meanwhile.
  if (auto f = Frame(id)) EnsureExpanded(f->rollId);
  std::unique_lock l(mu_);
  auto it = frames_.find(id);
  if (it == frames_.end()) throw ErrNoSuchFrame;
  // Refers to the record inside the map and is valid only until the erase below.
  const library::Frame& f = it->second;

  base::Time now = base::Time::Now();
  // The name holds the time of day but no date, so a repeat on another day is possible; the loop
  // then tries "-2", "-3" and so on.
  const std::string base = trashDir() + "/" + id + base::Sprintf("-%02d%02d%02d", now.Hour(), now.Minute(), now.Second());
  std::string folder = base;
  for (int n = 2;; ++n) {
    // Creating the folder is itself the test for a free name, so two deletions cannot end up
    // sharing one.
    if (::mkdir(folder.c_str(), 0755) == 0) {
      ::chmod(folder.c_str(), 0755);
      break;
    }
    int err = errno;
    // The trash folder itself is gone: it is made again and the same name retried.
    if (err == ENOENT) {
      base::MkdirAll(trashDir(), 0755);
      continue;
    }
    if (err != EEXIST) throw base::PathError("mkdir", folder, err);
    folder = base + "-" + std::to_string(n);
  }

  // All or nothing: every original and the record go to the trash, or
  // whatever moved comes back and the frame stays.
  std::vector<std::pair<std::string, std::string>> moved;
  auto move = [&](const std::string& from, const std::string& to) {
    if (beforeTrashMove) beforeTrashMove(from, to);
    int err = renameNoReplace(from, to);
    // ENOENT can also mean that the destination folder is missing, so the source is checked before
    // the file is passed over.
    if (err == ENOENT && !base::Exists(from)) return;  // not in the library (offline): nothing to keep
    if (err != 0) throw base::PathError("rename", from + " " + to, err);
    // Only completed moves are noted, so the way back touches nothing else.
    moved.emplace_back(from, to);
  };
  try {
    for (const auto& file : f.files) move(RawPath(f, file.name), folder + "/" + file.name);
    // The record goes last, so while originals are still moving the roll keeps the file that names
    // them.
    move(framePath(f), folder + "/frame.json");
  } catch (...) {
    // Undone in reverse, again without replacing anything. The rmdir that follows removes only an
    // empty folder, so a file that could not be moved back stays in the trash.
    for (auto m = moved.rbegin(); m != moved.rend(); ++m) renameNoReplace(m->second, m->first);
    ::rmdir(folder.c_str());
    throw;
  }

  // Derived files are keyed by frame id, and a new frame may take this id
  // again: none of them may outlive the frame.
  removeAllQuiet(CacheDir(id));
  ::unlink((RollDir(f.rollId) + "/cache/dust/" + id + ".msk").c_str());
  ::unlink((ThumbDir(f.rollId) + "/" + id + ".jpg").c_str());
  ::unlink((ThumbDir(f.rollId) + "/" + id + "-view.jpg").c_str());

  // Copied because erasing the entry ends the life of f.
  const std::string rollId = f.rollId;
  frames_.erase(it);
  auto rit = rolls_.find(rollId);
  // recount fills only an empty cover, so it is cleared here to let another frame take its place.
  if (rit != rolls_.end() && rit->second.cover == id) rit->second.cover.clear();
  recount();
  notify("frame", id);
}

}  // namespace pelorin::library
