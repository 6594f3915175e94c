// Output colour spaces: the five spaces a finished picture is written in,
// the conversion of a linear picture into one of them, and each space's ICC
// version 2 display profile.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imgproc/image.h"

namespace pelorin::base {
class Sink;
}  // namespace pelorin::base

namespace pelorin::imgproc {

// The descriptive metadata embedded in exports (defined with the export
// metadata writers).
struct FileMeta;

// An output colour space; a plain value, copied freely.
struct ColorSpace {
  std::string Name;                    // the profile description
  std::array<double, 9> FromSRGB{};    // linear sRGB (D65) -> the space's linear RGB, row-major
  std::function<double(double)> Encode;  // linear -> encoded values
  double Gamma = 0;                    // 0: the sRGB curve; else a pure power curve's exponent
  std::array<double, 9> ToXYZD50{};    // linear RGB -> XYZ (D50); columns are the primaries

  // The space's ICC v2.1.0 display-class matrix/TRC profile, rebuilt on
  // every call; byte-exact (its date is fixed at 2026-01-01 00:00:00).
  std::string ICC() const;
};

// A picture converted into an output space.
struct Output {
  int W = 0, H = 0;
  Samples Pix;  // encoded values 0..1, interleaved R, G, B
  ColorSpace CS;
  int DPI = 0;                            // 0 or less means 300
  std::shared_ptr<const FileMeta> Meta;  // may be null

  // The export writers (writers.cpp). Both throw base::Error "jpeg: sample
  // count does not match WxH" (or "tiff: ...") before writing anything when
  // Pix is not W*H*3 long; otherwise they fail only through the sink (its
  // first error is thrown) and, for JPEG, the encoder's size limit. The
  // Output must not change during a call.
  //
  // An 8-bit JPEG (dithered, quality handed to pjpeg::Encode unchanged) with
  // JFIF, EXIF and XMP (only with Meta) and the ICC profile of CS. Encoded
  // into memory first, so an encoder error leaves the sink untouched.
  void JPEG(base::Sink& sink, int quality) const;
  // An uncompressed 16-bit RGB TIFF with the ICC profile of CS, and EXIF and
  // XMP with Meta; a Meta without Software is written as if it named
  // "Pelorin AI" (the JPEG writer leaves it out). Throws "tiff: image too
  // large to write" before the first byte when the file would exceed 4 GiB
  // (its offsets are 32-bit).
  void TIFF16(base::Sink& sink) const;
};

// The output spaces by key: "srgb", "p3", "adobergb", "linear", "prophoto".
// Built by the package's start-up step (static initialisation of this
// library) and read-only afterwards; do not read it from other static
// initialisers. Callers handle a missing key themselves.
extern const std::map<std::string, ColorSpace, std::less<>> Spaces;

// A new Output of p's size; p is not changed.
Output ToOutput(const RGB& p, const ColorSpace& cs);

// Converts p's own samples and moves them into the Output, so no second
// picture-sized buffer is needed. Afterwards p holds no samples (Pix is
// empty) and must not be used as a picture.
Output ToOutputInPlace(RGB& p, const ColorSpace& cs);

namespace detail {
// The RGB -> XYZ matrix of primaries (x, y) red, green, blue and a white.
std::array<double, 9> rgbToXYZ(const std::array<double, 8>& xy);
}  // namespace detail

}  // namespace pelorin::imgproc
