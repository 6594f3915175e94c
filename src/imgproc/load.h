// Loading a picture file from disk into the picture model.
//
// Load chooses the decoder by the file name's extension (lower-cased, taken
// from the last "." after the last "/"):
//   .arw .cr2 .cr3 .dng .nef .orf .raf .rw2   camera raw: raw::DecodeFile,
//                                             then FromBayer (camera RGB)
//   .tif .tiff                                our own TIFF reader
//   .jpg .jpeg                                libjpeg-turbo (see jpegdec.h)
//   .png                                      libpng
//   .heic .heif .hif                          libheif (see heif.h)
// and refuses anything else with "unsupported file type %q".
//
// Unless full is set the picture's long edge is fitted to 4096 pixels;
// camera raw files instead give the half-size picture of FromBayer, which is
// not fitted. No path turns or mirrors the picture by an orientation tag.
//
// Sample values:
//   - JPEG samples are decoded from sRGB (lin[] of each 8-bit code);
//   - PNG samples are always taken as linear light: value / 65535 of the
//     16-bit sample (8-bit samples widened by 257 and premultiplied by
//     alpha; 16-bit samples ignore alpha). gAMA, iCCP and sRGB chunks are
//     ignored;
//   - camera raw pictures hold camera RGB with black 0 and white 1, and the
//     matrix to linear sRGB in Meta::CamToSRGB.
//
// Errors are thrown as base::Error: file-system errors, the decoders' own
// refusals ("raw: ...", "tiff: ...", "jpeg: ...", "png: ...", "heif: ...")
// unchanged, and "picture of %dx%d in %d bytes: too large or damaged" for a
// JPEG or PNG whose header promises more pixels than the file can hold or
// than this computer's memory can decode. An internal fault in any decoder
// becomes "%s is damaged (%v)" with the file's base name. A damaged file
// never ends the process.
//
// Load keeps no state between calls and may run on any number of threads at
// once; the returned picture belongs to the caller.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/budget.h"
#include "base/error.h"
#include "imgproc/image.h"
#include "imgproc/jpegdec.h"

namespace pelorin::raw {
struct Image;
}

