/*
 * Finds a camera's row by model prefix in constant tables included into this file's unnamed
 * namespace, and scales a row's integer matrix to floats.
 */
#include "raw/camtable.h"

#include <cstring>

namespace pelorin::raw {

namespace {
#include "raw/nef_data.inc"
#include "raw/raf_data.inc"

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

const cameraRow* lookupCameraRow(std::span<const cameraRow> rows, std::string_view model) {
  // Table order settles overlapping prefixes: with "X1" ahead of "X10", model "X10" gets the "X1"
  // row.
  for (const cameraRow& r : rows) {
    const size_t n = std::strlen(r.prefix);
    // Keeps model[i] in range below.
    if (n > model.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; i++) same = lowerASCII(r.prefix[i]) == lowerASCII(model[i]);
    if (same) return &r;
  }
  return nullptr;
}

std::array<float, 9> cameraRowMatrix(const cameraRow& row) {
  std::array<float, 9> m{};
  // The cast comes first because integer division would turn 6446 into 0, not 0.6446.
  for (int i = 0; i < 9; i++) m[i] = static_cast<float>(row.matrix[i]) / 10000.0f;
  return m;
}

std::span<const cameraRow> nefCameraTable() { return kNefRows; }
std::span<const char* const> nefCameraTableHeader() { return kNefHeader; }
std::span<const cameraRow> rafCameraTable() { return kRafRows; }
std::span<const char* const> rafCameraTableHeader() { return kRafHeader; }

}  // namespace pelorin::raw
