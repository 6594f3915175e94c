// Helpers shared by the tests of every library: a scratch folder, whole-file
// reads and writes, byte views, the error an action throws, and running
// outside tools. Test code only; nothing here is linked into the program.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/error.h"

namespace pelorin::testutil {

// A fresh folder under the system's temporary folder, removed with the
// object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorin-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The committed expectation at path for a golden-file test; with
// PELORIN_UPDATE_GOLDEN set in the environment the file is first rewritten
// with got (review the diff before committing it).
inline std::string golden(const std::string& path, const std::string& got) {
  if (std::getenv("PELORIN_UPDATE_GOLDEN") != nullptr) writeFile(path, got);
  return readFile(path);
}

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The text of the Error fn throws, or "" when it throws none.
inline std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

// Whether fn throws an Error with want's identity.
inline bool isError(const std::function<void()>& fn, const base::Error& want) {
  try {
    fn();
  } catch (const base::Error& e) {
    return base::Is(e, want);
  }
  return false;
}

inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command line; returns its exit status.
inline int run(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The standard output of a shell command line ("" when it cannot start).
inline std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Polls cond every 5 ms until it holds; false when it still does not after
// limit. For results other threads deliver, never for timing.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Switches LC_NUMERIC to a German locale (decimal comma) for its lifetime,
// building the locale with localedef into a scratch folder when the system
// has none. ok() is false when it could not switch; callers then skip.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    if (!haveTool("localedef")) return;
    if (run("localedef -i de_DE -f UTF-8 " + dir_.path() + "/de_DE.UTF-8 >/dev/null 2>&1") != 0) return;
    const char* old = std::getenv("LOCPATH");
    hadLocPath_ = old != nullptr;
    if (old) savedLocPath_ = old;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    ok_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaDecimalLocale() {
    std::setlocale(LC_NUMERIC, "C");
    if (hadLocPath_) {
      ::setenv("LOCPATH", savedLocPath_.c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
  bool hadLocPath_ = false;
  std::string savedLocPath_;
};

}  // namespace pelorin::testutil
