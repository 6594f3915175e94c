// Instants in time with the zone they are shown in.
//
// A Time is a UTC instant with nanosecond resolution plus the zone it is
// presented in: an offset east of UTC in seconds and the zone's abbreviation
// ("WEST", "UTC", or empty for a fixed offset read from text). The offset
// only changes how the instant is written and which calendar date and clock
// reading it has; comparisons of instants (Equal, Before, Sub) ignore it.
//
// The instant is kept as whole seconds since 0001-01-01T00:00:00Z plus
// nanoseconds, so that a default-constructed Time is that instant: the unset
// time, written "0001-01-01T00:00:00Z", which reads back as unset (IsZero).
// The local zone comes from the C library (localtime_r, tm_gmtoff, tm_zone),
// so TZ is honoured; a program that changes TZ at run time calls tzset().
//
// Time is a plain value: copy it freely; it owns its zone name.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::base {

// Durations are nanosecond counts, as in Go.
using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The unset time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The current wall-clock time in the local zone.
  static Time Now();
  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z,
  // in the local zone (as Go's time.Unix). nsec may lie outside [0, 1e9).
  static Time FromUnix(int64_t sec, int64_t nsec);
  // The instant whose calendar reading at the fixed offset offsetSeconds is
  // the given one, with the zone name zone ("UTC" when both are left out).
  // Fields outside their usual ranges are normalised (month 13 is January of
  // the next year, second 60 the next minute).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   int offsetSeconds = 0, std::string zone = "");

  // Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00") and keeps
  // the offset it names: "Z" gives UTC; a numeric offset takes the local
  // zone's name when the local zone has that offset at that instant, else no
  // name. More than nine fraction digits are cut to nanoseconds. Throws Error
  // with Go's wording ("parsing time \"2006-13-02T15:04:05Z\": month out of
  // range") for text that is not RFC 3339 or has a field out of range.
  static Time ParseRFC3339(std::string_view text);

  // The same instant in another zone.
  Time UTC() const;
  Time Local() const;
  Time In(int offsetSeconds, std::string zone) const;

  // True for the unset time 0001-01-01T00:00:00Z (whatever its zone).
  bool IsZero() const noexcept { return sec_ == 0 && nsec_ == 0; }

  // "2006-01-02T15:04:05.999999999Z07:00": fraction digits without trailing
  // zeros (none at all for whole seconds), "Z" for a zero offset.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00".
  std::string FormatRFC3339() const;
  // "2006:01:02 15:04:05", the clock reading in the Time's own zone.
  std::string FormatEXIF() const;

  // Calendar and clock reading in the Time's own zone.
  int Year() const;
  int Month() const;  // 1 … 12
  int Day() const;    // 1 … 31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const noexcept { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1 … 366

  int Offset() const noexcept { return offset_; }
  const std::string& Zone() const noexcept { return zone_; }

  // Seconds / nanoseconds / milliseconds since 1970-01-01T00:00:00Z.
  // UnixNano saturates outside the years 1678 … 2262.
  int64_t Unix() const noexcept;
  int64_t UnixNano() const noexcept;
  int64_t UnixMilli() const noexcept;

  bool Equal(const Time& o) const noexcept { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const noexcept {
    return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_);
  }
  bool After(const Time& o) const noexcept { return o.Before(*this); }
  // -1, 0 or +1 as this instant is before, equal to or after o.
  int Compare(const Time& o) const noexcept { return Before(o) ? -1 : (After(o) ? 1 : 0); }

  // t - o; saturates at the limits of Duration, as Go's Sub.
  Duration Sub(const Time& o) const noexcept;
  // The Time d later, in the same zone.
  Time Add(Duration d) const noexcept;

  // Same instant and same offset: the two write the same RFC 3339 text.
  // (Zone names are informational and not compared; use Equal for instants
  // regardless of zone.)
  bool operator==(const Time& o) const noexcept { return Equal(o) && offset_ == o.offset_; }

 private:
  struct Civil {
    int64_t year;
    int month, day, hour, min, sec, yday, wday;
  };
  // The instant in UTC.
  static Time Instant(int64_t unixSec, int64_t nsec);
  Civil Fields() const;
  std::string FormatRFC3339Impl(bool nanos) const;
  static void AppendDateTime(std::string& out, const Civil& c, char dateSep, char timeSep);

  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0 … 999,999,999
  int32_t offset_ = 0;
  std::string zone_ = "UTC";
};

}  // namespace pelorin::base
