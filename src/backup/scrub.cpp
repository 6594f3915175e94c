// The scrub: every library archive with a recovery file beside it is
// verified in the library, then its copy on the target is read back and
// verified against the same recovery data; a damaged copy, and a recovery
// file copy that differs, is copied again.
#include "backup/scrub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/rollarchive.h"
#include "backup/backup.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sha256.h"
#include "par2/par2.h"

namespace pelorin::backup {

namespace {

// Reads blocks of up to 1 MiB, so memory use doesn't grow with the file. Short reads are fine, as
// just the n bytes returned are hashed; only a read of 0 ends the loop. Closing f is left to the
// caller.
std::string hashStream(RemoteFile& f) {
  base::SHA256Stream h;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const size_t n = f.Read(buf);
    if (n == 0) break;
    h.Update(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
  }
  return h.Hex();
}

// Gives a local file the RemoteFile interface, so hashStream serves both sides of a comparison.
// The descriptor is read-only, hence the empty Write and Sync.
class localFile final : public RemoteFile {
 public:
  explicit localFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw base::PathError("open", path, errno);
  }
  ~localFile() override { Close(); }
  size_t Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is tried again; other errors throw.
      if (errno != EINTR) throw base::PathError("read", path_, errno);
    }
  }
  void Write(std::span<const uint8_t>) override {}
  void Sync() override {}
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless: the destructor calls it again, and by then the old number
    // could belong to another open file.
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

std::string fileHash(const std::string& path) {
  localFile f(path);
  return hashStream(f);
}

// The local file is hashed first, so if it can't be read this throws before the target is asked
// for anything.
bool sameAs(remote& r, const std::string& rel, const std::string& local) {
  const std::string want = fileHash(local);
  auto f = r.Open(rel);
  const std::string got = hashStream(*f);
  f->Close();
  return got == want;
}

void writeJSONFile(const std::string& path, std::string_view json) {
  base::WriteFileAtomic(path, json, 0644, 0755);
}

// Claims the Checking flag, scrubs with its own copy of the settings, then publishes the result.
// Errors come back in the outcome next to whatever was found before them; a refused call has a
// null result instead.
CheckOutcome Backup::Check(const base::Context& ctx) {
  Config cfg;
  {
    std::lock_guard lock(mu_);
    if (st_.Running || st_.Checking) {
      return {nullptr, base::Error("a backup or a check is running; try again when it's done")};
    }
    // Set under the same lock as the test above, so two callers can't both get past it.
    st_.Checking = true;
    cfg = cfg_;
  }
  auto result = std::make_shared<CheckResult>();
  result->At = clock_.Now();
  std::optional<base::Error> err;
  try {
    check(ctx, *result, std::move(cfg));
  } catch (const base::Error& e) {
    err = e;
  } catch (const std::exception& e) {
    err = base::Error(e.what());
  }
  std::shared_ptr<const CheckResult> published = result;
  const bool offline = err && base::Is(*err, ErrNotConnected);
  // The handlers above bring failures here too; if Checking stayed set, every later check would be
  // refused. An absent drive keeps the previous LastCheck, while other errors publish the partial
  // result.
  update([&](backup::Status& s) {
    s.Checking = false;
    s.Current.clear();
    if (!offline) s.LastCheck = published;
  });
  // Only a scrub that ran to its end replaces the saved state. A failed write is ignored, since
  // the status already holds the result.
  if (!err) {
    try {
      writeJSONFile(checkStatePath(), base::json::Marshal(*published));
    } catch (const base::Error&) {
    }
  }
  return {published, err};
}

