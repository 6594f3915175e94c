// Loading picture files: dispatch by extension, the JPEG and PNG conversion
// into linear light, and the raw camera matrix.
#include "imgproc/load.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <tuple>
#include <type_traits>

#include "base/cpu.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/guard.h"
#include "base/tasks.h"
#include "imgproc/bayer.h"
#include "imgproc/budget.h"
#include "imgproc/heif.h"
#include "imgproc/tiff.h"
#include "imgproc/ycbcr.h"
#include "raw/decode.h"

namespace pelorin::imgproc {

namespace {

using base::Errorf;

// The long edge of a picture loaded without full.
constexpr int kLoadEdge = 4096;

// lin[i] = SRGBToLinear(i/255) in single precision: the JPEG sample table.
const std::array<float, 256>& linTable() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int i = 0; i < 256; ++i) a[i] = static_cast<float>(SRGBToLinear(i / 255.0));
    return a;
  }();
  return t;
}

// The extension: from the last "." after the last "/", lower-cased; empty
// when the last path element has no dot.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string baseName(const std::string& path) {
  // The last path element: trailing slashes dropped, "." for an empty path.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

std::array<float, 9> identity9() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

// ---- libpng ----
//
// libpng reports errors by longjmp. Only the small functions below call
// libpng between a setjmp and a possible longjmp, and they hold nothing that
// needs destroying, so no C++ object is skipped by the jump; the buffers live
// in their callers.

struct PNGCtx {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char msg[200] = {};

