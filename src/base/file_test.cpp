#include "base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/testing/testutil.h"

namespace pelorin::base {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class File : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelorin-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // The names in a folder, sorted.
  std::set<std::string> Names(const std::string& dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  std::string dir_;
};

// Runs a shell command and gives its standard output; fails on a non-zero
// status.
std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Octal modes as `stat -c %a` prints them, one per path.
std::vector<std::string> StatModes(const std::vector<std::string>& paths) {
  std::string cmd = "stat -c %a";
  for (const auto& p : paths) cmd += " " + Quote(p);
  std::istringstream in(Shell(cmd));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

enum class Writer { Atomic, AtomicUnique, Stream, Direct };

void WriteWith(Writer w, const std::string& path, std::string_view bytes, mode_t mode, mode_t dirMode) {
  switch (w) {
    case Writer::Atomic:
      WriteFileAtomic(path, bytes, mode, dirMode);
      break;
    case Writer::AtomicUnique:
      WriteFileAtomic(path, bytes, mode, dirMode, TempName::Unique);
      break;
    case Writer::Stream: {
      AtomicFile f(path, mode, dirMode);
      for (size_t i = 0; i < bytes.size(); i += 1000) f.Write(bytes.substr(i, 1000));
      f.Commit();
      break;
    }
    case Writer::Direct:
      WriteFileDirect(path, bytes, mode, dirMode);
      break;
  }
}

const Writer kWriters[] = {Writer::Atomic, Writer::AtomicUnique, Writer::Stream, Writer::Direct};

TEST_F(File, WritesAndReadsBack) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
  const std::string contents[] = {"", "x", std::string("a\0b\n", 4), big};
  int n = 0;
  for (Writer w : kWriters) {
    for (const auto& c : contents) {
      SCOPED_TRACE(testing::Message() << "writer " << static_cast<int>(w) << " size " << c.size());
      std::string sub = "w" + std::to_string(n++);
      std::string path = P(sub + "/deep/f.bin");
      WriteWith(w, path, c, 0644, 0755);
      EXPECT_EQ(ReadFile(path), c);
      // Nothing but the file itself is left in its folder.
      EXPECT_EQ(Names(P(sub + "/deep")), std::set<std::string>{"f.bin"});
      // A second write replaces the first completely.
      WriteWith(w, path, "second", 0644, 0755);
      EXPECT_EQ(ReadFile(path), "second");
      EXPECT_EQ(Names(P(sub + "/deep")), std::set<std::string>{"f.bin"});
    }
  }
}

TEST_F(File, ModesHoldWhateverTheUmask) {
  // The test folder itself exists beforehand and keeps its mode.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  struct Modes {
    mode_t file, dir;
    const char *fileText, *dirText;
  };
  const Modes modes[] = {{0644, 0755, "644", "755"}, {0600, 0700, "600", "700"}};
  int n = 0;
  for (mode_t mask : {mode_t{077}, mode_t{000}}) {
    UmaskScope scope(mask);
    for (const auto& m : modes) {
      for (Writer w : kWriters) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask << " mode " << m.fileText << " writer "
                                        << static_cast<int>(w));
        std::string top = P("m" + std::to_string(n++));
        std::string path = top + "/a/b.json";
        WriteWith(w, path, "{}", m.file, m.dir);
        EXPECT_EQ(StatModes({path, top + "/a", top, dir_}),
                  (std::vector<std::string>{m.fileText, m.dirText, m.dirText, "711"}));
        // Replacing a file of another mode gives the mode asked for.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        WriteWith(w, path, "[]", m.file, m.dir);
        EXPECT_EQ(StatModes({path}), std::vector<std::string>{m.fileText});
      }
    }
  }
}

// One observed system call.
struct Call {
  std::string name;  // "openat", "fchmod", "fsync", "rename"
  std::string a, b;  // path or fd; second path or mode or flags
  std::string result;
};

