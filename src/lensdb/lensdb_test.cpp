// The reading rules, search, facets and profiles on small hand-made
// documents.
#include "lensdb/lensdb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "lensdb/internal.h"

namespace pelorin::lensdb {
namespace {

// The fallback 7 is the value of no valid row in the table, so a 7 shows that the text was
// refused. Surrounding white space is dropped, but the rest must be one whole finite number:
// "1.5mm" and "1 2" fail, and so does "1e400", which overflows a double. Hexadecimal is taken with
// a binary exponent ("0x1p3" = 1 * 2^3 = 8) and refused without one ("0x10").
TEST(Num, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    const char* text;
    double want;
  } cases[] = {
      {"1.5", 1.5}, {" 1.5\n", 1.5}, {"+2", 2},  {"-0.25", -0.25}, {"1e-3", 0.001}, {".5", 0.5},
      {"5.", 5},    {"0x1p3", 8},    {"", 7},    {"abc", 7},       {"1.5mm", 7},    {"1,5", 7},
      {"NaN", 7},   {"nan", 7},      {"Inf", 7}, {"-inf", 7},      {"1e400", 7},    {"+-1", 7},
      {"0x10", 7},  {"1e", 7},       {"1 2", 7}, {"--1", 7},       {"\t-3\t", -3},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.text, 7), c.want) << c.text;
  // NaN compares unequal to itself, so this fallback needs isnan instead of a row in the table
  // above.
  EXPECT_TRUE(std::isnan(num("x", nan)));
}

// The number reading must not follow the process's locale (the desktop
// shell sets the user's, which may write 1,5).
TEST(Num, IgnoresLocale) {
  testutil::CommaDecimalLocale de;
  // Without a comma locale in force the two checks below would pass even for a reading that
  // follows the locale, so the test skips instead of passing emptily.
  if (!de.ok()) GTEST_SKIP() << "no German locale";
  EXPECT_EQ(num("1.5", 0), 1.5);
  // A reading that followed the locale would give 1.5 here; the fallback 0 shows that the comma
  // still ends a number's validity.
  EXPECT_EQ(num("1,5", 0), 0);
}

// Unreadable texts and ratios under 1 both give the default 1.5. The "2:3" row alone could not
// tell this from turning the ratio over, since 3/2 is 1.5 too; "0.5" can, because turning it over
// would give 2. A ratio of exactly 1 is still accepted.
TEST(AspectOf, Table) {
  struct {
    const char* text;
    double want;
  } cases[] = {
      {"3:2", 1.5}, {"2:3", 1.5},         {"4:3", 4.0 / 3}, {"1.5", 1.5}, {"0.5", 1.5}, {"", 1.5},
      {"abc", 1.5}, {" 16:9 ", 16.0 / 9}, {"1", 1},         {"0:3", 1.5}, {"3:", 1.5},  {"2.0", 2},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(aspectOf(c.text), c.want) << c.text;
}

// The number before the first "mm" gives the long end, and a number joined to it by "-" gives the
// short end, with or without spaces. A single number fills both ends, as in "Sigma 50mm" = 50, 50.
// A name without a usable "mm", such as "Helios 44-2", gives 0, 0, so 0 stands for an unknown
// range.
TEST(FocalsFromName, Table) {
  struct {
    const char* model;
    double lo, hi;
  } cases[] = {
      {"Canon EF 24-70mm f/2.8L USM", 24, 70},
      {"Sigma 50mm f/1.4 DG HSM", 50, 50},
      {"Nikkor 18 - 55 mm f/3.5", 18, 55},
      {"Helios 44-2", 0, 0},
      {"Sigma 17-70mm F2.8-4 DC Macro", 17, 70},
      {"mm 50", 0, 0},  // "mm" first: no word before it
      {"Lens 50mm-ish", 50, 50},
      {"Zoom x-70mm", 70, 70},  // "x" is not a number: the longest stands in
      {"Odd - 70mm", 70, 70},   // "-" with a word before it that is no number
      {"Tele 100-400 mm", 100, 400},
      {"Wide 10mm 20mm", 10, 10},  // the first decides
  };
  for (const auto& c : cases) {
    const auto [lo, hi] = focalsFromName(c.model);
    EXPECT_EQ(lo, c.lo) << c.model;
    EXPECT_EQ(hi, c.hi) << c.model;
  }
}

// Each variant is a language and a text. The order of preference is the first one without a
// language, then "en", then the first of the list; the chosen text comes back trimmed (" B " gives
// "B"), and an empty list gives an empty string.
TEST(Pick, Table) {
  struct {
    const char* name;
    std::vector<variant> variants;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"no lang first", {{"de", "A"}, {"", " B "}, {"", "C"}}, "B"},
      {"en when all have one", {{"de", "A"}, {"en", "E"}, {"fr", "F"}}, "E"},
      {"first otherwise", {{"de", " A"}, {"fr", "F"}}, "A"},
      {"empty lang counts as none", {{"en", "E"}, {"", "N"}}, "N"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.variants), c.want) << c.name;
}

