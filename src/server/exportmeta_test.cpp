// Export metadata: the shot-date reader, the copyright line and the record
// filled for each exported file.
#include "server/exportmeta.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::server {
namespace {

// One row for shotDate: the input text, then the expected answer. Rows are filled by position, so
// the field order matters. With found false the date and precision are never compared, and such
// rows just carry zeros.
struct DateCase {
  std::string text;
  bool found;
  int y, m, d;
  imgproc::DatePrecision precision;
};

// Each text goes through the whole of shotDate, so a row also fixes which form answers first.
// "roll 12/1999" finds nothing: form 1 needs two separators, and forms 2 and 3 refuse a year that
// follows "/".
TEST(ShotDate, Table) {
  const DateCase cases[] = {
      // Day/month/year with "/": ambiguous, swapped, kept, impossible.
      {"3/4/1999", true, 1999, 1, 1, kPrecisionYear},
      {"13/4/1999", true, 1999, 4, 13, kPrecisionDay},
      {"4/13/1999", true, 1999, 4, 13, kPrecisionDay},
      {"13/14/1999", true, 1999, 1, 1, kPrecisionYear},
      {"31/4/2001", true, 2001, 1, 1, kPrecisionYear},  // no 31 April
      // With "." always day.month.
      {"31.02.1999", true, 1999, 1, 1, kPrecisionYear},
      {"3.4.1999", true, 1999, 4, 3, kPrecisionDay},
      {"29.02.2000", true, 2000, 2, 29, kPrecisionDay},
      {"29.02.1900", true, 1900, 1, 1, kPrecisionYear},  // 1900 was no leap year
      {"mixed 13.4/1999 separators", true, 1999, 4, 13, kPrecisionDay},
      // Found anywhere, but not glued to other digits.
      {"holiday, 24/12/2003, Berlin", true, 2003, 12, 24, kPrecisionDay},
      {"124/12/2003", false, 0, 0, 0, 0},  // three digits first; the year follows a "/"
      {"13/4/19990", false, 0, 0, 0, 0},
      // Year first.
      {"1999-07", true, 1999, 7, 1, kPrecisionMonth},
      {"1999-13", true, 1999, 1, 1, kPrecisionYear},
      {"1999-07-32", true, 1999, 1, 1, kPrecisionYear},  // not month precision
      {"1999-07-04", true, 1999, 7, 4, kPrecisionDay},
      {"1999.7.4", true, 1999, 7, 4, kPrecisionDay},
      {"summer 2012-8 trip", true, 2012, 8, 1, kPrecisionMonth},
      {"1999-07-04x", true, 1999, 7, 1, kPrecisionMonth},  // the day is glued to a letter; "-" ends the month
      // A year alone.
      {"1987", true, 1987, 1, 1, kPrecisionYear},
      {"shot in 2021, Lisbon", true, 2021, 1, 1, kPrecisionYear},
      {"roll 12/1999", false, 0, 0, 0, 0},
      {"x/1999", false, 0, 0, 0, 0},
      {"1999/", false, 0, 0, 0, 0},
      {"a1999", false, 0, 0, 0, 0},
      {"_1999", false, 0, 0, 0, 0},
      {"1899", false, 0, 0, 0, 0},
      {"2100", false, 0, 0, 0, 0},
      {"19999", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"no date at all", false, 0, 0, 0, 0},
      {"été 2005", true, 2005, 1, 1, kPrecisionYear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ShotDate got = shotDate(c.text);
    // A mismatch here ends the whole test, not just this row, because the checks below mean
    // nothing unless both sides agree that a date was found.
    ASSERT_EQ(got.found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(got.precision, c.precision);
    EXPECT_EQ(got.date.Year(), c.y);
    EXPECT_EQ(got.date.Month(), c.m);
    EXPECT_EQ(got.date.Day(), c.d);
    // Local midnight.
    EXPECT_EQ(got.date.Hour(), 0);
    EXPECT_EQ(got.date.Minute(), 0);
  }
}

// Long runs of digits and separators are read in time linear in the text
// and with no recursion (a regex engine would need stack per character).
TEST(ShotDate, LongTextIsSafe) {
  std::string s;
  // 400,000 characters in which nearly every "1/1/" passes the day and month steps of form 1 and
  // fails only at the year, where "1/" is not four digits.
  for (int i = 0; i < 200000; ++i) s += "1/";
  EXPECT_FALSE(shotDate(s).found);
  // The space matters. Without it the tail "1/1/2020" would satisfy form 1. With it form 1 scans
  // to the end in vain, and form 2 must then scan again to reach the year, which has a space
  // before it and the end of the text after it.
  s += " 2020";
  const ShotDate d = shotDate(s);
  ASSERT_TRUE(d.found);
  EXPECT_EQ(d.date.Year(), 2020);
}

// A blank template is replaced by the default before the name is checked, so an empty template
// with an empty name gives an empty line. A template without "{name}" still yields its text when
// nobody is named. Placeholders match by exact case, so "{NAME}" stays as written.
TEST(CopyrightNotice, Table) {
  struct Case {
    std::string tmpl, name;
    int year;
    std::string want;
  };
  const Case cases[] = {
      {"", "Ann Lee", 1987, "© 1987 Ann Lee"},
      {"   ", "  Ann Lee ", 2001, "© 2001 Ann Lee"},
      {"", "", 2001, ""},
      {"{name} {name}, {year}", "", 2001, ""},
      {"All rights reserved {year}", "", 2001, "All rights reserved 2001"},
      {"  (c) {year}-{year} {name}  ", "Bo", 2020, "(c) 2020-2020 Bo"},
      {"{name}", "Bo", 2020, "Bo"},
      {"{NAME}", "Bo", 2020, "{NAME}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl + "|" + c.name);
    EXPECT_EQ(copyrightNotice(c.tmpl, c.name, c.year), c.want);
  }
}

library::Frame frameOf(int index) {
  library::Frame f;
  f.id = "f1";
  f.rollId = "r1";
  f.index = index;
  f.captured = base::Time::Date(2024, 5, 17, 10, 0, 0, 0);
  return f;
}

// Its year, 2026, appears in a notice only when there is no shot date and the capture year is
// below 1900.
const base::Time kNow = base::Time::Date(2026, 12, 16, 12, 0, 0, 0);

TEST(ExportMeta, NoMetadataGivesNone) {
  Photographer ph;
  ph.Name = "Ann";
  ph.NoMetadata = true;
  EXPECT_EQ(exportMeta(ph, "d", frameOf(1), {}, {}, kNow), nullptr);
}

TEST(ExportMeta, FieldsFromRollFrameAndRecipe) {
  Photographer ph{" Ann Lee ", "", " ann@example.org ", " https://ann.example ", false};
  library::Roll roll;
  roll.name = "Summer";
  roll.camera = " Nikon FM2 ";
  roll.shot = "1987";
  library::Frame f = frameOf(7);
  f.rating = 4;
  // Trimming has to come before capitalising: with the leading space still there, the first
  // character would not be a letter and "red" would stay lower case.
  f.label = " red ";
  f.tags = {"beach", "sea"};
  f.heart = true;
  neg::Params p;
  // The recipe holds only the key. The film name comes from the entry of neg::Stocks() with that
  // key.
  p.Stock = "portra400";
  auto lens = std::make_shared<neg::Lens>();
  lens->Maker = "Nikon";
  lens->Model = "50mm f/1.8";
  lens->Focal = 50;
  lens->Aperture = 2.8;
  p.Lens = lens;

  const auto m = exportMeta(ph, "desc", f, p, roll, kNow);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Title, "Summer #7");
  EXPECT_EQ(m->Description, "desc");
  EXPECT_EQ(m->Artist, "Ann Lee");
  EXPECT_EQ(m->Copyright, "© 1987 Ann Lee");  // the shot year wins over the capture year
  // The roll's camera text goes whole into Model and is not split into maker and model, so Make
  // stays empty.
  EXPECT_EQ(m->Make, "");
  EXPECT_EQ(m->Model, "Nikon FM2");
  EXPECT_EQ(m->Software, "Pelorin AI");
  EXPECT_EQ(m->Original.Year(), 1987);
  EXPECT_EQ(m->OriginalPrecision, kPrecisionYear);
  EXPECT_EQ(m->Digitized, f.captured);
  EXPECT_EQ(m->Modified, kNow);
  EXPECT_EQ(m->Rating, 4);
  EXPECT_EQ(m->Label, "Red");
  // The order counts: the frame's tags come first, then "favourite" for the heart.
  EXPECT_EQ(m->Keywords, (std::vector<std::string>{"beach", "sea", "favourite"}));
  EXPECT_EQ(m->Film, "Kodak Portra 400");
  // Contact details are written because the roll names no photographer, so the artist is the
  // configured person.
  EXPECT_EQ(m->Email, "ann@example.org");
  EXPECT_EQ(m->URL, "https://ann.example");
  EXPECT_EQ(m->LensMake, "Nikon");
  EXPECT_EQ(m->LensModel, "50mm f/1.8");
  EXPECT_EQ(m->FocalLength, 50);
  EXPECT_EQ(m->FNumber, 2.8);
}

TEST(ExportMeta, EdgeCases) {
  struct Case {
    std::string what;
    Photographer ph;
    std::string rollArtist, shot, stock;
    int capturedYear;
    bool heart;
    std::string artist, copyright, email, film;
    int origPrecision;  // 0: no original date
  };
  // Film stays empty when the stock key is not listed or its name begins with "Generic". In the
  // first row the notice is empty but the email remains, since contact is withheld only when the
  // roll names somebody else. A capture year of 1850 gives 2026 without a shot date, but 1999 with
  // one.
  const Case cases[] = {
      {"template wants a name nobody gives", {"", "{name} {year}", "e@x", "", false}, "", "", "c41", 2024, false,
       "", "", "e@x", "", 0},
      {"another photographer gets the default template and no contact",
       {"Ann", "Copyright {year} Ann Lee Studios", "e@x", "w", false}, "Bob", "", "c41", 2024, false, "Bob",
       "© 2024 Bob", "", "", 0},
      {"the configured photographer named on the roll keeps the template",
       {"Ann", "Copyright {year} {name}", "e@x", "w", false}, " Ann ", "", "c41", 2024, false, "Ann",
       "Copyright 2024 Ann", "e@x", "", 0},
      {"wrong camera clock, no shot date", {"Ann", "", "", "", false}, "", "", "c41", 1850, false, "Ann",
       "© 2026 Ann", "", "", 0},
      {"wrong camera clock, shot date", {"Ann", "", "", "", false}, "", "13/4/1999", "c41", 1850, false, "Ann",
       "© 1999 Ann", "", "", kPrecisionDay},
      {"unknown stock key", {"Ann", "", "", "", false}, "", "", "nosuchstock", 2024, false, "Ann", "© 2024 Ann",
       "", "", 0},
      {"no heart, no favourite", {"Ann", "", "", "", false}, "", "1999-07", "portra400", 2024, false, "Ann",
       "© 1999 Ann", "", "Kodak Portra 400", kPrecisionMonth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    library::Roll roll;
    roll.photographer = c.rollArtist;
    roll.shot = c.shot;
    library::Frame f = frameOf(1);
    f.captured = base::Time::Date(c.capturedYear, 6, 1, 0, 0, 0, 0);
    f.heart = c.heart;
    neg::Params p;
    p.Stock = c.stock;
    const auto m = exportMeta(c.ph, "", f, p, roll, kNow);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Artist, c.artist);
    EXPECT_EQ(m->Copyright, c.copyright);
    EXPECT_EQ(m->Email, c.email);
    EXPECT_EQ(m->Film, c.film);
    EXPECT_EQ(m->OriginalPrecision, c.origPrecision);
    // Original is set only together with its precision, so precision 0 must go with a zero time.
    EXPECT_EQ(m->Original.IsZero(), c.origPrecision == 0);
    // Holds because no row sets tags or a heart. A row with heart true would get "favourite" and
    // fail here.
    EXPECT_TRUE(m->Keywords.empty());
    // The recipe has no lens here, so the lens fields keep their defaults.
    EXPECT_EQ(m->LensMake, "");
  }
}

}  // namespace
}  // namespace pelorin::server
