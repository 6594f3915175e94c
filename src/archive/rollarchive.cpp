// Writing and reading roll archives (format in rollarchive.h).
#include "archive/rollarchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "archive/codec.h"
#include "archive/tiffpx.h"
#include "base/cpu.h"
#include "base/file.h"
#include "base/format.h"
#include "base/lower.h"
#include "base/path.h"
#include "base/sha256.h"

namespace pelorin::archive {

// Packs a roll folder into a tar led by a manifest, and reads such tars back against the
// manifest's sizes and SHA-256 sums. WriteFiles encodes the files on threads into a spool folder,
// assembles the tar under a temporary name, walks it once to verify it and only then renames it
// into place. Reading runs through walkImpl, which pairs tar members with manifest entries and
// hands their content to a callback as a Body; verifying and restoring are such callbacks. The
// manifest has to precede the file members, because their codec, size and checksum are known only
// from it. The public readers try again once after a repair from the recovery file.
const base::Error ErrAlreadyExists = base::Error::Sentinel("already exists");
// Written into new manifests and compared on reading by walkImpl and readManifest, so changing it
// would make existing archives unreadable.
const char* const kFormat = "korvanel-roll-archive";

namespace json = base::json;

const json::Record<Entry>& Entry::JSONRecord() {
  // Built on the first call and kept; the language makes the initialisation of a local static run
  // once even when threads race to it. The quoted keys are the stored format, so renaming a C++
  // member must leave them alone.
  static const json::Record<Entry> r("Entry", {
      json::Field("path", &Entry::Path),
      json::Field("size", &Entry::Size),
      json::Field("sha256", &Entry::SHA256),
      json::Field("codec", &Entry::Codec),
      json::Field("stored", &Entry::Stored),
      json::Field("note", &Entry::Note, json::OmitEmpty),
  });
  return r;
}

const json::Record<Manifest>& Manifest::JSONRecord() {
  static const json::Record<Manifest> r("Manifest", {
      json::Field("format", &Manifest::Format),
      json::Field("version", &Manifest::Version),
      json::Field("created", &Manifest::Created),
      json::Field("rollId", &Manifest::RollID),
      json::Field("roll", &Manifest::Roll),
      json::Field("files", &Manifest::Files, json::NeverNull),
  });
  return r;
}

const json::Record<Stats>& Stats::JSONRecord() {
  static const json::Record<Stats> r("Stats", {
      json::Field("files", &Stats::Files),
      json::Field("original", &Stats::Original),
      json::Field("archive", &Stats::Archive),
      json::Field("byCodec", &Stats::ByCodec),
      json::Field("sha256", &Stats::SHA256),
      json::Field("recovery", &Stats::Recovery, json::OmitEmpty),
      json::Field("recoveryErr", &Stats::RecoveryErr, json::OmitEmpty),
      json::Field("path", &Stats::Path),
  });
  return r;
}

namespace {

// A manifest member larger than this is refused: real manifests hold a few
// hundred bytes per file.
constexpr int64_t kMaxManifest = 64 << 20;
// 1 MiB, the buffer of readPieces and StoreBody: a stored file passes through in pieces of at most
// this size, however large it is.
constexpr size_t kChunk = 1 << 20;

// ---------- paths ----------

// The target of an entry path inside root: Join(root, path), cleaned. An
// entry that is empty, absolute or leaves root is refused. (std::filesystem's
// operator/ would let an absolute right side replace root.)
std::string safeJoin(const std::string& root, const std::string& rel) {
  // The tests look at the cleaned path, so "a/../b" is accepted as "b" while "a/../../b" becomes
  // "../b" and is refused. Emptiness is tested on rel itself, before rel[0] is read.
  std::string c = base::CleanPath(rel);
  if (rel.empty() || rel[0] == '/' || c == "." || c == ".." || c.rfind("../", 0) == 0) {
    throw base::Errorf("unsafe path %q in the archive", rel);
  }
  return root + "/" + c;
}

// Filesystem errors end up in ec and are dropped, since this runs in a destructor and in catch
// blocks, where a new exception would end the program or hide the first error.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// An open descriptor, closed at the end of its scope.
struct Fd {
  // -1 means nothing to close. Code that closes the descriptor itself sets this first, so the
  // destructor doesn't close a number that may already belong to another file.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  // write may take fewer bytes than offered, so the view shrinks by what was taken until nothing
  // is left. Empty input makes no system call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::PathError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads fd to its end in pieces, handing each to sink.
void readPieces(int fd, const std::string& path, const std::function<void(std::string_view)>& sink) {
  // The one buffer is reused for each read, so the view a sink receives holds only during that
  // call; a sink that needs the bytes later must copy them.
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::PathError("read", path, errno);
    }
    if (n == 0) return;
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// Creates path (0644 less the umask, as Go's os.WriteFile) and writes what
// feed produces.
void writeFile(const std::string& path, const std::function<void(const std::function<void(std::string_view)>&)>& feed) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) throw base::PathError("open", path, errno);
  // The feeder is given a sink to push pieces into, which lets a Body stream to disk without its
  // whole content being held here. An exception from it leaves a partly written file; callers
  // remove that.
  feed([&](std::string_view b) { writeAll(f.fd, b, path); });
  // Closed by hand because close can report a failed write, which the destructor would swallow.
  // The guard is disarmed first so the descriptor is closed once.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw base::PathError("close", path, errno);
}

// The lower-cased suffix from the last dot of the last path component, dot included: "a.b/IMG.TIF"
// gives ".tif", "a.b/scan" gives an empty string because the folder's dot doesn't count.
std::string extension(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(last.substr(dot));
}

// ---------- collecting the files of a roll folder ----------

// Appends the regular files under dir (relative to root, "/" between names)
// in lexical order, links not followed.
void collect(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw base::PathError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, since the work in the loop body may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
    errno = 0;
  }
  // Saved at once, as closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) throw base::PathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat describes a link itself, which is then neither a folder nor a regular file and is left
    // out. The recursion therefore can't run in circles through links.
    if (::lstat((root + "/" + r).c_str(), &st) != 0) throw base::PathError("lstat", root + "/" + r, errno);
    if (S_ISDIR(st.st_mode)) {
      collect(root, r, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(r);
    }
  }
}

