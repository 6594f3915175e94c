// Small helpers shared by the raw decoder tests: byte views of fixture
// strings, the text or identity of the error an action throws, and the
// output of an outside tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace pelorin::raw::testing {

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

// The standard output of a shell command ("" when it cannot start).
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace pelorin::raw::testing
