// Go's fmt, strconv.Quote and white-space rules. The printer follows the
// structure of Go's fmt package (doPrintf, printArg, fmtInteger, fmtFloat,
// pad) so that flag interplay, padding and the "%!verb(type=value)" error
// texts come out byte for byte the same.
#include "base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/floattext.h"

namespace pelorin::base {
namespace {

// DecodeRune returns this with width 1 for malformed input, which is how callers tell it from a
// real U+FFFD of width 3.
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
// Index 16 holds the letter of the 0x prefix, so one table pointer selects the case of both digits
// and prefix in FmtSbx and FmtIntegerBase.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

struct RuneRange {
  uint32_t lo, hi;
};
// IsPrint does a binary search on lo and then looks at a single range, so the entries must ascend
// and must not overlap. Both ends are inclusive.
constexpr RuneRange kPrintable[] = {
#include "base/unicode_tables.inc"
};

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }


// Counts runes for the column width in Pad. A malformed byte counts as one, and since DecodeRune
// consumes at least one byte of non-empty input, the loop ends.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

// ---- strconv quoting -------------------------------------------------------

void AppendHexByte(std::string& dst, const char* prefix, unsigned b) {
  dst += prefix;
  dst.push_back(kLowerHex[(b >> 4) & 0xF]);
  dst.push_back(kLowerHex[b & 0xF]);
}

// strconv.appendEscapedRune: r inside a literal delimited by quote.
void AppendEscapedRune(std::string& dst, char32_t r, char quote, bool asciiOnly) {
  // The delimiter and the backslash must come before the printable test, which would copy them raw
  // and break the literal. A double quote inside a rune literal stays bare, because it is not the
  // delimiter there.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    dst.push_back('\\');
    AppendRune(dst, r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      dst.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(dst, r);
    return;
  }
  switch (r) {
    case '\a': dst += "\\a"; return;
    case '\b': dst += "\\b"; return;
    case '\f': dst += "\\f"; return;
    case '\n': dst += "\\n"; return;
    case '\r': dst += "\\r"; return;
    case '\t': dst += "\\t"; return;
    case '\v': dst += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(dst, "\\x", static_cast<unsigned>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  // Four digits suffice up to U+FFFF, taken from the top nibble down by shifts of 12, 8, 4 and 0.
  // Above that there are eight: U+1F600 in ASCII mode gives \U0001f600.
  if (r < 0x10000) {
    dst += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) dst.push_back(kLowerHex[(r >> sh) & 0xF]);
  } else {
    dst += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) dst.push_back(kLowerHex[(r >> sh) & 0xF]);
  }
}

void AppendQuoted(std::string& dst, std::string_view s, bool asciiOnly) {
  dst.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      // A byte that is not valid UTF-8 (a real U+FFFD is three bytes wide).
      AppendHexByte(dst, "\\x", static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(dst, d.rune, '"', asciiOnly);
    }
    // A malformed byte has width 1, so the bytes after it are decoded afresh: E2 82 without a
    // third byte comes out as \xe2\x82.
    s.remove_prefix(d.width);
  }
  dst.push_back('"');
}

void AppendQuotedRune(std::string& dst, char32_t r, bool asciiOnly) {
  if (!ValidRune(r)) r = kRuneError;
  dst.push_back('\'');
  AppendEscapedRune(dst, r, '\'', asciiOnly);
  dst.push_back('\'');
}

// strconv.CanBackquote: s can be a raw string literal unchanged.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.width);
    // Wider runes pass, apart from U+FEFF. Below this point kRuneError can only mean a malformed
    // byte, as a real U+FFFD is three bytes wide.
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    // A raw literal has no escapes, so it cannot hold its own backquote. Control characters other
    // than tab, newline included, send FmtQ to the double-quoted form.
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// ---- strconv float text ----------------------------------------------------

