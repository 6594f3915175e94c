/*
 * Converts between a count of seconds and calendar readings, and reads and writes those readings
 * as text. Now, FromUnix and Date all end in Instant, which normalises nanoseconds and shifts the
 * epoch from 1970 to year 1; In or Local then attaches an offset and a name without moving the
 * instant. Calendar accessors and formatters go the other way through Fields, which adds the
 * offset before splitting days from seconds. Local zone lookups share the C library's zone data
 * and go through one lock in LocalZone.
 */
#include "base/time.h"

#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "base/error.h"

namespace pelorin::base {
namespace {

// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z (719162 days).
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// C++ division truncates toward zero; stepping the quotient down when the signs differ rounds
// toward minus infinity instead. Second -1 then falls on day -1 at 86399 seconds, not on day 0
// with a negative clock reading. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil); month 1 … 12.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division floor for negative years: y = -1 gives era
  // -1 and year-of-era 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year from 0: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 era is 4 and doe 135080, so the sum is 0.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, for days before 1970 too. Day 0 becomes 719468: era 4, doe 135080, yoe
// 369, doy 306, mp 10, which is day 1 of month 1, and the January correction lifts 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out so that dividing by 365 gives the year. The last term matters only on
  // day 146096, the end of the era, which would otherwise come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month indexes the table, so it must already be 1 to 12; the parser rejects other months before
// it gets here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // An addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// The local zone's offset and abbreviation at a Unix second.
// glibc loads the zone data on first use under a lock of its own that
// ThreadSanitizer cannot see, and tm_zone points into that data; our own lock
// around the call and the copy makes the ordering visible to it (the cost is
// nil next to glibc's lock).
std::pair<int, std::string> LocalZone(int64_t unixSec) {
  static std::mutex mu;
  const time_t t = static_cast<time_t>(unixSec);
  struct tm tm {};
  std::lock_guard<std::mutex> lock(mu);
  // The round trip through time_t catches seconds a narrower time_t cannot hold, and localtime_r
  // fails when the year does not fit its int field. Either way the result falls back to UTC.
  if (static_cast<int64_t>(t) != unixSec || localtime_r(&t, &tm) == nullptr) {
    return {0, "UTC"};
  }
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

// Go's appendInt: a '-' for negatives, then at least width digits.
void AppendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t,
    // whose signed negation would overflow.
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse. The do loop makes zero yield one
  // digit, and 24 bytes are enough for the 20 digits of the largest uint64_t.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The sign does not count toward width: -5 at width 4 is "-0005".
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The quoting of Go's time package for values in parse errors: bytes outside
// printable ASCII become \xNN, '"' and '\' get a backslash.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the negative range, so the
  // comparison holds and c >> 4 stays within kHex. UTF-8 text is escaped byte by byte.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Parses the RFC 3339 grammar strictly (four-digit year, two-digit fields,
// upper-case "T" and "Z", "." before the fraction, "±hh:mm" offsets) and
// reports faults in the words of Go's time.Parse.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Time Parse() {
    const int64_t year = Number(4, "2006");
    Literal('-');
    const int month = static_cast<int>(Number(2, "01"));
    if (month < 1 || month > 12) Range("month");
    Literal('-');
    const int day = static_cast<int>(Number(2, "02"));
    Literal('T');
    const int hour = static_cast<int>(Number(2, "15"));
    if (hour > 23) Range("hour");
    Literal(':');
    const int min = static_cast<int>(Number(2, "04"));
    if (min > 59) Range("minute");
    Literal(':');
    const int sec = static_cast<int>(Number(2, "05"));
    if (sec > 59) Range("second");
    int nsec = 0;
    // A dot without a digit after it is not taken as a fraction; it stays in rest_ and fails the
    // zone check below, which quotes it.
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      size_t n = 1;
      int64_t scale = kNanosPerSecond;
      while (n < rest_.size() && IsDigit(rest_[n])) {
        // Digits past the ninth are read and dropped.
        if (scale > 1) {
          // The first digit is worth 100,000,000 ns and the ninth 1 ns: ".12" gives 100,000,000 +
          // 20,000,000.
          scale /= 10;
          nsec += static_cast<int>((rest_[n] - '0') * scale);
        }
        ++n;
      }
      rest_.remove_prefix(n);
    }
    int offset = 0;
    bool utc = false;
    const std::string_view hold = rest_;
    if (!rest_.empty() && rest_[0] == 'Z') {
      utc = true;
      rest_.remove_prefix(1);
    } else {
      // The length test comes first because the others read up to index 5; "+0200" has five
      // characters and stops there.
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
          !IsDigit(rest_[1]) || !IsDigit(rest_[2]) || !IsDigit(rest_[4]) || !IsDigit(rest_[5])) {
        CannotParse(hold, "Z07:00");
      }
      const int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      const int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (hh > 23) Range("timezone hour");
      if (mm > 59) Range("timezone minute");
      // "-07:30" gives (7 * 60 + 30) * 60 = 27000, then -27000.
      offset = (hh * 60 + mm) * 60;
      if (rest_[0] == '-') offset = -offset;
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) Fail(": extra text: " + TimeQuote(rest_));
    // The day is checked last, as it needs month and year and because faults in later fields are
    // reported ahead of it.
    if (day < 1 || day > DaysIn(month, year)) Range("day");

