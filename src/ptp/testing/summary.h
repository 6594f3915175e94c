// Reading gphoto2's "--summary" of the test camera: the text of one device
// property's line and a check of that line against a descriptor. Test code
// only.
#pragma once

#include <cstdint>
#include <string>

#include "base/format.h"
#include "ptp/ptp.h"

namespace pelorin::ptptest {

// The summary line of property code ("Name(0x500f):..." or "Property
// 0xd171:..."), or "" when the summary has none.
inline std::string SummaryLine(const std::string& summary, uint16_t code) {
  size_t at = summary.find(base::Sprintf("(0x%04x):", code));
  if (at == std::string::npos) at = summary.find(base::Sprintf("Property 0x%04x:", code));
  if (at == std::string::npos) return "";
  const size_t bol = summary.rfind('\n', at) + 1;
  return summary.substr(bol, summary.find('\n', at) - bol);
}

// "" when the line shows d's access, type, form and current value as
// gphoto2 prints them; else what does not match.
inline std::string SummaryMismatch(const std::string& line, const ptp::PropDesc& d) {
  if (line.find(d.Writable ? "(readwrite)" : "(read only)") == std::string::npos) return "access";
  if (line.find(base::Sprintf("(type=%#x)", d.Type)) == std::string::npos) return "type";
  if (d.Form == 2) {
    std::string e = "Enumeration [";
    for (size_t i = 0; i < d.Values.size(); i++) e += (i ? "," : "") + std::to_string(d.Values[i]);
    if (line.find(e + "]") == std::string::npos) return "enumeration";
  } else if (d.Form == 1) {
    if (line.find(base::Sprintf("Range [%d - %d, step %d]", d.Min, d.Max, d.Step)) == std::string::npos) {
      return "range";
    }
  }
  const std::string cur = std::to_string(d.Current);
  const bool shown = line.find("(" + cur + ")") != std::string::npos || line.find("value: " + cur) != std::string::npos ||
                     line.ends_with(" " + cur);
  return shown ? "" : "current value";
}

}  // namespace pelorin::ptptest
