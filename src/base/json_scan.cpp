// Syntax check of JSON text with the error texts of Go's encoding/json
// scanner, before anything is decoded: a syntax error applies nothing.
//
// The layer reads text with this scanner rather than through nlohmann's
// parser because the two disagree on valid input that records must accept:
// nlohmann refuses 1e400 (Go: a type error of that one field), lone
// surrogate escapes and invalid UTF-8 inside strings (Go: U+FFFD), and its
// document does not keep a number's text (needed for "number 3.0" errors,
// float32 fields read straight from the digits, and RawJSON kept verbatim).
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_internal.h"

namespace pelorin::base::json {
namespace internal {

int Utf8Length(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}


namespace {

// Go's quoteChar: the byte as a rune in strconv.Quote's form, in single
// quotes ('x', '\n', '\x01', 'ÿ', '\u0085').
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  static const char hex[] = "0123456789abcdef";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 15];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable.
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 15];
      } else {
        base::AppendRune(s, static_cast<char32_t>(c));
      }
  }
  return s + "'";
}

class Scanner {
 public:
  Scanner(std::string_view s, ScanMode mode) : s_(s), mode_(mode) {}

  size_t Run() {
    SkipSpace();
    if (i_ == s_.size()) {
      if (mode_ == ScanMode::First) throw ErrEOF;
      throw Error("unexpected end of JSON input");
    }
    for (;;) {
      Value();
      // After a value: close containers and find the next value.
      for (;;) {
        if (stack_.empty()) return Top();
        SkipSpace();
        NeedMore();
        unsigned char c = Byte();
        if (stack_.back() == '{') {
          if (c == ',') {
            ++i_;
            SkipSpace();
            NeedMore();
            if (Byte() != '"') Fail("looking for beginning of object key string");
            KeyColon();
            break;
          }
          if (c == '}') {
            ++i_;
            stack_.pop_back();
            continue;
          }
          Fail("after object key:value pair");
        } else {
          if (c == ',') {
            ++i_;
            break;
          }
          if (c == ']') {
            ++i_;
            stack_.pop_back();
            continue;
          }
          Fail("after array element");
        }
      }
    }
  }

 private:
  unsigned char Byte() const { return static_cast<unsigned char>(s_[i_]); }

  [[noreturn]] void Fail(const char* context) {
    throw Error("invalid character " + QuoteChar(Byte()) + " " + context);
  }
  [[noreturn]] void End() {
    if (mode_ == ScanMode::First) throw ErrUnexpectedEOF;
    throw Error("unexpected end of JSON input");
  }
  void NeedMore() {
    if (i_ == s_.size()) End();
  }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(Byte())) ++i_;
  }

  size_t Top() {
    size_t end = i_;
    if (mode_ == ScanMode::Whole) {
      SkipSpace();
      if (i_ < s_.size()) Fail("after top-level value");
    }
    return end;
  }

  void Push(char c) {
    stack_.push_back(c);
    if (stack_.size() > kMaxDepth) Fail("exceeded max depth");
    ++i_;
  }

  // One value; containers are opened and left for Run to close.
  void Value() {
    for (;;) {
      SkipSpace();
      NeedMore();
      unsigned char c = Byte();
      switch (c) {
        case '{':
          Push('{');
          SkipSpace();
          NeedMore();
          if (Byte() == '}') {
            ++i_;
            stack_.pop_back();
            return;
          }
          if (Byte() != '"') Fail("looking for beginning of object key string");
          KeyColon();
          continue;  // the member's value
        case '[':
          Push('[');
          SkipSpace();
          NeedMore();
          if (Byte() == ']') {
            ++i_;
            stack_.pop_back();
            return;
          }
          continue;  // the first element
        case '"':
          String();
          return;
        case 't':
          Literal("true");
          return;
        case 'f':
          Literal("false");
          return;
        case 'n':
          Literal("null");
          return;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            Number();
            return;
          }
          Fail("looking for beginning of value");
      }
    }
  }

  void KeyColon() {
    String();
    SkipSpace();
    NeedMore();
    if (Byte() != ':') Fail("after object key");
    ++i_;
  }

  void String() {
    ++i_;  // opening quote
    for (;;) {
      NeedMore();
      unsigned char c = Byte();
      if (c == '"') {
        ++i_;
        return;
      }
      if (c < 0x20) Fail("in string literal");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      NeedMore();
      c = Byte();
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          for (int k = 0; k < 4; ++k) {
            NeedMore();
            if (!Hex(Byte())) Fail("in \\u hexadecimal character escape");
            ++i_;
          }
          break;
        default:
          Fail("in string escape code");
      }
    }
  }

  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool Hex(unsigned char c) {
    return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // A number ends at the first byte that cannot continue it; at the very end
  // of the input it is complete unless it stops inside ("1.", "-", "1e+").
  void Number() {
    if (Byte() == '-') {
      ++i_;
      NeedMore();
      if (!Digit(Byte())) Fail("in numeric literal");
    }
    if (Byte() == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && Digit(Byte())) ++i_;
    }
    if (i_ < s_.size() && Byte() == '.') {
      ++i_;
      NeedMore();
      if (!Digit(Byte())) Fail("after decimal point in numeric literal");
      while (i_ < s_.size() && Digit(Byte())) ++i_;
    }
    if (i_ < s_.size() && (Byte() == 'e' || Byte() == 'E')) {
      ++i_;
      NeedMore();
      if (Byte() == '+' || Byte() == '-') {
        ++i_;
        NeedMore();
      }
      if (!Digit(Byte())) Fail("in exponent of numeric literal");
      while (i_ < s_.size() && Digit(Byte())) ++i_;
    }
  }

  void Literal(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      NeedMore();
      if (Byte() != static_cast<unsigned char>(word[k])) {
        std::string ctx = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        Fail(ctx.c_str());
      }
      ++i_;
    }
  }

  std::string_view s_;
  ScanMode mode_;
  size_t i_ = 0;
  std::vector<char> stack_;
};

}  // namespace

size_t Scan(std::string_view text, ScanMode mode) { return Scanner(text, mode).Run(); }

}  // namespace internal

namespace detail {

std::string_view FirstValue(std::string_view text) {
  size_t end = internal::Scan(text, internal::ScanMode::First);
  return text.substr(0, end);
}

std::string_view WholeValue(std::string_view text) {
  size_t end = internal::Scan(text, internal::ScanMode::Whole);
  return text.substr(0, end);
}

}  // namespace detail
}  // namespace pelorin::base::json