// ---------- reading tars through libarchive ----------

class TarReader {
 public:
  // Opens the file as a tar; no decompression filter is enabled. With the empty format enabled
  // too, a file of zero bytes opens as an archive without members, and the caller reports the
  // absent manifest.
  explicit TarReader(const std::string& path) : path_(path) {
    fd_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_.fd < 0) throw base::PathError("open", path, errno);
    a_.reset(archive_read_new());
    if (!a_) throw std::bad_alloc();
    archive_read_support_format_tar(a_.get());
    archive_read_support_format_empty(a_.get());
    if (archive_read_open_fd(a_.get(), fd_.fd, 1 << 16) != ARCHIVE_OK) fail();
  }
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next regular-file member: its name and tar size; false at the end.
  // Folder and other non-file members are passed over.
  bool Next(std::string& name, int64_t& size) {
    for (;;) {
      archive_entry* e = nullptr;
      // Asking for the next header also skips whatever is unread of the current member, which is
      // what lets walkImpl pass over unwanted files without reading them.
      int rc = archive_read_next_header(a_.get(), &e);
      if (rc == ARCHIVE_EOF) return false;
      // libarchive's codes are negative and fall with severity, so a mere warning still yields a
      // usable entry and only worse results throw.
      if (rc < ARCHIVE_WARN) fail();
      if (archive_entry_filetype(e) != AE_IFREG) continue;
      const char* n = archive_entry_pathname_utf8(e);
      // The UTF-8 form is null when the name can't be converted; the raw bytes are used then.
      if (n == nullptr) n = archive_entry_pathname(e);
      name = n ? n : "";
      size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      return true;
    }
  }

  // Reads up to buf.size() bytes of the member's data; 0 at its end.
  size_t Read(char* buf, size_t n) {
    la_ssize_t got = archive_read_data(a_.get(), buf, n);
    if (got < 0) fail();
    return static_cast<size_t>(got);
  }

  // The member's whole data, size bytes as its header claimed.
  std::string ReadAll(int64_t size) {
    std::string out;
    // The whole size is reserved up front, so callers must bound it first: manifests by
    // kMaxManifest, packed members by the manifest's Stored size and the memory budget.
    out.resize(static_cast<size_t>(size));
    size_t have = 0;
    while (have < out.size()) {
      size_t got = Read(out.data() + have, out.size() - have);
      if (got == 0) break;
      have += got;
    }
    // The data ended before the claimed size, as in a cut-off archive; the short text is never
    // returned.
    if (have != out.size()) throw base::ErrUnexpectedEOF;
    return out;
  }

 private:
  [[noreturn]] void fail() {
    const char* msg = archive_error_string(a_.get());
    throw base::Error(msg ? msg : "unreadable tar archive");
  }
  std::string path_;
  Fd fd_;
  // Declared after fd_, so freed before the descriptor closes, also when
  // the constructor throws.
  std::unique_ptr<::archive, int (*)(::archive*)> a_{nullptr, archive_read_free};
};

