// JPEG decoding on libjpeg-turbo into the file's native colour form.
//
// DecodeJPEG hands back what the JPEG stores, not RGB: a colour JPEG comes
// back as Y'CbCr planes at the file's own chroma subsampling (the chroma is
// neither upsampled nor smoothed: a pixel's chroma is the sample that the
// subsampling assigns to it, "nearest chroma"), a one-component JPEG as a
// grey plane, a four-component JPEG as CMYK bytes and a three-component
// JPEG marked as RGB as interleaved RGB. Which three-component files count
// as RGB and how four-component files are read follows the usual reading of
// the markers:
//   - a JFIF (APP0) marker means Y'CbCr;
//   - otherwise an Adobe (APP14) marker with transform 0 means RGB for three
//     components, and component ids 'R', 'G', 'B' mean RGB too;
//   - four components need an Adobe marker: transform 0 is CMYK stored
//     inverted (255 = no ink), any other transform is Y'CbCrK. Both come
//     back as plain CMYK (0 = no ink); Y'CbCrK's colour part goes through
//     color3 with nearest chroma and K is inverted.
// The inverse DCT is libjpeg's accurate integer one (JDCT_ISLOW), so a
// decoded sample equals `djpeg -dct int -nosmooth` before colour conversion.
//
// Errors: every refusal is a base::Error whose text begins "jpeg: " followed
// by libjpeg's own message (or the reason we refuse). Truncated or corrupt
// entropy-coded data is refused rather than filled in with grey.
//
// Thread safety: the functions hold no shared state; any number may run at
// once. The returned JPEGImage owns its planes and may be read by many
// threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pelorin::imgproc {

// A pixel rectangle: Min inclusive, Max exclusive. String() writes
// "(0,0)-(6000,4000)", so it prints that way through %v.
struct Rectangle {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
  std::string String() const;
  bool operator==(const Rectangle&) const = default;
};

enum class JPEGKind {
  YCbCr,  // Y, Cb, Cr planes (colour JPEG)
  Gray,   // Y plane only
  RGB,    // Pix: 3 bytes per pixel, R G B
  CMYK,   // Pix: 4 bytes per pixel, C M Y K, 0 = no ink
};

// Chroma subsampling of a Y'CbCr JPEG: luma samples per chroma sample,
// horizontally x vertically. R444 1x1, R422 2x1, R420 2x2, R440 1x2,
// R411 4x1, R410 4x2. Other ratios are refused by the decoder.
enum class Subsample { R444, R422, R420, R440, R411, R410 };

// A decoded JPEG. Rect is always (0,0)-(W,H). Plane rows may be longer than
// the picture (padding to whole blocks); always index through the strides.
struct JPEGImage {
  JPEGKind Kind = JPEGKind::YCbCr;
  Rectangle Rect;
  Subsample Ratio = Subsample::R444;  // YCbCr only

  // YCbCr: all three planes. Gray: Y only. Sample (x, y) of Y is
  // Y[y*YStride + x]; its chroma is Cb/Cr[COffset(x, y)].
  std::vector<uint8_t> Y, Cb, Cr;
  int YStride = 0;
  int CStride = 0;

  // Bands of a CMYK file (JPEGReader) only: the fourth component's plane,
  // laid out as Y.
  std::vector<uint8_t> K;

  // RGB (3 bytes a pixel) and CMYK (4 bytes a pixel): Pix[y*Stride + x*n].
  std::vector<uint8_t> Pix;
  int Stride = 0;

  int W() const { return Rect.Dx(); }
  int H() const { return Rect.Dy(); }

  size_t YOffset(int x, int y) const {
    return static_cast<size_t>(y - Rect.MinY) * YStride + static_cast<size_t>(x - Rect.MinX);
  }
  // The chroma sample that the subsampling assigns to pixel (x, y).
  size_t COffset(int x, int y) const;

  // The 8-bit R, G, B of pixel (x, y) of a YCbCr picture through color3.
  std::array<uint8_t, 3> RGBAt(int x, int y) const;
};

// One full-range (JFIF) Y'CbCr triple to 8-bit R, G, B in 16.16 fixed
// point: y1 = Y*65793; R = y1 + 91881*(Cr-128), G = y1 - 22554*(Cb-128) -
// 46802*(Cr-128), B = y1 + 116130*(Cb-128); each >> 16, a sum with any of its
// top 8 bits set becomes 0 when negative and 255 otherwise.
inline std::array<uint8_t, 3> color3(uint8_t Y, uint8_t Cb, uint8_t Cr) {
  const int32_t y1 = static_cast<int32_t>(Y) * 65793;
  const int32_t cb = static_cast<int32_t>(Cb) - 128;
  const int32_t cr = static_cast<int32_t>(Cr) - 128;
  auto clip = [](int32_t v) -> uint8_t {
    if ((static_cast<uint32_t>(v) & 0xff000000u) == 0) return static_cast<uint8_t>(v >> 16);
    return v < 0 ? 0 : 255;
  };
  return {clip(y1 + 91881 * cr), clip(y1 - 22554 * cb - 46802 * cr), clip(y1 + 116130 * cb)};
}