void Backup::check(const base::Context& ctx, CheckResult& result, Config cfg) {
  const bool drive = cfg.Mode == "drive";
  // Creation is off: a scrub must not make the drive folder. An absent drive throws
  // ErrNotConnected here, before the library is walked.
  if (drive) cfg.TargetPath = resolveDrive(root_, cfg.TargetPath, false, stat_);
  std::vector<std::string> archives;
  walk(root_, [&](const std::string& rel, const entry&) {
    if (!archive::IsArchiveName(rel)) return;
    struct ::stat st {};
    if (::stat(libPath(root_, rel + ".par2").c_str(), &st) == 0) archives.push_back(rel);
  });
  // Leaving before dial lets a library without such archives pass even when the target isn't set
  // up.
  if (archives.empty()) return;
  std::unique_ptr<remote> r = dial(cfg);
  // Closes the connection on every way out, including the throw on cancellation. Errors are
  // swallowed because an exception leaving a destructor ends the program.
  struct Closer {
    remote& r;
    ~Closer() {
      try {
        r.Close();
      } catch (...) {
      }
    }
  } closer{*r};
  const int total = static_cast<int>(archives.size());
  update([&](backup::Status& s) {
    s.Total = total;
    s.Done = 0;
  });
  for (int i = 0; i < total; ++i) {
    // Cancellation is looked at between archives, so one already begun is finished first.
    if (const base::Error* e = ctx.Err()) throw *e;
    const std::string& rel = archives[static_cast<size_t>(i)];
    update([&](backup::Status& s) {
      s.Current = "checking " + rel;
      s.Done = i;
    });
    const std::string lib = libPath(root_, rel);
    par2::Set set;
    try {
      set = par2::Open(lib + ".par2");
    } catch (const base::Error& e) {
      result.Problems.push_back(base::Sprintf("%s: the library's recovery file: %v", rel, e));
      continue;
    }
    // Stays false when Verify throws as well. The library file must prove intact before the target
    // is touched, or its damage could be copied over a good backup.
    bool libOK = false;
    try {
      libOK = set.Verify(lib).Intact;
    } catch (const base::Error&) {
    }
    if (!libOK) {
      result.Problems.push_back(rel + ": the library's copy is damaged; its backup copy is left as it is");
      continue;
    }
    std::unique_ptr<RemoteFile> copy;
    try {
      copy = r->Open(rel);
    } catch (const base::Error& e) {
      if (base::Is(e, base::ErrNotExist)) continue;  // the next run copies it
      result.Problems.push_back(base::Sprintf("%s: %v", rel, e));
      continue;
    }
    par2::Report rep;
    try {
      // Checks the target's bytes against the library's recovery data, so a bad .par2 on the
      // target can't affect the verdict.
      rep = set.VerifyReader([&](std::span<uint8_t> buf) { return copy->Read(buf); });
      copy->Close();
    } catch (const base::Error& e) {
      result.Problems.push_back(base::Sprintf("%s: reading the backup copy: %v", rel, e));
      continue;
    }
    // Drops the handle before upload may replace that same file.
    copy.reset();
    ++result.Checked;
    std::vector<std::string> again;
    if (!rep.Intact) again.push_back(rel);
    // A missing or unreadable recovery copy makes sameAs throw, which leaves this false and so
    // leads to a new copy.
    bool parSame = false;
    try {
      parSame = sameAs(*r, rel + ".par2", lib + ".par2");
    } catch (const base::Error&) {
    }
    if (!parSame) again.push_back(rel + ".par2");
    // Holds the archive, its .par2, both or neither. Each is tried separately: a failure is noted
    // and the other still gets its turn.
    for (const std::string& f : again) {
      // "rolls/a/a.pelorin.tar" gives "rolls/a"; a name without a slash gives ".", the target's
      // root.
      const auto slash = f.rfind('/');
      const std::string parent = slash == std::string::npos ? "." : f.substr(0, slash);
      try {
        r->MkdirAll(parent);
      } catch (const base::Error& e) {
        result.Problems.push_back(base::Sprintf("%s: %v", f, e));
        continue;
      }
      try {
        upload(*r, libPath(root_, f), f);
      } catch (const base::Error& e) {
        result.Problems.push_back(base::Sprintf("%s: copying again: %v", f, e));
        continue;
      }
      if (drive) {
        struct ::stat st {};
        if (::stat(libPath(root_, f).c_str(), &st) == 0) {
          // Gives the copy the library file's modification time, for the access time too. This
          // works on a plain path because the drive is mounted locally.
          const struct ::timespec ts[2] = {st.st_mtim, st.st_mtim};
          ::utimensat(AT_FDCWD, (cfg.TargetPath + "/" + f).c_str(), ts, 0);
        }
      }
      result.Recopied.push_back(f);
    }
  }
}

}  // namespace pelorin::backup