// Splits "a, "b, c", 0644" into its arguments; quoted texts lose their
// quotes (strace escapes any quote inside them, which our paths never have).
std::vector<std::string> SplitArgs(std::string_view args) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',' && i + 1 < args.size() && args[i + 1] == ' ') {
      out.push_back(cur);
      cur.clear();
      ++i;
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Parses `strace -o` lines ("PID name(args)   = result ..."). renameat and
// renameat2 (used where there is no rename system call) read as "rename".
std::vector<Call> ParseStrace(const std::string& log) {
  std::vector<Call> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // strace pads the PID column, so the name starts after a run of blanks.
    size_t space = line.find(' ');
    size_t start = line.find_first_not_of(' ', space);
    size_t open = line.find('(');
    size_t eq = line.rfind(") ");
    if (space == std::string::npos || start == std::string::npos || open == std::string::npos ||
        eq == std::string::npos || open < start)
      continue;
    std::string name = line.substr(start, open - start);
    auto args = SplitArgs(std::string_view(line).substr(open + 1, eq - open - 1));
    size_t r = line.find("= ", eq);
    if (r == std::string::npos) continue;
    std::string result = line.substr(r + 2);
    result = result.substr(0, result.find(' '));
    if (name == "openat" && args.size() >= 3) {
      out.push_back({"openat", args[1], args[2], result});
    } else if ((name == "fchmod" && args.size() == 2) || (name == "fsync" && args.size() == 1)) {
      out.push_back({name, args[0], args.size() > 1 ? args[1] : "", result});
    } else if (name == "rename" && args.size() == 2) {
      out.push_back({"rename", args[0], args[1], result});
    } else if ((name == "renameat" || name == "renameat2") && args.size() >= 4) {
      out.push_back({"rename", args[1], args[3], result});
    }
  }
  return out;
}

// "<path>.tmp", or "<path>.tmp-<digits>" when unique.
bool IsTempOf(const std::string& name, const std::string& path, bool unique) {
  if (!unique) return name == path + ".tmp";
  std::string prefix = path + ".tmp-";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

TEST_F(File, StraceShowsTempSyncRenameThenFolderSync) {
  struct Case {
    const char* how;   // helper mode
    const char* cwd;   // where the helper runs ("" = the test folder)
    const char* path;  // as passed to the helper
    const char* dir;   // the folder it must sync
  };
  const Case cases[] = {
      {"fixed", "", "sub/one.json", "sub"},
      {"unique", "", "sub/two.json", "sub"},
      {"stream", "", "sub/three.json", "sub"},
      {"fixed", "rel", "r.json", "."},  // a bare name syncs "."
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.how << " " << c.path);
    std::string cwd = *c.cwd ? P(c.cwd) : dir_;
    fs::create_directories(cwd);
    // Absolute paths except for the bare-name case.
    std::string path = c.dir == std::string(".") ? c.path : cwd + "/" + c.path;
    std::string dir = c.dir == std::string(".") ? "." : cwd + "/" + c.dir;
    std::string log = P(std::string("strace-") + c.how + ".log");
    Shell("cd " + Quote(cwd) +
        // LeakSanitizer cannot run under ptrace (sanitizer builds only).
        " && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -s 4096 -o " + Quote(log) +
        " -e trace=openat,fchmod,fsync,?rename,?renameat,?renameat2 " + Quote(PELORIN_WRITE_ATOMIC) + " " +
        Quote(path) + " hello " + c.how);
    EXPECT_EQ(ReadFile(cwd + "/" + c.path), "hello");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    auto calls = ParseStrace(text.str());
    SCOPED_TRACE(text.str());

    const bool unique = std::string(c.how) == "unique";
    // Each step must come after the previous one; `at` is the last match.
    size_t i = 0, at = 0;
    auto next = [&](auto pred) {
      while (i < calls.size() && !pred(calls[i])) ++i;
      if (i == calls.size()) return false;
      at = i++;
      return true;
    };
    // 1. the temporary file beside the target is created
    ASSERT_TRUE(next([&](const Call& k) {
      return k.name == "openat" && IsTempOf(k.a, path, unique) &&
             k.b.find("O_CREAT") != std::string::npos && k.result != "-1";
    }));
    const std::string tmp = calls[at].a, tmpFd = calls[at].result;
    // 2. its mode is set on the descriptor
    ASSERT_TRUE(next([&](const Call& k) { return k.name == "fchmod" && k.a == tmpFd && k.b == "0644"; }));
    // 3. it reaches the disk
    ASSERT_TRUE(next([&](const Call& k) { return k.name == "fsync" && k.a == tmpFd && k.result == "0"; }));
    // 4. it is renamed onto the target
    ASSERT_TRUE(next([&](const Call& k) { return k.name == "rename" && k.a == tmp && k.b == path && k.result == "0"; }));
    // 5. the folder is opened and synced
    ASSERT_TRUE(next([&](const Call& k) {
      return k.name == "openat" && k.a == dir && k.b.find("O_DIRECTORY") != std::string::npos && k.result != "-1";
    }));
    const std::string dirFd = calls[at].result;
    ASSERT_TRUE(next([&](const Call& k) { return k.name == "fsync" && k.a == dirFd && k.result == "0"; }));
    // The target itself is never opened: it is only ever replaced.
    for (const auto& k : calls) EXPECT_FALSE(k.name == "openat" && k.a == path) << k.a;
  }
}

