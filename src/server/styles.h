// Learned styles: a user uploads a finished edit of a frame, the server
// renders the frame itself, learns the tone differences (neg::LearnStyle)
// and keeps the style in a list every frame can use.
//
// Files under the library root:
//   styles/styles.json            JSON array of neg::Style, indented with one
//                                 space, replaced atomically (0644; folder 0755)
//   styles/pairs/<frame>-<unix s>.png   the upload, re-encoded as 16-bit PNG
//   styles/pairs/<frame>-<unix s>.json  what it was learned from: "files",
//                                 "fit", "frame", "params", "roll", "style",
//                                 "time" (sorted keys, one-space indent)
// The example pairs are kept for later study; failing to write them is
// ignored.
//
// Locking: one process-wide styles lock covers each load-change-save of
// styles.json; it is never held while an upload is read, decoded, rendered
// or learned from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "imgproc/image.h"
#include "imgproc/jpegdec.h"
#include "imgproc/load.h"
#include "library/records.h"
#include "neg/calib.h"

namespace pelorin::imgproc::detail {
struct HEIFPixels;
}

namespace pelorin::server {

class App;

// The most bytes of an upload that are read; a longer body is cut there.
inline constexpr uint64_t kMaxStyleUpload = 209715200;
// The most pixels an upload may have: larger pictures are refused before
// they are decoded.
inline constexpr int64_t kMaxStylePixels = 200000000;

// The picture kind of an upload, by its content alone.
enum class UploadKind { Unknown, JPEG, PNG, HEIF };
// JPEG: starts FF D8. PNG: the eight-byte signature. HEIF: "ftyp" at bytes
// 4-7 and a major brand at 8-11 among heic heix heim heis hevc hevx hevm
// hevs mif1 msf1.
UploadKind sniffUpload(std::span<const uint8_t> data);

// The decoded samples scaled to 16 bits and divided by 65535, as they are
// (not linearised); grey gives R = G = B, a palette its colours; alpha is
// premultiplied in 16-bit integers (c * a / 65535).
imgproc::RGBPtr rgbFromImage(const imgproc::JPEGImage& img);
imgproc::RGBPtr rgbFromImage(const imgproc::detail::PNGImage& img);
imgproc::RGBPtr rgbFromImage(const imgproc::detail::HEIFPixels& px);

// Decodes an upload by its content (sniffUpload) through rgbFromImage. The
// size is read from the header first: more than kMaxStylePixels is refused
// with "the picture is too large (%dx%d)". Decoding memory is reserved
// from the process's decode budget. Throws base::Error: "image: unknown
// format" for other bytes, else the decoder's own refusal (a cut or
// damaged file is refused, never filled in).
imgproc::RGBPtr decodeUpload(std::span<const uint8_t> data);

// The styles file of a library root.
std::string stylesPath(const std::string& root);

// The saved styles in file order. No file gives an empty list; so does an
// undecodable one (see loadStylesForChange for changes). Takes no lock.
std::vector<neg::Style> loadStyles(const std::string& root);
// The saved styles for a change: an undecodable file is first renamed to
// "styles.json.damaged" ("-2", "-3", … when taken) and logged, so the save
// that follows never destroys it; a read error other than a missing file
// is thrown. Takes no lock.
std::vector<neg::Style> loadStylesForChange(const std::string& root);
// Writes the list atomically (one-space indent, "[]" when empty).
void saveStyles(const std::string& root, const std::vector<neg::Style>& styles);
// The number of ".json" files in styles/pairs.
int64_t stylePairs(const std::string& root);
// Stable sort by id, descending as text (later styles first).
void sortStyles(std::vector<neg::Style>& styles);
// "My style (5 Mar)": the local day without a leading zero and the English
// three-letter month.
std::string defaultStyleName(const base::Time& now);

// The frame rendered for learning: its proxy and metadata, the recipe
// analysed as the pictures are (Cache::renderRecipe), no style, no dust
// mask, no healing, long edge 1200. Throws.
imgproc::RGBPtr renderForStyle(App& a, const library::Frame& f);

// A 16-bit RGB PNG of the picture (samples clamped to [0, 1]); none when
// it is empty or libpng fails.
std::optional<std::string> encodePNG16(const imgproc::RGB& pic);

// Writes the example pair of a learned style (see the file comment);
// failures are ignored.
void keepStylePair(const std::string& root, const imgproc::RGB& upload, const library::Frame& f,
                   const neg::Style& style, const base::Time& now);

}  // namespace pelorin::server