  PNGCtx(const PNGCtx&) = delete;
  PNGCtx& operator=(const PNGCtx&) = delete;
  explicit PNGCtx(std::span<const uint8_t> d) : data(d.data()), size(d.size()) {}
  ~PNGCtx() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

void pngRead(png_structp p, png_bytep out, size_t n) {
  auto* c = static_cast<PNGCtx*>(png_get_io_ptr(p));
  if (n > c->size - c->pos) png_error(p, "unexpected EOF");
  std::memcpy(out, c->data + c->pos, n);
  c->pos += n;
}

[[noreturn]] void pngFail(png_structp p, png_const_charp m) {
  auto* c = static_cast<PNGCtx*>(png_get_error_ptr(p));
  std::snprintf(c->msg, sizeof c->msg, "%s", m != nullptr ? m : "error");
  png_longjmp(p, 1);
}

void pngWarn(png_structp, png_const_charp) {}

// Ancillary chunks that would change the samples' meaning; we take PNG
// samples as linear light whatever they say, so libpng skips them unread.
constexpr png_byte kIgnoredChunks[] = "gAMA\0iCCP\0sRGB";

// Reads the signature and every chunk before the first IDAT, then sets the
// expansions (palette to RGB, low-bit grey to 8 bits, tRNS to alpha; 16 bits
// kept, in host order) and updates the row layout. False after an error.
bool pngStart(PNGCtx& c) {
  if (setjmp(png_jmpbuf(c.png))) return false;
  // Sides up to the format's own maximum: the pixel-count and memory rules
  // of decodeStdMax decide, with their own message, before any row is
  // allocated. The ancillary-chunk limits (cached chunks, bytes one chunk
  // may inflate to) are set here so they do not depend on how libpng was
  // built.
  png_set_user_limits(c.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(c.png, 1000);
  png_set_chunk_malloc_max(c.png, 8000000);
  png_set_keep_unknown_chunks(c.png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, 3);
  png_set_read_fn(c.png, &c, pngRead);
  png_read_info(c.png, c.info);
  png_set_expand(c.png);
  if (std::endian::native == std::endian::little) png_set_swap(c.png);
  png_set_interlace_handling(c.png);
  png_read_update_info(c.png, c.info);
  return true;
}

bool pngRows(PNGCtx& c, png_bytep* rows) {
  if (setjmp(png_jmpbuf(c.png))) return false;
  png_read_image(c.png, rows);
  png_read_end(c.png, nullptr);
  return true;
}

[[noreturn]] void pngThrow(const PNGCtx& c) { throw Errorf("png: %s", std::string_view(c.msg)); }

void pngOpen(PNGCtx& c) {
  c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, pngFail, pngWarn);
  if (c.png == nullptr) throw std::bad_alloc();
  c.info = png_create_info_struct(c.png);
  if (c.info == nullptr) throw std::bad_alloc();
  if (!pngStart(c)) pngThrow(c);
}

struct PNGLayout {
  int w = 0, h = 0, channels = 0, depth = 0;
  size_t rowBytes = 0;
};

PNGLayout pngLayout(const PNGCtx& c) {
  PNGLayout l;
  l.w = static_cast<int>(png_get_image_width(c.png, c.info));
  l.h = static_cast<int>(png_get_image_height(c.png, c.info));
  l.channels = png_get_channels(c.png, c.info);
  l.depth = png_get_bit_depth(c.png, c.info);
  l.rowBytes = png_get_rowbytes(c.png, c.info);
  return l;
}

constexpr bool isPNG(std::span<const uint8_t> d) {
  constexpr uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return d.size() >= 8 && std::equal(sig, sig + 8, d.begin());
}

constexpr bool isJPEG(std::span<const uint8_t> d) { return d.size() >= 2 && d[0] == 0xff && d[1] == 0xd8; }

// What the header reader learned, with the bytes the decoder will hold.
struct HeaderInfo {
  detail::StdHeader size;
  // What the decoder hands over and the conversion reads (libpng's rows,
  // libjpeg's planes), and the decoder's own working memory, given back
  // before the conversion.
  uint64_t decodedBytes = 0;
  uint64_t workBytes = 0;
  bool ycbcr = false;  // JPEG only: a colour JPEG, which may be box-reduced
  int components = 0;  // JPEG only
};

HeaderInfo readHeader(std::span<const uint8_t> data) {
  HeaderInfo hi;
  if (isPNG(data)) {
    PNGCtx c(data);
    pngOpen(c);
    const PNGLayout l = pngLayout(c);
    hi.size = {l.w, l.h};
    // The rows and their pointers; libpng's current and previous row and
    // its inflate window.
    hi.decodedBytes = static_cast<uint64_t>(l.rowBytes) * static_cast<uint64_t>(l.h) +
                      static_cast<uint64_t>(l.h) * sizeof(png_bytep);
    hi.workBytes = 2 * static_cast<uint64_t>(l.rowBytes) + (uint64_t{1} << 20);
    return hi;
  }
  if (isJPEG(data)) {
    const JPEGHeader jh = ReadJPEGHeader(data);
    hi.size = {jh.W, jh.H};
    hi.ycbcr = jh.Components == 3 && !jh.RGB;
    hi.components = jh.Components;
    hi.workBytes = JPEGWorkBytes(jh);
    hi.decodedBytes = DecodedJPEGBytes(jh);
    return hi;
  }
  throw base::Error("image: unknown format");
}

// Luma columns per chroma column of a subsampling ratio: within a row the
// chroma of column x is that of column 0 plus x / chromaStep.
int chromaStep(Subsample r) {
  switch (r) {
    case Subsample::R422:
    case Subsample::R420: return 2;
    case Subsample::R411:
    case Subsample::R410: return 4;
    case Subsample::R444:
    case Subsample::R440: return 1;
  }
  return 1;
}

// The box factor of a colour JPEG of w x h under limit, 1 for none.
int boxFactor(int w, int h, int limit) {
  const int64_t longSide = std::max(w, h);
  if (limit <= 0 || longSide <= 2 * static_cast<int64_t>(limit)) return 1;
  return static_cast<int>((longSide + limit - 1) / limit);
}

// Rows y0..y1-1 of a decoded JPEG as linear floats into out, rows of 3*W
// floats back to back.
void jpegRows(const JPEGImage& img, int y0, int y1, float* out) {
  const int w = img.W();
  const auto& lin = linTable();
  const size_t ow = static_cast<size_t>(w) * 3;
  switch (img.Kind) {
    case JPEGKind::YCbCr: {
      const int hs = chromaStep(img.Ratio);
      for (int y = y0; y < y1; ++y) {
        float* o = out + static_cast<size_t>(y - y0) * ow;
        const uint8_t* ys = img.Y.data() + img.YOffset(img.Rect.MinX, img.Rect.MinY + y);
        const size_t c0 = img.COffset(img.Rect.MinX, img.Rect.MinY + y);
        const uint8_t* cb = img.Cb.data() + c0;
        const uint8_t* cr = img.Cr.data() + c0;
        detail::YCbCrToLinear(ys, cb, cr, static_cast<size_t>(w), hs, lin.data(), o);
      }
      return;
    }
    case JPEGKind::Gray:
      // A grey sample y reads as 16-bit y*257, whose top byte is y.
      for (int y = y0; y < y1; ++y) {
        float* o = out + static_cast<size_t>(y - y0) * ow;
        for (int x = 0; x < w; ++x, o += 3) o[0] = o[1] = o[2] = lin[img.Y[img.YOffset(x, y)]];
      }
      return;
    case JPEGKind::RGB:
      for (int y = y0; y < y1; ++y) {
        const uint8_t* s = img.Pix.data() + static_cast<size_t>(y) * img.Stride;
        float* o = out + static_cast<size_t>(y - y0) * ow;
        for (int x = 0; x < w; ++x, o += 3, s += 3) {
          o[0] = lin[s[0]];
          o[1] = lin[s[1]];
          o[2] = lin[s[2]];
        }
      }
      return;
    case JPEGKind::CMYK:
      // The CMYK colour model (0 = no ink) to 16-bit RGB:
      // w = 0xffff - K*0x101, R = (0xffff - C*0x101)*w/0xffff; its top byte
      // indexes lin[].
      for (int y = y0; y < y1; ++y) {
        const uint8_t* s = img.Pix.data() + static_cast<size_t>(y) * img.Stride;
        float* o = out + static_cast<size_t>(y - y0) * ow;
        for (int x = 0; x < w; ++x, o += 3, s += 4) {
          const uint32_t wk = 0xffff - static_cast<uint32_t>(s[3]) * 0x101;
          for (int k = 0; k < 3; ++k) {
            const uint32_t v = (0xffff - static_cast<uint32_t>(s[k]) * 0x101) * wk / 0xffff;
            o[k] = lin[v >> 8];
          }
        }
      }
      return;
  }
  throw base::Fault("jpeg: unknown decoded kind");
}

// ---- JPEG decoded and converted band by band ----
//
// The calling thread and pool workers share one JPEGReader: whoever finds
// it free decodes the next band of iMCU rows into a free slot, and finished
// bands are converted (into the picture, or averaged into the fitted one)
// by whoever is free meanwhile, so on several processors the conversion
// and the first touch of the picture hide behind libjpeg's decode. Only a
// few bands' planes ever exist, never the whole picture's. A thread that
// has just decoded a band converts next (the oldest band waiting, usually
// its own, whose samples are still in that processor's cache) while
// another thread takes the reader; one thread alone alternates decoding
// and converting.

// Picture rows a band of the stream holds besides its carry.
constexpr int kStreamRows = 32;

// Threads a stream runs on at most. libjpeg's decode is one thread's work
// and converting a band takes about half as long as decoding it, so a
// reader and two converters keep up; more threads only take turns at the
// reader and its lock (24 MP on 8 processors: 115 ms with 6, 85 ms with 3).
constexpr int kStreamWorkers = 3;

// The layout of a stream: iMCU rows per band, and iMCU rows carried over
// from the band before (the source rows an output row of a fit may share
// with the band before). carryRows is the number of picture rows that must
// come along.
struct StreamLayout {
  int bandIMCU = 1;
  int carryIMCU = 0;
};

StreamLayout streamLayout(int imcuRows, int carryRows) {
  StreamLayout l;
  l.carryIMCU = (carryRows + imcuRows - 1) / imcuRows;
  l.bandIMCU = std::max({1, kStreamRows / imcuRows, l.carryIMCU});
  return l;
}

// Picture rows one slot of the stream holds at most, for any iMCU height
// (8, 16 or 32 rows): an upper bound of streamLayout's band and carry.
uint64_t streamSlotRows(int carryRows) {
  constexpr int kMaxIMCURows = 32;
  const uint64_t carry = static_cast<uint64_t>(carryRows) + kMaxIMCURows;
  return std::max<uint64_t>(kStreamRows + kMaxIMCURows, carry) + carry;
}

// The picture rows that output rows of a fit to fh rows read from a source
// of h rows: every output row reads at most this many consecutive rows.
int fitRowSpan(int h, int fh) { return static_cast<int>(std::ceil(static_cast<double>(h) / fh)) + 1; }

// Per-task scratch of a stream's conversion.
struct StreamScratch {
  Samples rows;
};

// Decodes the whole file through rd and calls convert(band, y0, from, to,
// scratch) once per band, on up to `workers` threads: band's row 0 is
// picture row y0, rows y0..from-1 are carried over from the band before and
// rows from..to-1 are new. Bands are decoded in order; conversions run in
// any order and at once. The first error (a decode's or a conversion's)
// ends the stream and is rethrown once every thread has stopped.
void streamJPEG(JPEGReader& rd, const StreamLayout& l, int workers,
                const std::function<void(JPEGImage&, int, int, int, StreamScratch&)>& convert) {
  const int imcu = rd.IMCURows(), total = rd.IMCURowCount();
  const int bands = (total + l.bandIMCU - 1) / l.bandIMCU;
  const int tasks = std::clamp(workers, 1, bands);
  struct Slot {
    JPEGImage band;
    int y0 = 0, from = 0, to = 0;
    int carry = 0, fresh = 0;  // iMCU rows carried and read
  };
  // Slots are made on first use; one more than the threads lets the reader
  // go on while every thread converts.
  std::vector<Slot> slots(static_cast<size_t>(tasks) + 1);
  std::vector<bool> made(slots.size(), false);
  std::vector<size_t> free;
  for (size_t i = slots.size(); i-- > 0;) free.push_back(i);
  std::vector<size_t> ready;  // decoded, not yet converted (in band order)
  std::vector<StreamScratch> scratch(static_cast<size_t>(tasks));
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, failed = false;
  int decoded = 0, converted = 0;
  size_t prev = SIZE_MAX;  // the slot of the last band read

  base::RunTasks(static_cast<size_t>(tasks), tasks, [&](size_t task) {
    std::unique_lock<std::mutex> lock(mu);
    bool justRead = false;
    while (!failed && converted < bands) {
      // A band waiting is converted first when this thread has just read
      // it, or when another thread is reading; otherwise read on.
      const bool canRead = !reading && decoded < bands && !free.empty();
      if (!ready.empty() && (justRead || !canRead)) {
        const size_t i = ready.front();
        ready.erase(ready.begin());
        justRead = false;
        lock.unlock();
        try {
          Slot& sl = slots[i];
          rd.Interleave(sl.band);
          convert(sl.band, sl.y0, sl.from, sl.to, scratch[task]);
        } catch (...) {
          lock.lock();
          failed = true;
          cv.notify_all();
          throw;
        }
        lock.lock();
        free.push_back(i);
        ++converted;
        cv.notify_all();
        continue;
      }
      if (!canRead) {
        cv.wait(lock);
        continue;
      }
      const size_t i = free.back();
      free.pop_back();
      reading = true;
      const int k = decoded;
      const size_t from = prev;
      lock.unlock();
      try {
        Slot& sl = slots[i];
        if (!made[i]) {
          sl.band = rd.NewBand(l.carryIMCU + l.bandIMCU);
          made[i] = true;
        }
        const int first = k * l.bandIMCU;  // the band's first new iMCU row
        const int carry = k > 0 ? l.carryIMCU : 0;
        if (carry > 0) {
          // The band before may be in this very slot (converted and given
          // back): its last rows move to the front.
          const Slot& p = slots[from];
          rd.CopyIMCURows(p.band, p.carry + p.fresh - carry, carry, sl.band);
        }
        sl.carry = carry;
        sl.fresh = std::min(l.bandIMCU, total - first);
        rd.Read(sl.band, sl.carry, sl.fresh);
        if (k == bands - 1) rd.Finish();
        sl.y0 = (first - sl.carry) * imcu;
        sl.from = first * imcu;
        sl.to = std::min(rd.H(), (first + sl.fresh) * imcu);
      } catch (...) {
        lock.lock();
        failed = true;
        reading = false;
        cv.notify_all();
        throw;
      }
      lock.lock();
      reading = false;
      prev = i;
      ++decoded;
      ready.push_back(i);
      justRead = true;
      cv.notify_all();
    }
  });
}

// The whole picture, band by band.
RGBPtr convertStream(JPEGReader& rd, int workers) {
  const int w = rd.W();
  // Every row is converted or the picture dropped with the error.
  auto out = NewRGBOverwritten(w, rd.H());
  const size_t stride = static_cast<size_t>(w) * 3;
  streamJPEG(rd, streamLayout(rd.IMCURows(), 0), workers,
             [&](JPEGImage& band, int y0, int from, int to, StreamScratch& sc) {
               jpegRows(band, from - y0, to - y0, out->Pix.data() + static_cast<size_t>(from) * stride);
             });
  return out;
}

// The picture fitted to m (its long side must exceed m), band by band: each
// output row is made by the band that holds its last source row, from that
// band's rows and the rows carried into it. The same bits as fitJPEG.
RGBPtr fitStream(JPEGReader& rd, int m, int workers) {
  const int w = rd.W(), h = rd.H();
  const auto fitted = detail::FitLongEdgeSize(w, h, m);
  const int fw = fitted.first, fh = fitted.second;
  if (fw == w && fh == h) throw base::Fault("jpeg: fit of a picture that fits");
  // Every output row is written by the band holding its last source row, or
  // the picture is dropped with the error.
  auto out = NewRGBOverwritten(fw, fh);
  const detail::AreaResample area(w, h, fw, fh);
  // lastRow[y]: the end of output row y's source rows, ascending in y.
  std::vector<int> lastRow(static_cast<size_t>(fh));
  for (int y = 0; y < fh; ++y) lastRow[static_cast<size_t>(y)] = area.LastRow(y);
  // The first output row whose source rows end after row r.
  auto firstAfter = [&](int r) {
    return static_cast<int>(std::upper_bound(lastRow.begin(), lastRow.end(), r) - lastRow.begin());
  };
  const size_t stride = static_cast<size_t>(w) * 3;
  streamJPEG(rd, streamLayout(rd.IMCURows(), fitRowSpan(h, fh)), workers,
             [&](JPEGImage& band, int y0, int from, int to, StreamScratch& sc) {
               const int ya = firstAfter(from), yb = firstAfter(to);
               if (ya >= yb) return;
               const int r0 = area.FirstRow(ya), r1 = area.LastRow(yb - 1);
               if (r0 < y0 || r1 > to) throw base::Fault("jpeg: fit rows outside the band");
               sc.rows.resize(static_cast<size_t>(r1 - r0) * stride);
               jpegRows(band, r0 - y0, r1 - y0, sc.rows.data());
               area.Rows(ya, yb, sc.rows.data(), r0, stride, out->Pix.data() + static_cast<size_t>(ya) * fw * 3);
             });
  return out;
}

// Camera raw path.
// Bytes a raw decode holds per pixel of the raw frame besides the file: the
// 16-bit frame and, at most (CR3), the decoder's 16-bit planes of the same
// size.
constexpr uint64_t kRawDecoderBytesPerPixel = 4;
// Bytes FromBayer holds per visible pixel besides the mosaic. Full size: the
// float mosaic plane and the picture, and for X-Trans the median's scratch
// plane. Half size: the binned picture, and for X-Trans the float plane and
// the cells it is resized from.
constexpr uint64_t kBayerFullBytesPerPixel = 16;
constexpr uint64_t kXTransFullBytesPerPixel = 20;
constexpr uint64_t kBayerHalfBytesPerPixel = 3;
constexpr uint64_t kXTransHalfBytesPerPixel = 9;
const char* const kRawExt[] = {".arw", ".cr2", ".cr3", ".dng", ".nef", ".orf", ".raf", ".rw2"};

// What a camera raw decode holds at most, for a capture of w x h visible
// pixels from a file of fileBytes: the file, the raw frame with its masked
// margins and the decoder's own planes, then the demosaiced picture with its
// working planes (full size) or the half-size picture.
uint64_t rawDecodeBytes(const raw::Image& capture, int64_t fileBytes, bool full) {
  const int64_t w = capture.Width, h = capture.Height;
  // Margins: masked columns and rows around the visible area.
  const uint64_t frame = static_cast<uint64_t>(w + 256) * static_cast<uint64_t>(h + 256);
  const uint64_t px = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  const uint64_t demosaic = full ? (capture.XTrans ? kXTransFullBytesPerPixel : kBayerFullBytesPerPixel)
                                 : (capture.XTrans ? kXTransHalfBytesPerPixel : kBayerHalfBytesPerPixel);
  return static_cast<uint64_t>(fileBytes) + frame * kRawDecoderBytesPerPixel + px * demosaic;
}

Loaded loadRaw(const std::string& path, const std::string& ext, bool full) {
  raw::Image img;
  base::Reservation memory;
  auto reserve = [&](const raw::Image& c, int64_t fileBytes) {
    try {
      memory = ReserveDecode(c.Width, c.Height, rawDecodeBytes(c, fileBytes, full));
    } catch (const base::Error& e) {
      throw Errorf("raw: %w", e);
    }
  };
  try {
    img = raw::DecodeFile(path, reserve);
  } catch (const base::Error& e) {
    // Linear DNGs and DNGs our raw decoder cannot read may still be plain
    // TIFF pictures. When the TIFF reader fails too, the raw decoder's
    // reason is the one that says what is wrong with a camera file, so it
    // comes first and keeps its identity; the TIFF reader's follows. A
    // refusal for lack of decode memory is final.
    if ((!base::Is(e, raw::ErrNoCFA) && ext != ".dng") || base::Is(e, base::ErrOverBudget)) throw;
    memory.Release();  // the TIFF reader reserves its own
    try {
      return detail::loadTIFF(path, full);
    } catch (const base::Error& t) {
      throw base::Error(e.Text() + " (read as TIFF: " + t.Text() + ")", e);
    }
  }
  Loaded out;
  out.Picture = FromBayer(img, full);
  out.Info = RawMeta(img);
  return out;
}

Loaded loadStd(const std::string& path, bool png, bool full) {
  const base::FileBytes data = base::ReadFileBytes(path);
  const auto bytes = data.Span();
  Loaded out;
  // Held until the picture is fitted.
  detail::DecodedStd d = detail::decodeStdMax(bytes, png, full ? 0 : kLoadEdge, true);
  out.Picture = d.Picture;
  // decodeStdMax read this same header successfully.
  const detail::StdHeader h = detail::readStdHeader(bytes);
  out.Info.FullW = h.W;
  out.Info.FullH = h.H;
  out.Info.Time = detail::modTime(path);
  out.Info.CamToSRGB = identity9();
  if (!full) out.Picture = out.Picture->FitLongEdge(kLoadEdge);
  return out;
}

Loaded loadHEIF(const std::string& path, bool full) {
  const base::FileBytes data = base::ReadFileBytes(path);
  DecodedHEIF d = decodeHEIF(data.Span(), full ? 0 : kLoadEdge);
  Loaded out;
  out.Info.FullW = d.FullW;
  out.Info.FullH = d.FullH;
  out.Info.Time = detail::modTime(path);
  out.Info.CamToSRGB = identity9();
  out.Picture = std::move(d.Picture);
  return out;
}

}  // namespace