TEST_F(File, StaleFixedTempIsReplaced) {
  std::string path = P("config.json");
  WriteFileDirect(path + ".tmp", "garbage from a crashed save, longer than the new text", 0600);
  WriteFileAtomic(path, "{}", 0600, 0700);
  EXPECT_EQ(ReadFile(path), "{}");
  EXPECT_EQ(Names(dir_), std::set<std::string>{"config.json"});
}

// Sets a file size limit for the duration; writes past it fail with EFBIG
// instead of killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(File, FailedWriteLeavesOldFileAndNoTemp) {
  for (TempName temp : {TempName::Fixed, TempName::Unique}) {
    std::string path = P("roll.json");
    WriteFileAtomic(path, "old");
    std::string big(64 * 1024, 'n');
    try {
      FileSizeLimit limit(4096);
      WriteFileAtomic(path, big, 0644, 0755, temp);
      FAIL() << "write past the size limit succeeded";
    } catch (const PathError& e) {
      EXPECT_EQ(e.Op(), "write");
      EXPECT_EQ(e.Path().rfind(path + ".tmp", 0), 0u) << e.Path();
      EXPECT_NE(e.Text().find(": file too large"), std::string::npos) << e.Text();
    }
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(Names(dir_), std::set<std::string>{"roll.json"});
  }
}

TEST_F(File, FailedRenameRemovesTemp) {
  // A non-empty folder at the target's name cannot be replaced by a file.
  std::string path = P("frame.json");
  WriteFileDirect(path + "/keep", "k");
  try {
    WriteFileAtomic(path, "new");
    FAIL() << "rename onto a folder succeeded";
  } catch (const PathError& e) {
    EXPECT_EQ(e.Text(), "rename " + path + ".tmp " + path + ": is a directory");
  }
  EXPECT_EQ(Names(dir_), std::set<std::string>{"frame.json"});
  EXPECT_EQ(ReadFile(path + "/keep"), "k");
}

TEST_F(File, FolderThatIsAFileFails) {
  WriteFileDirect(P("plain"), "x");
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {P("plain/a.json"), "mkdir " + P("plain") + ": not a directory"},
      {P("plain/sub/a.json"), "mkdir " + P("plain") + ": not a directory"},
  };
  for (const auto& c : cases) {
    for (Writer w : kWriters) {
      try {
        WriteWith(w, c.path, "x", 0644, 0755);
        ADD_FAILURE() << c.path;
      } catch (const PathError& e) {
        EXPECT_EQ(e.Text(), c.text);
        EXPECT_EQ(e.Op(), "mkdir");
      }
    }
  }
  EXPECT_EQ(ReadFile(P("plain")), "x");
}

TEST_F(File, AtomicFileWithoutCommitLeavesTargetAlone) {
  std::string path = P("styles.json");
  WriteFileAtomic(path, "old");
  {
    AtomicFile f(path);
    f.Write("half of the new");
    EXPECT_TRUE(fs::exists(f.TempPath()));
  }  // destroyed without Commit
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(dir_), std::set<std::string>{"styles.json"});

  AtomicFile f(path, 0644, 0755, TempName::Unique);
  f.Write("abc");
  f.Abort();
  f.Abort();  // harmless twice
  EXPECT_FALSE(fs::exists(f.TempPath()));
  EXPECT_THROW(f.Write("more"), PathError);
  EXPECT_THROW(f.Commit(), PathError);
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(dir_), std::set<std::string>{"styles.json"});
}