// A decoded member, already checked.
class MemBody : public Body {
 public:
  explicit MemBody(std::string bytes) : bytes_(std::move(bytes)) {}
  void Stream(const Sink& sink) override {
    // A second call is refused here too, so a callback that streams twice fails with every codec
    // and not only with StoreBody, whose tar data can't be rewound.
    if (done_) throw base::Error("member streamed twice");
    done_ = true;
    if (sink) sink(bytes_);
  }
  bool done() const { return done_; }

 private:
  std::string bytes_;
  bool done_ = false;
};

// A "store" member read straight from the tar, hashed on the way.
class StoreBody : public Body {
 public:
  // Keeps references to the reader and the entry and reads at the reader's current position, so it
  // is usable only inside the walk callback, before the reader moves on.
  StoreBody(TarReader& r, const Entry& e) : r_(r), e_(e) {}
  void Stream(const Sink& sink) override {
    if (done_) throw base::Error("member streamed twice");
    done_ = true;
    base::SHA256Stream h;
    std::string buf(kChunk, '\0');
    int64_t total = 0;
    for (;;) {
      size_t n = r_.Read(buf.data(), buf.size());
      if (n == 0) break;
      std::string_view piece(buf.data(), n);
      h.Update(piece);
      total += static_cast<int64_t>(n);
      // Stops before handing on the piece that exceeds the promised size. With Size 100 and a
      // piece of 120 bytes the sink gets nothing and the check below throws.
      if (total > e_.Size) break;
      if (sink) sink(piece);
    }
    // The sum is known only at the end, when the sink already has the bytes. A receiver must
    // therefore discard its output when Stream throws, as both restore functions do with their
    // temporary files.
    if (total != e_.Size || h.Hex() != e_.SHA256) {
      throw base::Errorf("%s: checksum mismatch - the archive is damaged", e_.Path);
    }
  }
  bool done() const { return done_; }

 private:
  TarReader& r_;
  const Entry& e_;
  bool done_ = false;
};