namespace detail {

base::Time modTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::Time();
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::atomic<void (*)()> loadFaultHook{nullptr};

StdHeader readStdHeader(std::span<const uint8_t> data) { return readHeader(data).size; }

PNGImage decodePNG(std::span<const uint8_t> data) {
  PNGCtx c(data);
  pngOpen(c);
  const PNGLayout l = pngLayout(c);
  // After the expansions rows hold whole 8- or 16-bit samples.
  if ((l.depth != 8 && l.depth != 16) || l.rowBytes != static_cast<size_t>(l.w) * l.channels * (l.depth / 8)) {
    throw base::Fault("png: unexpected row layout");
  }
  PNGImage img;
  img.W = l.w;
  img.H = l.h;
  img.Channels = l.channels;
  img.Depth = l.depth;
  const size_t px = static_cast<size_t>(l.w) * static_cast<size_t>(l.h);
  std::vector<png_bytep> rows(static_cast<size_t>(l.h));
  if (l.depth == 16) {
    img.Pix16.resize(px * static_cast<size_t>(l.channels));
    for (int y = 0; y < l.h; ++y) {
      rows[y] = reinterpret_cast<png_bytep>(img.Pix16.data() + static_cast<size_t>(y) * l.w * l.channels);
    }
  } else {
    img.Pix8.resize(px * static_cast<size_t>(l.channels));
    for (int y = 0; y < l.h; ++y) rows[y] = img.Pix8.data() + static_cast<size_t>(y) * l.w * l.channels;
  }
  if (!pngRows(c, rows.data())) pngThrow(c);
  return img;
}

RGBPtr convertStd(const PNGImage& img) {
  auto out = NewRGBUninit(img.W, img.H);
  const int ch = img.Channels;
  const size_t px = static_cast<size_t>(img.W) * static_cast<size_t>(img.H);
  if (img.Depth == 16) {
    // 16-bit samples as stored, alpha ignored.
    ParallelRows(img.H, [&](int y0, int y1) {
      for (size_t i = static_cast<size_t>(y0) * img.W; i < static_cast<size_t>(y1) * img.W; ++i) {
        const uint16_t* s = img.Pix16.data() + i * ch;
        float* o = out->Pix.data() + i * 3;
        if (ch <= 2) {
          o[0] = o[1] = o[2] = static_cast<float>(s[0]) / 65535.0f;
        } else {
          for (int k = 0; k < 3; ++k) o[k] = static_cast<float>(s[k]) / 65535.0f;
        }
      }
    });
    return out;
  }
  // 8-bit samples widened to 16 bits and premultiplied by alpha, as a colour
  // model of 16-bit premultiplied RGBA gives them: v*257*a/255.
  for (size_t i = 0; i < px; ++i) {
    const uint8_t* s = img.Pix8.data() + i * ch;
    float* o = out->Pix.data() + i * 3;
    const uint32_t a = (ch == 2 || ch == 4) ? s[ch - 1] : 255;
    auto widen = [a](uint8_t v) { return static_cast<float>(static_cast<uint32_t>(v) * 257 * a / 255) / 65535.0f; };
    if (ch <= 2) {
      o[0] = o[1] = o[2] = widen(s[0]);
    } else {
      for (int k = 0; k < 3; ++k) o[k] = widen(s[k]);
    }
  }
  return out;
}

RGBPtr convertStd(const JPEGImage& img) {
  const int w = img.W();
  auto out = NewRGBUninit(w, img.H());
  ParallelRows(img.H(), [&](int y0, int y1) {
    jpegRows(img, y0, y1, out->Pix.data() + static_cast<size_t>(y0) * w * 3);
  });
  return out;
}

RGBPtr fitJPEG(const JPEGImage& img, int m, int chunkRows) {
  const int w = img.W(), h = img.H();
  // Plain names, not a structured binding: the row lambda below uses fw,
  // and Clang 14 (the fuzzing build) cannot capture bindings.
  const auto fitted = FitLongEdgeSize(w, h, m);
  const int fw = fitted.first, fh = fitted.second;
  // FitLongEdge of a picture that does not fit shrinks at least one side,
  // which is always the area average.
  if (fw == w && fh == h) throw base::Fault("jpeg: fit of a picture that fits");
  if (chunkRows < 1) throw base::Fault("jpeg: fit chunk below 1 row");
  auto out = NewRGBUninit(fw, fh);
  const AreaResample area(w, h, fw, fh);
  const size_t stride = static_cast<size_t>(w) * 3;
  ParallelRows(fh, [&](int y0, int y1) {
    Samples band;
    // Output rows a chunk at a time: the source rows under the chunk are
    // converted into band and averaged from there. A source row under two
    // chunks is converted twice; the float picture of the full size never
    // exists.
    for (int c0 = y0; c0 < y1; c0 += chunkRows) {
      const int c1 = std::min(y1, c0 + chunkRows);
      const int r0 = area.FirstRow(c0), r1 = area.LastRow(c1 - 1);
      band.resize(static_cast<size_t>(r1 - r0) * stride);
      jpegRows(img, r0, r1, band.data());
      area.Rows(c0, c1, band.data(), r0, stride, out->Pix.data() + static_cast<size_t>(c0) * fw * 3);
    }
  });
  return out;
}

RGBPtr boxYCbCr(const JPEGImage& img, int f) {
  if (f < 1) throw base::Fault("box factor below 1");
  const int ow = img.W() / f, oh = img.H() / f;
  auto out = NewRGBUninit(ow, oh);
  const auto& lin = linTable();
  const float inv = 1.0f / static_cast<float>(f * f);
  ParallelRows(oh, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* o = out->Pix.data() + static_cast<size_t>(y) * ow * 3;
      for (int x = 0; x < ow; ++x, o += 3) {
        float r = 0, g = 0, b = 0;
        for (int j = 0; j < f; ++j) {
          const int sy = img.Rect.MinY + y * f + j;
          for (int i = 0; i < f; ++i) {
            const int sx = img.Rect.MinX + x * f + i;
            const size_t c = img.COffset(sx, sy);
            const auto rgb = color3(img.Y[img.YOffset(sx, sy)], img.Cb[c], img.Cr[c]);
            r += lin[rgb[0]];
            g += lin[rgb[1]];
            b += lin[rgb[2]];
          }
        }
        o[0] = r * inv;
        o[1] = g * inv;
        o[2] = b * inv;
      }
    }
  });
  return out;
}

