// Our own TIFF reader: the largest picture of a baseline TIFF file (strips or
// tiles; uncompressed, LZW, Deflate or PackBits; chunky or planar; either
// byte order; 8 or 16 bits; grey, RGB or LinearRaw) as a linear picture.
// It reads the raw scanner TIFFs and the 16-bit export TIFFs this program
// writes, linear DNGs without a colour-filter mosaic and users' own files.
//
// The reader opens no files, logs nothing and keeps no state; several files
// may be decoded at once. Sizes are checked before anything is allocated, so
// a damaged or hostile file ends quickly with an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

// What the reader reports beside the picture.
struct TIFFInfo {
  bool Linear = false;  // samples taken as linear light (no sRGB decoding)
  int Photometric = 0;  // PhotometricInterpretation of the chosen directory
  int Bits = 0;         // BitsPerSample of the chosen directory
  std::string Make;     // from the last directory with a non-empty Make
  std::string Model;
  bool IR = false;  // the infrared plane was filled
};

struct DecodedTIFF {
  RGBPtr Picture;  // a new picture owned by the caller
  int FullW = 0;   // the file's picture size (Picture's unless fitted)
  int FullH = 0;
  TIFFInfo Info;
  // The part of the decode budget (imgproc/budget.h) still held for the
  // picture, the file's bytes and the fit the caller asked for; given back
  // when this record goes (or earlier, by Memory.Release()).
  base::Reservation Memory;
};

// The fixed error for a colour-filter mosaic: "tiff: CFA (raw mosaic) image".
extern const base::Error ErrTIFFCFA;

// Where the reader takes the file's bytes from: the whole file in memory,
// or an open file read piece by piece (TIFFFileSource), so that a decode
// need not hold the whole file. Reads may come from several threads at once.
class TIFFSource {
 public:
  virtual ~TIFFSource() = default;
  // The file's length.
  virtual uint64_t Size() const = 0;
  // The n bytes at off (off + n <= Size()): in place, or copied into
  // scratch (its storage reused; contents replaced). The answer stays valid
  // while scratch is untouched and the source lives. Throws base::Error
  // when the file cannot be read.
  virtual std::span<const uint8_t> Read(uint64_t off, size_t n, std::vector<uint8_t>& scratch) const = 0;
  // Whether Read answers in place: the whole file is held in memory.
  virtual bool InMemory() const = 0;
};

// The bytes of a whole file in memory (not copied; they must outlive it).
class TIFFBytes final : public TIFFSource {
 public:
  explicit TIFFBytes(std::span<const uint8_t> data) : d_(data) {}
  uint64_t Size() const override { return d_.size(); }
  std::span<const uint8_t> Read(uint64_t off, size_t n, std::vector<uint8_t>&) const override {
    return d_.subspan(static_cast<size_t>(off), n);
  }
  bool InMemory() const override { return true; }

 private:
  std::span<const uint8_t> d_;
};

// An open regular file (base::FileAt, which must outlive it), read by pieces.
class TIFFFileSource final : public TIFFSource {
 public:
  explicit TIFFFileSource(const base::FileAt& f) : f_(f) {}
  uint64_t Size() const override { return f_.Size(); }
  std::span<const uint8_t> Read(uint64_t off, size_t n, std::vector<uint8_t>& scratch) const override;
  bool InMemory() const override { return false; }

 private:
  const base::FileAt& f_;
};

// Decodes the file's bytes (not kept after the call). Throws base::Error with
// the refusal's text ("tiff: not a TIFF file", "tiff: no image", ...).
//
// Beyond the format's own limits the reader reads at most 64 directories in
// all and never the same SubIFD twice. Before it allocates the picture's
// buffers it reserves, from the decode budget (imgproc/budget.h), the most
// the decode holds at once: the file's bytes, the 16-bit sample buffer, one
// decoded block, the float picture and, when fit > 0, what fitting the
// picture to that long edge takes while the result is held. It waits while
// other decodes hold too much, and refuses a picture that can never fit with
// "tiff: picture of %dx%d needs %d MB to decode, more than the decoding
// budget of %d MB". The result keeps the reservation (without the sample
// buffer) in Memory.
DecodedTIFF DecodeTIFF(std::span<const uint8_t> data, int fit = 0);

// DecodeTIFF(data, fit) with the picture then fitted to a long edge of fit
// (RGB::FitLongEdge), bit for bit, for fit >= 1; with then >= 1 fitted
// again to a long edge of then (FitLongEdge(fit) then FitLongEdge(then)).
// Strips of interleaved samples are averaged down band by band while they
// are converted (through both fits), so neither the full-size float picture
// nor the one at the first fit's size exists; other layouts (tiles, planes,
// an infrared plane) are decoded whole and then fitted. FullW and FullH give
// the file's size. The same refusals as DecodeTIFF.
//
// The source form reads the bytes it needs as it goes: each block when it
// is decoded, and of a strip stored as it is only the rows needed, so that
// a file read through TIFFFileSource is never held whole. The same answers
// and refusals as the bytes form, and the source's read errors.
DecodedTIFF DecodeTIFFFitted(std::span<const uint8_t> data, int fit, int then = 0);
DecodedTIFF DecodeTIFFFitted(const TIFFSource& src, int fit, int then = 0);

namespace detail {
// The codec steps, exposed for tests.

// LZW of TIFF 6.0 (MSB-first codes of 9 to 12 bits, early change); stops at
// the expected size (never writing past it), at End of Information or when
// the input ends.
std::vector<uint8_t> tiffLZW(std::span<const uint8_t> in, size_t expected);
// PackBits; the last run may carry the output past expected.
std::vector<uint8_t> packBits(std::span<const uint8_t> in, size_t expected);
// Inflates a zlib stream up to expected bytes; a broken stream is an error
// only when the output came out short.
std::vector<uint8_t> inflateZlib(std::span<const uint8_t> in, size_t expected);
// The same three decoding into out (its storage reused; contents replaced).
void tiffLZW(std::span<const uint8_t> in, size_t expected, std::vector<uint8_t>& out);
void packBits(std::span<const uint8_t> in, size_t expected, std::vector<uint8_t>& out);
void inflateZlib(std::span<const uint8_t> in, size_t expected, std::vector<uint8_t>& out);
// Undoes horizontal differencing (predictor 2) in place, whole rows only.
void tiffUnpredict(std::span<uint8_t> block, size_t rowBytes, int spb, int bytesPerSample, base::Endian order);
// The gamma of an ICC profile's red, green or grey TRC; found = false when
// the profile has none that gives one.
struct ICCGamma {
  bool Found = false;
  double Gamma = 0;
};
ICCGamma iccGamma(std::span<const uint8_t> icc);
// Bytes up to the first NUL, white space trimmed.
std::string cstr(std::span<const uint8_t> b);
}  // namespace detail

}  // namespace pelorin::imgproc
