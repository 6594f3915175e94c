/*
 * Reads a multipart/form-data body as a stream, one part at a time, without holding a whole part
 * in memory. MultipartBoundary takes the boundary from the request's Content-Type, and a
 * MultipartReader built with it alternates between NextPart, which parses a part's headers, and
 * Read, which hands out its content. Both work on one buffer that fill tops up from the body, and
 * state_ records whether the reader is before the first boundary, inside a part, just past a
 * delimiter or finished. ParseMediaType serves both Content-Type and each part's
 * Content-Disposition.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/format.h"
#include "http/url.h"

namespace pelorin::http {

const base::Error ErrNotMultipart = base::Error::Sentinel("request Content-Type isn't multipart/form-data");
const base::Error ErrMissingBoundary = base::Error::Sentinel("no multipart boundary param in Content-Type");

namespace {

bool tokenChar(char c) {
  // The range test comes first because strchr would also match a zero byte, as the end of its
  // string. Bytes of 128 and above fail it whether char is signed or not.
  return c > ' ' && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

// Cuts the longest run of token characters off the front of s. An empty result means s did not
// start with one, and s is then unchanged.
std::string_view token(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && tokenChar(s[i])) i++;
  auto t = s.substr(0, i);
  s.remove_prefix(i);
  return t;
}

// A token or a quoted string; false when neither is there.
bool value(std::string_view& s, std::string& out) {
  if (!s.empty() && s[0] == '"') {
    out.clear();
    for (size_t i = 1; i < s.size(); i++) {
      char c = s[i];
      if (c == '"') {
        s.remove_prefix(i + 1);
        return true;
      }
      // A backslash makes the next byte literal, so \" does not end the string: "a\"b" in quotes
      // yields a"b.
      if (c == '\\' && i + 1 < s.size()) c = s[++i];
      out.push_back(c);
    }
    return false;
  }
  auto t = token(s);
  if (t.empty()) return false;
  out = std::string(t);
  return true;
}

// charset'language'percent-encoded; only UTF-8 and US-ASCII are decoded.
bool decode2231(std::string_view v, bool first, std::string& out) {
  // Only the first piece carries the charset and language; later pieces are just percent-encoded
  // text. For example UTF-8''a%20b gives "a b", with the language left empty.
  if (first) {
    size_t a = v.find('\'');
    if (a == std::string_view::npos) return false;
    size_t b = v.find('\'', a + 1);
    if (b == std::string_view::npos) return false;
    std::string cs = lower(v.substr(0, a));
    if (cs != "utf-8" && cs != "us-ascii") return false;
    v = v.substr(b + 1);
  }
  auto d = QueryUnescape(v);  // "+" does not occur in a token; %XX is what matters
  if (!d) return false;
  out = *d;
  return true;
}

}  // namespace

// Returns false on any syntax error. out.params is filled only after the whole text has parsed,
// but out.type may already be set by then, so callers must not use out after a failure.
bool ParseMediaType(std::string_view s, MediaType& out) {
  out = MediaType();
  size_t semi = s.find(';');
  std::string_view type = s.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  skipSpace(type);
  // t is walked to check the syntax while type keeps the full text. The slash is optional, because
  // Content-Disposition values such as "form-data" come through here too.
  std::string_view t = type;
  if (token(t).empty()) return false;
  if (!t.empty()) {
    if (t[0] != '/') return false;
    t.remove_prefix(1);
    if (token(t).empty() || !t.empty()) return false;
  }
  out.type = lower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
  std::map<std::string, std::string> plain;
  std::map<std::string, std::map<int, std::pair<bool, std::string>>> pieces;  // name -> n -> (encoded, text)
  while (true) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest[0] != ';') return false;
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string key = lower(token(rest));
    if (key.empty()) return false;
    skipSpace(rest);
    if (rest.empty() || rest[0] != '=') return false;
    rest.remove_prefix(1);
    skipSpace(rest);
    std::string v;
    if (!value(rest, v)) return false;
    size_t star = key.find('*');
    if (star == std::string::npos) {
      if (!plain.emplace(key, v).second) return false;  // duplicate parameter
      continue;
    }
    std::string base = key.substr(0, star);
    std::string_view tail = std::string_view(key).substr(star);
    if (tail == "*") {
      // "name*=" is a whole encoded value, stored as piece 0 so that the joining loop below
      // handles it like a numbered one.
      pieces[base][0] = {true, v};
      continue;
    }
    tail.remove_prefix(1);  // "*"
    bool encoded = !tail.empty() && tail.back() == '*';
    if (encoded) tail.remove_suffix(1);
    // At most three digits, so stoi cannot overflow or throw.
    if (tail.empty() || tail.size() > 3 || !std::all_of(tail.begin(), tail.end(), ::isdigit)) return false;
    if (tail.size() > 1 && tail[0] == '0') return false;
    pieces[base][std::stoi(std::string(tail))] = {encoded, v};
  }
  // Plain values go in first, so a "filename*" that decodes replaces a plain "filename", and one
  // that fails to decode leaves the plain value standing.
  for (auto& [k, v] : plain) out.params[k] = v;
  for (auto& [name, parts] : pieces) {
    std::string joined;
    bool ok = true;
    // Pieces are joined from 0 up to the first gap, whatever order they arrived in: 0, 1 and 3
    // give only 0 and 1. For example filename*0*=utf-8''a%20 and filename*1="b.jpg" give "a
    // b.jpg".
    for (int n = 0; ok; n++) {
      auto it = parts.find(n);
      if (it == parts.end()) break;
      std::string piece;
      if (it->second.first) {
        ok = decode2231(it->second.second, n == 0, piece);
      } else {
        piece = it->second.second;
      }
      joined += piece;
    }
    if (ok && parts.count(0)) out.params[name] = joined;
  }
  return true;
}

std::string MultipartBoundary(const Request& r) {
  std::string ct = r.header.Get("Content-Type");
  MediaType mt;
  if (ct.empty() || !ParseMediaType(ct, mt) || mt.type != "multipart/form-data") throw ErrNotMultipart;
  auto it = mt.params.find("boundary");
  if (it == mt.params.end()) throw ErrMissingBoundary;
  return it->second;
}

// Keeps the last path element and ignores trailing slashes: "a/b/" gives "b", "///" gives "/" and
// empty text gives ".".
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return p.empty() ? std::string("/") : std::string(p);
}

MultipartReader::MultipartReader(Body& body, std::string boundary)
    : body_(body), dashBoundary_("--" + boundary), delim_("\r\n--" + boundary) {}

// Drops the consumed bytes and appends one read from the body. This moves the buffer, so a view
// from window() is dead after the call and the loops take a new one on each pass. False means the
// body has ended, and it stays that way.
bool MultipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[64 << 10];
  size_t n = body_.Read(chunk, sizeof chunk);
  buf_.append(chunk, n);
  if (n == 0) eof_ = true;
  return n > 0;
}

bool MultipartReader::NextPart(Part& part) {
  // The caller may leave a part half read. The rest is read and thrown away here, so that the
  // reader stands just past the next delimiter.
  if (state_ == State::InPart) {
    char sink[16384];
    while (Read(sink, sizeof sink) > 0) {
    }
  }
  if (state_ == State::Done) return false;
  if (state_ == State::Start) {
    // Skip the preamble up to the first boundary, which may open the body
    // without a line end before it.
    for (;;) {
      auto w = window();
      if (w.size() >= dashBoundary_.size() && w.substr(0, dashBoundary_.size()) == dashBoundary_) {
        consume(dashBoundary_.size());
        break;
      }
      size_t i = w.find(delim_);
      if (i != std::string_view::npos) {
        consume(i + delim_.size());
        break;
      }
      // Keeps one byte less than a full delimiter, in case its beginning has arrived and the rest
      // comes with the next read. For boundary "b" the delimiter is 5 bytes long, so 4 are kept.
      if (w.size() >= delim_.size()) consume(w.size() - delim_.size() + 1);
      if (!fill()) throw base::Error("multipart: NextPart: EOF");
    }
  }
  // After "--boundary": "--" ends the body; else padding and a line end.
  while (window().size() < 2 && fill()) {
  }
  if (window().substr(0, 2) == "--") {
    state_ = State::Done;
    return false;
  }
  for (;;) {
    auto w = window();
    size_t i = 0;
    while (i < w.size() && (w[i] == ' ' || w[i] == '\t')) i++;
    if (i + 2 <= w.size()) {
      if (w.substr(i, 2) != "\r\n") throw base::Error("multipart: NextPart: boundary line is malformed");
      consume(i + 2);
      break;
    }
    // Bounds the padding, which would otherwise let the buffer grow for as long as blanks arrive.
    if (i > 4096) throw base::Error("multipart: NextPart: boundary line is malformed");
    if (!fill()) throw base::Error("multipart: NextPart: unexpected EOF");
  }
  // The part's header block, up to an empty line.
  size_t end;
  for (;;) {
    auto w = window();
    // A line end right here means a part without headers; the search for a double line end would
    // run on into its content.
    if (w.substr(0, 2) == "\r\n") {
      end = 0;
      break;
    }
    end = w.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 <= kMaxPartHeader) {
      // Leaves the last header's line end inside the block. "A: b" has its double line end at 4,
      // so end becomes 6 and the consume of end + 2 below also takes the empty line.
      end += 2;
      break;
    }
    if (w.size() > kMaxPartHeader) throw base::Error("multipart: NextPart: message too large");
    if (!fill()) throw base::Error("multipart: NextPart: unexpected EOF");
  }
  part = Part();
  std::string_view block = window().substr(0, end);
  while (!block.empty()) {
    size_t le = block.find("\r\n");
    std::string_view line = block.substr(0, le);
    block = le == std::string_view::npos ? std::string_view() : block.substr(le + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      throw base::Errorf("multipart: NextPart: malformed MIME header line: %s", line);
    std::string_view v = line.substr(colon + 1);
    skipSpace(v);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    part.header.Add(line.substr(0, colon), v);
  }
  // Must follow the parsing, because block and line are views into the window.
  consume(end + 2);
  MediaType cd;
  // A part with no usable Content-Disposition is still returned, with both names left as they are
  // in a new Part.
  if (ParseMediaType(part.header.Get("Content-Disposition"), cd)) {
    if (cd.type == "form-data") part.formName = cd.params["name"];
    auto it = cd.params.find("filename");
    // Clients may send a path here; only its last element is kept. An empty filename is treated
    // like none.
    if (it != cd.params.end() && !it->second.empty()) part.fileName = BaseName(it->second);
  }
  state_ = State::InPart;
  return true;
}

// Returns 0 at the end of the part, and also when n is 0 or no part is open, so loops over it must
// pass a non-empty buffer. A count below n does not mean the end. A body that stops without a
// closing delimiter throws.
size_t MultipartReader::Read(char* out, size_t n) {
  if (state_ != State::InPart || n == 0) return 0;
  for (;;) {
    auto w = window();
    size_t from = 0;
    while (true) {
      size_t i = w.find(delim_, from);
      if (i == std::string_view::npos) break;
      // The delimiter counts only when "--", padding or a line end follows;
      // otherwise the text is part of the content.
      size_t after = i + delim_.size();
      if (after >= w.size()) {
        if (eof_) throw base::Error("multipart: NextPart: unexpected EOF");
        // The content before the possible delimiter is certain, so it goes out first. The next
        // call finds the delimiter at index 0 and reads on to see which byte follows it.
        if (i > 0) {
          size_t k = std::min(i, n);
          std::memcpy(out, w.data(), k);
          consume(k);
          return k;
        }
        break;  // need more bytes to decide
      }
      char c = w[after];
      if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (i == 0) {
          // The byte after the delimiter stays in the buffer: NextPart needs it to tell the final
          // "--" from a line end.
          consume(delim_.size());
          state_ = State::AfterDelimiter;
          return 0;
        }
        size_t k = std::min(i, n);
        std::memcpy(out, w.data(), k);
        consume(k);
        return k;
      }
      // A false match, such as "--bx" for boundary "b", is content; the search goes on one byte
      // further.
      from = i + 1;
    }
    // No delimiter here: all but a possible delimiter start is content.
    size_t safe = w.size() >= delim_.size() ? w.size() - delim_.size() : 0;
    if (from > safe) safe = std::min(from, w.size());
    if (safe > 0) {
      size_t k = std::min(safe, n);
      std::memcpy(out, w.data(), k);
      consume(k);
      return k;
    }
    if (!fill()) throw base::Error("multipart: NextPart: unexpected EOF");
  }
}

}  // namespace pelorin::http