    const int y = static_cast<int>(year);
    if (utc) return Time::Date(y, month, day, hour, min, sec, nsec, 0, "UTC");
    // Zone rules are looked up by instant, so the offset is taken off first: 15:04:05+02:00 is
    // 13:04:05 UTC.
    const int64_t unix = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset;
    auto [localOffset, localName] = LocalZone(unix);
    // When the local offset differs, the empty name reaches Date, which turns it into "UTC" for a
    // zero offset and leaves it empty otherwise.
    return Time::Date(y, month, day, hour, min, sec, nsec, offset,
                      localOffset == offset ? std::move(localName) : std::string());
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // rest_ moves only after all digits are read, so an error quotes the text from the start of the
  // field. elem is the matching piece of the layout, used only in that message.
  int64_t Number(size_t digits, std::string_view elem) {
    if (rest_.size() < digits) CannotParse(rest_, elem);
    int64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!IsDigit(rest_[i])) CannotParse(rest_, elem);
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(digits);
    return v;
  }

  void Literal(char c) {
    // The view of the local c is only read while the message is being built, before this frame
    // unwinds.
    if (rest_.empty() || rest_[0] != c) CannotParse(rest_, std::string_view(&c, 1));
    rest_.remove_prefix(1);
  }

  [[noreturn]] void CannotParse(std::string_view value, std::string_view elem) {
    throw Error("parsing time " + TimeQuote(text_) + " as " + TimeQuote(kRFC3339Layout) +
                ": cannot parse " + TimeQuote(value) + " as " + TimeQuote(elem));
  }
  [[noreturn]] void Range(std::string_view what) { Fail(": " + std::string(what) + " out of range"); }
  [[noreturn]] void Fail(const std::string& message) {
    throw Error("parsing time " + TimeQuote(text_) + message);
  }

  // Both views point into the caller's text, which must outlive the parser. text_ stays whole for
  // error messages while rest_ loses what has been consumed.
  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) { return Instant(sec, nsec).Local(); }

Time Time::Instant(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // Carries whole seconds out of nsec in either direction: -1 becomes one second less and
    // 999,999,999 ns, and 1,500,000,000 becomes one second more and 500,000,000 ns. Seconds must
    // be adjusted while nsec still has its old value.
    sec = SaturatingAdd(sec, FloorDiv(nsec, kNanosPerSecond));
    nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  }
  Time t;
  t.sec_ = SaturatingAdd(sec, kUnixToInternal);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offsetSeconds,
                std::string zone) {
  int64_t y = year;
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 13 gives m0 = 12, so one year is carried and January remains; month 0 gives -1, December
  // of the year before. The year must take its carry before m0 is reduced.
  y += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added as a distance from the first of the month, so day 0 or 32 rolls into the
  // neighbouring month without a table.
  const int64_t days = DaysFromCivil(y, static_cast<int>(m0) + 1, 1) + (static_cast<int64_t>(day) - 1);
  // Widening to 64 bits before multiplying keeps large hours and minutes from overflowing int.
  // Subtracting the offset turns the zone's reading into UTC.
  const int64_t unix = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                       static_cast<int64_t>(min) * 60 + sec - offsetSeconds;
  if (offsetSeconds == 0 && zone.empty()) zone = "UTC";
  return Instant(unix, nsec).In(offsetSeconds, std::move(zone));
}

Time Time::ParseRFC3339(std::string_view text) { return RFC3339Parser(text).Parse(); }

Time Time::UTC() const { return In(0, "UTC"); }

Time Time::Local() const {
  // The offset is looked up for this instant, so daylight saving follows the date held here and
  // not the present one.
  auto [offset, name] = LocalZone(Unix());
  return In(offset, std::move(name));
}

// Only the presentation changes; sec_ and nsec_ stay, so the result is Equal to the original.
// Nothing checks that zone really has this offset.
Time Time::In(int offsetSeconds, std::string zone) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  t.zone_ = std::move(zone);
  return t;
}

