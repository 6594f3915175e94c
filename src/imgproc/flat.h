// Flat-field correction: a smooth, normalised gain grid built once per roll
// from a capture of the empty light source, by which every source picture
// of the roll is divided.
//
// Files in a roll's flat folder:
// - "gain.bin": u32 GW, u32 GH, then GW*GH*3 float32 gains (little-endian,
//   the interleaved layout of RGB::Pix). Light levels are not stored there.
// - "light.json": the compact JSON of LightInfo, keys "light", "exposure",
//   "raw" in that order, no line end.
// Both are replaced atomically (mode 0644), so a crash never leaves a
// truncated file that would fail every later ingest of the roll.
//
// A Flat is only read once built; one may be shared by any number of threads
// and pictures at once (the frame pipeline keeps one per roll).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

struct Flat {
  int GW = 0;               // grid width, 96 when built here
  int GH = 0;               // grid height
  Samples Gain;             // GW*GH*3 gains, never below 0.05
  // Level of the light source per channel in the capture, or 0 for a
  // channel near clipping.
  std::array<float, 3> Light{};

  // Divides every pixel of p, in place and row-parallel, by the gain grid
  // sampled bilinearly at the pixel's centre. IR is not touched.
  void Apply(RGB& p) const;
  // Writes "gain.bin" to path; throws base::PathError.
  void Save(const std::string& path) const;
};

// Apply of a possibly missing flat field: nullptr leaves p unchanged.
void Apply(const Flat* f, RGB& p);

// The gain grid of a light-source capture: 96 x max(2, round(96*H/W)) cells
// from an area resize smoothed by three 3x3 box blurs, each channel divided
// by its 99th percentile and floored at 0.05.
std::shared_ptr<Flat> BuildFlat(const RGB& p);

// Reads "gain.bin". Read errors pass through unchanged; "flat: short file"
// and "flat: size mismatch" (also for a zero side) are thrown as base::Error.
// A gain that is not finite or is below 0.05 reads as 0.05.
std::shared_ptr<Flat> LoadFlat(const std::string& path);

// The byte parser of LoadFlat, for bytes already in memory.
std::shared_ptr<Flat> parseFlat(std::string_view bytes);

// The facts of a light-source capture, kept beside its gain grid.
struct LightInfo {
  std::array<float, 3> Light{};  // "light": Light of the Flat built from it
  double Exposure = 0;           // "exposure": RelExposure of it, 0 when unknown
  bool Raw = false;              // "raw": decoded from a camera raw file

  // Writes "light.json" to path; throws base::PathError.
  void Save(const std::string& path) const;
  // Field table for base/json.h.
  static const base::json::Record<LightInfo>& JSONRecord();
};

// Reads "light.json": the record parsed into a zeroed LightInfo, together
// with the read or parse error if there was one (fields parsed before a
// parse error are kept).
std::pair<LightInfo, std::optional<base::Error>> LoadLight(const std::string& path);

// ISO * t / N^2 of the capture, comparable between captures by ratio; 0 when
// m is missing, ISO < 1, t <= 0 or N <= 0.
double RelExposure(const Meta* m);

// Every sample replaced by the mean of its channel over the 3x3
// neighbourhood (edges repeated), summed in float row by row.
RGBPtr boxBlur3(const RGB& p);

}  // namespace pelorin::imgproc