// Decimal digits with the point after Point digits; zero has no digits.
struct Digits {
  // ASCII digits without sign or point. The value is 0.d × 10^dp, so 1234.5 is 12345 with dp 4.
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

Digits FromShortest(const ShortestDecimal& s) {
  Digits d;
  // ShortestDecimal writes zero as the digit 0 with point 1, while the layouts here take an empty
  // string for zero and derive exponent 0 from it.
  if (s.digits == "0") return d;
  d.d = s.digits;
  d.dp = s.point;
  return d;
}

// n significant digits, correctly rounded (glibc prints exact values), with
// trailing zeros trimmed as Go's decimal conversion does.
Digits FixedDigits(double x, int n) {
  // The conversion below counts places after the first digit and is given n - 1, which must not be
  // negative.
  assert(n >= 1);
  // to_chars is exact and, unlike printf, never follows LC_NUMERIC (GTK
  // sets the locale from the environment in desktop mode).
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  // n digits, a point and an exponent such as e+308 take n + 6 characters, well within the 32
  // spare bytes.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), std::chars_format::scientific, n - 1);
  assert(r.ec == std::errc());
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  Digits d;
  size_t e = buf.find('e');
  for (size_t k = 0; k < e; ++k) {
    if (buf[k] != '.') d.d.push_back(buf[k]);
  }
  // atoi reads the signed exponent; one more gives the place of the point. 1500 with n = 2 prints
  // as 1.5e+03, so the digits are 15 and dp is 4.
  d.dp = std::atoi(buf.c_str() + e + 1) + 1;
  while (!d.d.empty() && d.d.back() == '0') d.d.pop_back();
  if (d.d.empty()) d.dp = 0;
  return d;
}

// prec counts the digits after the point: 123 with dp 4 and prec 2 gives 1.23e+03. Missing digits
// become zeros, but surplus ones are cut without rounding, so the caller must have rounded
// already.
void FmtE(std::string& dst, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) dst.push_back('-');
  dst.push_back(d.nd() != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      dst.append(d.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  // One digit stands before the point here and none in Digits, hence dp - 1. Zero prints as e+00.
  int exp = d.nd() == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

void FmtF(std::string& dst, bool neg, const Digits& d, int prec) {
  if (neg) dst.push_back('-');
  if (d.dp > 0) {
    // The digits may end before the point does: 500 is stored as 5 with dp 3, so two zeros are
    // added.
    int m = std::min(d.nd(), d.dp);
    dst.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) dst.push_back('0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is the digit for decimal place i and falls outside the string for filler zeros. 0.05 is
      // 5 with dp -1: place 1 gives j = -1 and a 0, place 2 gives j = 0 and the 5.
      int j = d.dp + i - 1;
      dst.push_back(j >= 0 && j < d.nd() ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

// The IEEE fields of x as Go's strconv sees them: mantissa with the implicit
// bit, unbiased exponent.
struct FloatBits {
  bool neg;
  // Apart from the sign, the value is mant × 2^(exp - mantbits).
  uint64_t mant;
  int exp;
  int mantbits;
};

FloatBits Decompose(double v, int bitSize) {
  FloatBits fb{};
  if (bitSize == 32) {
    // The value is narrowed first because %b and %x show the fields directly, and a float has
    // other field widths than a double.
    float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    fb.neg = (bits >> 31) != 0;
    fb.mantbits = 23;
    int e = static_cast<int>((bits >> 23) & 0xFF);
    fb.mant = bits & ((1u << 23) - 1);
    // A zero exponent field marks zero and the subnormals. They lack the implicit bit and share
    // the exponent of the smallest normal numbers, so e becomes 1. The double branch does the
    // same.
    if (e == 0) {
      e++;
    } else {
      fb.mant |= uint64_t{1} << 23;
    }
    fb.exp = e - 127;
  } else {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    fb.neg = (bits >> 63) != 0;
    fb.mantbits = 52;
    int e = static_cast<int>((bits >> 52) & 0x7FF);
    fb.mant = bits & ((uint64_t{1} << 52) - 1);
    if (e == 0) {
      e++;
    } else {
      fb.mant |= uint64_t{1} << 52;
    }
    fb.exp = e - 1023;
  }
  return fb;
}

// %b: decimal mantissa "p" binary exponent.
void FmtB(std::string& dst, const FloatBits& fb) {
  if (fb.neg) dst.push_back('-');
  dst += std::to_string(fb.mant);
  dst.push_back('p');
  // The mantissa is printed as an integer, so its fraction bits move into the exponent: the double
  // 1.0 gives 4503599627370496p-52.
  int exp = fb.exp - fb.mantbits;
  if (exp >= 0) dst.push_back('+');
  dst += std::to_string(exp);
}

// %x: -0x1.yyyyp±dd, shortest (prec < 0) or rounded to prec hex digits.
void FmtX(std::string& dst, int prec, char fmt, FloatBits fb) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  // Without this, zero would show the exponent of the subnormals.
  if (mant == 0) exp = 0;
  // Puts the implicit bit at bit 60, which leaves 15 hex digits below it and room for a carry
  // above. The loop then shifts subnormals up to the same place.
  mant <<= 60 - fb.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. extra holds the cut-off bits, scaled so that 1 << 59 is exactly half;
    // the lowest kept bit tips a tie upwards when it is odd. 1.5 with prec 0 is such a tie: mant
    // goes from 1 to 2, and the carry step below makes it 0x1p+01.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (fb.neg) dst.push_back('-');
  dst.push_back('0');
  dst.push_back(fmt);
  dst.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Drops the leading digit; from here the next hex digit sits in bits 60 to 63.
  mant <<= 4;
  // The shortest form stops once the remaining bits are zero: 1.5 gives 0x1.8p+00, and 1.0 gives
  // 0x1p+00 without a point.
  if (prec < 0 && mant != 0) {
    dst.push_back('.');
    while (mant != 0) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; ++i) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  dst.push_back(fmt == 'X' ? 'P' : 'p');
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else if (exp < 1000) {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 1000));
    dst.push_back(static_cast<char>('0' + exp / 100 % 10));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

// strconv.AppendFloat(dst, v, fmt, prec, bitSize) for fmt in "beEfgGxX".
void AppendFloat(std::string& dst, double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) {
    dst += "NaN";
    return;
  }
  // Infinity carries its sign even when positive. FmtFloatWith inspects that sign and the letter
  // after it.
  if (std::isinf(v)) {
    dst += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  FloatBits fb = Decompose(v, bitSize);
  if (fmt == 'b') {
    FmtB(dst, fb);
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(dst, prec, fmt, fb);
    return;
  }
  const bool neg = std::signbit(v);
  const bool shortest = prec < 0;
  Digits d;
  if (shortest) {
    // A float must be converted as a float: 0.1f then needs the one digit 1, whereas its value as
    // a double needs 0.10000000149011612.
    d = FromShortest(bitSize == 32 ? Shortest(static_cast<float>(v)) : Shortest(v));
    // prec is chosen so that the layouts show just the stored digits. 0.05 has one digit and dp
    // -1, hence two places for f.
    switch (fmt) {
      case 'e':
      case 'E': prec = std::max(d.nd() - 1, 0); break;
      case 'f': prec = std::max(d.nd() - d.dp, 0); break;
      default: prec = d.nd(); break;  // g, G
    }
  } else if (fmt == 'f') {
    // Correctly rounded to prec places: glibc's %f is exact, as Go's is.
    std::string buf(static_cast<size_t>(prec) + 400, '\0');
    // A double has at most 309 digits before the point, which the 400 spare bytes cover along with
    // sign and point. v keeps its sign, so negative zero with prec 2 gives -0.00.
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    assert(r.ec == std::errc());
    dst.append(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
    return;
  } else {
    // For e, prec counts places after the first digit, so one more digit is needed. For g it
    // counts significant digits, and 0 is taken as 1.
    int digits = prec;
    if (fmt == 'e' || fmt == 'E') {
      digits++;
    } else if (prec == 0) {  // g, G
      prec = 1;
      digits = 1;
    }
    if (v == 0) {
      d = Digits{};
    } else {
      d = FixedDigits(v, digits);
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(dst, neg, d, prec, fmt);
      return;
    case 'f':
      FmtF(dst, neg, d, prec);
      return;
    default: {  // g, G
      int eprec = prec;
      // Caps the threshold at the digits present, unless they end before the point: 100 is the
      // digit 1 with dp 3, and a cap of 1 would turn %.10g of it into 1e+02.
      if (eprec > d.nd() && d.nd() >= d.dp) eprec = d.nd();
      // The shortest form switches to an exponent as %e would with
      // precision 6.
      if (shortest) eprec = 6;
      // The exponent that the e form would show. In shortest form 1000000 has 6 and prints as
      // 1e+06, while 100000 has 5 and is written out.
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // g shows no trailing zeros, so prec shrinks to the digits present; one of them stands
        // before the point, hence prec - 1.
        if (prec > d.nd()) prec = d.nd();
        FmtE(dst, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      if (prec > d.dp) prec = d.nd();
      FmtF(dst, neg, d, std::max(prec - d.dp, 0));
      return;
    }
  }
}

// ---- Go's fmt printer --------------------------------------------------------

using fmtdetail::Arg;
using Kind = fmtdetail::Arg::Kind;

std::string TypeName(const Arg& a) {
  // An explicit goType wins over the C++ type; the kind is the last resort.
  if (!a.goType.empty()) return std::string(a.goType);
  if (a.cxxType != nullptr) return fmtdetail::DemangledName(*a.cxxType);
  switch (a.kind) {
    case Kind::Nil: return "<nil>";
    case Kind::Error:
      // The Go types these errors would have: os/fs path errors, fmt.Errorf
      // wraps, errors.New.
      if (dynamic_cast<const PathError*>(a.err) != nullptr) return "*fs.PathError";
      if (a.err->Cause() != nullptr) return "*fmt.wrapError";
      return "*errors.errorString";
    default: return "?";
  }
}

// Go's parsenum limit: widths and precisions above about a million are
// treated as malformed.
bool TooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

struct Flags {
  bool widPresent = false, precPresent = false;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // Run moves sharp into sharpV for %v and %w, so that %#v can choose its own forms without
  // switching on prefixes and forced points.
  bool plusV = false, sharpV = false;
  // A precision of 0 differs from none: %.0f shows no decimals and %f shows six. Test precPresent
  // along with prec.
  int wid = 0, prec = 0;
};

// Interprets one format string. Run parses a verb into f_, PrintArg picks a formatter by the
// argument's kind, and the formatters append to buf_, padding as they go. A list prints its
// elements under the same f_, so a formatter that changes a flag must restore it. Run moves buf_
// out at the end, so a printer serves one call.
class Printer {
 public:
  explicit Printer(std::span<const Arg> args) : args_(args) {}

  std::string Run(std::string_view format);
  // The index of the first argument that a %w verb took, or -1.
  int firstWrapped = -1;

 private:
  // A view: the caller's arguments must outlive the printer.
  std::span<const Arg> args_;
  std::string buf_;
  Flags f_;
  // True while BadVerb prints the value inside its error text; a Duration then shows its
  // nanosecond count instead of its usual text.
  bool erroring_ = false;
  // Set by an explicit index and kept for the rest of the format; it turns off the report of
  // leftover arguments.
  bool reordered_ = false;
  // Cleared by a bad or misplaced index; the current verb then prints BADINDEX.
  bool goodArgNum_ = true;

  // ---- padding
  void WritePadding(int64_t n) {
    if (n <= 0) return;
    // With the minus flag the padding stands on the right, where zeros would change a number, so
    // blanks are used.
    buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.widPresent || f_.wid == 0) {
      buf_ += s;
      return;
    }
    // Width is counted in runes, so é takes one column. A text that is already too long gives a
    // negative count, which WritePadding ignores.
    int64_t width = f_.wid - static_cast<int64_t>(RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      WritePadding(width);
    }
  }
  void PadNoZero(std::string_view s) {
    bool z = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = z;
  }

  std::string_view Truncate(std::string_view s) const {
    if (f_.precPresent) {
      std::string_view rest = s;
      // Cuts after prec runes rather than bytes, so no character is split: precision 2 of "héllo"
      // keeps three bytes.
      for (int n = f_.prec; n > 0 && !rest.empty(); --n) rest.remove_prefix(DecodeRune(rest).width);
      if (!rest.empty()) return s.substr(0, s.size() - rest.size());
    }
    return s;
  }

  // ---- basic formats
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void FmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void FmtFloatWith(double v, int size, char verb, int prec);

  // ---- per-kind dispatch
  void PrintArg(const Arg& a, char32_t verb);
  void FmtBool(const Arg& a, bool v, char32_t verb);
  void FmtInteger(const Arg& a, uint64_t v, bool isSigned, char32_t verb);
  void FmtFloat(const Arg& a, double v, int size, char32_t verb);
  void FmtString(const Arg& a, std::string_view v, char32_t verb);
  void FmtBytes(const Arg& a, char32_t verb);
  void FmtList(const Arg& a, char32_t verb);
  void BadVerb(const Arg* a, char32_t verb);

  void WriteVerb(char32_t verb) { AppendRune(buf_, verb); }

  // ---- format parsing
  std::pair<int, bool> ParseNum(std::string_view s, size_t& i, size_t end) const;
  int ArgNumber(int argNum, std::string_view format, size_t& i, bool& found);
  std::pair<int, bool> IntFromArg(int& argNum) const;
};

void Printer::FmtSbx(std::string_view s, const char* digits) {
  int64_t length = static_cast<int64_t>(s.size());
  // Here the precision counts input bytes, not runes or hex digits.
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  // The output size is worked out first because left padding precedes the digits. Three bytes take
  // 6 columns plain, 8 with #, 8 with the space flag and 14 with both.
  int64_t width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input gets its padding but no 0x prefix.
    if (f_.widPresent) WritePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int64_t k = 0; k < length; ++k) {
    if (f_.space && k > 0) {
      buf_.push_back(' ');
      // With both flags the bytes carry a prefix each: "hi" gives 0x68 0x69.
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(k)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.widPresent && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  // The precision cuts the text before quoting, so quotes and escapes come on top of it.
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    Pad(q);
    return;
  }
  std::string q;
  AppendQuoted(q, s, f_.plus);
  Pad(q);
}

void Printer::FmtC(uint64_t c) {
  // A negative integer arrives here as a huge unsigned value and so becomes U+FFFD as well.
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendQuotedRune(s, r, f_.plus);
  Pad(s);
}

void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  // A precision can raise the minimum of four digits but not lower it.
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  std::string hex;
  uint64_t x = u;
  // Digits are collected from the lowest up and reversed on output. Testing at the end lets zero
  // yield a digit, so it prints as U+0000.
  do {
    hex.push_back(kUpperHex[x & 0xF]);
    x >>= 4;
  } while (x != 0);
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::string s = "U+";
  s.append(hex.rbegin(), hex.rend());
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += "'";
  }
  PadNoZero(s);
}

void Printer::FmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the most negative value,
  // where signed negation would overflow.
  if (negative) u = ~u + 1;
  int64_t prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but padding.
    if (prec == 0 && u == 0) {
      // The padding is blank even with the 0 flag. Without a width, wid is 0 and nothing is
      // written.
      bool z = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = z;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.widPresent) {
    // Zero padding to a width is a precision that leaves room for the sign.
    prec = f_.wid;
    // %05d of -42 gets prec 4, so 0042 plus the sign fills five columns. A prefix is not allowed
    // for: %#06x of 255 gives 0x0000ff.
    if (negative || f_.plus || f_.space) prec--;
  }
  std::string rev;  // digits and prefixes, right to left
  do {
    rev.push_back(digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int64_t>(rev.size()) < prec) rev.push_back('0');
  if (f_.sharp) {
    switch (base) {
      case 2: rev += "b0"; break;
      case 8:
        // The leading 0 is itself the octal prefix, so digits that already start with 0 get no
        // second one.
        if (rev.back() != '0') rev.push_back('0');
        break;
      case 16:
        rev.push_back(digits[16]);
        rev.push_back('0');
        break;
      default: break;
    }
  }
  // Backwards like the rest of rev; after the reversal it reads 0o.
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev.push_back('-');
  } else if (f_.plus) {
    rev.push_back('+');
  } else if (f_.space) {
    rev.push_back(' ');
  }
  std::reverse(rev.begin(), rev.end());
  // Zeros asked for by the flag are already among the digits. With an explicit precision the flag
  // has no effect: %08.3d of 7 gives five blanks and 007.
  PadNoZero(rev);
}

void Printer::FmtFloatWith(double v, int size, char verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  // Starting with a plus makes sure that num[0] is a sign, which the steps below rely on. It is
  // removed again when AppendFloat wrote a sign of its own.
  std::string num = "+";
  AppendFloat(num, v, verb, prec, size);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  // A space instead of a plus sign, unless a plus was asked for.
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are never zero-padded; NaN shows a sign only when
  // asked.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    PadNoZero(num);
    return;
  }
  if (f_.sharp && verb != 'b') {
    // The significant digits still owed under the # flag; the loop counts down as it meets them
    // and the rest become zeros. %#g of 1 starts at 6, has 5 left after the 1, and gives 1.00000.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;  // %#g with no precision keeps 6 digits
    }
    std::string tail;
    bool hasPoint = false, sawNonzero = false;
    for (size_t k = 1; k < num.size(); ++k) {
      char c = num[k];
      if (c == '.') {
        hasPoint = true;
        continue;
      }
      // The exponent is cut off here and put back behind the added zeros. In hexadecimal text e is
      // a digit and p marks the exponent.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(k);
        num.resize(k);
        break;
      }
      // Leading zeros are not significant and use up none of the count.
      if (c != '0') sawNonzero = true;
      if (sawNonzero) digits--;
    }
    if (!hasPoint) {
      // A lone 0 does count as one digit, so %#g of 0 gives 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      digits--;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && !f_.minus && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      // %08.2f of -3.14159 has the five characters -3.14, so three zeros follow the sign:
      // -0003.14.
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int64_t>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // The plus sign was not asked for and is dropped, so padding zeros can go straight in front of
  // the digits.
  Pad(std::string_view(num).substr(1));
}

void Printer::BadVerb(const Arg* a, char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  WriteVerb(verb);
  buf_.push_back('(');
  if (a != nullptr && a->kind != Kind::Nil) {
    buf_ += TypeName(*a);
    buf_.push_back('=');
    // PrintArg accepts v for each kind, so this does not lead back into BadVerb.
    PrintArg(*a, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::FmtBool(const Arg& a, bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    FmtBoolean(v);
  } else {
    BadVerb(&a, verb);
  }
}

void Printer::FmtInteger(const Arg& a, uint64_t v, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v shows unsigned integers in hex with a 0x prefix. Run has cleared sharp by now, so it
      // is raised for this one call and then put back for any list elements that follow.
      if (f_.sharpV && !isSigned) {
        bool sharp = f_.sharp;
        f_.sharp = true;
        FmtIntegerBase(v, 16, false, verb, kLowerHex);
        f_.sharp = sharp;
      } else {
        FmtIntegerBase(v, 10, isSigned, verb, kLowerHex);
      }
      return;
    case 'd': FmtIntegerBase(v, 10, isSigned, verb, kLowerHex); return;
    case 'b': FmtIntegerBase(v, 2, isSigned, verb, kLowerHex); return;
    case 'o':
    case 'O': FmtIntegerBase(v, 8, isSigned, verb, kLowerHex); return;
    case 'x': FmtIntegerBase(v, 16, isSigned, verb, kLowerHex); return;
    case 'X': FmtIntegerBase(v, 16, isSigned, verb, kUpperHex); return;
    case 'c': FmtC(v); return;
    case 'q': FmtQc(v); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(&a, verb); return;
  }
}

void Printer::FmtFloat(const Arg& a, double v, int size, char32_t verb) {
  switch (verb) {
    // -1 asks for the shortest text that reads back to the same value, 6 for six decimals.
    // FmtFloatWith lets an explicit precision override either.
    case 'v': FmtFloatWith(v, size, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloatWith(v, size, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloatWith(v, size, static_cast<char>(verb), 6); return;
    case 'F': FmtFloatWith(v, size, 'f', 6); return;
    default: BadVerb(&a, verb); return;
  }
}

void Printer::FmtString(const Arg& a, std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      return;
    case 's': FmtS(v); return;
    case 'x': FmtSbx(v, kLowerHex); return;
    case 'X': FmtSbx(v, kUpperHex); return;
    case 'q': FmtQ(v); return;
    default: BadVerb(&a, verb); return;
  }
}

void Printer::FmtBytes(const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      // The brackets are not padded; the width applies to the numbers between them: %3d of the
      // bytes 1 and 2 gives [  1   2].
      buf_.push_back('[');
      for (size_t k = 0; k < a.s.size(); ++k) {
        if (k > 0) buf_.push_back(' ');
        FmtIntegerBase(static_cast<unsigned char>(a.s[k]), 10, false, verb, kLowerHex);
      }
      buf_.push_back(']');
      return;
    case 's': FmtS(a.s); return;
    case 'x': FmtSbx(a.s, kLowerHex); return;
    case 'X': FmtSbx(a.s, kUpperHex); return;
    case 'q': FmtQ(a.s); return;
    default: {
      // Any other verb applies to each byte.
      buf_.push_back('[');
      for (size_t k = 0; k < a.s.size(); ++k) {
        if (k > 0) buf_.push_back(' ');
        // Made into an argument of its own, the byte goes through PrintArg, which applies the verb
        // or reports it as bad for that byte.
        Arg e = fmtdetail::MakeArg<uint8_t>(static_cast<uint8_t>(a.s[k]));
        PrintArg(e, verb);
      }
      buf_.push_back(']');
      return;
    }
  }
}

void Printer::FmtList(const Arg& a, char32_t verb) {
  buf_.push_back('[');
  for (size_t k = 0; k < a.n; ++k) {
    if (k > 0) buf_.push_back(' ');
    // Elements are fetched one at a time and go back through PrintArg, so an element may itself be
    // a list with its own brackets. An empty list prints as [].
    Arg e = a.at(a.obj, k);
    PrintArg(e, verb);
  }
  buf_.push_back(']');
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  if (a.kind == Kind::Nil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      // The null pointer makes BadVerb print <nil> without a type name.
      BadVerb(nullptr, verb);
    }
    return;
  }
  if (verb == 'T') {
    // Printed as a string, so width and precision apply to the type name too.
    FmtS(TypeName(a));
    return;
  }
  // Errors and Stringers print their text for the verbs that take a text
  // (Go's handleMethods); %w is %v of an error.
  const bool stringVerb = verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
  switch (a.kind) {
    case Kind::Bool: FmtBool(a, a.b, verb); return;
    case Kind::Int: FmtInteger(a, static_cast<uint64_t>(a.i), true, verb); return;
    case Kind::Uint: FmtInteger(a, a.u, false, verb); return;
    case Kind::Float64: FmtFloat(a, a.f, 64, verb); return;
    case Kind::Float32: FmtFloat(a, a.f, 32, verb); return;
    case Kind::String: FmtString(a, a.s, verb); return;
    case Kind::Bytes: FmtBytes(a, verb); return;
    case Kind::List: FmtList(a, verb); return;
    case Kind::Error:
      // stringVerb was computed before this rewrite, hence the separate test for v in the next
      // condition.
      if (verb == 'w') verb = 'v';
      if (stringVerb || verb == 'v') {
        FmtString(a, a.err->Text(), verb);
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Kind::Duration:
      // The remaining verbs, %d among them, work on the nanosecond count.
      if (stringVerb && !erroring_) {
        FmtString(a, DurationString(std::chrono::nanoseconds(a.i)), verb);
      } else {
        FmtInteger(a, static_cast<uint64_t>(a.i), true, verb);
      }
      return;
    case Kind::Stringer:
      if (stringVerb || erroring_) {
        FmtString(a, a.str(a.obj), erroring_ ? 'v' : verb);
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Kind::Nil: return;
  }
}

std::pair<int, bool> Printer::ParseNum(std::string_view s, size_t& i, size_t end) const {
  int64_t num = 0;
  bool isnum = false;
  if (i >= end) return {0, false};
  size_t k = i;
  for (; k < end && s[k] >= '0' && s[k] <= '9'; ++k) {
    // Tested before the next digit is added, so num stays near ten million at most and cannot
    // overflow. Moving i to the end leaves Run without a verb, and it prints NOVERB.
    if (TooLarge(num)) {
      i = end;
      return {0, false};
    }
    num = num * 10 + (s[k] - '0');
    isnum = true;
  }
  i = k;
  return {static_cast<int>(num), isnum};
}

// An explicit argument index "[n]" at format[i]; moves i past it.
int Printer::ArgNumber(int argNum, std::string_view format, size_t& i, bool& found) {
  found = false;
  if (format.size() <= i || format[i] != '[') return argNum;
  reordered_ = true;
  std::string_view rest = format.substr(i);
  // parseArgNumber: at least "[n]".
  int index = 0;
  // If there is no closing bracket, just the '[' is skipped and parsing goes on behind it.
  size_t wid = 1;
  bool ok = false;
  if (rest.size() >= 3) {
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        size_t j = 1;
        auto [n, isnum] = ParseNum(rest, j, k);
        // The number must reach right up to the ']', so [2x] is rejected. Indexes count from 1 in
        // the format and from 0 in args_.
        if (!isnum || j != k) {
          wid = k + 1;
          ok = false;
        } else {
          index = n - 1;
          wid = k + 1;
          ok = true;
        }
        break;
      }
    }
  }
  i += wid;
  if (ok && index >= 0 && static_cast<size_t>(index) < args_.size()) {
    found = true;
    return index;
  }
  goodArgNum_ = false;
  // A well-formed index that is out of range still counts as found, but argNum stays as it was and
  // the verb ends in BADINDEX.
  found = ok;
  return argNum;
}

std::pair<int, bool> Printer::IntFromArg(int& argNum) const {
  int num = 0;
  bool isInt = false;
  if (static_cast<size_t>(argNum) < args_.size()) {
    const Arg& a = args_[static_cast<size_t>(argNum)];
    if (a.kind == Kind::Int || a.kind == Kind::Duration) {
      // Checked before the cast, which would otherwise change the value.
      if (a.i >= INT32_MIN && a.i <= INT32_MAX) {
        num = static_cast<int>(a.i);
        isInt = true;
      }
    } else if (a.kind == Kind::Uint) {
      if (a.u <= static_cast<uint64_t>(INT32_MAX)) {
        num = static_cast<int>(a.u);
        isInt = true;
      }
    }
    // An argument of the wrong kind is used up all the same, so the following verbs keep their
    // places.
    argNum++;
    if (TooLarge(num)) {
      num = 0;
      isInt = false;
    }
  }
  return {num, isInt};
}

std::string Printer::Run(std::string_view format) {
  const size_t end = format.size();
  int argNum = 0;
  bool afterIndex = false;
  reordered_ = false;
  const int nargs = static_cast<int>(args_.size());
  size_t i = 0;
  while (i < end) {
    // A bad index spoils its own verb and not those after it.
    goodArgNum_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // past '%'

    f_ = Flags{};
    bool simpleDone = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Fast path: flags then a lower-case verb with an argument left.
        if (c >= 'a' && c <= 'z' && argNum < nargs) {
          if (c == 'w' || c == 'v') {
            // The first %w that meets an error decides the cause in FormatError; later ones affect
            // the text alone.
            if (c == 'w' && firstWrapped < 0 && args_[static_cast<size_t>(argNum)].kind == Kind::Error) {
              firstWrapped = argNum;
            }
            f_.sharpV = f_.sharp;
            f_.sharp = false;
            // Clearing plus keeps %+v of a number from showing a plus sign.
            f_.plusV = f_.plus;
            f_.plus = false;
          }
          PrintArg(args_[static_cast<size_t>(argNum)], static_cast<char32_t>(c));
          argNum++;
          i++;
          simpleDone = true;
        }
        break;
      }
    }
    if (simpleDone) continue;

    bool found = false;
    // An index can stand before a starred width, before a starred precision or before the verb.
    // Later verbs count on from it: "%[2]d %d" uses arguments 2 and 3.
    argNum = ArgNumber(argNum, format, i, found);
    afterIndex = found;

    // Width.
    if (i < end && format[i] == '*') {
      i++;
      auto [w, ok] = IntFromArg(argNum);
      f_.wid = w;
      f_.widPresent = ok;
      if (!ok) buf_ += "%!(BADWIDTH)";
      // A negative width from an argument means left-justified: -5 gives five columns with the
      // padding on the right.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      auto [w, ok] = ParseNum(format, i, end);
      f_.wid = w;
      f_.widPresent = ok;
      if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
      argNum = ArgNumber(argNum, format, i, found);
      afterIndex = found;
      if (i < end && format[i] == '*') {
        i++;
        auto [p, ok] = IntFromArg(argNum);
        f_.prec = p;
        f_.precPresent = ok;
        // A negative precision has no meaning and is reported in the same way as an argument that
        // is not an integer.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        auto [p, ok] = ParseNum(format, i, end);
        // A point without digits means precision 0, so %.f equals %.0f.
        f_.prec = ok ? p : 0;
        f_.precPresent = true;
      }
    }

    // An index directly behind another is not read; its '[' then counts as the verb.
    if (!afterIndex) {
      argNum = ArgNumber(argNum, format, i, found);
      afterIndex = found;
    }

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // A verb may be a multi-byte character; decoding it whole lets the error text repeat it
    // unbroken.
    if (verb >= 0x80) {
      DecodedRune d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.width;
    }
    i += size;

    // The order matters: %% is settled before an index or count error can be reported, and args_
    // is read only after argNum has been checked against the count.
    if (verb == '%') {
      buf_.push_back('%');  // takes no argument, ignores width and precision
    } else if (!goodArgNum_) {
      buf_ += "%!";
      WriteVerb(verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= nargs) {
      buf_ += "%!";
      WriteVerb(verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'w' || verb == 'v') {
        if (verb == 'w' && firstWrapped < 0 && args_[static_cast<size_t>(argNum)].kind == Kind::Error) {
          firstWrapped = argNum;
        }
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      PrintArg(args_[static_cast<size_t>(argNum)], verb);
      argNum++;
    }
  }

  // Leftover arguments, unless the format picked arguments by index.
  if (!reordered_ && argNum < nargs) {
    // Drops the last verb's flags, which would otherwise pad the values listed here.
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (int k = argNum; k < nargs; ++k) {
      if (k > argNum) buf_ += ", ";
      const Arg& a = args_[static_cast<size_t>(k)];
      if (a.kind == Kind::Nil) {
        buf_ += "<nil>";
      } else {
        buf_ += TypeName(a);
        buf_.push_back('=');
        PrintArg(a, 'v');
      }
    }
    buf_.push_back(')');
  }
  return std::move(buf_);
}

// fmtFrac writes v/10^prec's fraction (".12") into the tail of buf ending at
// w, dropping trailing zeros, and returns the integer part.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int k = 0; k < prec; ++k) {
    int digit = static_cast<int>(v % 10);
    // Turns true at the first non-zero digit from the right. For 1200000 with prec 6, five zeros
    // are skipped, the 2 and the point are written, and 1 is returned.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// Fills buf leftwards like FmtFrac: w is the index of the first byte in use and moves down, so
// callers write the last part of the text first. Zero needs its own case, as the loop would write
// nothing.
void FmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void AppendRune(std::string& dst, char32_t r) {
  // Replaced before a length is chosen, so surrogates and values past the maximum are written as
  // the three bytes of U+FFFD.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    dst.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The lead byte holds the length mark and the top bits, each byte after it six more: U+00E9
    // becomes C3 A9.
    dst.push_back(static_cast<char>(0xC0 | (r >> 6)));
    dst.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    dst.push_back(static_cast<char>(0xE0 | (r >> 12)));
    dst.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    dst.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    dst.push_back(static_cast<char>(0xF0 | (r >> 18)));
    dst.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    dst.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    dst.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

DecodedRune DecodeRune(std::string_view s) {
  // Width 0 is kept for empty input. For the rest it is at least 1, which the decoding loops need
  // to make progress.
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // The accepted ranges of the second byte depend on the first (no overlong
  // forms, no surrogates, nothing past U+10FFFF).
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A broken sequence is charged one byte rather than its full length, so an intact character
  // right after it is still decoded.
  if (n < 2 || p[1] < lo || p[1] > hi) return {kRuneError, 1};
  if (len == 2) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  if (n < 3 || p[2] < 0x80 || p[2] > 0xBF) return {kRuneError, 1};
  if (len == 3) {
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || p[3] < 0x80 || p[3] > 0xBF) return {kRuneError, 1};
  return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
          4};
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts beyond r; the one before it is the sole candidate to contain
  // r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), static_cast<uint32_t>(r),
                             [](uint32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, false);
  return out;
}

// The result is a view into s, so the caller's text must stay alive.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  // From the end: find the start of the last rune, as utf8.DecodeLastRune.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // A rune has at most four bytes, so the search for its first byte steps back three at most.
    size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // For the letter a followed by a stray A0 byte, the search lands on the a, whose width of 1
    // falls short of the end. The stray byte is thus not mistaken for U+00A0.
    DecodedRune d = DecodeRune(s.substr(start));
    if (start + d.width != s.size()) d = {kRuneError, 1};  // not a whole rune: a stray byte
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t k = 0, start = 0;
  bool inField = false;
  while (k < s.size()) {
    DecodedRune d = DecodeRune(s.substr(k));
    if (IsSpace(d.rune)) {
      // The pieces are views into s. A run of white space closes a field once, so no empty pieces
      // arise.
      if (inField) out.push_back(s.substr(start, k - start));
      inField = false;
    } else if (!inField) {
      inField = true;
      start = k;
    }
    k += d.width;
  }
  // A field that reaches the end of the text has no white space behind it to close it.
  if (inField) out.push_back(s.substr(start));
  return out;
}

std::string DurationString(std::chrono::nanoseconds d) {
  // Largest text: "-2562047h47m16.854775808s".
  char buf[32];
  // The text is built from its end towards the front; the result is what lies from w onwards.
  int w = sizeof buf;
  int64_t ns = d.count();
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  if (neg) u = ~u + 1;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    // Under a second: the largest unit that fits, "1.2ms".
    int prec;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The second byte goes in first, because the text grows leftwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign, two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    // 5400 seconds leave 0s here, then 90 minutes leave 30m and 1h, giving 1h30m0s. Smaller units
    // are shown even at zero once a larger one is.
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

namespace fmtdetail {

std::string DemangledName(const std::type_info& t) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. If it fails, the
  // raw name is returned.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(t.name());
}

std::string Format(std::string_view format, std::span<const Arg> args) {
  Printer p(args);
  return p.Run(format);
}

Error FormatError(std::string_view format, std::span<const Arg> args) {
  Printer p(args);
  std::string text = p.Run(format);
  if (p.firstWrapped >= 0) return Error(std::move(text), *args[static_cast<size_t>(p.firstWrapped)].err);
  return Error(std::move(text));
}

}  // namespace fmtdetail
std::optional<int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // After one optional sign only digits may follow, so an empty text, a lone sign, blanks and +-5
  // are refused. Too many digits pass here and fail by range in from_chars.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Magnitudes up to 2^63 so that the most negative value parses too.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t maxPos = static_cast<uint64_t>(INT64_MAX);
  if (mag > maxPos + (neg ? 1 : 0)) return std::nullopt;
  // The magnitude 2^63 does not fit a positive int64_t, so it cannot be cast and negated like the
  // others.
  if (neg) return mag == maxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

}  // namespace pelorin::base
