// Reading checked JSON text into records with Go's encoding/json rules.
#include <cassert>
#include <charconv>
#include <cmath>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_internal.h"

namespace pelorin::base::json {
namespace {

// Turns JSON text that has already been checked into record fields by moving one cursor, pos_,
// forward through it. RecordBase::Decode drives the work: it peeks at the kind of value, walks the
// keys, finds the field for each and lets that field read its own value. The readers trust the
// earlier check, so they test little syntax and must be called in step with the text. A value of
// the wrong kind does not stop the walk: the first error is kept in the decoder, the value is
// skipped, and Finish throws that error at the end.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads exactly four digits with no bounds check, so the caller must know they are there. "00e9"
// gives 0xE9.
uint32_t Hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(HexValue(s[i + k]));
  return v;
}

// Decodes the inside of a checked string token. Invalid UTF-8 bytes and
// lone surrogate escapes each become U+FFFD, as Go reads them.
void Unquote(std::string_view body, std::string& out) {
  out.clear();
  // Only a starting size: escapes shrink the text, but an invalid byte grows from one byte to
  // three.
  out.reserve(body.size());
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t n = body.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c == '\\') {
      char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t r = Hex4(body, i);
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate makes a pair only with a following low one.
            if (i + 6 <= n && body[i] == '\\' && body[i + 1] == 'u') {
              uint32_t lo = Hex4(body, i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          base::AppendRune(out, static_cast<char32_t>(r));
          break;
        }
        default:  // " \ /
          out += e;
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = internal::Utf8Length(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moving one byte only lets a valid sequence that starts right after the bad byte still be
      // read.
      ++i;
      continue;
    }
    out.append(body.data() + i, static_cast<size_t>(len));
    i += static_cast<size_t>(len);
  }
}

// True when the string body can be used as it is: no escapes and valid
// UTF-8.
bool Plain(std::string_view body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t n = body.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '\\') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = internal::Utf8Length(p + i, n - i);
    if (len == 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

// A number literal whose float conversion is out of range: true when it is
// too small (it reads as zero, as Go's ParseFloat reads it), false when too
// large.
bool Underflows(std::string_view lit) {
  // Reads the literal as 0.d... times ten to the power lead + exp, where d is the first non-zero
  // digit; only the sign of that power matters. "1e400" gives 1 + 400, too large; "0.001e-400"
  // gives -2 - 400, too small.
  size_t i = lit[0] == '-' ? 1 : 0;
  // Decimal position of the first non-zero digit relative to the point.
  int64_t lead = 0;
  bool seen = false;
  int64_t intDigits = 0;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0') seen = true;
    if (seen) ++intDigits;
  }
  lead = intDigits;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      // Zeros after the point lower lead only while no non-zero digit has been met; later digits
      // do not change the magnitude.
      if (!seen) {
        if (lit[i] != '0') {
          seen = true;
        } else {
          --lead;
        }
      }
    }
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (lit[i] == '+' || lit[i] == '-') neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Further digits are dropped once exp reaches 100000000, so a very long exponent cannot
      // overflow and keeps its sign.
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp < 0;
}

template <class F>
bool ParseFloat(std::string_view lit, F& out) {
  F x{};
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    if (!Underflows(lit)) return false;
    // The sign survives underflow: "-1e-400" reads as negative zero.
    out = lit[0] == '-' ? -F(0) : F(0);
    return true;
  }
  // The end pointer is compared so that a literal with unread characters left over is refused; out
  // is then untouched.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || !std::isfinite(x)) return false;
  out = x;
  return true;
}

}  // namespace

// ----- Decoder -----

void Decoder::SkipSpace() {
  while (pos_ < s_.size() && internal::IsSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
}

// Leaves the cursor on the first character of the value. Whatever no case names is taken for a
// number, which holds only because the text was checked.
Decoder::Kind Decoder::Peek() {
  SkipSpace();
  assert(pos_ < s_.size());
  switch (s_[pos_]) {
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
  }
}

void Decoder::ReadNull() {
  SkipSpace();
  pos_ += 4;
}

bool Decoder::ReadBool() {
  SkipSpace();
  bool v = s_[pos_] == 't';
  pos_ += v ? 4 : 5;
  return v;
}

// Collects number characters without checking their order and returns a view of the input. The
// exact literal is kept, so the integer and float parsers can each apply their own rules.
std::string_view Decoder::ReadNumber() {
  SkipSpace();
  size_t start = pos_;
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++pos_;
    } else {
      break;
    }
  }
  return s_.substr(start, pos_ - start);
}