// The result holds two indices into the sorted values and the weight of the second. For 15 the
// neighbours are 10 and 20, so the weight is (15 - 10) / (20 - 10) = 0.5. An exact hit or a value
// outside the range gives the same index twice with weight 0, which means callers hold the end
// value instead of extrapolating.
TEST(Bracket, Table) {
  const std::vector<double> v{10, 20, 40};
  struct {
    double x;
    bracketed want;
  } cases[] = {
      {5, {0, 0, 0}},    {10, {0, 0, 0}}, {15, {0, 1, 0.5}}, {20, {1, 1, 0}},
      {30, {1, 2, 0.5}}, {40, {2, 2, 0}}, {99, {2, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(bracket(v, c.x), c.want) << c.x;
  // With one value there is no interval to divide by, so both sides of it must give index 0 and
  // weight 0.
  EXPECT_EQ(bracket({7}, 3), (bracketed{0, 0, 0}));
  EXPECT_EQ(bracket({7}, 9), (bracketed{0, 0, 0}));
}

// The text has no needless digits ("1", not "1.0") and no exponent, even for 0.0001 and 1e22. Lens
// ids in the tests below end in a crop factor of this form, so a change here would change the ids.
TEST(ShortestDecimal, Table) {
  struct {
    double x;
    const char* want;
  } cases[] = {{1.5, "1.5"}, {1, "1"},           {1.62, "1.62"},
               {10, "10"},   {0.0001, "0.0001"}, {1e22, "10000000000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(shortestDecimal(c.x), c.want);
}

// A document of one lens with the given inner XML.
std::string doc(const std::string& lenses) { return "<lensdatabase version=\"1\">" + lenses + "</lensdatabase>"; }

// The arguments are pasted in unescaped, so they must already be valid XML text. Further elements
// such as mounts, type or calibration go into rest as raw markup, after the crop factor.
std::string lens(const std::string& maker, const std::string& model, const std::string& crop,
                 const std::string& rest = "") {
  return "<lens><maker>" + maker + "</maker><model>" + model + "</model><cropfactor>" + crop + "</cropfactor>" + rest +
         "</lens>";
}

TEST(ParseXML, NamesIdsAndDrops) {
  DB db;
  db.ParseXML(doc("<lens><maker lang=\"de\"> Kanon </maker><maker> Canon </maker>"
                  "<model lang=\"en\">EF 50mm</model><model>Canon EF 50mm f/1.8 </model>"
                  "<mount> Canon EF</mount><mount>M42</mount><cropfactor> +1.0 </cropfactor>"
                  "<aspect-ratio>4:3</aspect-ratio><type> rectilinear </type></lens>" +
                  lens("X", "", "1.5") +                                        // no model
                  lens("X", "No crop", "0") +                                   // crop 0
                  "<lens><maker>X</maker><model>Missing crop</model></lens>" +  // no crop at all
                  lens("Canon", "Canon EF 50mm f/1.8", "1") +                   // same id: dropped
                  lens("Canon", "Canon EF 50mm f/1.8", "1.5")),                 // other crop: kept
              "slr-canon.xml");
  // Six lens elements go in and two come out: an empty model, a crop of 0, a missing crop and a
  // repeated id each drop one. The crop is part of the id, which is why the same maker and model
  // at 1.5 stays as a second lens.
  ASSERT_EQ(db.Lenses.size(), 2u);
  const Lens& l = *db.Lenses[0];
  // The id is built from the picked and trimmed texts and the parsed crop, so " +1.0 " appears as
  // 1.
  EXPECT_EQ(l.ID, "Canon|Canon EF 50mm f/1.8|1");
  EXPECT_EQ(l.Maker, "Canon");
  EXPECT_EQ(l.Model, "Canon EF 50mm f/1.8");
  // Mount texts keep their white space, unlike maker, model and type, which are trimmed.
  EXPECT_EQ(l.Mounts, (std::vector<std::string>{" Canon EF", "M42"}));
  EXPECT_EQ(l.Type, "rectilinear");
  EXPECT_DOUBLE_EQ(l.Aspect, 4.0 / 3);
  // The search text joins the maker variants and then the model variants of all languages,
  // lower-cased and with one space between them. The variants are not trimmed first: " Kanon " and
  // " Canon " bring their own spaces, hence the three in a row. A search can therefore find a lens
  // by a name that is not the displayed one.
  EXPECT_EQ(l.names, " kanon   canon  ef 50mm canon ef 50mm f/1.8 ");
  // This lens has no calibration rows, so both ends come from the "50mm" in the model name.
  EXPECT_EQ(l.FocalMin, 50);
  EXPECT_EQ(l.FocalMax, 50);
  EXPECT_EQ(l.Source, "slr-canon.xml");
  EXPECT_EQ(db.Lenses[1]->ID, "Canon|Canon EF 50mm f/1.8|1.5");
  // The list and the id lookup must hand out the same object, not two equal ones.
  EXPECT_EQ(db.ByID("Canon|Canon EF 50mm f/1.8|1"), db.Lenses[0]);

  // Across documents the first read wins too.
  db.ParseXML(doc(lens("Canon", "Canon EF 50mm f/1.8", "1", "<mount>Other</mount>")), "later.xml");
  // The later lens is dropped whole: its mount is not merged in, and the source of the first
  // stays.
  EXPECT_EQ(db.Lenses.size(), 2u);
  EXPECT_EQ(db.ByID("Canon|Canon EF 50mm f/1.8|1")->Source, "slr-canon.xml");
}

TEST(ParseXML, CalibrationRows) {
  DB db;
  db.ParseXML(doc(lens("M", "Zoom 24-70mm", "1.5",
                       "<calibration>"
                       "<distortion model=\"poly5\" focal=\"70\" k1=\"0.01\" k2=\"-0.002\"/>"
                       "<distortion model=\"poly3\" focal=\"24\" k1=\"-0.03\" k2=\"9\"/>"
                       "<distortion model=\"ptlens\" focal=\"35\" a=\"0.1\" b=\"0.2\" c=\"0.3\"/>"
                       "<distortion model=\"acm\" focal=\"50\" k1=\"0.5\"/>"  // version-2 model
                       "<distortion model=\"poly3\" focal=\"0\" k1=\"1\"/>"   // no focal
                       "<distortion model=\"poly3\" k1=\"1\"/>"
                       "<tca model=\"linear\" focal=\"24\" kr=\"1.001\"/>"  // kb defaults to 1
                       "<tca model=\"poly3\" focal=\"50\" vb=\"0.99\" cr=\"0.5\"/>"
                       "<tca model=\"acm\" focal=\"60\" alpha0=\"1\"/>"
                       "<vignetting model=\"pa\" focal=\"50\" aperture=\"4\" distance=\"1\" k1=\"-0.1\"/>"
                       "<vignetting model=\"pa\" focal=\"50\" aperture=\"4\" k1=\"-0.2\" k2=\"0.05\" k3=\"0.01\"/>"
                       "<vignetting model=\"pa\" focal=\"50\" aperture=\"0\" k1=\"-0.3\"/>"  // no aperture
                       "<vignetting model=\"acm\" focal=\"50\" aperture=\"8\" alpha1=\"1\"/>"
                       "<vignetting model=\"pa\" focal=\"20\" aperture=\"2.8\" distance=\"x\" k1=\"-0.4\"/>"
                       "</calibration>"
                       "<calibration><distortion model=\"poly3\" focal=\"28\" k1=\"0.004\"/></calibration>"
                       "<focal min=\"10\" max=\"200\"/><aperture min=\"1\" max=\"2\"/>")),
              "f.xml");
  ASSERT_EQ(db.Lenses.size(), 1u);
  const Lens& l = *db.Lenses[0];
  // Rows of both calibration blocks end up in one list sorted by focal length, which the
  // interpolation between neighbours relies on. Rows of the model "acm" and rows with a zero or
  // missing focal length are gone, and the stray k2 = 9 on a poly3 row is ignored because that
  // model has one coefficient.
  EXPECT_EQ(l.dist, (std::vector<distRow>{{24, "poly3", -0.03, 0, 0},
                                          {28, "poly3", 0.004, 0, 0},
                                          {35, "ptlens", 0.1, 0.2, 0.3},
                                          {70, "poly5", 0.01, -0.002, 0}}));
  // Both TCA models share one layout: three numbers for red, then three for blue, each led by its
  // scale. Linear kr and kb fill places 0 and 3, poly3 cr fills place 1, and an absent scale
  // becomes 1, which means no change of size.
  EXPECT_EQ(l.tca, (std::vector<tcaRow>{{24, {1.001, 0, 0, 1, 0, 0}}, {50, {1, 0.5, 0, 0.99, 0, 0}}}));
  // Vignetting rows stay in document order, as the last one at 20 mm shows. A missing or
  // unreadable distance becomes 1000, and a row with aperture 0 is dropped.
  EXPECT_EQ(l.vig, (std::vector<vigRow>{
                       {50, 4, 1, {-0.1, 0, 0}}, {50, 4, 1000, {-0.2, 0.05, 0.01}}, {20, 2.8, 1000, {-0.4, 0, 0}}}));
  EXPECT_TRUE(l.HasDist && l.HasTCA && l.HasVig);
  // From the rows, not from <focal> or the name.
  EXPECT_EQ(l.FocalMin, 20);
  // The range spans the rows of every kind: 20 comes from a vignetting row and 70 from a
  // distortion row.
  EXPECT_EQ(l.FocalMax, 70);
}

// Version-2-only content (models "acm") leaves a lens without rows, whose
// range then comes from its name.
TEST(ParseXML, Version2OnlyRowsAreDropped) {
  DB db;
  db.ParseXML(doc(lens("M", "Zoom 17-40mm", "1",
                       "<calibration><distortion model=\"acm\" focal=\"20\" k1=\"0.1\"/>"
                       "<tca model=\"acm\" focal=\"20\" alpha0=\"1\"/>"
                       "<vignetting model=\"acm\" focal=\"20\" aperture=\"4\" alpha1=\"1\"/></calibration>")),
              "v2.xml");
  ASSERT_EQ(db.Lenses.size(), 1u);
  const Lens& l = *db.Lenses[0];
  // The flags follow the rows that were kept, not the presence of a calibration element.
  EXPECT_FALSE(l.HasDist || l.HasTCA || l.HasVig);
  EXPECT_EQ(l.FocalMin, 17);
  EXPECT_EQ(l.FocalMax, 40);
  // The source name and the type would both pass here; it is the lack of correction data that
  // makes the lens unusable.
  EXPECT_FALSE(usable(l));
}

// Only the lens elements right under the root count; a nested one, text of
// nested elements and later duplicates of single values follow the rules.
TEST(ParseXML, DocumentShape) {
  DB db;
  // The root element may have any name, and reading stops at its end tag, so the broken bytes
  // after it raise no error.
  db.ParseXML(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<any>"
      "<mount><name>Canon EF</name><lens><maker>N</maker><model>Nested</model><cropfactor>1</cropfactor></lens></mount>"
      "<camera><maker>C</maker><model>Body</model><cropfactor>1</cropfactor></camera>"
      "<lens><maker>A&amp;B</maker><model>M<b>ignored</b>1 &#x41;</model>"
      "<cropfactor>2</cropfactor><cropfactor>1.5</cropfactor></lens>"
      "</any>trailing bytes are not read <<<",
      "shape.xml");
  ASSERT_EQ(db.Lenses.size(), 1u);
  // The model is the element's own text on both sides of the nested one, with the character
  // reference decoded: "M" + "1 A". Of two crop factors the last counts, while between two lenses
  // of the same id the first does.
  EXPECT_EQ(db.Lenses[0]->ID, "A&B|M1 A|1.5");
}

TEST(ParseXML, DamagedDocumentsAddNothing) {
  // In the cases that carry this lens whole, it stands before the point of damage or after a
  // refused declaration. It would therefore show up if lenses were added while the document is
  // still being read.
  const std::string good = lens("Good", "Lens 50mm", "1");
  struct {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"empty", "", "bad.xml: XML syntax error on line 1: no element found"},
      {"truncated", doc(good).substr(0, 60), "bad.xml: XML syntax error on line 1: no element found"},
      {"mismatched", "<db>" + good + "</lens></db>", "bad.xml: XML syntax error on line 1: mismatched tag"},
      {"unknown entity", "<db>" + good + "<lens><model>&nbsp;</model></lens></db>",
       "bad.xml: XML syntax error on line 1: undefined entity"},
      {"entity bomb",
       "<!DOCTYPE db [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><db>" + good +
           "<lens><model>&b;</model><cropfactor>1</cropfactor></lens></db>",
       "bad.xml: XML syntax error on line 1: entity declarations are not allowed (a)"},
      {"external entity",
       "<!DOCTYPE db [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><db>" + good +
           "<lens><model>&x;</model><cropfactor>1</cropfactor></lens></db>",
       "bad.xml: XML syntax error on line 1: entity declarations are not allowed (x)"},
      {"parameter entity", "<!DOCTYPE db [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><db>" + good + "</db>",
       "bad.xml: XML syntax error on line 1: entity declarations are not allowed (p)"},
      {"external subset",
       "<!DOCTYPE db SYSTEM \"file:///etc/passwd\"><db>" + good + "<lens><model>&x;</model></lens></db>",
       "bad.xml: XML syntax error on line 1: undefined entity &x;"},
  };
  // A failed document must leave the database as it was, so each case starts from a fresh one
  // holding a single earlier lens. Entity declarations are refused by themselves, before any use,
  // and the message names the entity. Where the DOCTYPE names an external subset, XML does not
  // count an undeclared reference as a syntax error, so that case has its own message with the
  // name.
  for (const auto& c : cases) {
    DB db;
    db.ParseXML(doc(lens("Kept", "Before 35mm", "1")), "before.xml");
    const std::string err = testutil::errorText([&] { db.ParseXML(c.text, "bad.xml"); });
    EXPECT_EQ(err, c.want) << c.name;
    ASSERT_EQ(db.Lenses.size(), 1u) << c.name;
    EXPECT_EQ(db.Lenses[0]->Source, "before.xml") << c.name;
    // The id lookup is checked apart from the list, since a leftover entry there would not change
    // the list's size.
    EXPECT_EQ(db.ByID("Good|Lens 50mm|1"), nullptr) << c.name;
  }
}

// A DOCTYPE without entity declarations is fine.
TEST(ParseXML, PlainDoctype) {
  DB db;
  db.ParseXML("<!DOCTYPE lensdatabase [<!ELEMENT lensdatabase ANY>]>" + doc(lens("A", "B 50mm", "1")), "d.xml");
  EXPECT_EQ(db.Lenses.size(), 1u);
}

// ----- Search and facets -----

DB searchDB() {
  DB db;
  // Its single row sits at 50 mm, so each lens that uses it has the range 50 to 50 whatever its
  // name says; "sigma 70mm Macro" sorts as a 50 mm lens in the tests below.
  const std::string d = "<calibration><distortion model=\"poly3\" focal=\"50\" k1=\"0.01\"/></calibration>";
  // Rows of all three kinds set all three flags, which is worth two points more in a search than
  // the single flag of the other calibrated lenses.
  const std::string dt =
      "<calibration><distortion model=\"poly3\" focal=\"24\" k1=\"0.01\"/>"
      "<distortion model=\"poly3\" focal=\"70\" k1=\"0.01\"/>"
      "<tca model=\"linear\" focal=\"24\" kr=\"1\"/>"
      "<vignetting model=\"pa\" focal=\"24\" aperture=\"4\" k1=\"-0.1\"/></calibration>";
  // Six of these eight lenses are usable; the fisheye and the uncalibrated 85mm are not. The two
  // lenses read below them are ruled out by their source names. "Canon" and "Sigma" against
  // "sigma" are there to show where case matters.
  db.ParseXML(doc(lens("Canon", "Canon EF 24-70mm f/2.8L", "1", "<mount>Canon EF</mount>" + dt) +
                  lens("Canon", "Canon EF 50mm f/1.8", "1", "<mount>Canon EF</mount>" + d) +
                  lens("Sigma", "Sigma 50mm f/1.4 DG", "1", "<mount>Canon EF</mount><mount>Nikon F</mount>" + d) +
                  lens("sigma", "sigma 70mm Macro", "1", "<mount>Nikon F</mount>" + d) +
                  lens("Canon", "Canon EF 8-15mm Fisheye", "1", "<type>fisheye</type>" + d) +
                  lens("Canon", "Canon EF 85mm uncalibrated", "1", "<mount>Canon EF</mount>") +
                  lens("Canon", "Canon EF 85mm f/1.8", "1.5", "<mount>Canon EF</mount>" + d) +
                  lens("Zeiss", "Planar T* 50mm f/1.4", "1", d)),
              "slr-mixed.xml");
  db.ParseXML(doc(lens("Canon", "Canon PowerShot 6-30mm", "6", d)), "compact-canon.xml");
  db.ParseXML(doc(lens("GoPro", "GoPro 3mm", "6", d)), "actioncams.xml");
  return db;
}

TEST(Usable, Table) {
  // Each case edits its own copy of a lens that passes, so one edit is the sole cause of a changed
  // result. The compact rule looks at the start of the source name, which is why
  // "my-compact-x.xml" passes.
  auto base = [] {
    Lens l;
    l.Source = "slr-canon.xml";
    l.HasDist = true;
    return l;
  };
  struct {
    const char* name;
    void (*edit)(Lens&);
    bool want;
  } cases[] = {
      {"plain", [](Lens&) {}, true},
      {"compact source", [](Lens& l) { l.Source = "compact-sony.xml"; }, false},
      {"actioncams", [](Lens& l) { l.Source = "actioncams.xml"; }, false},
      {"other name with compact", [](Lens& l) { l.Source = "my-compact-x.xml"; }, true},
      {"rectilinear", [](Lens& l) { l.Type = "rectilinear"; }, true},
      {"fisheye", [](Lens& l) { l.Type = "fisheye"; }, false},
      {"no data", [](Lens& l) { l.HasDist = false; }, false},
      {"tca only", [](Lens& l) { l.HasDist = false, l.HasTCA = true; }, true},
      {"vignetting only", [](Lens& l) { l.HasDist = false, l.HasVig = true; }, true},
  };
  for (const auto& c : cases) {
    Lens l = base();
    c.edit(l);
    EXPECT_EQ(usable(l), c.want) << c.name;
  }
}

// The order is kept, so comparing the result checks the ranking as well as the selection.
std::vector<std::string> ids(const std::vector<LensPtr>& ls) {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(l->ID);
  return out;
}

TEST(Facets, CountsUsableLensesSorted) {
  const DB db = searchDB();
  const auto [makers, mounts] = db.Facets("");
  // Makers differing in case are counted apart but sorted side by side; plain byte order would put
  // "sigma" after "Zeiss". Canon has 3 because its fisheye, its uncalibrated lens and the compact
  // one are left out.
  EXPECT_EQ(makers, (std::vector<Count>{{"Canon", 3}, {"Sigma", 1}, {"sigma", 1}, {"Zeiss", 1}}));
  // A lens counts once under each of its mounts: the three Canon lenses and the Sigma make 4, and
  // the Sigma counts again under Nikon F.
  EXPECT_EQ(mounts, (std::vector<Count>{{"Canon EF", 4}, {"Nikon F", 2}}));
  const auto [makers2, mounts2] = db.Facets("sigma");
  // Choosing a maker narrows the mounts but not the makers, so the other makers can still be
  // chosen.
  EXPECT_EQ(makers2, makers);
  EXPECT_EQ(mounts2, (std::vector<Count>{{"Nikon F", 1}}));
  EXPECT_TRUE(db.Facets("Nobody").second.empty());
}

// Each word of the query must occur in the lens's names. It scores 4 in the model or 3 elsewhere,
// plus 1 at the start of a word, and each calibration flag adds 1 to the lens. "zeiss 50" gives (3
// + 1) + (4 + 1) + 1 = 10. Ties go by the maker's bytes, so "Sigma" and "Zeiss" come before
// "sigma", unlike in the facets.
TEST(Find, ScoresAndOrder) {
  const DB db = searchDB();
  struct {
    const char* name;
    const char* query;
    const char* maker;
    const char* mount;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      // Maker word not in the model: 3 + 1 (word start); "50": 4 + 1; one
      // flag: 1.
      {"maker and number", "zeiss 50", "", "", 40, {"Zeiss|Planar T* 50mm f/1.4|1"}},
      {"maker in the model", "canon 50", "", "", 40, {"Canon|Canon EF 50mm f/1.8|1"}},
      // "canon" is in the model too: 4 + 1. 24-70 has three flags (8),
      // the others one (6); then maker bytes, then model.
      {"one word",
       "canon",
       "",
       "",
       40,
       {"Canon|Canon EF 24-70mm f/2.8L|1", "Canon|Canon EF 50mm f/1.8|1", "Canon|Canon EF 85mm f/1.8|1.5"}},
      // "50mm" starts a word in both; Sigma's model has it too: equal
      // scores order by maker.
      {"tie by maker",
       "50mm",
       "",
       "",
       40,
       {"Canon|Canon EF 50mm f/1.8|1", "Sigma|Sigma 50mm f/1.4 DG|1", "Zeiss|Planar T* 50mm f/1.4|1"}},
      // "0mm" inside a word: 4 without the start bonus.
      {"inside a word",
       "0mm",
       "",
       "",
       40,
       {"Canon|Canon EF 24-70mm f/2.8L|1", "Canon|Canon EF 50mm f/1.8|1", "Sigma|Sigma 50mm f/1.4 DG|1",
        "Zeiss|Planar T* 50mm f/1.4|1", "sigma|sigma 70mm Macro|1"}},
      {"slash and comma", "f/1.8,canon", "", "", 40, {"Canon|Canon EF 50mm f/1.8|1", "Canon|Canon EF 85mm f/1.8|1.5"}},
      {"missing word excludes", "canon zzz", "", "", 40, {}},
      {"maker filter exact", "", "sigma", "", 40, {"sigma|sigma 70mm Macro|1"}},
      {"mount filter", "", "", "Nikon F", 40, {"Sigma|Sigma 50mm f/1.4 DG|1", "sigma|sigma 70mm Macro|1"}},
      // No words: by FocalMin, FocalMax (all but the zoom are calibrated at
      // 50 mm only), Model, Crop.
      {"empty query",
       " ",
       "",
       "",
       40,
       {"Canon|Canon EF 24-70mm f/2.8L|1", "Canon|Canon EF 50mm f/1.8|1", "Canon|Canon EF 85mm f/1.8|1.5",
        "Zeiss|Planar T* 50mm f/1.4|1", "Sigma|Sigma 50mm f/1.4 DG|1", "sigma|sigma 70mm Macro|1"}},
      {"limit", "", "", "", 2, {"Canon|Canon EF 24-70mm f/2.8L|1", "Canon|Canon EF 50mm f/1.8|1"}},
      {"limit 0", "canon", "", "", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(db.Find(c.query, c.maker, c.mount, c.limit)), c.want) << c.name;
}

// The 85mm lens profiled at crop 1.5 sits in a "compact-" file elsewhere:
// unusable lenses stay reachable by id.
TEST(Find, UnusableStayInTheDatabase) {
  const DB db = searchDB();
  EXPECT_NE(db.ByID("Canon|Canon PowerShot 6-30mm|6"), nullptr);
  EXPECT_NE(db.ByID("Canon|Canon EF 8-15mm Fisheye|1"), nullptr);
  // The three words do occur in the stored models, so an empty result comes from the usability
  // rule and not from a failed match.
  EXPECT_TRUE(db.Find("powershot", "", "", 40).empty());
  EXPECT_TRUE(db.Find("gopro", "", "", 40).empty());
  EXPECT_TRUE(db.Find("fisheye", "", "", 40).empty());
}

// ----- Profiles -----

TEST(DistAt, MixedModels) {
  Lens l;
  // The rows are set by hand and must be in order of focal length. Coefficients of poly3 and poly5
  // mean different things and cannot be blended, so the nearer row is taken whole: 40 mm has
  // weight 16/46 = 0.35 and takes the first, 47 mm has 23/46 = 0.5 and takes the second. The
  // returned row carries the requested focal length, not the calibrated one.
  l.dist = {{24, "poly3", -0.03, 0, 0}, {70, "poly5", 0.01, -0.002, 0}};
  struct {
    double x;
    distRow want;
  } cases[] = {
      {10, {10, "ptlens", 0, -0.03, 0}},                                           // below: the end row, as ptlens
      {24, {24, "ptlens", 0, -0.03, 0}},    {40, {40, "poly3", -0.03, 0, 0}},      // t < 0.5: the lo row unconverted
      {50, {50, "poly5", 0.01, -0.002, 0}}, {47, {47, "poly5", 0.01, -0.002, 0}},  // t = 0.5 exactly: hi
      {90, {90, "poly5", 0.01, -0.002, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(l.distAt(c.x), c.want) << c.x;
}

TEST(DistAt, SameModelInterpolates) {
  Lens l;
  // A poly3 k1 is the same curve as ptlens with b = k1 and a = c = 0, so these two models can be
  // blended after conversion. At 30 mm the weight is 0.5 and b = (-0.04 + 0.02) / 2 = -0.01.
  l.dist = {{20, "poly3", -0.04, 0, 0}, {40, "poly3", 0.02, 0, 0}, {60, "ptlens", 0.01, 0.02, 0.03}};
  const distRow r = l.distAt(30);
  EXPECT_EQ(r.model, "ptlens");
  EXPECT_DOUBLE_EQ(r.b, -0.01);
  const distRow s = l.distAt(50);  // poly3 at 40 as ptlens (0, 0.02, 0) with ptlens at 60
  EXPECT_EQ(s.model, "ptlens");
  EXPECT_DOUBLE_EQ(s.a, 0.005);
  EXPECT_DOUBLE_EQ(s.b, 0.02);
  EXPECT_DOUBLE_EQ(s.c, 0.015);
}

TEST(TcaAt, Interpolates) {
  Lens l;
  // Each of the six numbers is blended by itself: at 30 mm the first is (1.001 + 1.003) / 2 =
  // 1.002 and the last is (-0.2 + 0.2) / 2 = 0. At 10 and 50 mm the end rows are used unchanged.
  l.tca = {{20, {1.001, 0.1, 0, 0.999, 0, -0.2}}, {40, {1.003, 0.3, 0, 0.997, 0, 0.2}}};
  struct {
    double x;
    std::array<double, 6> want;
  } cases[] = {
      {10, {1.001, 0.1, 0, 0.999, 0, -0.2}},
      {30, {1.002, 0.2, 0, 0.998, 0, 0}},
      {50, {1.003, 0.3, 0, 0.997, 0, 0.2}},
  };
  for (const auto& c : cases) {
    const auto got = l.tcaAt(c.x);
    // An absolute tolerance is used because one expected value is 0, where a comparison in units
    // of rounding would allow almost nothing.
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-15) << c.x << " " << i;
  }
}

TEST(LeastDistortion, Table) {
  struct {
    const char* name;
    std::vector<distRow> rows;
    double aspect;
    double want;
  } cases[] = {
      {"no rows: FocalMin", {}, 1.5, 18},
      // poly3 measures |k1 (r³ - r)|... as ptlens b: |b r² - b| at r = 1.5.
      {"smallest poly3", {{18, "poly3", -0.05, 0, 0}, {35, "poly3", 0.01, 0, 0}, {55, "poly3", 0.03, 0, 0}}, 1.5, 35},
      // poly5 measures |k1 r² + k2 r⁴|: at r = 1 the 70 mm row is 0.
      {"poly5 at r = 1", {{24, "poly5", 0.01, 0, 0}, {70, "poly5", 0.02, -0.02, 0}}, 1, 70},
      // Equal measures: the first row wins.
      {"tie keeps the first", {{24, "ptlens", 0.01, 0.02, 0.03}, {50, "ptlens", 0.01, 0.02, 0.03}}, 1.5, 24},
  };
  // The measure is taken at r equal to the aspect. For the poly3 rows at 1.5 it is |k1| * (2.25 -
  // 1): 0.0625, 0.0125 and 0.0375, so 35 mm wins. The sign does not count.
  for (const auto& c : cases) {
    Lens l;
    // This value is expected back only from the case without rows; the others must return the
    // focal length of a row.
    l.FocalMin = 18;
    l.FocalMax = 55;
    l.Aspect = c.aspect;
    l.dist = c.rows;
    EXPECT_EQ(l.leastDistortion(), c.want) << c.name;
  }
}

TEST(VigAt, GreatestDistanceAndStops) {
  Lens l;
  // Two rows share focal length, aperture and distance but differ in value, so the choice on a
  // full tie is visible.
  l.vig = {{50, 4, 1, {-0.9, 0, 0}},  {50, 4, 10, {-0.2, 0, 0}},  {50, 4, 10, {-0.7, 0, 0}},
           {50, 8, 10, {-0.1, 0, 0}}, {100, 4, 10, {-0.4, 0, 0}}, {100, 8, 10, {-0.3, 0, 0}}};
  EXPECT_DOUBLE_EQ(l.vigAt(50, 4)[0], -0.2);                   // distance 10 over 1; the first on a tie
  // The aperture is 4 * sqrt(2) = 2^2.5, midway between 2^2 and 2^3, so the result is the mean of
  // -0.2 and -0.1. A blend in plain f-numbers would give a weight of about 0.41 instead.
  EXPECT_DOUBLE_EQ(l.vigAt(50, 5.656854249492381)[0], -0.15);  // half a stop in log2
  // At f/4, 75 mm lies midway between -0.2 at 50 mm and -0.4 at 100 mm. The next line does the
  // same at f/8 with -0.1 and -0.3.
  EXPECT_DOUBLE_EQ(l.vigAt(75, 4)[0], -0.3);
  EXPECT_DOUBLE_EQ(l.vigAt(75, 8)[0], -0.2);
  EXPECT_DOUBLE_EQ(l.vigAt(10, 2)[0], -0.2);  // outside: the end rows
  EXPECT_DOUBLE_EQ(l.vigAt(200, 16)[0], -0.3);
}

TEST(Profile, ZoomAndPrime) {
  DB db;
  // The zoom's vignetting rows are listed with f/8 before f/4, so the lookup has to order the
  // apertures itself.
  db.ParseXML(
      doc(lens("M", "Zoom 24-70mm", "1.5",
               "<calibration><distortion model=\"poly3\" focal=\"24\" k1=\"-0.03\"/>"
               "<distortion model=\"poly3\" focal=\"35\" k1=\"0.001\"/>"
               "<distortion model=\"poly3\" focal=\"70\" k1=\"0.02\"/>"
               "<tca model=\"linear\" focal=\"24\" kr=\"1.001\" kb=\"0.999\"/>"
               "<vignetting model=\"pa\" focal=\"35\" aperture=\"8\" k1=\"-0.2\"/>"
               "<vignetting model=\"pa\" focal=\"35\" aperture=\"4\" k1=\"-0.4\"/></calibration>") +
          lens("M", "Prime 50mm", "1",
               "<aspect-ratio>4:3</aspect-ratio>"
               "<calibration><distortion model=\"poly5\" focal=\"50\" k1=\"0.01\" k2=\"0.001\"/></calibration>") +
          lens("M", "Bare 85mm", "1")),
      "p.xml");
  const Lens& zoom = *db.Lenses[0];
  // Least distortion at r = 1.5: |k1 (r² - 1)| is least at 35 mm.
  EXPECT_EQ(zoom.leastDistortion(), 35);
  neg::Lens want;
  want.Maker = "M";
  want.Model = "Zoom 24-70mm";
  want.Zoom = {24, 70};
  want.DistModel = "ptlens";
  // With focal length 0 the coefficients are those of the least distorted focal length, 35 mm; its
  // poly3 k1 of 0.001 becomes the ptlens b.
  want.Dist = {0, 0.001, 0};
  // The one TCA row, at 24 mm, serves the whole zoom range.
  want.TCA = std::array<double, 6>{1.001, 0, 0, 0.999, 0, 0};
  want.Vig = std::array<double, 3>{-0.2, 0, 0};
  want.CalCrop = 1.5;
  want.CalAspect = 1.5;
  EXPECT_EQ(zoom.Profile(0, 0), want);  // Focal stays 0 on a zoom; f/8 for vignetting

  neg::Lens at = zoom.Profile(70, 4);
  EXPECT_EQ(at.Focal, 70);
  EXPECT_EQ(at.Aperture, 4);
  EXPECT_EQ(at.Dist, (std::array<double, 3>{0, 0.02, 0}));
  EXPECT_EQ(*at.Vig, (std::array<double, 3>{-0.4, 0, 0}));

  // A prime has one focal length, so 0 is filled in with 50 and the zoom range stays 0, 0. The
  // aperture is recorded even though there are no vignetting rows to use it, and poly5
  // coefficients keep their own model.
  const neg::Lens prime = db.Lenses[1]->Profile(0, 2);
  EXPECT_EQ(prime.Focal, 50);
  EXPECT_EQ(prime.Zoom, (std::array<double, 2>{0, 0}));
  EXPECT_EQ(prime.Aperture, 2);
  EXPECT_EQ(prime.DistModel, "poly5");
  EXPECT_DOUBLE_EQ(prime.CalAspect, 4.0 / 3);
  EXPECT_FALSE(prime.TCA.has_value());
  EXPECT_FALSE(prime.Vig.has_value());

  // Without calibration rows the profile still carries the names, the crop and aspect, and the
  // focal length read from the model name. The fields left at their defaults here are part of the
  // comparison.
  neg::Lens bare;
  bare.Maker = "M";
  bare.Model = "Bare 85mm";
  bare.Focal = 85;
  bare.CalCrop = 1;
  bare.CalAspect = 1.5;
  EXPECT_EQ(db.Lenses[2]->Profile(0, 0), bare);
}

// Keys and omissions of the lens JSON, read back by jq.
TEST(LensJSON, KeysByJq) {
  if (!testutil::haveTool("jq")) GTEST_SKIP() << "jq not installed";
  const DB db = searchDB();
  testutil::TempDir dir;
  // keys_unsorted keeps the keys in the order they were written, so the test fixes the order as
  // well as the names.
  const auto keys = [&](const Lens& l) {
    testutil::writeFile(dir / "l.json", base::json::Marshal(l));
    return testutil::output("jq -c keys_unsorted " + dir / "l.json");
  };
  EXPECT_EQ(keys(*db.Lenses[0]),
            "[\"id\",\"maker\",\"model\",\"mounts\",\"cropFactor\",\"aspect\",\"focalMin\",\"focalMax\","
            "\"hasDistortion\",\"hasTCA\",\"hasVignetting\",\"source\"]\n");
  // This lens has a type but no mounts, the reverse of the one above; an empty list or string
  // leaves its key out.
  EXPECT_EQ(keys(*db.ByID("Canon|Canon EF 8-15mm Fisheye|1")),
            "[\"id\",\"maker\",\"model\",\"cropFactor\",\"aspect\",\"type\",\"focalMin\",\"focalMax\","
            "\"hasDistortion\",\"hasTCA\",\"hasVignetting\",\"source\"]\n");
  Lens bare;
  // Zero numbers, false flags and the empty id, maker and model are still written; the empty
  // mounts, type and source are not.
  EXPECT_EQ(base::json::Marshal(bare),
            "{\"id\":\"\",\"maker\":\"\",\"model\":\"\",\"cropFactor\":0,\"aspect\":0,\"focalMin\":0,"
            "\"focalMax\":0,\"hasDistortion\":false,\"hasTCA\":false,\"hasVignetting\":false}");
  EXPECT_EQ(base::json::Marshal(Count{"Canon", 3}), "{\"name\":\"Canon\",\"count\":3}");
}

TEST(Put, ReplacesInPlaceOrAppends) {
  DB db;
  db.ParseXML(doc(lens("A", "One", "1") + lens("B", "Two", "1.5") + lens("C", "Three", "2")), "base.xml");
  DB mine;
  // "1.50" and "1.5" parse to the same crop, so this lens gets the id of the second one in the
  // base and must replace it.
  mine.ParseXML(doc(lens("B", "Two", "1.50") + lens("D", "Four", "1")), "mine.xml");
  // Put lets the newcomer win, whereas reading another document into the same database would keep
  // the first lens.
  for (const auto& l : mine.Lenses) db.Put(l);
  ASSERT_EQ(db.Lenses.size(), 4u);
  // The replacement takes the old position, and the lookup by id has to follow to the new object;
  // a new id goes to the end. Three lenses and two puts thus make four.
  EXPECT_EQ(db.Lenses[1]->ID, "B|Two|1.5");
  EXPECT_EQ(db.Lenses[1]->Source, "mine.xml");
  EXPECT_EQ(db.ByID("B|Two|1.5"), db.Lenses[1]);
  EXPECT_EQ(db.Lenses[3]->ID, "D|Four|1");
  EXPECT_EQ(db.ByID("D|Four|1"), db.Lenses[3]);
  EXPECT_EQ(MakeID("A", "One", 1.0), "A|One|1");
  // The crop goes into the id with its own digits, not rounded to a common value.
  EXPECT_EQ(MakeID("A", "One", 1.53), "A|One|1.53");
}

}  // namespace
}  // namespace pelorin::lensdb
