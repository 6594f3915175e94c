// JSON text output with Go's encoding/json rules: number text, string
// escaping, and the layout of json.MarshalIndent(v, "", "  ").
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/floattext.h"
#include "base/json.h"
#include "base/json_internal.h"

namespace pelorin::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are inside a string: everything
// printable except the quote, the backslash and the HTML-sensitive <, >, &.
constexpr bool SafeAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

// Appends the bytes of a string's content (escaped = false: raw text;
// escaped = true: the inside of a JSON string token, whose escapes are kept).
// <, >, & and U+2028/U+2029 become \u escapes; invalid UTF-8 becomes \ufffd.
void AppendStringBody(std::string& out, std::string_view s, bool keepEscapes) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (SafeAscii(c) || (keepEscapes && (c == '\\' || c == '"'))) {
        if (keepEscapes && c == '\\') {
          i += 2;  // an escape pair of a checked token: copied as it is
        } else {
          ++i;
        }
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendEscapedAscii(out, c);
      run = ++i;
      continue;
    }
    int len = internal::Utf8Length(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + run, i - run);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
      continue;
    }
    i += static_cast<size_t>(len);
  }
  out.append(s.data() + run, n - run);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendStringBody(out, s, false);
  out += '"';
}

// Go's float text: shortest digits, fixed form for 1e-6 <= |x| < 1e21
// (thresholds compared at the float's own precision), else exponent form
// with "e-7" rather than "e-07" and "e+21".
template <class F>
void AppendFloat(std::string& out, F x) {
  if (std::isnan(x)) throw Error("json: unsupported value: NaN");
  if (std::isinf(x)) throw Error(x > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  F a = std::fabs(x);
  // Fast path: std::to_chars' shortest text is Go's whenever it picks the
  // fixed form for a value whose integer part is exact (below 2^53, or 2^24
  // for float32); larger integers it writes exactly where Go writes the
  // shortest digits and zeros ("18446744073709552000").
  constexpr F kExact = std::is_same_v<F, float> ? F(16777216) : F(9007199254740992.0);
  if (a < kExact && (a == 0 || a >= static_cast<F>(1e-6))) {
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    if (std::find(buf, r.ptr, 'e') == r.ptr) {
      out.append(buf, r.ptr);
      return;
    }
  }
  char d[kMaxShortestDigits];
  int point = 0;
  int n = ShortestDigits(x, d, point);
  if (std::signbit(x)) out += '-';
  bool exp = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  if (!exp) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out.append(d, static_cast<size_t>(n));
    } else if (point >= n) {
      out.append(d, static_cast<size_t>(n));
      out.append(static_cast<size_t>(point - n), '0');
    } else {
      out.append(d, static_cast<size_t>(point));
      out += '.';
      out.append(d + point, static_cast<size_t>(n - point));
    }
    return;
  }
  out += d[0];
  if (n > 1) {
    out += '.';
    out.append(d + 1, static_cast<size_t>(n - 1));
  }
  int e = point - 1;
  out += 'e';
  out += e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  // Go writes at least two exponent digits and then trims "e-07" to "e-7".
  if (e < 10 && point - 1 > 0) out += '0';
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

}  // namespace

bool FoldEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// ----- Encoder -----

void Encoder::Newline() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * static_cast<size_t>(width_), ' ');
}

// Separates a value from what came before it in its container.
void Encoder::Prefix() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_) out_ += ',';
    if (indent_) Newline();
  }
  first_ = false;
}

void Encoder::Null() {
  Prefix();
  out_ += "null";
}

void Encoder::Bool(bool b) {
  Prefix();
  out_ += b ? "true" : "false";
}

