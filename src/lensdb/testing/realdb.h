// The Debian package of the Lensfun database (liblensfun-data-v1) for tests
// and benchmarks: its XML files, and a database read from them. Test and
// benchmark code only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lensdb/lensdb.h"

namespace pelorin::lensdb::testing {

// The package's XML files as `dpkg -L` lists them, sorted; empty when the
// package is not installed.
inline std::vector<std::string> DebianFiles() {
  std::vector<std::string> files;
  FILE* p = popen("dpkg -L liblensfun-data-v1 2>/dev/null", "r");
  if (p == nullptr) return files;
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.size() > 4 && s.ends_with(".xml")) files.push_back(s);
  }
  pclose(p);
  std::sort(files.begin(), files.end());
  return files;
}

// The folder that holds them ("" when none).
inline std::string DebianFolder() {
  const auto files = DebianFiles();
  if (files.empty()) return "";
  return files.front().substr(0, files.front().rfind('/'));
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A database of the given files read in turn (ParseXML throws on a damaged
// one).
inline DB LoadFiles(const std::vector<std::string>& files) {
  DB db;
  for (const auto& f : files) db.ParseXML(ReadAll(f), BaseName(f));
  return db;
}

}  // namespace pelorin::lensdb::testing
