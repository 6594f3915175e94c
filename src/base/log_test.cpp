/*
 * Drives the process-wide logger into scratch files and a socket pair, then reads back what
 * arrived. The logger is shared state, so the LogTest teardown points it back at standard error
 * before the scratch folder goes. HasPrefix recognises the 20-character time stamp, which is why
 * messages are cut out with substr(20). The last two tests use many threads, one checking message
 * boundaries and order, the other counting lines across file switches.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace pelorin::base {
namespace {

namespace fs = std::filesystem;

// "2006/01/02 15:04:05 " at the start of a line. (std::regex is avoided: GCC
// 12 warns inside it under the sanitizers.)
bool HasPrefix(std::string_view line) {
  // A d stands for any digit and other characters must match themselves, so only the shape is
  // checked: "9999/99/99 99:99:99 " would pass too.
  constexpr std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const bool ok = form[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pelorin-log-test-" + std::to_string(getpid()));
    // The folder is only removed, not made: SetLogFile has to create it, which lets a test check
    // the mode it gets.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    SetLogOutput(2);
    fs::remove_all(dir_);
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
  }
  static int Mode(const fs::path& p) {
    struct stat st {};
    // Zeroed, so a path that stat cannot find yields mode 0 and fails the comparison.
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(LogTest, FileModesAppendAndLineForm) {
  // The strictest and the loosest mask must both end in the same modes; with 000 nothing is
  // stripped, so 0700 and 0600 come from the logger itself.
  for (mode_t mask : {mode_t{077}, mode_t{000}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir_);
    const mode_t old = umask(mask);
    const fs::path path = dir_ / "conf" / "pelorin.log";
    SetLogFile(path.string());
    umask(old);
    EXPECT_EQ(Mode(dir_), 0700);
    EXPECT_EQ(Mode(dir_ / "conf"), 0700);
    EXPECT_EQ(Mode(path), 0600);

    Logf("Pelorin AI %s starting", "1.0.12");
    LogLine("already ends\n");
    Logf("%d frames, %q", 3, "a b");
    // Reopening appends.
    SetLogFile(path.string());
    LogLine("two\nlines");
    const auto lines = Lines(Read(path));
    // Three messages, then one holding a line end, make 3 + 2 lines. The fifth has no stamp
    // because a stamp goes before a message, not before every line in it.
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i : {0, 1, 2, 3}) EXPECT_TRUE(HasPrefix(lines[i])) << lines[i];
    EXPECT_EQ(lines[0].substr(20), "Pelorin AI 1.0.12 starting");
    EXPECT_EQ(lines[1].substr(20), "already ends");
    EXPECT_EQ(lines[2].substr(20), "3 frames, \"a b\"");
    EXPECT_EQ(lines[3].substr(20), "two");
    EXPECT_EQ(lines[4], "lines");
  }
}

TEST_F(LogTest, PrefixIsLocalTime) {
  setenv("TZ", "Asia/Kathmandu", 1);  // +05:45, far from any test machine's zone
  tzset();
  const fs::path path = dir_ / "pelorin.log";
  SetLogFile(path.string());
  const Time before = Time::Now();
  LogLine("x");
  const Time after = Time::Now();
  const std::string line = Read(path);
  ASSERT_GE(line.size(), 20u);
  const std::string stamp = line.substr(0, 19);
  auto form = [](const Time& t) {
    std::string s = t.FormatEXIF();  // "2006:01:02 15:04:05" -> "2006/01/02 15:04:05"
    s[4] = '/';
    s[7] = '/';
    return s;
  };
  // The clock may tick to the next second around the LogLine call, so either reading counts.
  EXPECT_TRUE(stamp == form(before) || stamp == form(after)) << stamp;
  unsetenv("TZ");
  tzset();
}

TEST_F(LogTest, FailedOpenKeepsTheOldOutput) {
  const fs::path path = dir_ / "pelorin.log";
  SetLogFile(path.string());
  // A plain file now sits where the next path needs a folder, so SetLogFile throws before it
  // reaches Switch.
  WriteFileDirect((dir_ / "file").string(), "x");
  EXPECT_THROW(SetLogFile((dir_ / "file" / "pelorin.log").string()), PathError);
  LogLine("still here");
  const auto lines = Lines(Read(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "still here");
}

TEST_F(LogTest, InternalErrorLogsValueAndStack) {
  const fs::path path = dir_ / "pelorin.log";
  SetLogFile(path.string());
  internalError(Error("index out of range"));
  internalError(std::runtime_error("bad thing"));
  internalError(7);
  const std::string text = Read(path);
  const auto lines = Lines(text);
  std::vector<std::string> heads;
  for (const auto& l : lines) {
    if (HasPrefix(l)) heads.push_back(l.substr(20));
  }
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0], "internal error: index out of range");
  EXPECT_EQ(heads[1], "internal error: bad thing");
  EXPECT_EQ(heads[2], "internal error: 7");
  // Each head is followed by backtrace_symbols frames ("binary(name+0x1a)
  // [0x5566]"), at least the test body and the test runner's.
  int frames = 0;
  // Starts past the first head. Each later head checks the frames counted for the one before it,
  // and the check after the loop covers the last.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (HasPrefix(lines[i])) {
      EXPECT_GE(frames, 2);
      frames = 0;
      continue;
    }
    EXPECT_TRUE(lines[i].back() == ']' && lines[i].find(" [0x") != std::string::npos) << lines[i];
    ++frames;
  }
  EXPECT_GE(frames, 2);
  // Stack ends in a line end already, so a blank line would mean LogLine had added a second.
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

// Every message is exactly one write(2): over a SOCK_SEQPACKET socket each
// write arrives as one packet, so each packet must be one whole line.
TEST_F(LogTest, OneWritePerLineFromManyThreads) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  SetLogOutput(sv[0]);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::string> packets;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      packets.emplace_back(buf, static_cast<size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  const std::string filler(300, 'x');
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Logf("thread %d line %d %s", t, i, filler);
    });
  }
  for (auto& w : writers) w.join();
  SetLogOutput(2);
  // Makes recv return 0 once the queued packets are read, so the reader leaves its loop and can be
  // joined.
  shutdown(sv[0], SHUT_WR);
  reader.join();
  close(sv[0]);
  close(sv[1]);
  ASSERT_EQ(packets.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& p : packets) {
    ASSERT_TRUE(HasPrefix(p)) << p;
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(p.c_str() + 20, "thread %d line %d %n", &t, &i, &used), 2) << p;
    ASSERT_TRUE(t >= 0 && t < kThreads) << p;
    EXPECT_EQ(p.substr(20 + used), filler + "\n");
    // Each thread's lines arrive in its own order.
    EXPECT_EQ(i, next[t]++);
  }
}

// Threads writing to the log file while it is switched between files (TSan):
// no line is torn and none is lost.
TEST_F(LogTest, ConcurrentWritersAndSwitches) {
  const fs::path a = dir_ / "a.log";
  const fs::path b = dir_ / "b.log";
  SetLogFile(a.string());
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) Logf("w%d %d", t, i);
    });
  }
  go = true;
  // Even steps open b and odd ones a, so both files are reopened many times and must keep their
  // earlier lines.
  for (int i = 0; i < 20; ++i) SetLogFile((i % 2 == 0 ? b : a).string());
  for (auto& w : writers) w.join();
  SetLogOutput(2);
  size_t total = 0;
  for (const auto& p : {a, b}) {
    for (const auto& l : Lines(Read(p))) {
      int t = -1, i = -1, used = 0;
      // The message must end exactly where the line does: "w3 12" gives used 5 on a 25-character
      // line, while two messages run together would leave characters over.
      EXPECT_TRUE(HasPrefix(l) && std::sscanf(l.c_str() + 20, "w%d %d%n", &t, &i, &used) == 2 &&
                  static_cast<size_t>(used) == l.size() - 20)
          << l;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace pelorin::base
