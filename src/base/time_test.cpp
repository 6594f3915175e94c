/*
 * Checks Time's text, calendar, arithmetic and zone handling, partly against fixed tables and
 * partly against the system's date command. For the latter, ScopedTZ sets one zone for this
 * process and its children, Output captures what date prints, and GoForm rewrites it into the form
 * Time writes. Those tests need a date that understands -d, %N and %:z, and the Lisbon tests with
 * fixed texts need that zone's data installed. TZ is process-wide, so a ScopedTZ must not overlap
 * with other threads that use the environment or local time.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"

namespace pelorin::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets TZ for the test's lifetime (and for child processes), then restores.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ again by itself, so the C library is told of the
    // change here and once more after restoring.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // Unset and empty are different settings: without TZ the system's default zone applies, so
      // an absent variable has to be removed again rather than set to "".
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty optional when TZ was not set at all, which is distinct from an empty string.
  std::optional<std::string> old_;
};

// Runs a shell command and returns its standard output without the final line ends, so it can be
// compared directly. The result is "" when the command cannot start or prints nothing; the exit
// status is not looked at.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// date's "%Y-%m-%dT%H:%M:%S.%N%:z" in Go's RFC3339Nano form: trailing
// fraction zeros (and a bare dot) dropped, a zero offset written "Z".
std::string GoForm(std::string s) {
  // The last six characters are the offset, such as "+01:00", so s must be at least that long;
  // callers check for empty output first. "20.500000000+01:00" becomes "20.5+01:00".
  std::string zone = s.substr(s.size() - 6);
  s.resize(s.size() - 6);
  while (s.back() == '0') s.pop_back();
  // The dot stops the trimming of zeros from reaching the seconds: "20.000000000" shrinks to "20."
  // and then to "20".
  if (s.back() == '.') s.pop_back();
  return s + (zone == "+00:00" ? "Z" : zone);
}

TEST(Time, FormatTable) {
  // One Time with its expected nanosecond, whole-second and EXIF texts.
  struct Case {
    Time t;
    const char* nano;
    const char* secs;
    const char* exif;
  };
  // The rows cover the unset time, fractions with leading and trailing zeros, offsets that are not
  // whole hours, 29 February of year 0 (a leap year, being divisible by 400) and the last
  // four-digit year. In the final row month 13 carries into January 2007 and hour 24 carries into
  // the 2nd.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001:01:01 00:00:00"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", "2006:01:02 15:04:05"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 500000000), "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05Z",
       "2006:01:02 15:04:05"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 1), "2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05Z",
       "2006:01:02 15:04:05"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 120000000, 7200, ""), "2006-01-02T15:04:05.12+02:00",
       "2006-01-02T15:04:05+02:00", "2006:01:02 15:04:05"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 123456789, -(3 * 3600 + 30 * 60), ""),
       "2006-01-02T15:04:05.123456789-03:30", "2006-01-02T15:04:05-03:30", "2006:01:02 15:04:05"},
      {Time::Date(2015, 6, 30, 23, 59, 59, 999999999, 5 * 3600 + 45 * 60, ""),
       "2015-06-30T23:59:59.999999999+05:45", "2015-06-30T23:59:59+05:45", "2015:06:30 23:59:59"},
      {Time::Date(0, 2, 29, 0, 0, 0, 0), "0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z", "0000:02:29 00:00:00"},
      {Time::Date(9999, 12, 31, 23, 59, 59, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z",
       "9999:12:31 23:59:59"},
      // Out-of-range fields are normalised: month 13 is next January.
      {Time::Date(2006, 13, 1, 24, 0, 0, 0), "2007-01-02T00:00:00Z", "2007-01-02T00:00:00Z", "2007:01:02 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.secs);
    EXPECT_EQ(c.t.FormatEXIF(), c.exif);
  }
  // The EXIF form is the clock reading of the Time's own zone.
  const Time t = Time::Date(2006, 1, 2, 1, 4, 5, 0, 7200, "");
  // 01:04:05 at +02:00 is 23:04:05 UTC on the day before, and one hour further west it reads
  // 22:04:05.
  EXPECT_EQ(t.UTC().FormatEXIF(), "2006:01:01 23:04:05");
  EXPECT_EQ(t.In(-3600, "").FormatRFC3339(), "2006-01-01T22:04:05-01:00");
}

TEST(Time, ParseKeepsOffsetAndRewritesLikeGo) {
  // Parsing a numeric offset consults the local zone for a name, so TZ is fixed to keep the lookup
  // independent of the machine.
  ScopedTZ tz("UTC");
  struct Case {
    const char* in;
    const char* out;
    int offset;
    int64_t unix;
    int nsec;
  };
  // The unix column shows the sign of the offset at work: with 1136214245 for "Z", +02:00 is 7200
  // s less and -07:30 is 27000 s more. The last row has second -1 with 500,000,000 ns, since the
  // fraction counts forward from the second before it even ahead of 1970.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 0, 1136214245, 0},
      {"2006-01-02T15:04:05.100Z", "2006-01-02T15:04:05.1Z", 0, 1136214245, 100000000},
      {"2006-01-02T15:04:05+02:00", "2006-01-02T15:04:05+02:00", 7200, 1136207045, 0},
      {"2006-01-02T15:04:05.000000001-07:30", "2006-01-02T15:04:05.000000001-07:30", -27000, 1136241245, 1},
      // Digits past nanoseconds are dropped.
      {"2006-01-02T15:04:05.1234567899999-07:00", "2006-01-02T15:04:05.123456789-07:00", -25200, 1136239445,
       123456789},
      // Any zero offset is written "Z".
      {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z", 0, 1136214245, 0},
      {"2006-01-02T15:04:05-00:00", "2006-01-02T15:04:05Z", 0, 1136214245, 0},
      {"2024-02-29T23:59:59.999999999+23:59", "2024-02-29T23:59:59.999999999+23:59", 86340, 1709164859,
       999999999},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", 0, 951782400, 0},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00", 3600, -62167222800, 0},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", 0, -1, 500000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Time t = Time::ParseRFC3339(c.in);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.out);
    EXPECT_EQ(t.Offset(), c.offset);
    // Checked apart from the text, because a wrong offset sign in both parsing and formatting
    // would still give the same text back.
    EXPECT_EQ(t.Unix(), c.unix);
    EXPECT_EQ(t.Nanosecond(), c.nsec);
    // A rewrite reads back as the same instant in the same offset.
    EXPECT_EQ(Time::ParseRFC3339(t.FormatRFC3339Nano()), t);
  }
}

TEST(Time, ParseErrorsReadLikeGo) {
  // The middle part shared by messages about text that does not fit the layout; messages for a
  // field out of range or for extra text do not contain it.
  const char* layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string in;
    std::string want;
  };
  // In the rows that use layout, the last quoted pair is the unread text from the start of the
  // failing element and the layout piece expected there. For "2006-1-02..." the month fails on its
  // second character, yet the quote begins at "1-02". 2100 is not a leap year, as it divides by
  // 100 but not by 400.
  const Case cases[] = {
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-01-32T15:04:05Z", R"(parsing time "2006-01-32T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2100-02-29T15:04:05Z", R"(parsing time "2100-02-29T15:04:05Z": day out of range)"},
      {"2006-04-31T15:04:05Z", R"(parsing time "2006-04-31T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      // Go reports a bad hour before checking the day of the month.
      {"2006-02-30T25:04:05Z", R"(parsing time "2006-02-30T25:04:05Z": hour out of range)"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": timezone hour out of range)"},
      {"2006-01-02T15:04:05-23:60", R"(parsing time "2006-01-02T15:04:05-23:60": timezone minute out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"", std::string(R"(parsing time "")") + layout + R"("" as "2006")"},
      {"20O6-01-02T15:04:05Z", std::string(R"(parsing time "20O6-01-02T15:04:05Z")") + layout +
                                   R"("20O6-01-02T15:04:05Z" as "2006")"},
      {"2006-1-02T15:04:05Z", std::string(R"(parsing time "2006-1-02T15:04:05Z")") + layout +
                                  R"("1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z", std::string(R"(parsing time "2006-01-02 15:04:05Z")") + layout +
                                   R"(" 15:04:05Z" as "T")"},
      {"2006-01-02T5:04:05Z", std::string(R"(parsing time "2006-01-02T5:04:05Z")") + layout +
                                  R"("5:04:05Z" as "15")"},
      {"2006-01-02T15:04:05", std::string(R"(parsing time "2006-01-02T15:04:05")") + layout + R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z", std::string(R"(parsing time "2006-01-02T15:04:05.Z")") + layout +
                                    R"(".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05,5Z", std::string(R"(parsing time "2006-01-02T15:04:05,5Z")") + layout +
                                     R"(",5Z" as "Z07:00")"},
      {"2006-01-02T15:04:05z", std::string(R"(parsing time "2006-01-02T15:04:05z")") + layout +
                                   R"("z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0200", std::string(R"(parsing time "2006-01-02T15:04:05+0200")") + layout +
                                       R"("+0200" as "Z07:00")"},
      {"2006-01-02T15:04:05\xc3\xa9\"", std::string(R"(parsing time "2006-01-02T15:04:05\xc3\xa9\"")") + layout +
                                            R"("\xc3\xa9\"" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      Time::ParseRFC3339(c.in);
      // Reached only when bad text was accepted. It records a failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      // The whole message is compared, which fixes both the wording and which fault is reported
      // first when a text has several.
      EXPECT_EQ(e.Text(), c.want);
    }
  }
}

TEST(Time, UnsetTimeReadsBackAsUnset) {
  const Time unset;
  EXPECT_TRUE(unset.IsZero());
  EXPECT_EQ(unset.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z").IsZero());
  EXPECT_FALSE(Time::ParseRFC3339("0001-01-01T00:00:00.000000001Z").IsZero());
  // Midnight at +01:00 is 23:00 UTC on the day before, 3600 s ahead of the unset instant, so it
  // counts as set.
  EXPECT_FALSE(Time::ParseRFC3339("0001-01-01T00:00:00+01:00").IsZero());
  EXPECT_FALSE(Time::Now().IsZero());
  EXPECT_EQ(unset.Year(), 1);
  // FromUnix presents the instant in the local zone; UTC() makes the expected text the same on any
  // machine.
  EXPECT_EQ(Time::FromUnix(0, 0).UTC().FormatRFC3339(), "1970-01-01T00:00:00Z");
}

TEST(Time, DatePartsInOwnZone) {
  // 2006-01-02 23:30 UTC is already Tuesday the 3rd at +02:00.
  const Time utc = Time::Date(2006, 1, 2, 23, 30, 15, 7);
  // Adds 7200 s to the reading only: 23:30:15 becomes 01:30:15 of the next day, so the day, the
  // weekday and the day of the year move as well.
  const Time east = utc.In(7200, "EET");
  struct Case {
    // A reference, so utc and east have to outlive the table.
    const Time& t;
    int year, month, day, hour, minute, second, weekday, yday;
  };
  const Case cases[] = {
      {utc, 2006, 1, 2, 23, 30, 15, 1, 2},
      {east, 2006, 1, 3, 1, 30, 15, 2, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Year(), c.year);
    EXPECT_EQ(c.t.Month(), c.month);
    EXPECT_EQ(c.t.Day(), c.day);
    EXPECT_EQ(c.t.Hour(), c.hour);
    EXPECT_EQ(c.t.Minute(), c.minute);
    EXPECT_EQ(c.t.Second(), c.second);
    // Holds for both rows because changing the zone leaves the nanoseconds alone.
    EXPECT_EQ(c.t.Nanosecond(), 7);
    EXPECT_EQ(c.t.Weekday(), c.weekday);
    EXPECT_EQ(c.t.YearDay(), c.yday);
  }
  EXPECT_EQ(east.Zone(), "EET");
  EXPECT_EQ(utc.Zone(), "UTC");
  // A missing name is filled in as "UTC" only for a zero offset; at 3600 it stays empty.
  EXPECT_EQ(Time::Date(2006, 1, 2, 0, 0, 0, 0, 3600).Zone(), "");
  EXPECT_EQ(Time::Date(2024, 12, 31, 0, 0, 0, 0).YearDay(), 366);
  // Day -1 and, in the next check, day -719162 test the weekday formula on negative day counts:
  // (-1 + 7 + 4) % 7 = 3 is Wednesday, and -719162 % 7 = -3 leads to 1, Monday.
  EXPECT_EQ(Time::Date(1969, 12, 31, 0, 0, 0, 0).Weekday(), 3);
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0, 0).Weekday(), 1);
}

TEST(Time, ArithmeticAndComparison) {
  const Time a = Time::Date(2006, 1, 2, 15, 4, 5, 900000000);
  const Time b = a.Add(milliseconds(1500));
  // 900 ms + 500 ms passes one second, so the carry takes 5 s + 1 s to 7 s and leaves .4.
  EXPECT_EQ(b.FormatRFC3339Nano(), "2006-01-02T15:04:07.4Z");
  EXPECT_EQ(b.Sub(a), milliseconds(1500));
  EXPECT_EQ(a.Sub(b), milliseconds(-1500));
  // -900,000,001 ns splits into -1 s and +99,999,999 ns; added to .9 that gives .999999999 with no
  // carry.
  EXPECT_EQ(a.Add(nanoseconds(-900000001)).FormatRFC3339Nano(), "2006-01-02T15:04:04.999999999Z");
  // 365 days land on the same date because no 29 February lies between January 2006 and January
  // 2007.
  EXPECT_EQ(a.Add(hours(24 * 365)).FormatRFC3339(), "2007-01-02T15:04:05Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  // Compare looks at the instant alone, so a change of zone gives 0.
  EXPECT_EQ(a.Compare(a.In(3600, "")), 0);
  // The same instant in another zone is Equal but writes another text.
  const Time shifted = a.In(3600, "CET");
  EXPECT_TRUE(shifted.Equal(a));
  // operator== also compares offsets, 3600 against 0 here, while Equal does not.
  EXPECT_FALSE(shifted == a);
  EXPECT_EQ(shifted.Add(seconds(1)).Offset(), 3600);
  EXPECT_EQ(shifted.Sub(a), nanoseconds(0));
  // Differences beyond ±292 years saturate as in Go.
  const Time far = Time::Date(9999, 1, 1, 0, 0, 0, 0);
  // The two times are 9998 years apart, far more than a nanosecond count in int64_t can hold, so
  // the result stops at the limit in either direction.
  EXPECT_EQ(far.Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(far), nanoseconds::min());
  // Unix readings, including before 1970 and a nanosecond normalisation.
  EXPECT_EQ(Time::FromUnix(0, -1).UTC().FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  // 1 s plus 1,500,000,000 ns is 2.5 s: the surplus second is carried and the total is unchanged.
  EXPECT_EQ(Time::FromUnix(1, 1500000000).UnixNano(), 2500000000);
  // -2000 ms plus 250 ms; the nanoseconds move the time forward even when the seconds are
  // negative.
  EXPECT_EQ(Time::FromUnix(-2, 250000000).UnixMilli(), -1750);
  EXPECT_EQ(Time().Unix(), -62135596800);
  // Year 1 is about -6.2e19 ns from 1970, below the int64_t minimum of about -9.2e18, so the value
  // clamps instead of wrapping.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
}

// The zone texts and offsets of the C library's zone data, checked against
// GNU date on the same instants.
TEST(Time, MatchesDateInLisbonAndUTC) {
  struct Instant {
    int64_t sec;
    int nsec;
  };
  // Chosen so that Lisbon has offsets of zero, one and two hours, with one instant before 1970 and
  // two past the range of a signed 32-bit second count.
  const Instant instants[] = {
      {0, 0},
      {1136214245, 0},
      {1690000000, 500000000},  // July 2023: Lisbon summer time, +01:00
      {1700000000, 123456789},  // November 2023: Lisbon at +00:00
      {725846400, 1000},        // 1993-01-01: Lisbon kept Central European Time, +01:00
      {741484800, 999999999},   // 1993-07-01: +02:00
      {-1000000000, 0},         // 1938
      {2147483648, 10},         // past 2038
      {4102444800, 0},          // 2100-01-01
  };
  for (const char* zone : {"Europe/Lisbon", "UTC"}) {
    // Lives for one pass of the loop, so TZ is restored before the next zone is set.
    ScopedTZ tz(zone);
    for (const auto& in : instants) {
      char arg[64];
      // The fraction is padded to nine digits since date reads it as a decimal: 1000 ns has to be
      // written .000001000, as .1000 would mean a tenth of a second.
      std::snprintf(arg, sizeof arg, "@%lld.%09d", static_cast<long long>(in.sec), in.nsec);
      // Negative seconds are passed without a fraction. No precision is lost, as the only negative
      // instant in the table has nsec 0.
      if (in.sec < 0) std::snprintf(arg, sizeof arg, "@%lld", static_cast<long long>(in.sec));
      // The child process inherits TZ from the environment, so date answers for the zone set
      // above. The format holds no spaces and needs no quoting in the shell.
      const std::string out = Output(std::string("date -d ") + arg + " +%Y-%m-%dT%H:%M:%S.%N%:z");
      const std::string abbrev = Output(std::string("date -d ") + arg + " +%Z");
      // Ends the test at once, because GoForm cannot take an empty string.
      ASSERT_FALSE(out.empty()) << "date did not run";
      SCOPED_TRACE(std::string(zone) + " " + out);
      const Time t = Time::FromUnix(in.sec, in.nsec);
      EXPECT_EQ(t.FormatRFC3339Nano(), GoForm(out));
      EXPECT_EQ(t.Zone(), abbrev);
      // date's own text parses to the same instant and offset and, being the
      // local zone's offset, takes the local zone's name.
      const Time parsed = Time::ParseRFC3339(out);
      EXPECT_TRUE(parsed.Equal(t));
      EXPECT_EQ(parsed.Offset(), t.Offset());
      // date prints nine fraction digits, so this also checks that the zeros it pads with are
      // dropped when the parsed time is written again.
      EXPECT_EQ(parsed.FormatRFC3339Nano(), GoForm(out));
      // A zero offset could also get its name from Date's "UTC" default. For other offsets the
      // name can only come from the local zone lookup, which is what this checks.
      if (out.substr(out.size() - 6) != "+00:00") {
        EXPECT_EQ(parsed.Zone(), abbrev);
      }
    }
  }
}

TEST(Time, NowFollowsTZ) {
  for (const char* zone : {"Europe/Lisbon", "UTC"}) {
    ScopedTZ tz(zone);
    SCOPED_TRACE(zone);
    // The two readings bracket the one date takes in between, so its time must lie in the closed
    // range from before to after. The order of these three calls is what makes the comparison
    // valid.
    const Time before = Time::Now();
    const std::string out = Output("date +%Y-%m-%dT%H:%M:%S.%N%:z");
    const Time after = Time::Now();
    ASSERT_FALSE(out.empty());
    const Time d = Time::ParseRFC3339(out);
    EXPECT_FALSE(d.Before(before));
    EXPECT_FALSE(d.After(after));
    // Compared with the later reading; date's text carries its offset numerically, and its
    // abbreviation needs a command of its own.
    EXPECT_EQ(after.Offset(), d.Offset());
    EXPECT_EQ(after.Zone(), Output("date +%Z"));
  }
}

TEST(Time, ParseTakesLocalZoneNameOnlyForItsOffset) {
  ScopedTZ tz("Europe/Lisbon");
  // In July Lisbon is at +01:00, so the offset matches and the name is taken over. At +02:00
  // nothing matches and the name stays empty, while "Z" gives "UTC" without asking the local zone.
  EXPECT_EQ(Time::ParseRFC3339("2023-07-14T10:00:00+01:00").Zone(), "WEST");
  EXPECT_EQ(Time::ParseRFC3339("2023-07-14T10:00:00+02:00").Zone(), "");
  EXPECT_EQ(Time::ParseRFC3339("2023-07-14T10:00:00Z").Zone(), "UTC");
  // Local() picks the zone of the instant: a summer and a winter reading.
  EXPECT_EQ(Time::ParseRFC3339("2023-07-14T10:00:00Z").Local().FormatRFC3339(), "2023-07-14T11:00:00+01:00");
  // Lisbon's winter offset is zero, so the local reading is written with "Z" and equals the UTC
  // text.
  EXPECT_EQ(Time::ParseRFC3339("2023-12-14T10:00:00Z").Local().FormatRFC3339(), "2023-12-14T10:00:00Z");
}

}  // namespace
}  // namespace pelorin::base
