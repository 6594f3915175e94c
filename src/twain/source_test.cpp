/*
 * Checks how a TWAIN identity becomes a Source, which sources count as film scanners, and how a
 * scanner's resolutions are listed and chosen. The inputs are built in memory, so the conversions
 * are tested without a device. The lists that resolutionsOf returns run from high to low, the same
 * order that the pickDPI cases start from.
 */
#include "twain/source.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "twain/constants.h"

namespace pelorin::twain {
namespace {

TEST(TwainSourceTest, SourceOfAndJSON) {
  Identity id;
  id.Ver = {3, 1, 13, 1, ""};
  id.ProtocolMajor = 2;
  id.ProtocolMinor = 4;
  id.SupportedGroups = DF_DS2 | DG_IMAGE;
  id.Manufacturer = "Maker";
  id.ProductFamily = "Scan";
  id.ProductName = "Film 1";
  Source s = sourceOf(id);
  EXPECT_EQ(base::json::Marshal(s),
            R"({"name":"Film 1","manufacturer":"Maker","family":"Scan","version":"3.1","protocol":"2.4","twain2":true})");
  // A filled Info text replaces the numeric "3.1" as the version, and clearing the groups removes
  // the DF_DS2 bit that made twain2 true.
  id.Ver.Info = "v9";
  id.SupportedGroups = 0;
  s = sourceOf(id);
  EXPECT_EQ(s.Version, "v9");
  EXPECT_FALSE(s.TWAIN2);
}

TEST(TwainSourceTest, FilmKeywords) {
  struct Case { std::string name, family; bool film; };
  const Case cases[] = {
      {"Simulated film scanner", "", true},
      {"Reflecta RPS 10M", "", true},       // "rps " with its blank
      {"RPS10M", "", false},
      {"Plustek", "OpticFilm", true},
      {"EPSON Perfection V600", "", true},
      {"EPSON Perfection V700", "", false},
      {"Nikon Scan", "film", false},        // driven by the Coolscan driver
      {"LS-50", "Coolscan slide", false},
      {"Flatbed", "Office", false},
      {"Minolta", "DiMAGE Scan", true},
  };
  for (const auto& c : cases) {
    Source s;
    s.Name = c.name;
    s.Family = c.family;
    EXPECT_EQ(s.Film(), c.film) << c.name << " / " << c.family;
  }
}

TEST(TwainSourceTest, ResolutionsOfContainers) {
  container range;
  range.con = TWON_RANGE;
  range.lo = 100;
  range.hi = 7200;
  range.step = 100;
  // The range has 72 steps, but 19 of them are expected, highest first.
  EXPECT_EQ(resolutionsOf(range), (std::vector<int>{7200, 6400, 5400, 4800, 4000, 3600, 3200, 2400,
                                                    2000, 1800, 1600, 1200, 900, 800, 600, 400, 300,
                                                    200, 100}));
  container list;
  list.con = TWON_ENUMERATION;
  // Values are rounded, then merged: 300 and 300.4 give one 300, 1199.5 joins 1200, and 2.5
  // becomes 3. Zero and negative entries are dropped.
  list.items = {300, 2.5, 1200, 300.4, 0, -5, 1199.5};
  EXPECT_EQ(resolutionsOf(list), (std::vector<int>{1200, 300, 3}));
  container one;
  one.con = TWON_ONEVALUE;
  one.cur = 4000;
  EXPECT_EQ(resolutionsOf(one), (std::vector<int>{4000}));
}

TEST(TwainSourceTest, PickDPI) {
  const std::vector<int> res = {3600, 1200, 300};
  // The highest resolution not above the request wins, so 2000 gives 1200. A request of zero or
  // less takes the highest, and one below the whole list takes the lowest.
  EXPECT_EQ(pickDPI(res, 2000), 1200);
  EXPECT_EQ(pickDPI(res, 0), 3600);
  EXPECT_EQ(pickDPI(res, -1), 3600);
  EXPECT_EQ(pickDPI(res, 100), 300);
  EXPECT_EQ(pickDPI(res, 3600), 3600);
}

TEST(TwainSourceTest, NoSystemManagerHere) {
  EXPECT_EQ(testutil::errorText([] { List(); }), "TWAIN scanners need 64-bit Windows");
}

}  // namespace
}  // namespace pelorin::twain
