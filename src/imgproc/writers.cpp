#include "imgproc/writers.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>
#include <optional>

#include "base/bytes.h"
#include "base/format.h"
#include "base/version.h"
#include "imgproc/image.h"
#include "imgproc/outputrows.h"
#include "pjpeg/writer.h"

namespace pelorin::imgproc {

namespace {

// TIFF field types.
constexpr uint16_t kBYTE = 1, kASCII = 2, kSHORT = 3, kLONG = 4, kRATIONAL = 5, kUNDEFINED = 7;

constexpr size_t kTIFFBuffer = 1 << 20;  // the TIFF writer's write buffer
constexpr int kBandRows = 256;           // rows converted per band

bool samplesMatch(const Output& out) {
  return out.W >= 0 && out.H >= 0 && out.Pix.size() == static_cast<uint64_t>(int64_t{out.W} * out.H) * 3;
}

// APP0: JFIF 1.02, densities in dots per inch.
std::string jfifSegment(int dpi) {
  std::string s("\xFF\xE0\x00\x10JFIF\x00\x01\x02\x01", 12);
  // The density fields hold 16 bits; larger resolutions keep their low bits.
  const uint16_t d = static_cast<uint16_t>(dpi);
  base::PutBE16(s, d);
  base::PutBE16(s, d);
  s.append("\x00\x00", 2);  // no thumbnail
  assert(s.size() == 18);
  return s;
}

// A buffer of n bytes, not zeroed: its pages are first touched by the
// threads that fill it. Buffers of 2 MiB or more ask for 2 MiB pages (the
// kernel may decline): a 24 MP RGBA picture is 96 MB, and faulting it in
// 4 KiB pages one at a time costs more than the dither that fills it.
detail::PixelBuffer newPixelBuffer(size_t n) {
  constexpr size_t kHugePage = size_t{2} << 20;
  const bool huge = n >= kHugePage;
  const size_t align = huge ? kHugePage : 64;
  const size_t size = std::max<size_t>((n + align - 1) / align * align, align);
  void* mem = std::aligned_alloc(align, size);
  if (mem == nullptr) throw std::bad_alloc();
  if (huge) madvise(mem, size, MADV_HUGEPAGE);  // advice only; failure is harmless
  return detail::PixelBuffer(static_cast<uint8_t*>(mem));
}

}  // namespace

namespace detail {

void checkTIFFSize(uint64_t fileEnd) {
  if (fileEnd > (uint64_t{1} << 32)) throw ErrTIFFTooLarge;
}

void checkTIFF16Size(int64_t w, int64_t h, uint64_t ifdLen) {
  assert(w >= 0 && h >= 0);
  // w and h are ints, so w*h*6 fits in 64 bits.
  checkTIFFSize(8 + ifdLen + ifdLen % 2 + static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 6);
}

int exportDPI(int dpi) { return dpi > 0 ? dpi : 300; }

tiffTag tiffShorts(uint16_t tag, std::initializer_list<uint16_t> vals) {
  tiffTag t{tag, kSHORT, static_cast<uint32_t>(vals.size()), {}, {}};
  for (uint16_t v : vals) base::PutLE16(t.data, v);
  return t;
}

tiffTag tiffLongs(uint16_t tag, std::span<const uint32_t> vals) {
  tiffTag t{tag, kLONG, static_cast<uint32_t>(vals.size()), {}, {}};
  t.data.reserve(vals.size() * 4);
  for (uint32_t v : vals) base::PutLE32(t.data, v);
  return t;
}

tiffTag tiffLong(uint16_t tag, uint32_t v) { return tiffLongs(tag, std::span<const uint32_t>(&v, 1)); }

tiffTag tiffRational(uint16_t tag, uint32_t num) {
  tiffTag t{tag, kRATIONAL, 1, {}, {}};
  base::PutLE32(t.data, num);
  base::PutLE32(t.data, 1);
  return t;
}

tiffTag tiffASCII(uint16_t tag, std::string_view s) {
  tiffTag t{tag, kASCII, static_cast<uint32_t>(s.size() + 1), std::string(s), {}};
  t.data.push_back('\0');
  return t;
}

tiffTag tiffUndefined(uint16_t tag, std::string_view bytes) {
  return tiffTag{tag, kUNDEFINED, static_cast<uint32_t>(bytes.size()), std::string(bytes), {}};
}

PixelBuffer ditherRGBA(const Output& out) {
  const size_t w = static_cast<size_t>(out.W);
  PixelBuffer rgba = newPixelBuffer(w * static_cast<size_t>(out.H) * 4);
  ParallelRows(out.H, [&](int y0, int y1) {
    // A linear congruential generator, restarted at every band (Numerical
    // Recipes' constants; the seed spreads band starts by the golden ratio).
    uint32_t s = 12345u + static_cast<uint32_t>(y0) * 2654435761u;
    for (int y = y0; y < y1; ++y) {
      const float* src = out.Pix.data() + static_cast<size_t>(y) * w * 3;
      uint8_t* dst = rgba.get() + static_cast<size_t>(y) * w * 4;
      const size_t done = DitherPixelsVectorised(src, dst, w, s);
      DitherPixels(src + 3 * done, dst + 4 * done, w - done, s);
    }
  });
  return rgba;
}

std::string iccSegment(std::string_view icc) {
  // Marker 2, length 2, "ICC_PROFILE\0" 12, sequence and count 2.
  if (18 + icc.size() >= 65535) return {};
  std::string s("\xFF\xE2", 2);
  base::PutBE16(s, static_cast<uint16_t>(16 + icc.size()));
  s.append("ICC_PROFILE\0\x01\x01", 14);
  s.append(icc);
  return s;
}

void writeJPEG(base::Sink& sink, const Output& out, int quality, std::string_view icc) {
  if (!samplesMatch(out)) throw base::Errorf("jpeg: sample count does not match %dx%d", out.W, out.H);
  std::string stream;
  {
    const auto rgba = ditherRGBA(out);
    const size_t size = static_cast<size_t>(out.W) * static_cast<size_t>(out.H) * 4;
    base::StringSink mem(stream);
    pjpeg::Encode(mem, pjpeg::RGBAView{out.W, out.H, out.W * 4, {rgba.get(), size}}, quality);
  }
  assert(stream.size() >= 2);  // SOI at least
  const std::string_view all(stream);
  sink.Write(all.substr(0, 2));  // SOI
  sink.Write(jfifSegment(exportDPI(out.DPI)));
  if (out.Meta) sink.Write(out.Meta->jpegSegments());
  const std::string app2 = iccSegment(icc);
  if (!app2.empty()) sink.Write(app2);
  sink.Write(all.substr(2));
  sink.Flush();
}

std::vector<tiffTag> tiff16Tags(const Output& out, const FileMeta* meta, std::string_view icc, uint32_t pixelOffset) {
  const uint32_t w = static_cast<uint32_t>(out.W), h = static_cast<uint32_t>(out.H);
  const uint32_t dpi = static_cast<uint32_t>(exportDPI(out.DPI));
  std::vector<tiffTag> e;
  e.push_back(tiffLong(256, w));
  e.push_back(tiffLong(257, h));
  e.push_back(tiffShorts(258, {16, 16, 16}));
  e.push_back(tiffShorts(259, {1}));  // uncompressed
  e.push_back(tiffShorts(262, {2}));  // RGB
  e.push_back(tiffLong(273, pixelOffset));
  e.push_back(tiffShorts(274, {1}));
  e.push_back(tiffShorts(277, {3}));
  e.push_back(tiffLong(278, h));  // one strip
  // Callers check the size first; the byte count then fits.
  e.push_back(tiffLong(279, static_cast<uint32_t>(uint64_t{w} * h * 6)));
  e.push_back(tiffRational(282, dpi));
  e.push_back(tiffRational(283, dpi));
  e.push_back(tiffShorts(284, {1}));  // interleaved
  e.push_back(tiffShorts(296, {2}));  // inch
  e.push_back(tiffUndefined(34675, icc));
  if (meta != nullptr) {
    for (tiffTag& t : meta->ifd0Tags()) e.push_back(std::move(t));
    const std::string xmp = meta->XMP();
    e.push_back(tiffTag{700, kBYTE, static_cast<uint32_t>(xmp.size()), xmp, {}});
  }
  return e;
}

void writeTIFF16(base::Sink& sink, const Output& out, std::string_view icc) {
  const int W = out.W, H = out.H;
  if (!samplesMatch(out)) throw base::Errorf("tiff: sample count does not match %dx%d", W, H);
  // The pixel count alone may already be too much; checked before the byte
  // count is put into an entry.
  checkTIFF16Size(W, H, 0);

  // The TIFF names its producer: a FileMeta without Software gets ours, in a
  // copy (the caller's stays as it is).
  const FileMeta* meta = out.Meta.get();
  std::optional<FileMeta> named;
  if (meta != nullptr && meta->Software.empty()) {
    named.emplace(*meta);
    named->Software = std::string(base::kProductName);
    meta = &*named;
  }

  // Two passes: the pixel offset depends on the IFD's length, which does not
  // depend on the offset (a LONG in its entry either way).
  std::string ifd = layoutIFD(tiff16Tags(out, meta, icc, 0), 8);
  checkTIFF16Size(W, H, ifd.size());
  const uint32_t pixelAt = static_cast<uint32_t>(8 + ifd.size() + ifd.size() % 2);
  ifd = layoutIFD(tiff16Tags(out, meta, icc, pixelAt), 8);
  assert(8 + ifd.size() + ifd.size() % 2 == pixelAt);

  std::optional<base::BufferedSink> own;
  base::Sink* dst = &sink;
  if (auto* b = dynamic_cast<base::BufferedSink*>(&sink); b == nullptr || b->Size() < kTIFFBuffer) {
    dst = &own.emplace(sink, kTIFFBuffer);
  }

  dst->Write(std::string_view("II\x2a\x00\x08\x00\x00\x00", 8));
  dst->Write(ifd);
  if (ifd.size() % 2) dst->WriteByte(0);

  // Pixels as little-endian 16-bit R, G, B, converted a band at a time into
  // one reusable buffer.
  const size_t rowBytes = static_cast<size_t>(W) * 6;
  std::string band(rowBytes * static_cast<size_t>(std::min(H, kBandRows)), '\0');
  for (int y0 = 0; y0 < H; y0 += kBandRows) {
    const int rows = std::min(kBandRows, H - y0);
    ParallelRows(rows, [&](int a, int b) {
      for (int r = a; r < b; ++r) {
        const float* src = out.Pix.data() + static_cast<size_t>(y0 + r) * W * 3;
        auto* o = reinterpret_cast<uint8_t*>(band.data()) + static_cast<size_t>(r) * rowBytes;
        const size_t n = static_cast<size_t>(W) * 3;
        for (size_t i = Samples16Vectorised(src, o, n); i < n; ++i) {
          const uint16_t v = sample16(src[i]);
          o[2 * i] = static_cast<uint8_t>(v);
          o[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
      }
    });
    dst->Write(std::string_view(band.data(), static_cast<size_t>(rows) * rowBytes));
  }
  dst->Flush();
}

}  // namespace detail

void Output::JPEG(base::Sink& sink, int quality) const { detail::writeJPEG(sink, *this, quality, CS.ICC()); }

void Output::TIFF16(base::Sink& sink) const { detail::writeTIFF16(sink, *this, CS.ICC()); }

}  // namespace pelorin::imgproc
