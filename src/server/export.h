// Export: finished pictures of selected frames written to a folder as one
// background job on the export runner (App::Export(const ExportRequest&)),
// the metadata written into each file, and the roll's contact sheet.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace pelorin::server {

// The body of POST /api/export.
struct ExportRequest {
  std::vector<std::string> ids;  // "ids": frame ids, exported in this order
  std::string format;            // "format": "jpeg", else a 16-bit TIFF; "" = default
  std::string colorSpace;        // "colorSpace": output space by name; "" = default
  int longEdge = 0;              // "longEdge": pixels; 0 = full resolution
  int quality = 0;               // "quality": JPEG quality; 0 = default
  std::optional<double> sharpen; // "sharpen": null = default
  std::string dir;               // "dir": output folder; "" = default
  double printW = 0;             // "printW": inches
  double printH = 0;             // "printH": inches
  int dpi = 0;                   // "dpi"
  bool fill = false;             // "fill"
  bool dustOnly = false;         // "dustOnly"
  std::string border;            // "border", left out when empty

  static const base::json::Record<ExportRequest>& JSONRecord();
};

}  // namespace pelorin::server