Time::Civil Time::Fields() const {
  const int64_t local = SaturatingAdd(SaturatingAdd(sec_, offset_), -kUnixToInternal);
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  // With the floored day count this is 0 to 86399, also before 1970.
  const int64_t sod = local - days * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.min = static_cast<int>(sod / 60 % 60);
  c.sec = static_cast<int>(sod % 60);
  // days % 7 can be as low as -6, so 7 is added before the Thursday shift: day -1 gives (-1 + 7 +
  // 4) % 7 = 3, a Wednesday.
  c.wday = static_cast<int>((days % 7 + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

// These accessors rebuild the whole breakdown on each call.
int Time::Year() const { return static_cast<int>(Fields().year); }
int Time::Month() const { return Fields().month; }
int Time::Day() const { return Fields().day; }
int Time::Hour() const { return Fields().hour; }
int Time::Minute() const { return Fields().min; }
int Time::Second() const { return Fields().sec; }
int Time::Weekday() const { return Fields().wday; }
int Time::YearDay() const { return Fields().yday; }

// "YYYY<d>MM<d>DD<t>hh:mm:ss": RFC 3339 uses '-' and 'T', EXIF ':' and ' '.
void Time::AppendDateTime(std::string& out, const Civil& c, char dateSep, char timeSep) {
  AppendInt(out, c.year, 4);
  out.push_back(dateSep);
  AppendInt(out, c.month, 2);
  out.push_back(dateSep);
  AppendInt(out, c.day, 2);
  out.push_back(timeSep);
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.min, 2);
  out.push_back(':');
  AppendInt(out, c.sec, 2);
}

std::string Time::FormatRFC3339Impl(bool nanos) const {
  std::string out;
  out.reserve(36);
  AppendDateTime(out, Fields(), '-', 'T');
  if (nanos && nsec_ != 0) {
    std::string frac;
    // Padding to nine digits first keeps leading zeros: 1 becomes "000000001" and 120000000 is
    // trimmed to "12". nsec_ is not zero here, so the trimming stops at a digit.
    AppendInt(frac, nsec_, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    // Minutes, truncated toward zero as Go does for offsets with seconds.
    int zone = offset_ / 60;
    // The sign is written apart so that hours and minutes are both split from a positive count:
    // -27000 is 450 minutes, "-07:30".
    if (offset_ < 0) {
      out.push_back('-');
      zone = -zone;
    } else {
      out.push_back('+');
    }
    AppendInt(out, zone / 60, 2);
    out.push_back(':');
    AppendInt(out, zone % 60, 2);
  }
  return out;
}

std::string Time::FormatRFC3339Nano() const { return FormatRFC3339Impl(true); }
std::string Time::FormatRFC3339() const { return FormatRFC3339Impl(false); }

std::string Time::FormatEXIF() const {
  std::string out;
  out.reserve(20);
  AppendDateTime(out, Fields(), ':', ' ');
  return out;
}

int64_t Time::Unix() const noexcept { return SaturatingAdd(sec_, -kUnixToInternal); }

int64_t Time::UnixNano() const noexcept {
  // The product passes int64_t beyond about 292 years, so it is formed in 128 bits and then
  // clamped. nsec_ counts forward even before 1970: second -1 with 500,000,000 ns is -500,000,000.
  const __int128 ns = static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_;
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

int64_t Time::UnixMilli() const noexcept {
  const __int128 ms = static_cast<__int128>(Unix()) * 1000 + nsec_ / 1000000;
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

Duration Time::Sub(const Time& o) const noexcept {
  // The nanosecond difference may be negative and the sum absorbs the borrow: 7.4 s less 5.9 s is
  // 2 s - 500 ms.
  const __int128 ns = (static_cast<__int128>(sec_) - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
  if (ns > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (ns < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(ns));
}

Time Time::Add(Duration d) const noexcept {
  const int64_t n = d.count();
  // Flooring leaves a remainder of 0 to 999,999,999 even for a negative d: -900,000,001 ns splits
  // into -1 s and 99,999,999 ns.
  int64_t dsec = FloorDiv(n, kNanosPerSecond);
  int64_t dnsec = n - dsec * kNanosPerSecond;
  Time t = *this;
  int64_t nsec = t.nsec_ + dnsec;
  // Both parts are below one second, so a single carry is enough to keep nsec_ in range.
  if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++dsec;
  }
  t.sec_ = SaturatingAdd(t.sec_, dsec);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

}  // namespace pelorin::base
