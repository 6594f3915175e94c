// The camera colour table: per-camera XYZ -> camera matrices (x 10000) with
// black and saturation overrides, found by the file's Make and Model texts.
// The rows are constant data imported from camera-matrices.tsv by
// scripts/import-camera-matrices.py (adobecoeff_data.inc).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelorin::raw {

struct adobeCoeff {
  const char* maker;   // canonical maker name
  const char* prefix;  // model prefix, matched without regard to case
  int black;           // black override in raw units, 0 = none
  int maximum;         // saturation override in raw units, 0 = none
  int ncoeff;          // 9, or 12 for four-colour sensors
  std::array<int32_t, 12> matrix;  // XYZ -> camera, row-major, x 10000
};

// All rows in lookup order.
std::span<const adobeCoeff> adobeCoeffTable();
// The source file's comment lines and its column line, as imported.
std::span<const char* const> adobeCoeffHeader();

// The maker alias rule: the table's maker name for a Make text, or "".
std::string canonicalMaker(std::string_view make);
// The model text as the table keys it (maker prefix dropped, Canon regional
// names mapped, Olympus "Mark" spelling normalised).
std::string normalizedModel(std::string_view maker, std::string_view model);
// The first matching row, or none.
const adobeCoeff* lookupAdobeCoeff(std::string_view make, std::string_view model);

// The first nine matrix entries divided by 10000.
std::array<float, 9> coeffMatrix(const adobeCoeff& row);

}  // namespace pelorin::raw
