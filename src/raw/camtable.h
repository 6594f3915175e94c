// Per-format camera tables (the Nikon and Fujifilm readers' own): model
// prefixes with levels and an XYZ -> camera matrix in ten-thousandths. The
// rows are constant data imported by scripts/import-camera-matrices.py into
// nef_data.inc and raf_data.inc; they live for the whole program.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelorin::raw {

struct cameraRow {
  const char* maker;
  const char* prefix;  // matched against the model's beginning, ignoring case
  int black;           // negative: a default black level of that magnitude; 0 = none
  int maximum;         // saturation override in raw units, 0 = none
  std::array<int32_t, 9> matrix;  // XYZ -> camera, row-major, x 10000
  bool standIn;        // the source had no matrix: all zero
  bool documented;     // the format description prints this row's matrix (source column given_in_part)
};

// The first row whose prefix is no longer than model and equals its
// beginning without regard to ASCII case; nullptr when none does.
const cameraRow* lookupCameraRow(std::span<const cameraRow> rows, std::string_view model);

// A row's matrix, each value divided by 10000 in 32-bit floating point.
std::array<float, 9> cameraRowMatrix(const cameraRow& row);

std::span<const cameraRow> nefCameraTable();
std::span<const char* const> nefCameraTableHeader();
std::span<const cameraRow> rafCameraTable();
std::span<const char* const> rafCameraTableHeader();

}  // namespace pelorin::raw
