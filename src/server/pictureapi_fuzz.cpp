// Feeds arbitrary original names to the download header builder. A name is
// refused exactly when it holds a control character; an accepted one gives
// a header value without control characters whose quoted name and
// percent-encoded name both read back as the original bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/pictureapi.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  bool control = false;
  for (unsigned char c : name) control = control || c < 0x20 || c == 0x7f;
  const auto v = pelorin::server::attachment(name);
  if (v.has_value() == control) __builtin_trap();
  if (!v) return 0;
  for (unsigned char c : *v) {
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  // attachment; filename="<quoted>"; filename*=UTF-8''<encoded>
  const std::string_view s = *v;
  constexpr std::string_view head = "attachment; filename=\"";
  if (s.substr(0, head.size()) != head) __builtin_trap();
  std::string quoted;
  size_t i = head.size();
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
    if (i >= s.size()) __builtin_trap();
    quoted += s[i];
  }
  if (quoted != name) __builtin_trap();
  constexpr std::string_view mid = "\"; filename*=UTF-8''";
  if (s.substr(i, mid.size()) != mid) __builtin_trap();
  std::string decoded;
  for (i += mid.size(); i < s.size(); ++i) {
    if (s[i] != '%') {
      decoded += s[i];
      continue;
    }
    if (i + 2 >= s.size()) __builtin_trap();
    const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) __builtin_trap();
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (decoded != name) __builtin_trap();
  return 0;
}