// The result points into the input when the body is plain and into scratch otherwise, so it must
// be used before scratch is written again.
std::string_view Decoder::ReadStringView(std::string& scratch) {
  SkipSpace();
  assert(s_[pos_] == '"');
  size_t start = ++pos_;
  while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
  std::string_view body = s_.substr(start, pos_ - start);
  ++pos_;
  if (Plain(body)) return body;
  Unquote(body, scratch);
  return scratch;
}

void Decoder::ReadString(std::string& out) {
  SkipSpace();
  size_t start = pos_ + 1;
  size_t i = start;
  while (s_[i] != '"') i += s_[i] == '\\' ? 2 : 1;
  std::string_view body = s_.substr(start, i - start);
  pos_ = i + 1;
  if (Plain(body)) {
    out.assign(body);
  } else {
    Unquote(body, out);
  }
}

void Decoder::BeginObject() {
  SkipSpace();
  assert(s_[pos_] == '{');
  ++pos_;
}

// After true the cursor is just past the colon, and the caller must consume the value before
// calling again. On false the closing brace has been consumed. The key may live in keyScratch_,
// which a later key, even one in a nested object, can overwrite.
bool Decoder::NextKey(std::string_view& key) {
  SkipSpace();
  if (s_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  key = ReadStringView(keyScratch_);
  SkipSpace();
  assert(s_[pos_] == ':');
  ++pos_;
  return true;
}

void Decoder::BeginArray() {
  SkipSpace();
  assert(s_[pos_] == '[');
  ++pos_;
}

// Consumes the comma or the closing bracket but not the element, which the caller must read or
// skip before the next call.
bool Decoder::NextElement() {
  SkipSpace();
  if (s_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (s_[pos_] == ']') {
    ++pos_;
    return false;
  }
  return true;
}

// Counts open brackets until the value is closed: {"a":[1]} takes depth through 1, 2, 1, 0. A
// scalar never raises depth, so the loop ends after one pass. Strings are stepped over whole,
// which keeps brackets inside them out of the count.
void Decoder::SkipValue() {
  SkipSpace();
  size_t depth = 0;
  do {
    char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
      ++pos_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (c == ',' || c == ':' || internal::IsSpace(static_cast<unsigned char>(c))) {
      ++pos_;
    } else {
      // A number or literal: up to the next delimiter.
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        if (d == ',' || d == '}' || d == ']' || internal::IsSpace(static_cast<unsigned char>(d))) break;
        ++pos_;
      }
    }
  } while (depth > 0);
}

// Leading space is dropped, while spacing inside the value is kept. The view is only good while
// the input text lives.
std::string_view Decoder::RawValue() {
  SkipSpace();
  size_t start = pos_;
  SkipValue();
  return s_.substr(start, pos_ - start);
}

void Decoder::SaveError(const Error& err) {
  if (!first_) first_ = err;
}

void Decoder::TypeError(std::string value, const std::string& goType) {
  // Later mismatches return before any text is built, since only the first error is kept.
  if (first_) return;
  std::string msg = "json: cannot unmarshal " + value;
  if (!struct_.empty() || !fields_.empty()) {
    msg += " into Go struct field ";
    // struct_ names the innermost record while fields_ holds the path from the outermost. Field b
    // of U, reached through field a of T, reads "U.a.b".
    msg += struct_;
    msg += '.';
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) msg += '.';
      msg += fields_[i];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type " + goType;
  first_ = Error(msg);
}

bool Decoder::Mismatch(const std::string& goType) {
  // Indexed by Kind, so the order here must match the enumerators.
  static const char* const names[] = {"null", "bool", "number", "string", "array", "object"};
  Kind k = Peek();
  TypeError(names[static_cast<int>(k)], goType);
  // The rejected value must still be consumed, or the caller's loop would go on from the middle of
  // it.
  SkipValue();
  return false;
}

void Decoder::BadNumber(std::string_view literal, const std::string& goType) {
  TypeError("number " + std::string(literal), goType);
}

// Returns what Leave needs to restore the outer name and path length; the two calls must be paired
// around each field.
Decoder::Context Decoder::Enter(std::string_view structName, std::string_view key) {
  Context c{struct_, fields_.size()};
  struct_ = structName;
  fields_.push_back(key);
  return c;
}

void Decoder::Leave(const Context& c) {
  struct_ = c.structName;
  fields_.resize(c.depth);
}

// ----- Records -----

const FieldBase* RecordBase::Find(std::string_view key) const {
  // An exact match anywhere in the table wins before case is ignored, so fields "ID" and "id" can
  // coexist.
  for (const auto& f : fields_) {
    if (f->Key() == key) return f.get();
  }
  for (const auto& f : fields_) {
    if (FoldEqual(f->Key(), key)) return f.get();
  }
  return nullptr;
}

bool RecordBase::Decode(Decoder& d, void* record) const {
  auto k = d.Peek();
  if (k == Decoder::Kind::Null) {
    // A null leaves the record as it was and counts as success.
    d.ReadNull();
    return true;
  }
  if (k != Decoder::Kind::Object) return d.Mismatch(name_);
  d.BeginObject();
  std::string_view key;
  while (d.NextKey(key)) {
    const FieldBase* f = Find(key);
    if (f == nullptr) {
      d.SkipValue();
      continue;
    }
    // Uses the field's own key, not the one read, so errors show the declared spelling and do not
    // depend on keyScratch_.
    auto ctx = d.Enter(name_, f->Key());
    f->Decode(d, record);
    d.Leave(ctx);
  }
  // True means an object was walked to its end; a field inside may still have saved an error.
  return true;
}

// ----- Helpers of the field kinds -----

namespace detail {

std::string IntTypeName(size_t size, bool isSigned, bool isPlainInt) {
  if (isPlainInt) return "int";
  return std::string(isSigned ? "int" : "uint") + std::to_string(size * 8);
}

// Accepts an optional minus and digits only, so "1.0" and "1e3" are refused. lo is tested only for
// negative input and hi only for the rest, so the range must include zero.
bool ParseInt(std::string_view lit, int64_t lo, int64_t hi, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!lit.empty() && lit[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == lit.size()) return false;
  uint64_t v = 0;
  for (; i < lit.size(); ++i) {
    char c = lit[i];
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, as the product could wrap. With v at 1844674407370955161 a digit
    // 5 still fits and a 6 does not.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (neg) {
    if (v > uint64_t{1} << 63) return false;
    // 2^63 has no positive int64_t form to negate, so it is mapped directly.
    int64_t x = v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
    if (x < lo) return false;
    out = x;
    return true;
  }
  if (v > static_cast<uint64_t>(hi)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool ParseUint(std::string_view lit, uint64_t hi, uint64_t& out) {
  if (lit.empty()) return false;
  uint64_t v = 0;
  for (char c : lit) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v > hi) return false;
  out = v;
  return true;
}

bool ParseFloat64(std::string_view lit, double& out) { return ParseFloat(lit, out); }
// Parsing at float precision makes "1e39" out of range here although a double holds it.
bool ParseFloat32(std::string_view lit, float& out) { return ParseFloat(lit, out); }

// Standard Base64 with padding, as Go's base64.StdEncoding reads it (line
// ends are skipped). A bad input is recorded as Go words it.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out, Decoder& d) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  size_t start = 0;  // where the current quantum began
  size_t i = 0;
  auto fail = [&](size_t at) {
    d.SaveError(Error("illegal base64 data at input byte " + std::to_string(at)));
    return false;
  };
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      // One sextet is only six bits, less than a byte, so padding needs at least two before it.
      if (have < 2) return fail(i);
      ++padding;
      if (have + padding == 4) {
        if (padding == 2) {
          // Two sextets hold twelve bits and the low four are dropped: "Zg==" gives 1632 >> 4 =
          // 102, the letter f.
          out.push_back(static_cast<uint8_t>(acc >> 4));
        } else {
          // Three sextets hold eighteen bits: two bytes, with the low two bits dropped.
          out.push_back(static_cast<uint8_t>(acc >> 10));
          out.push_back(static_cast<uint8_t>(acc >> 2));
        }
        // Nothing but line ends may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\n' && text[j] != '\r') return fail(j);
        }
        return true;
      }
      continue;
    }
    if (padding > 0) return fail(i - 1);  // a lone '=' inside the data
    int v = value(c);
    if (v < 0) return fail(i);
    // Remembered so that an unfinished last group is reported at its first character, not at the
    // end of the text.
    if (have == 0) start = i;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (padding != 0) return fail(text.size());  // "Zg=": not enough padding
  if (have != 0) return fail(start);           // an unpadded last quantum
  return true;
}

// Saved errors stay silent until this call, so it belongs after the whole value has been decoded.
void Finish(const Decoder& d) {
  if (d.FirstError()) throw *d.FirstError();
}

}  // namespace detail
}  // namespace pelorin::base::json