base::Error tooLarge(int64_t w, int64_t h, size_t len) {
  return Errorf("picture of %dx%d in %d bytes: too large or damaged", w, h, len);
}

void checkStdSize(int64_t w, int64_t h, size_t len, bool png) {
  const int64_t k = png ? kPNGPixelsPerByte : kJPEGPixelsPerByte;
  // Headers state at most 2^31 per side, so these products cannot overflow.
  if (w <= 0 || h <= 0 || w * h > kMaxStdPixels || k * static_cast<int64_t>(len) < w * h) {
    throw tooLarge(w, h, len);
  }
}

DecodedStd decodeStdMax(std::span<const uint8_t> data, bool png, int limit, bool fit) {
  const HeaderInfo hi = readHeader(data);
  const int64_t w = hi.size.W, h = hi.size.H;
  checkStdSize(w, h, data.size(), png);
  // A small file may still claim more pixels than this computer can hold
  // (1.5 billion pixels from 157 kB of PNG): reserve the decode's memory
  // before allocating. Beside the file's bytes: while decoding, the
  // decoder's planes or rows and its working memory; while converting, the
  // planes or rows and the float picture (smaller when a colour JPEG is
  // box-reduced); then the picture and the caller's fit.
  const int f = hi.ycbcr ? boxFactor(static_cast<int>(w), static_cast<int>(h), limit) : 1;
  const int64_t ow = w / f, oh = h / f;
  const uint64_t fitBytes = FitLongEdgeBytes(ow, oh, limit, false);
  // A JPEG fitted to limit without box reduction is averaged band by band
  // from the decoded planes: beside them only the fitted picture and one
  // band of converted rows per worker (see fitJPEG).
  fit = fit && !png && f == 1 && fitBytes > 0;
  uint64_t pic = static_cast<uint64_t>(ow) * static_cast<uint64_t>(oh) * 12;
  uint64_t peak = std::max(hi.decodedBytes + std::max(hi.workBytes, pic), pic + fitBytes);
  // A JPEG that is not box-reduced is decoded and converted band by band
  // (streamJPEG): beside libjpeg's working memory and the picture (or the
  // fitted picture), only a few bands' planes and, when fitting, one band of
  // converted rows per thread.
  const bool stream = !png && f == 1;
  const int workers = std::min(base::ProcessorCount(), kStreamWorkers);
  const int fh = fit ? FitLongEdgeSize(static_cast<int>(w), static_cast<int>(h), limit).second : 0;
  if (stream) {
    const uint64_t slotRows = streamSlotRows(fit ? fitRowSpan(static_cast<int>(h), fh) : 0);
    const uint64_t rowBytes = 2 * static_cast<uint64_t>(hi.components) * static_cast<uint64_t>(w + 32);
    const uint64_t slots = (static_cast<uint64_t>(workers) + 1) * slotRows * rowBytes;
    if (fit) {
      // Per thread: the converted rows of a band and the area average's
      // ring of source rows split into planes (see AreaResample::Rows).
      const uint64_t ring = static_cast<uint64_t>(std::min(fitRowSpan(static_cast<int>(h), fh), 8)) * 3 * (w + 16) * 4;
      const uint64_t rows =
          static_cast<uint64_t>(workers) * (slotRows * static_cast<uint64_t>(w) * 12 + 2 * w + ring);
      pic = fitBytes;
      peak = hi.workBytes + slots + fitBytes + rows;
    } else {
      peak = hi.workBytes + slots + pic;
    }
  }
  DecodedStd out;
  out.Memory = ReserveDecode(w, h, data.size() + peak);
  if (png) {
    out.Picture = convertStd(decodePNG(data));
  } else {
    JPEGOptions opt;
    // libjpeg's own working memory (the coefficients of a progressive
    // file) is held to what was reserved for it.
    opt.MaxMemory = static_cast<long>(std::min<uint64_t>(hi.workBytes, LONG_MAX));
    if (stream) {
      JPEGReader rd(data, opt);
      out.Picture = fit ? fitStream(rd, limit, workers) : convertStream(rd, workers);
    } else {
      out.Picture = boxYCbCr(DecodeJPEG(data, opt), f);
    }
  }
  out.Memory.ShrinkTo(data.size() + pic + (fit ? 0 : fitBytes));
  return out;
}