namespace pelorin::imgproc {

// The result of Load: a new picture and what the file told about itself.
struct Loaded {
  RGBPtr Picture;
  Meta Info;
};

// Loads the picture file at path (see the file comment). Throws base::Error.
Loaded Load(const std::string& path, bool full);

// Load(path, false) with the picture then fitted to a long edge of edge
// (RGB::FitLongEdge), bit for bit, and the size of the picture Load(path,
// false) gives in LoadW x LoadH. A TIFF file of strips is read from the file
// as it is decoded and goes through both fits band by band, so neither the
// whole file nor the working-size picture is ever held; other files are
// loaded and then fitted. The same errors as Load.
struct FittedLoad {
  Loaded Load;
  int LoadW = 0;
  int LoadH = 0;
};
FittedLoad LoadFitted(const std::string& path, int edge);

// l with its picture fitted to a long edge of edge (>= 1), and its size
// before in LoadW x LoadH.
FittedLoad FitLoaded(Loaded l, int edge);

// The camera-RGB to linear-sRGB matrix for a raw file's XYZ-to-camera
// ColorMatrix (row-major, natural units): rows of (matrix x sRGB-to-XYZ)
// normalised to sum 1, then inverted. The identity when the matrix is all
// zero or the product is singular. Row-major result.
std::array<float, 9> CamToSRGB(const std::array<float, 9>& colorMatrix);

// The picture facts of a decoded (or only read) camera raw file: maker,
// model, lens, exposure, capture time, CamToSRGB of its ColorMatrix, and
// Raw set.
Meta RawMeta(const raw::Image& img);

namespace detail {

// The file's modification time; the zero time when stat fails.
base::Time modTime(const std::string& path);
// The steps of Load, exposed for tests.

// The most pixels a JPEG or PNG header may claim, and the most pixels each
// byte of the file may stand for (a flat PNG compresses far better than any
// JPEG). A file claiming more is damaged or a decompression bomb.
inline constexpr int64_t kMaxStdPixels = 1572864000;
inline constexpr int64_t kPNGPixelsPerByte = 10000;
inline constexpr int64_t kJPEGPixelsPerByte = 1000;

// "picture of %dx%d in %d bytes: too large or damaged": the refusal of every
// picture file that claims more than it can hold or this computer can take.
base::Error tooLarge(int64_t w, int64_t h, size_t len);

// Throws tooLarge unless a JPEG (png false) or PNG file of len bytes may
// plausibly hold w x h pixels: both sides above 0, at most kMaxStdPixels, and
// no more pixels than the format's pixels per byte allow.
void checkStdSize(int64_t w, int64_t h, size_t len, bool png);

// The dispatch under Load's guard.
Loaded load(const std::string& path, bool full);

// The TIFF path: a full load reads the whole file through DecodeTIFF; a
// working-size load (fitted to 4096, then to then when above 0) reads a
// regular file by pieces through DecodeTIFFFitted.
Loaded loadTIFF(const std::string& path, bool full, int then = 0);

// The dispatch under LoadFitted's guard.
FittedLoad loadFitted(const std::string& path, int edge);

// The size a JPEG or PNG header states, read by the format its first bytes
// show (PNG signature or JPEG SOI), whatever the file's name says. Throws
// "image: unknown format" for neither, else the format's own error.
struct StdHeader {
  int W = 0;
  int H = 0;
};
StdHeader readStdHeader(std::span<const uint8_t> data);

// Decodes a JPEG (png false) or PNG file's bytes into a new picture. The
// header is read by readStdHeader; the decoder follows png. Refused with
// "picture of %dx%d in %d bytes: too large or damaged" before decoding: a
// side of 0, more than kMaxStdPixels or more pixels than the file's bytes
// allow. Then the decode's memory is reserved from the decode budget
// (imgproc/budget.h): the file's bytes, the decoder's planes or rows,
// libjpeg's own working memory (which is capped at what was reserved for
// it), the float picture and, with limit > 0, the caller's fit to limit;
// a picture that can never fit is refused by ReserveDecode. With limit > 0
// a colour JPEG whose long side exceeds 2*limit is box-reduced by
// ceil(long side / limit) while converting (from the whole decode). Any
// other JPEG is decoded band by band while finished bands are converted on
// the pool, so only a few bands' planes exist at once; with fit, a JPEG
// larger than limit is fitted to it from those bands, which gives the bits
// of FitLongEdge(limit) (and of fitJPEG) without the full-size float
// picture. Other pictures are not fitted here: the caller fits while it
// holds Memory.
struct DecodedStd {
  RGBPtr Picture;
  base::Reservation Memory;  // for the picture, the file and the fit
};
DecodedStd decodeStdMax(std::span<const uint8_t> data, bool png, int limit, bool fit = false);

// The mean over f x f boxes of the sRGB-decoded colour of a YCbCr JPEG;
// (W/f) x (H/f) pixels, leftover columns and rows dropped.
RGBPtr boxYCbCr(const JPEGImage& img, int f);

// A decoded JPEG as a picture of its full size. decodeStdMax converts the
// same rows band by band; this whole-picture form is what its bands are
// held to.
RGBPtr convertStd(const JPEGImage& img);

// Output rows fitJPEG's workers make at a time: the source rows under them
// are converted into a band of about 1.5 x this many rows (for a 6000 to
// 4096 fit) of 12 bytes a pixel, one band per worker.
inline constexpr int kFitChunkRows = 32;

// convertStd(img)->FitLongEdge(m), bit for bit, for a picture whose long side
// exceeds m, without ever holding the full-size float picture: the source
// rows under chunkRows output rows at a time are converted into a band and
// area-averaged from there.
RGBPtr fitJPEG(const JPEGImage& img, int m, int chunkRows = kFitChunkRows);

// A decoded PNG: W x H pixels of Channels samples each (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA after libpng's expansion of palettes, low-bit grey
// and tRNS), Depth 8 or 16 bits; 16-bit samples are host-order uint16_t.
struct PNGImage {
  int W = 0;
  int H = 0;
  int Channels = 0;
  int Depth = 0;
  std::vector<uint8_t> Pix8;
  std::vector<uint16_t> Pix16;
};
PNGImage decodePNG(std::span<const uint8_t> data);
RGBPtr convertStd(const PNGImage& img);

// Test seam: when set, load calls it first, inside Load's guard, so a test
// can raise an internal fault there. Never set outside tests.
extern std::atomic<void (*)()> loadFaultHook;
}  // namespace detail

}  // namespace pelorin::imgproc