// The one pass behind all full reads. A null or empty want selects all files; otherwise only
// matching entries are read, checked and counted. fn gets references into the manifest held here,
// so it mustn't keep them after it returns.
Manifest walkImpl(const std::string& path, const Filter* want, const WalkFn& fn) {
  TarReader r(path);
  std::optional<Manifest> m;
  std::map<std::string, const Entry*> byMember;
  int64_t wanted = 0, count = 0;
  std::string name;
  int64_t size = 0;
  while (r.Next(name, size)) {
    if (name == "README.txt") continue;
    if (name == "manifest.json") {
      if (size > kMaxManifest) throw base::Errorf("manifest: a member of %d bytes is too large", size);
      std::string text = r.ReadAll(size);
      Manifest got;
      try {
        json::UnmarshalAll(text, got);
      } catch (const base::Error& e) {
        throw base::Errorf("manifest: %w", e);
      }
      // Version 1 is the highest accepted; a later one is refused rather than read by rules that
      // may no longer fit.
      if (got.Format != kFormat || got.Version > 1) {
        throw base::Errorf("not a Pelorin AI roll archive (format %q v%d)", got.Format, got.Version);
      }
      if (m) throw base::Error("the archive has two manifests");
      // The move comes before the index is built, because byMember points into m->Files. Changing
      // that vector during the walk would leave the pointers dangling.
      m = std::move(got);
      for (const auto& e : m->Files) {
        byMember[e.Member()] = &e;
        if (want == nullptr || !*want || (*want)(e.Path)) wanted++;
      }
      continue;
    }
    if (!m) throw base::Error("archive member before the manifest");
    auto it = byMember.find(name);
    if (it == byMember.end()) throw base::Errorf("unexpected member %q", name);
    const Entry& e = *it->second;
    if (want != nullptr && *want && !(*want)(e.Path)) continue;  // skipped unread
    // The tar's claim is checked before any buffer is reserved.
    if (size != e.Stored) throw base::Errorf("%s: checksum mismatch - the archive is damaged", e.Path);
    if (e.Codec == "store") {
      if (e.Size != e.Stored) throw base::Errorf("%s: checksum mismatch - the archive is damaged", e.Path);
      StoreBody body(r, e);
      fn(e, body);
      // A callback may leave the body alone, as Verify does and restoreFilesOnce does for existing
      // files. Streaming it into no sink still runs the size and hash check.
      if (!body.done()) body.Stream(nullptr);
    } else {
      try {
        // A packed member is held whole in memory, unlike a stored one, so its size is held
        // against the budget before ReadAll reserves it.
        checkMemoryBudget(size);
      } catch (const base::Error& err) {
        throw base::Errorf("%s: %w", e.Path, err);
      }
      std::string member = r.ReadAll(size);
      std::string data;
      try {
        data = decode(e.Codec, member, e.Size);
      } catch (const base::Error& err) {
        throw base::Errorf("%s: %w", e.Path, err);
      }
      // Drops the packed bytes, so that only the decoded copy is held during the hash and the
      // callback.
      member = std::string();
      // Checked before fn runs, so a packed member's bytes reach the callback only when they match
      // the manifest, in contrast to StoreBody.
      if (static_cast<int64_t>(data.size()) != e.Size || sum(data) != e.SHA256) {
        throw base::Errorf("%s: checksum mismatch - the archive is damaged", e.Path);
      }
      MemBody body(std::move(data));
      fn(e, body);
    }
    count++;
  }
  if (!m) throw base::Error("no manifest");
  // A tar cut off between two members can end without a read error; the count catches that. With a
  // filter the target is the number of matching entries, else the whole list.
  if (want != nullptr && *want) {
    if (count != wanted) {
      throw base::Errorf("%d of %d requested files present - the archive is incomplete", count, wanted);
    }
  } else if (count != static_cast<int64_t>(m->Files.size())) {
    throw base::Errorf("%d of %d files present - the archive is incomplete", count, m->Files.size());
  }
  return std::move(*m);
}

}  // namespace

// ---------- small helpers ----------