void Encoder::Int(int64_t v) {
  Prefix();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::Uint(uint64_t v) {
  Prefix();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::Float64(double v) {
  Prefix();
  AppendFloat(out_, v);
}

void Encoder::Float32(float v) {
  Prefix();
  AppendFloat(out_, v);
}

void Encoder::String(std::string_view s) {
  Prefix();
  AppendQuoted(out_, s);
}

void Encoder::Base64(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Prefix();
  out_ += '"';
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out_ += kAlphabet[v >> 18];
    out_ += kAlphabet[(v >> 12) & 63];
    out_ += kAlphabet[(v >> 6) & 63];
    out_ += kAlphabet[v & 63];
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out_ += kAlphabet[v >> 18];
    out_ += kAlphabet[(v >> 12) & 63];
    out_ += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out_ += '=';
  }
  out_ += '"';
}

void Encoder::BeginObject() {
  Prefix();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Encoder::QuotedKey(std::string_view quoted) {
  if (!first_) out_ += ',';
  if (indent_) Newline();
  first_ = false;
  out_ += quoted;
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Encoder::Key(std::string_view key) {
  if (!first_) out_ += ',';
  if (indent_) Newline();
  first_ = false;
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Encoder::EndObject() {
  --depth_;
  if (!first_ && indent_) Newline();
  out_ += '}';
  first_ = false;
}

void Encoder::BeginArray() {
  Prefix();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Encoder::EndArray() {
  --depth_;
  if (!first_ && indent_) Newline();
  out_ += ']';
  first_ = false;
}

// Go compacts a RawMessage (keeping its number text and escapes) and then
// indents it with the rest, so the value is re-laid out token by token.
void Encoder::Raw(std::string_view text) {
  size_t end;
  try {
    end = internal::Scan(text, internal::ScanMode::Whole);
  } catch (const Error& e) {
    throw Error("json: error calling MarshalJSON for type json.RawMessage: " + e.Text());
  }
  text = text.substr(0, end);
  std::vector<bool> inObject;  // per open container: object or array
  bool expectKey = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (internal::IsSpace(static_cast<unsigned char>(c)) || c == ',' || c == ':') {
      if (c == ',' && !inObject.empty() && inObject.back()) expectKey = true;
      ++i;
      continue;
    }
    switch (c) {
      case '{':
        BeginObject();
        inObject.push_back(true);
        expectKey = true;
        ++i;
        continue;
      case '[':
        BeginArray();
        inObject.push_back(false);
        expectKey = false;
        ++i;
        continue;
      case '}':
        EndObject();
        inObject.pop_back();
        expectKey = false;
        ++i;
        continue;
      case ']':
        EndArray();
        inObject.pop_back();
        expectKey = false;
        ++i;
        continue;
      default:
        break;
    }
    // A scalar token: find its end.
    size_t j = i + 1;
    if (c == '"') {
      while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      ++j;
    } else {
      while (j < text.size() && text[j] != ',' && text[j] != '}' && text[j] != ']' &&
             !internal::IsSpace(static_cast<unsigned char>(text[j]))) {
        ++j;
      }
    }
    std::string_view tok = text.substr(i, j - i);
    if (expectKey) {
      if (!first_) out_ += ',';
      if (indent_) Newline();
      first_ = false;
      out_ += '"';
      AppendStringBody(out_, tok.substr(1, tok.size() - 2), true);
      out_ += indent_ ? "\": " : "\":";
      afterKey_ = true;
      expectKey = false;
    } else {
      Prefix();
      if (c == '"') {
        out_ += '"';
        AppendStringBody(out_, tok.substr(1, tok.size() - 2), true);
        out_ += '"';
      } else {
        out_ += tok;
      }
    }
    i = j;
  }
}

// ----- Descriptor tables -----

FieldBase::FieldBase(std::string_view key, unsigned options) : key_(key), options_(options) {
  AppendQuoted(quoted_, key_);
}

RecordBase::RecordBase(std::string name, std::vector<std::shared_ptr<const FieldBase>> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

void RecordBase::Encode(Encoder& e, const void* record) const {
  e.BeginObject();
  for (const auto& f : fields_) {
    if ((f->Options() & OmitEmpty) && f->Empty(record)) continue;
    e.QuotedKey(f->QuotedKey());
    f->Encode(e, record);
  }
  e.EndObject();
}

}  // namespace pelorin::base::json
