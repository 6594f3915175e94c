/*
 * Decodes and encodes percent escapes, normalises paths and splits query strings. Both public
 * decoders share unescape and differ only in whether '+' becomes a space; ParseQuery runs the
 * query variant on each key and value after splitting, so an escaped '&' or '=' stays data.
 * CleanPath works on the text as given and decodes nothing.
 */
#include "http/url.h"

#include <vector>

namespace pelorin::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, 'A'. A
      // bad escape fails the whole string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Bytes outside this set get escaped, among them '%', '?', '#', space and everything above ASCII.
// Since '%' is escaped too, PathUnescape restores the original bytes.
bool shouldKeep(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/': case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string PathEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (shouldKeep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Always returns a path with a leading slash. "/a/./b/../c/" becomes "/a/c/": "." is skipped, ".."
// pops "b", and the final slash is put back.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  // Resolve elements on a stack of segments.
  std::vector<std::string_view> parts;
  // The segments are views into in, so in must stay alive and unchanged until out is built.
  std::string_view rest(in);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == '/') i++;
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a" and the result can't climb
      // above "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (in.back() == '/') out.push_back('/');
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Checked before decoding: a key with a literal ';' drops the pair, while "%3B" passes and is
    // decoded.
    if (k.find(';') != std::string_view::npos) continue;
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    // A bad escape loses only its own pair; the rest of the query is still parsed.
    if (!key || !value) continue;
    out.emplace(std::move(*key), std::move(*value));  // emplace keeps the first
  }
  return out;
}

}  // namespace pelorin::http
