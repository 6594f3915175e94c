/*
 * Describes a TWAIN source for display, judges from its texts whether it is a film scanner, and
 * works out scan resolutions. resolutionsOf turns a capability container into a descending list,
 * and pickDPI depends on that order. Nothing here talks to a device, and List only throws.
 */
#include "twain/source.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/format.h"
#include "base/goarith.h"
#include "base/json.h"
#include "base/lower.h"
#include "twain/constants.h"

namespace pelorin::twain {

namespace {

// Resolutions tried within a range, in this order.
constexpr std::array<int, 24> kStandardDPI = {12800, 9600, 7200, 6400, 5400, 4800, 4000, 3600,
                                              3200,  2400, 2000, 1800, 1600, 1200, 900,  800,
                                              600,   400,  300,  200,  150,  100,  75,   50};

// Names that mark a film scanner; "rps " keeps its blank on purpose.
constexpr std::array<std::string_view, 18> kFilmWords = {
    "film",       "slide",    "dimage",          "fs4000",          "fs2710",         "reflecta",
    "proscan",    "crystalscan", "rps ",         "braun",           "novoscan",       "negative",
    "perfection v500", "perfection v550", "perfection v600", "gt-x770", "gt-x820", "gt-x830"};
// Scanners that the Coolscan driver drives instead.
constexpr std::array<std::string_view, 2> kOtherDriver = {"coolscan", "nikon scan"};

}  // namespace

bool Source::Film() const {
  // The blank between the two parts lets a name ending in "rps" match "rps " even when the family
  // is empty.
  std::string text = base::ToLower(Name + " " + Family);
  auto in = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  // Tested first so that it wins: a text with both "coolscan" and "film" gives false.
  if (std::any_of(kOtherDriver.begin(), kOtherDriver.end(), in)) return false;
  return std::any_of(kFilmWords.begin(), kFilmWords.end(), in);
}

const base::json::Record<Source>& Source::JSONRecord() {
  static const base::json::Record<Source> r("Source", {
      base::json::Field("name", &Source::Name),
      base::json::Field("manufacturer", &Source::Manufacturer),
      base::json::Field("family", &Source::Family),
      base::json::Field("version", &Source::Version),
      base::json::Field("protocol", &Source::Protocol),
      base::json::Field("twain2", &Source::TWAIN2),
  });
  return r;
}

Source sourceOf(const Identity& id) {
  Source s;
  s.Name = id.ProductName;
  s.Manufacturer = id.Manufacturer;
  s.Family = id.ProductFamily;
  s.Version = id.Ver.Info.empty() ? base::Sprintf("%d.%d", id.Ver.Major, id.Ver.Minor) : id.Ver.Info;
  s.Protocol = base::Sprintf("%d.%d", id.ProtocolMajor, id.ProtocolMinor);
  s.TWAIN2 = (id.SupportedGroups & DF_DS2) != 0;
  return s;
}

std::vector<int> resolutionsOf(const container& c) {
  std::vector<int> out;
  auto add = [&](double v) {
    double r = base::RoundHalfAway(v);
    // Written as !(r > 0) so that NaN is dropped as well; the upper limit keeps the conversion to
    // int defined.
    if (!(r > 0) || r > 1e9) return;  // a whole dpi that fits an int
    int dpi = int(r);
    if (std::find(out.begin(), out.end(), dpi) == out.end()) out.push_back(dpi);
  };
  switch (c.con) {
    case TWON_ONEVALUE:
      add(c.cur);
      break;
    case TWON_RANGE:
      // The limits are added separately because they need not be standard values. For 100 to 7200
      // in steps of 100, 150 is left out as it falls between steps.
      add(c.hi);
      for (int dpi : kStandardDPI) {
        if (c.has(dpi)) add(dpi);
      }
      add(c.lo);
      break;
    default:
      for (double v : c.items) add(v);
  }
  // An enumeration may arrive in any order, and pickDPI needs the highest first.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// From {7200, 3600, 2400}, a wish of 3000 gives 2400, and so does 1000, as nothing lower exists.
int pickDPI(const std::vector<int>& res, int wanted) {
  if (wanted <= 0) return res.front();
  for (int r : res) {
    if (r <= wanted) return r;
  }
  return res.back();
}

std::vector<Source> List() { throw base::Error("TWAIN scanners need 64-bit Windows"); }

}  // namespace pelorin::twain