TEST_F(File, UniqueTempNamesDifferAndRacingWritersLeaveOneWholeFile) {
  std::string path = P("mask.msk");
  AtomicFile a(path, 0644, 0755, TempName::Unique), b(path, 0644, 0755, TempName::Unique);
  EXPECT_NE(a.TempPath(), b.TempPath());
  EXPECT_TRUE(IsTempOf(a.TempPath(), path, true)) << a.TempPath();
  a.Abort();
  b.Abort();

  // Each writer's content is long and distinct; the final file must be one
  // of them whole.
  constexpr int kThreads = 4;
  std::vector<std::string> texts;
  for (int t = 0; t < kThreads; ++t) texts.push_back(std::string(200000, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) WriteFileAtomic(path, texts[t], 0644, 0755, TempName::Unique);
    });
  }
  for (auto& th : threads) th.join();
  std::string got = ReadFile(path);
  EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end());
  EXPECT_EQ(Names(dir_), std::set<std::string>{"mask.msk"});
}

TEST_F(File, ReadFileErrorsReadLikeGo) {
  try {
    ReadFile(P("missing"));
    FAIL();
  } catch (const PathError& e) {
    EXPECT_EQ(e.Text(), "open " + P("missing") + ": no such file or directory");
    EXPECT_TRUE(Is(e, ErrNotExist));
  }
  try {
    ReadFile(dir_);
    FAIL();
  } catch (const PathError& e) {
    EXPECT_EQ(e.Text(), "read " + dir_ + ": is a directory");
  }
  // Files whose size is not known beforehand are read whole too.
  EXPECT_FALSE(ReadFile("/proc/self/comm").empty());
}

// ReadFileBytes reads exactly what ReadFile reads: files of known size
// around the first buffer's edge, and a pipe, whose size is not known, so
// the buffer grows (and must keep what it held) several times.
TEST_F(File, ReadFileBytesMatchesReadFile) {
  auto text = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
  };
  for (size_t n : {0, 1, 511, 512, 513, 100000}) {
    const std::string path = P("f" + std::to_string(n));
    WriteFileDirect(path, text(n));
    const FileBytes got = ReadFileBytes(path);
    ASSERT_EQ(got.size, n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data.get()), got.size), ReadFile(path)) << n;
    EXPECT_EQ(got.Span().size(), n);
  }
  const std::string fifo = P("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string want = text(5000);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(want.data(), static_cast<std::streamsize>(want.size()));
  });
  const FileBytes got = ReadFileBytes(fifo);
  writer.join();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data.get()), got.size), want);
  try {
    ReadFileBytes(P("missing"));
    FAIL();
  } catch (const PathError& e) {
    EXPECT_EQ(e.Text(), "open " + P("missing") + ": no such file or directory");
  }
}

// FileAt reads any piece of a file at its offset, the last byte included;
// a piece past the end (a file that shrank) is an unexpected end, and a
// missing file or a folder fails as the whole-file reads do.
TEST_F(File, FileAtReadsPiecesAtOffsets) {
  std::string text(70000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 13 + i / 256);
  const std::string path = P("pieces");
  WriteFileDirect(path, text);
  const FileAt f(path);
  EXPECT_TRUE(f.Regular());
  EXPECT_EQ(f.Size(), text.size());
  struct Piece {
    uint64_t off;
    size_t n;
  };
  for (const Piece& p : {Piece{0, 0}, Piece{0, 1}, Piece{0, 70000}, Piece{69999, 1}, Piece{4095, 4098}, Piece{70000, 0}}) {
    std::string got(p.n, '\x7f');
    f.ReadAt(p.off, got.data(), p.n);
    EXPECT_EQ(got, text.substr(static_cast<size_t>(p.off), p.n)) << p.off << " " << p.n;
  }
  std::string buf(2, '\0');
  EXPECT_EQ(testutil::errorText([&] { f.ReadAt(69999, buf.data(), 2); }), "unexpected EOF");
  EXPECT_EQ(testutil::errorText([&] { FileAt missing(P("missing")); }),
            "open " + P("missing") + ": no such file or directory");
  const FileAt folder(dir_);
  EXPECT_FALSE(folder.Regular());
  EXPECT_EQ(testutil::errorText([&] { folder.ReadAt(0, buf.data(), 1); }), "read " + dir_ + ": is a directory");
}

TEST_F(File, MkdirAll) {
  UmaskScope scope(077);
  MkdirAll(P("x/y/z/"), 0755);
  MkdirAll(P("x/y/z"), 0700);  // exists: left as it is
  EXPECT_EQ(StatModes({P("x"), P("x/y"), P("x/y/z")}), (std::vector<std::string>{"755", "755", "755"}));
  MkdirAll(P("x//w"), 0755);
  EXPECT_TRUE(fs::is_directory(P("x/w")));
}

}  // namespace
}  // namespace pelorin::base