// What the header tells without decoding the picture.
struct JPEGHeader {
  int W = 0;
  int H = 0;
  int Components = 0;  // 1, 3 or 4 (others are refused when decoding)
  // Three components marked as RGB rather than Y'CbCr (see above).
  bool RGB = false;
  // Progressive or in several scans: libjpeg then keeps every coefficient
  // of the picture until the last scan.
  bool MultiScan = false;
};

// Reads the header only (up to the first frame header). Throws base::Error
// ("jpeg: ...") when the bytes are not a readable JPEG header.
JPEGHeader ReadJPEGHeader(std::span<const uint8_t> data);

struct JPEGOptions {
  // libjpeg's own working memory limit in bytes (cinfo.mem's
  // max_memory_to_use; progressive files keep all coefficients there, about
  // 2 bytes a sample); 0 = libjpeg's default. The returned planes are
  // outside it: see DecodedJPEGBytes.
  long MaxMemory = 0;
};

// The bytes DecodeJPEG will hold for the returned planes of a picture of
// this header (blocks padded), so callers can refuse before decoding.
size_t DecodedJPEGBytes(const JPEGHeader& h);

// An upper bound of libjpeg's own working memory for a file of this header:
// every coefficient (2 bytes a sample, blocks padded) when MultiScan, and
// its row buffers. Enough as JPEGOptions::MaxMemory for such a file.
size_t JPEGWorkBytes(const JPEGHeader& h);

// Decodes the whole picture into its native form (see the file comment).
// Throws base::Error ("jpeg: ...") on any refusal.
JPEGImage DecodeJPEG(std::span<const uint8_t> data, const JPEGOptions& opt = {});

// Decodes a picture a band of rows at a time, in the native forms above, so
// that a caller can convert finished bands while later ones are decoded and
// never holds the planes of the whole picture. DecodeJPEG is this reader
// with one band for the whole picture; any cut into bands gives the same
// samples.
//
// libjpeg hands over whole iMCU rows (IMCURows() picture rows: 8 times the
// largest vertical sampling factor), so bands are counted in iMCU rows. A
// band is a JPEGImage of its own: Rect (0,0)-(W, rows), its row 0 being a
// picture row at the start of an iMCU row, so COffset holds within it.
//
// Errors: the constructor refuses what DecodeJPEG refuses before decoding;
// Read and Finish throw what DecodeJPEG throws for damaged data (the same
// texts). After a throw the reader is finished with: only destroy it.
//
// Thread safety: one reader is used by one thread at a time (any thread).
// Interleave and the bands themselves hold no reader state: bands already
// read may be converted on other threads while the reader goes on.
// The reader keeps a view of data, which must outlive it.
class JPEGReader {
 public:
  explicit JPEGReader(std::span<const uint8_t> data, const JPEGOptions& opt = {});
  ~JPEGReader();
  JPEGReader(const JPEGReader&) = delete;
  JPEGReader& operator=(const JPEGReader&) = delete;

  int W() const { return w_; }
  int H() const { return h_; }
  JPEGKind Kind() const { return kind_; }
  int IMCURows() const { return imcuRows_; }
  int IMCURowCount() const { return (h_ + imcuRows_ - 1) / imcuRows_; }

  // A band with room for n iMCU rows: the planes of every component
  // (zero-filled, padded to whole blocks) and, for RGB and CMYK, Pix. Its
  // Rect is (0,0)-(W, n*IMCURows()) until Read sets it.
  JPEGImage NewBand(int n) const;

  // Decodes the next n iMCU rows of the file into iMCU rows at..at+n-1 of
  // band, and sets band.Rect's height to the picture rows up to there (the
  // last iMCU row may be partly past the picture's bottom). The rows of the
  // band before `at` are left as they are.
  void Read(JPEGImage& band, int at, int n);

  // Reads the rest of the file after the last iMCU row (later scans' ends,
  // the end marker), as DecodeJPEG does before it returns.
  void Finish();

  // RGB and CMYK bands: fills Pix from the planes for the band's rows (see
  // the file comment for CMYK and Y'CbCrK). Other kinds: nothing.
  void Interleave(JPEGImage& band) const;

  // Copies iMCU rows from..from+n-1 of src's planes to rows 0..n-1 of
  // dst's (bands made by NewBand of this reader).
  void CopyIMCURows(const JPEGImage& src, int from, int n, JPEGImage& dst) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  int w_ = 0, h_ = 0, imcuRows_ = 8, comps_ = 1;
  JPEGKind kind_ = JPEGKind::YCbCr;
  Subsample ratio_ = Subsample::R444;
  bool ycck_ = false;
  int next_ = 0;  // the next iMCU row of the file
};

}  // namespace pelorin::imgproc