Loaded loadTIFF(const std::string& path, bool full, int then) {
  // A working-size load fits while it decodes (the full-size float picture
  // of a strip-stored scan never exists), with the bits of a full decode
  // fitted, and reads a regular file by pieces as it goes.
  const auto decode = [&]() -> DecodedTIFF {
    if (!full) {
      const base::FileAt file(path);
      if (file.Regular()) return DecodeTIFFFitted(TIFFFileSource(file), kLoadEdge, then);
    }
    const base::FileBytes data = base::ReadFileBytes(path);
    return full ? DecodeTIFF(data.Span()) : DecodeTIFFFitted(data.Span(), kLoadEdge, then);
  };
  DecodedTIFF d = decode();
  Loaded out;
  Meta& m = out.Info;
  m.FullW = d.FullW;
  m.FullH = d.FullH;
  m.Make = d.Info.Make;
  m.Model = d.Info.Model;
  m.Time = detail::modTime(path);
  m.CamToSRGB = identity9();
  m.Scanned = true;
  m.Linear = d.Info.Linear;
  out.Picture = std::move(d.Picture);
  return out;
}

Loaded load(const std::string& path, bool full) {
  if (auto hook = loadFaultHook.load()) hook();
  const std::string ext = extensionOf(path);
  if (std::find(std::begin(kRawExt), std::end(kRawExt), ext) != std::end(kRawExt)) return loadRaw(path, ext, full);
  if (ext == ".tif" || ext == ".tiff") return loadTIFF(path, full);
  if (ext == ".jpg" || ext == ".jpeg") return loadStd(path, false, full);
  if (ext == ".png") return loadStd(path, true, full);
  if (ext == ".heic" || ext == ".heif" || ext == ".hif") return loadHEIF(path, full);
  throw Errorf("unsupported file type %q", ext);
}

