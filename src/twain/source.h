// A TWAIN data source as the application shows it, the choice of
// resolutions, and the platform entry points that need a system manager.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "twain/records.h"

namespace pelorin::twain {

struct Source {
  std::string Name;          // ProductName
  std::string Manufacturer;
  std::string Family;        // ProductFamily
  std::string Version;       // Version.Info, or "major.minor" when empty
  std::string Protocol;      // "major.minor"
  bool TWAIN2 = false;       // the source carries DF_DS2

  // Whether this source is a film scanner that this driver should offer
  // (Coolscans go to their own driver).
  bool Film() const;

  static const base::json::Record<Source>& JSONRecord();
};

Source sourceOf(const Identity& id);

// The resolutions a capability container offers, in whole dpi (halves away
// from zero), each value above 0 once, highest first. A range gives its
// maximum, the standard resolutions on its steps and its minimum.
std::vector<int> resolutionsOf(const container& c);

// With res highest first: the highest for wanted <= 0, else the highest not
// above wanted, else the lowest. res must not be empty.
int pickDPI(const std::vector<int>& res, int wanted);

// The system manager's sources, and opening one of them: this platform has
// no system TWAIN manager, so both throw "TWAIN scanners need 64-bit Windows".
std::vector<Source> List();

}  // namespace pelorin::twain