bool IsArchiveName(std::string_view name) {
  // The suffix test ignores case, so "Roll.PELORIN.TAR" matches. The answer decides two things:
  // encode stores such files without trying a codec, and only such names are repaired from
  // recovery data.
  std::string l = base::ToLower(name);
  for (const char* suffix : {".pelorin.tar", ".korvanel.tar", ".sivrel.tar", ".tembrova.tar"}) {
    std::string_view s(suffix);
    if (l.size() >= s.size() && l.compare(l.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

std::string sum(std::string_view bytes) { return base::SHA256Hex(bytes); }

std::string fileSum(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw base::PathError("open", path, errno);
  base::SHA256Stream h;
  readPieces(f.fd, path, [&](std::string_view b) { h.Update(b); });
  return h.Hex();
}

// Checks the size before parsing but not the format name or version; that is left to the caller.
Manifest decodeManifest(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kMaxManifest) {
    throw base::Errorf("manifest: a member of %d bytes is too large", text.size());
  }
  Manifest m;
  json::UnmarshalAll(text, m);
  return m;
}

// ---------- codec choice ----------

Encoded encode(std::string_view path, std::string_view bytes) {
  std::string ext = extension(path);
  // These go in as they are, with no codec tried and no note.
  if (IsArchiveName(path) || ext == ".cr3") return {"store", std::string(bytes), ""};
  std::string note;
  std::string member;
  // Tries one codec and returns true only when the result is smaller than the file and decodes
  // back to the same bytes. It fills the shared member, which the next attempt overwrites. The
  // shared note outlives a failed attempt: a TIFF that tiff-px can't give back may end as zstd
  // with the note telling why.
  auto attempt = [&](const std::string& codec, const std::function<std::string(std::string_view)>& enc,
                     bool hardFail) -> bool {
    try {
      member = enc(bytes);
    } catch (const base::Error& e) {
      // A codec that doesn't suit the file is an ordinary outcome and leaves no note. Other errors
      // are noted, or passed on for zstd, after which no other codec is left to try.
      if (base::Is(e, ErrCodecNotApplicable)) return false;
      if (hardFail) throw;
      note = base::Sprintf("%s failed (%v), packed otherwise", codec, e.Text());
      return false;
    }
    // Equal size counts as no gain. An empty file always ends here, since no member is smaller
    // than 0 bytes, and is stored.
    if (member.size() >= bytes.size()) return false;
    try {
      std::string back = decode(codec, member, static_cast<int64_t>(bytes.size()));
      if (back != bytes) {
        note = base::Sprintf("%s didn't give the file back (%v), packed otherwise", codec, "<nil>");
        return false;
      }
    } catch (const base::Error& e) {
      note = base::Sprintf("%s didn't give the file back (%v), packed otherwise", codec, e.Text());
      return false;
    }
    return true;
  };
  if (ext == ".tif" || ext == ".tiff") {
    if (attempt("tiff-px", encodeTIFFPx, false)) return {"tiff-px", std::move(member), note};
  }
  if ((ext == ".jpg" || ext == ".jpeg") && !findJXL().cjxl.empty()) {
    if (attempt("jxl-jpeg", jxlEncodeJPEG, false)) return {"jxl-jpeg", std::move(member), note};
  }
  if (attempt("zstd", zstdBytes, true)) return {"zstd", std::move(member), note};
  return {"store", std::string(bytes), note};
}

// ---------- writing ----------

Stats WriteFiles(const std::string& dir, const std::string& rollID, const std::string& dest,
                 const Filter& filter, const Progress& progress) {
  std::vector<std::string> all, paths;
  collect(dir, "", all);
  for (auto& p : all) {
    if (!filter || filter(p)) paths.push_back(std::move(p));
  }
  // collect sorts names within each folder, which isn't the order of whole paths: it yields "a/b"
  // before "a.txt", while here "a.txt" comes first because "." sorts before "/".
  std::sort(paths.begin(), paths.end());
  std::string roll;
  try {
    // Read before anything is written, so a folder without it fails early. Its text goes into the
    // manifest even when the filter leaves the file itself out.
    roll = base::ReadFile(dir + "/roll.json");
  } catch (const base::Error& e) {
    throw base::Errorf("not a roll folder: %w", e);
  }

  std::string spoolTemplate = base::DirOf(dest) + "/.archive-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy with a closing zero.
  std::vector<char> tmpl(spoolTemplate.begin(), spoolTemplate.end());
  tmpl.push_back('\0');
  if (::mkdtemp(tmpl.data()) == nullptr) throw base::PathError("mkdtemp", spoolTemplate, errno);
  std::string spool = tmpl.data();
  struct SpoolGuard {
    std::string dir;
    ~SpoolGuard() { removeAll(dir); }
  } spoolGuard{spool};

  // Encoding on the pool. Files above a quarter of the memory budget (four
  // workers may hold one each) are stored as they are and streamed from
  // disk when the tar is assembled.
  const size_t n = paths.size();
  // With a budget of 4 GiB, files above 1 GiB take the streaming way; one of exactly 1 GiB is
  // still encoded in memory.
  const int64_t bigFile = memoryBudget() / 4;
  std::vector<Entry> entries(n);
  std::vector<bool> direct(n, false);
  std::vector<std::optional<base::Error>> errs(n);
  std::mutex mu;  // guards next, done and the progress calls
  size_t next = 0;
  int done = 0;
  // Run by each worker: takes the next free index until none is left. A failing file records its
  // error under its index and the worker goes on, so the remaining files are still tried before
  // WriteFiles throws.
  auto work = [&]() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (next >= n) return;
        i = next++;
      }
      const std::string& rel = paths[i];
      std::string full = dir + "/" + rel;
      Entry& e = entries[i];
      e.Path = rel;
      try {
        struct stat st;
        if (::stat(full.c_str(), &st) != 0) throw base::PathError("open", full, errno);
        if (st.st_size > bigFile) {
          e.Size = st.st_size;
          // The file is read here for its hash and again when the tar is assembled. If its content
          // changes in between, the hash no longer matches and Verify rejects the archive.
          e.SHA256 = fileSum(full);
          e.Codec = "store";
          e.Stored = e.Size;
          e.Note = "too large to recompress, stored";
          direct[i] = true;
        } else {
          std::string bytes = base::ReadFile(full);
          Encoded enc;
          try {
            enc = encode(rel, bytes);
          } catch (const base::Error& err) {
            throw base::Errorf("%s: %w", rel, err);
          }
          // Named by index, so paths with folders need no subfolders in the spool; the assembly
          // below finds the file by the same number.
          std::string out = spool + "/" + std::to_string(i);
          writeFile(out, [&](const auto& sink) { sink(enc.member); });
          e.Size = static_cast<int64_t>(bytes.size());
          // Size and hash describe the original file, Stored the packed member; the reader checks
          // the one after decoding and the other before.
          e.SHA256 = sum(bytes);
          e.Codec = enc.codec;
          e.Stored = static_cast<int64_t>(enc.member.size());
          e.Note = enc.note;
        }
      } catch (const base::Error& err) {
        std::lock_guard lock(mu);
        errs[i] = err;
        continue;
      } catch (const std::bad_alloc&) {
        std::lock_guard lock(mu);
        errs[i] = base::Errorf("%s: out of memory", rel);
        continue;
      }
      // Progress runs under the lock, so calls never overlap and the count rises by one each time.
      // A slow callback holds up the other workers.
      std::lock_guard lock(mu);
      done++;
      if (progress) progress(done, static_cast<int>(n), rel);
    }
  };
  // Half the processors, kept within 1 to 4: one processor gives 1 worker, six give 3, sixteen
  // give 4. The upper bound is what the quarter in bigFile counts on.
  int workers = std::max(1, std::min(4, base::ProcessorCount() / 2));
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; w++) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  // Looked at only after all threads have joined. With several failures the first in path order is
  // thrown, whichever happened first.
  for (auto& err : errs) {
    if (err) throw *err;
  }

  Manifest m;
  m.Format = kFormat;
  m.Version = 1;
  m.Created = base::Time::Now().UTC();
  m.RollID = rollID;
  m.Roll.text = roll;
  m.Files = entries;
  // Needs codec and stored size of all entries, which is why encoding is finished before the first
  // byte of the tar is written.
  std::string manifest = json::MarshalIndent1(m);

  const std::string part = dest + ".part";
  try {
    {
      Fd f{::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
      if (f.fd < 0) throw base::PathError("open", part, errno);
      TarWriter tw(f.fd, m.Created);
      std::string readme = readmeText();
      tw.Header("README.txt", static_cast<int64_t>(readme.size()));
      tw.Data(readme);
      tw.Header("manifest.json", static_cast<int64_t>(manifest.size()));
      tw.Data(manifest);
      for (size_t i = 0; i < n; i++) {
        std::string src = direct[i] ? dir + "/" + paths[i] : spool + "/" + std::to_string(i);
        Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
        if (in.fd < 0) throw base::PathError("open", src, errno);
        // The header announces Stored bytes and walkImpl compares that figure with the manifest,
        // so the data copied next must have exactly this length.
        tw.Header(entries[i].Member(), entries[i].Stored);
        readPieces(in.fd, src, [&](std::string_view b) { tw.Data(b); });
      }
      tw.Close();
      // Flushed before the rename, so that after a crash the final name doesn't stand for data
      // that never reached the disk.
      if (::fsync(f.fd) != 0) throw base::PathError("sync", part, errno);
      int fd = f.fd;
      f.fd = -1;
      if (::close(fd) != 0) throw base::PathError("close", part, errno);
    }
    try {
      // Reads back and decodes the whole new archive while an older one of the same name and its
      // recovery file are still untouched; a failure here costs only the ".part" file.
      Verify(part, nullptr);
    } catch (const base::Error& e) {
      throw base::Errorf("verification of the written archive failed: %w", e);
    }
    // A recovery file of an older archive of this name would "repair" the
    // new one back toward the old content: it goes before the new archive
    // takes the name.
    ::unlink((dest + ".par2").c_str());
    ::unlink((dest + ".par2.tmp").c_str());
    if (::rename(part.c_str(), dest.c_str()) != 0) {
      throw base::Error(base::PathError("rename", part + " " + dest, errno));
    }
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  // Flushes the folder, because the rename itself is an entry there and not part of the synced
  // file.
  base::SyncDir(base::DirOf(dest));

  Stats st;
  st.Files = static_cast<int64_t>(n);
  for (const auto& e : entries) {
    st.Original += e.Size;
    // Per codec, element 0 sums original and element 1 stored bytes: files of 100 and 50 bytes
    // packed by zstd to 40 and 30 add 150 and 70.
    auto& pair = st.ByCodec[e.Codec];
    pair[0] += e.Size;
    pair[1] += e.Stored;
  }
  struct stat fst;
  if (::stat(dest.c_str(), &fst) == 0) st.Archive = fst.st_size;
  try {
    st.SHA256 = fileSum(dest);
  } catch (const base::Error&) {
  }
  st.Path = dest;
  // The archive is already verified and in place, so failing to make recovery data is reported in
  // RecoveryErr and doesn't fail the call.
  try {
    Protect(dest);
    struct stat pst;
    if (::stat((dest + ".par2").c_str(), &pst) == 0) st.Recovery = pst.st_size;
  } catch (const base::Error& e) {
    st.RecoveryErr = e.Text();
  }
  return st;
}

// ---------- reading ----------

Manifest walk(const std::string& path, const WalkFn& fn) { return walkImpl(path, nullptr, fn); }

Manifest walkSome(const std::string& path, const Filter& want, const WalkFn& fn) {
  return walkImpl(path, &want, fn);
}

// The callback only counts; the checks happen in walkImpl, which also drains the stored bodies
// left unread here. Progress gets 0 as its total.
Manifest Verify(const std::string& path, const Progress& progress) {
  int count = 0;
  return walk(path, [&](const Entry& e, Body&) {
    count++;
    if (progress) progress(count, 0, e.Path);
  });
}

Manifest readManifest(const std::string& path) {
  TarReader r(path);
  std::string name;
  int64_t size = 0;
  // Looks at no more than four file members, so a large foreign tar isn't scanned to its end.
  // WriteFiles puts the manifest second.
  for (int i = 0; i < 4; i++) {
    if (!r.Next(name, size)) throw base::ErrEOF;
    if (name != "manifest.json") continue;
    if (size > kMaxManifest) throw base::Errorf("manifest: a member of %d bytes is too large", size);
    Manifest m = decodeManifest(r.ReadAll(size));
    if (m.Format != kFormat) throw base::Error("not a Pelorin AI roll archive");
    return m;
  }
  throw base::Error("no manifest");
}

namespace {
// Runs attempt; when it fails with anything but not-exist (and stop does not
// hold), an archive (by name) with a recovery file is repaired once and the
// attempt made again.
template <class F>
auto withRepair(const std::string& path, F attempt, const std::function<bool(const base::Error&)>& stop)
    -> decltype(attempt()) {
  try {
    return attempt();
  } catch (const base::Error& e) {
    if (base::Is(e, base::ErrNotExist) || (stop && stop(e))) throw;
    // The bare throw passes on the first error when the name doesn't qualify or no repair was
    // made.
    if (!IsArchiveName(path) || !repairFromRecovery(path)) throw;
  }
  // Outside the try, so a second failure goes to the caller and can't start another repair.
  return attempt();
}
}  // namespace

Manifest ReadManifest(const std::string& path) {
  return withRepair(path, [&] { return readManifest(path); }, nullptr);
}

namespace {
Manifest restoreOnce(const std::string& archive, const std::string& dest, const Progress& progress) {
  if (base::Exists(dest)) throw base::Errorf("%s %w", dest, ErrAlreadyExists);
  const std::string t = dest + ".restoring";
  // Clears what an interrupted earlier run may have left, which would otherwise be mixed into this
  // roll.
  removeAll(t);
  int count = 0;
  try {
    Manifest m = walk(archive, [&](const Entry& e, Body& body) {
      std::string target = safeJoin(t, e.Path);
      base::MkdirAll(base::DirOf(target), 0755);
      writeFile(target, [&](const auto& sink) { body.Stream(sink); });
      count++;
      if (progress) progress(count, 0, e.Path);
    });
    // Reached only after the walk has checked all members and their count, so dest appears
    // complete or not at all.
    if (::rename(t.c_str(), dest.c_str()) != 0) {
      throw base::Error(base::PathError("rename", t + " " + dest, errno));
    }
    return m;
  } catch (...) {
    removeAll(t);
    throw;
  }
}

// Fills wrote through the reference, so files finished before an exception stay listed for the
// caller, which may run this again.
std::vector<std::string> restoreFilesOnce(const std::string& archive, const std::string& dest, const Filter& want,
                                          const Progress& progress, std::vector<std::string>& wrote) {
  int count = 0;
  walkSome(archive, want, [&](const Entry& e, Body& body) {
    std::string target = safeJoin(dest, e.Path);
    count++;
    if (progress) progress(count, 0, e.Path);
    // An existing file is never overwritten, though it counts as progress. On a run after a repair
    // this passes over what the first run restored, so those paths aren't listed twice.
    if (base::Exists(target)) return;
    base::MkdirAll(base::DirOf(target), 0755);
    std::string tmp = target + ".restoring";
    try {
      writeFile(tmp, [&](const auto& sink) { body.Stream(sink); });
      // The target gets its name only after Stream has checked the content, so damaged data never
      // stands under the real name.
      if (::rename(tmp.c_str(), target.c_str()) != 0) {
        throw base::Error(base::PathError("rename", tmp + " " + target, errno));
      }
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
    wrote.push_back(e.Path);
  });
  return wrote;
}
}  // namespace

Manifest Restore(const std::string& archive, const std::string& dest, const Progress& progress) {
  return withRepair(
      archive, [&] { return restoreOnce(archive, dest, progress); },
      [](const base::Error& e) { return base::Is(e, ErrAlreadyExists); });
}

std::vector<std::string> RestoreFiles(const std::string& archive, const std::string& dest, const Filter& want,
                                      const Progress& progress) {
  std::vector<std::string> wrote;
  try {
    restoreFilesOnce(archive, dest, want, progress, wrote);
    return wrote;
  } catch (const base::Error&) {
    // Repairs at most once, then repeats the whole walk with the same list.
    if (!IsArchiveName(archive) || !repairFromRecovery(archive)) throw;
  }
  // The first run's list followed by the second's; the error of the second.
  restoreFilesOnce(archive, dest, want, progress, wrote);
  return wrote;
}

}  // namespace pelorin::archive