FittedLoad loadFitted(const std::string& path, int edge) {
  FittedLoad out;
  const std::string ext = extensionOf(path);
  if (ext == ".tif" || ext == ".tiff") {
    if (auto hook = loadFaultHook.load()) hook();
    out.Load = loadTIFF(path, false, edge);
    std::tie(out.LoadW, out.LoadH) = FitLongEdgeSize(out.Load.Info.FullW, out.Load.Info.FullH, kLoadEdge);
    return out;
  }
  return FitLoaded(load(path, false), edge);
}

}  // namespace detail

Loaded Load(const std::string& path, bool full) {
  return base::guard([&] { return detail::load(path, full); }, "%s is damaged (%v)", baseName(path));
}

FittedLoad FitLoaded(Loaded l, int edge) {
  FittedLoad out;
  out.LoadW = l.Picture->W;
  out.LoadH = l.Picture->H;
  l.Picture = l.Picture->FitLongEdge(edge);
  out.Load = std::move(l);
  return out;
}

FittedLoad LoadFitted(const std::string& path, int edge) {
  return base::guard([&] { return detail::loadFitted(path, edge); }, "%s is damaged (%v)", baseName(path));
}

Meta RawMeta(const raw::Image& img) {
  Meta m;
  m.Make = img.Make;
  m.Model = img.Model;
  m.Lens = img.Lens;
  m.ISO = img.ISO;
  m.ExposureSec = img.ExposureSec;
  m.FNumber = img.FNumber;
  m.Time = img.Time;
  m.CamToSRGB = CamToSRGB(img.ColorMatrix);
  m.Raw = true;
  return m;
}

std::array<float, 9> CamToSRGB(const std::array<float, 9>& cm) {
  if (std::all_of(cm.begin(), cm.end(), [](float v) { return v == 0; })) return identity9();
  // Linear sRGB to XYZ (D65).
  static constexpr double kS[9] = {0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522,
                                   0.0721750, 0.0193339, 0.1191920, 0.9503041};
  std::array<double, 9> a{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += static_cast<double>(cm[r * 3 + k]) * kS[k * 3 + c];
      a[r * 3 + c] = s;
    }
  }
  // Each row normalised so that sRGB white gives camera white 1.
  for (int r = 0; r < 3; ++r) {
    const double sum = a[r * 3] + a[r * 3 + 1] + a[r * 3 + 2];
    if (sum != 0) {
      for (int c = 0; c < 3; ++c) a[r * 3 + c] /= sum;
    }
  }
  const std::array<double, 9> inv = invert3(a);
  std::array<float, 9> out{};
  for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(inv[i]);
  return out;
}

}  // namespace pelorin::imgproc
