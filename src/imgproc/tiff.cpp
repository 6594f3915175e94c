// TIFF layout in brief: an 8-byte header ("II" or "MM", 42, offset of the
// first IFD), then directories (IFDs) of 12-byte entries (tag, type, count,
// value or offset) chained by a next-IFD offset. Every number of the file is
// in the header's byte order; an embedded ICC profile is big-endian by its
// own standard.
#include "imgproc/tiff.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/cpu.h"
#include "base/format.h"
#include "base/goarith.h"
#include "base/guard.h"
#include "base/tasks.h"
#include "imgproc/budget.h"

namespace pelorin::imgproc {

const base::Error ErrTIFFCFA = base::Error::Sentinel("tiff: CFA (raw mosaic) image");

namespace {

using base::Endian;
using base::Errorf;

constexpr int kMaxChain = 16;        // IFDs followed through next-IFD offsets
constexpr int kMaxDirectories = 64;  // IFDs read in all, SubIFDs included
constexpr int kMaxDepth = 3;         // SubIFD nesting
constexpr uint32_t kMaxEntries = 1000;
constexpr uint64_t kMaxCount = 1u << 24;

struct tiffIFD {
  int64_t w = 0, h = 0, spp = 1, bps = 1, comp = 1, photo = 0, planar = 1, pred = 1, sampleFmt = 1;
  int64_t tileW = 0, tileH = 0, rowsPerStrip = 0;
  std::vector<int64_t> offsets, counts;
  std::vector<uint8_t> icc;
  std::vector<double> black, white;
  std::string make_, model;
  int64_t extra = -1;
};

struct entryValues {
  uint16_t tag = 0;
  std::vector<double> vals;
  std::span<const uint8_t> raw;
  std::vector<uint8_t> store;  // raw's bytes when read from the source
};

// The tags the reader uses; the values of others are never read.
bool usedTag(uint16_t tag) {
  switch (tag) {
    case 256: case 257: case 258: case 259: case 262: case 271: case 272: case 273: case 277: case 278:
    case 279: case 284: case 317: case 322: case 323: case 324: case 325: case 330: case 338: case 339:
    case 34675: case 50714: case 50717:
      return true;
    default:
      return false;
  }
}

class tiffReader {
 public:
  tiffReader(const TIFFSource& src, Endian order) : src_(src), order_(order) {}

  uint64_t len() const { return src_.Size(); }
  Endian order() const { return order_; }
  // The 32-bit number at off (off + 4 <= len()).
  uint32_t u32(size_t off) const {
    std::vector<uint8_t> scratch;
    return base::ByteReader(src_.Read(off, 4, scratch), order_).U32At(0);
  }

  // Reads the IFD at offset and, depth-first, its SubIFDs; returns the next
  // IFD's offset or 0.
  int64_t readIFD(int64_t offset, int depth, std::vector<tiffIFD>& list) {
    if (offset <= 0 || static_cast<uint64_t>(offset) + 2 > len() || depth > kMaxDepth) return 0;
    if (static_cast<int>(list.size()) >= kMaxDirectories) return 0;
    const uint64_t at = static_cast<uint64_t>(offset);
    std::vector<uint8_t> head, body;
    const uint32_t n = base::ByteReader(src_.Read(at, 2, head), order_).U16At(0);
    if (n > kMaxEntries || at + 12ull * n + 6 > len()) return 0;
    // The entries and the next-IFD offset.
    const base::ByteReader dir(src_.Read(at + 2, 12 * n + 4, body), order_);
    visited_.insert(offset);
    tiffIFD ifd;
    std::vector<double> subIFDs;
    for (uint32_t i = 0; i < n; ++i) {
      if (!usedTag(dir.U16At(12 * i))) continue;
      entryValues e = values(dir, 12 * i);
      auto first = [&]() -> int64_t { return e.vals.empty() ? 0 : base::SafeInt64(e.vals[0]); };
      auto list64 = [&]() {
        std::vector<int64_t> v(e.vals.size());
        for (size_t k = 0; k < v.size(); ++k) v[k] = base::SafeInt64(e.vals[k]);
        return v;
      };
      switch (e.tag) {
        case 256: ifd.w = first(); break;
        case 257: ifd.h = first(); break;
        case 277: ifd.spp = first(); break;
        case 258: ifd.bps = first(); break;
        case 259: ifd.comp = first(); break;
        case 262: ifd.photo = first(); break;
        case 284: ifd.planar = first(); break;
        case 317: ifd.pred = first(); break;
        case 339: ifd.sampleFmt = first(); break;
        case 322: ifd.tileW = first(); break;
        case 323: ifd.tileH = first(); break;
        case 278: ifd.rowsPerStrip = first(); break;
        case 273:
        case 324: ifd.offsets = list64(); break;
        case 279:
        case 325: ifd.counts = list64(); break;
        case 34675: ifd.icc.assign(e.raw.begin(), e.raw.end()); break;
        case 50714: ifd.black = e.vals; break;
        case 50717: ifd.white = e.vals; break;
        case 271: ifd.make_ = detail::cstr(e.raw); break;
        case 272: ifd.model = detail::cstr(e.raw); break;
        case 338: ifd.extra = first(); break;
        case 330: subIFDs = std::move(e.vals); break;
        default: break;
      }
    }
    list.push_back(std::move(ifd));
    for (double s : subIFDs) {
      const int64_t sub = base::SafeInt64(s);
      // A SubIFD list that points back at directories already read would
      // multiply the work without bound; each directory is read once.
      if (visited_.count(sub) != 0) continue;
      readIFD(sub, depth + 1, list);
    }
    return dir.U32At(12 * n);
  }

 private:
  // The entry at off of the directory's entries: tag, values and raw bytes;
  // nothing when the data do not fit the file or the count is absurd.
  entryValues values(const base::ByteReader& dir, size_t off) const {
    entryValues e;
    e.tag = dir.U16At(off);
    const uint16_t type = dir.U16At(off + 2);
    const uint64_t count = dir.U32At(off + 4);
    uint64_t size = 1;
    switch (type) {
      case 3: case 8: size = 2; break;
      case 4: case 9: case 11: case 13: size = 4; break;
      case 5: case 10: case 12: size = 8; break;
      default: size = 1; break;
    }
    if (count > kMaxCount) return e;
    const uint64_t n = count * size;
    if (n <= 4) {
      // The values sit in the entry itself.
      e.raw = dir.BytesAt(off + 8, static_cast<size_t>(n));
    } else {
      const uint64_t at = dir.U32At(off + 8);
      if (at + n > len()) return e;
      e.raw = src_.Read(at, static_cast<size_t>(n), e.store);
    }
    const base::ByteReader r(e.raw, order_);
    switch (type) {
      case 1: case 2: case 6: case 7:
        if (count > 64) break;
        for (uint8_t b : e.raw) e.vals.push_back(b);
        break;
      case 3:
        for (uint64_t i = 0; i < count; ++i) e.vals.push_back(r.U16At(2 * i));
        break;
      case 4: case 13:
        for (uint64_t i = 0; i < count; ++i) e.vals.push_back(r.U32At(4 * i));
        break;
      case 5:
      case 10:
        for (uint64_t i = 0; i < count; ++i) {
          const uint32_t num = r.U32At(8 * i), den = r.U32At(8 * i + 4);
          if (type == 5) {
            e.vals.push_back(den == 0 ? 0.0 : double(num) / double(den));
          } else {
            const int32_t sn = static_cast<int32_t>(num), sd = static_cast<int32_t>(den);
            e.vals.push_back(sd == 0 ? 0.0 : double(sn) / double(sd));
          }
        }
        break;
      case 8:
        for (uint64_t i = 0; i < count; ++i) e.vals.push_back(static_cast<int16_t>(r.U16At(2 * i)));
        break;
      case 9:
        for (uint64_t i = 0; i < count; ++i) e.vals.push_back(static_cast<int32_t>(r.U32At(4 * i)));
        break;
      case 11:
        for (uint64_t i = 0; i < count; ++i) {
          const uint32_t bits = r.U32At(4 * i);
          float f;
          std::memcpy(&f, &bits, 4);
          e.vals.push_back(f);
        }
        break;
      case 12:
        for (uint64_t i = 0; i < count; ++i) {
          const uint64_t bits = r.U64At(8 * i);
          double f;
          std::memcpy(&f, &bits, 8);
          e.vals.push_back(f);
        }
        break;
      default: break;
    }
    return e;
  }

  const TIFFSource& src_;
  Endian order_;
  std::set<int64_t> visited_;
};

// Decodes one block into out, whose storage is reused from block to block.
void tiffDecompress(int64_t comp, std::span<const uint8_t> in, size_t expected, std::vector<uint8_t>& out) {
  switch (comp) {
    case 1: out.assign(in.begin(), in.end()); return;
    case 5: detail::tiffLZW(in, expected, out); return;
    case 8:
    case 32946: detail::inflateZlib(in, expected, out); return;
    case 32773: detail::packBits(in, expected, out); return;
    default: throw Errorf("tiff: unsupported compression %d", comp);
  }
}

// Stores cols block pixels of spb samples each (read by get, which knows the
// sample size) at dst, whose pixels are spp samples apart.
template <int kBytes, class Get>
void scatterRow(const uint8_t* src, uint16_t* dst, int64_t cols, int64_t spb, int64_t spp, Get get) {
  for (int64_t j = 0; j < cols; ++j, src += spb * kBytes, dst += spp) {
    for (int64_t s = 0; s < spb; ++s) dst[s] = get(src + s * kBytes);
  }
}

// One sample of kBytes bytes as a 16-bit value: 8-bit samples scaled by 257.
template <int kBytes, bool kLittle>
inline uint16_t sample(const uint8_t* q) {
  if constexpr (kBytes == 1) {
    return static_cast<uint16_t>(q[0] * 257);
  } else if constexpr (kLittle) {
    return static_cast<uint16_t>(q[0] | (q[1] << 8));
  } else {
    return static_cast<uint16_t>((q[0] << 8) | q[1]);
  }
}

// 16-bit sample values to picture values: grey pictures take sample 0 into
// all three channels (inverted for white-is-zero), colour pictures samples
// 0..2, and the infrared plane, when there is one, sample 3.
struct sampleTables {
  const float* level;  // 65536 entries
  const float* ir;     // 65536 entries, or null without an infrared plane
  bool grey;
  bool invert;
};

// Converts n pixels, step elements of src apart, whose samples get reads,
// to RGB at dst and infrared at irDst.
template <class T, class Get>
inline void convertPixels(const T* src, size_t step, int64_t n, const sampleTables& t, float* dst, float* irDst,
                          Get get) {
  if (t.grey) {
    for (int64_t j = 0; j < n; ++j, src += step, dst += 3) {
      const uint16_t v = get(src, 0);
      dst[0] = dst[1] = dst[2] = t.level[t.invert ? 65535 - v : v];
    }
    return;
  }
  const float* lv = t.level;
  for (int64_t j = 0; j < n; ++j, src += step, dst += 3) {
    dst[0] = lv[get(src, 0)];
    dst[1] = lv[get(src, 1)];
    dst[2] = lv[get(src, 2)];
  }
  if (irDst != nullptr) {
    src -= step * static_cast<size_t>(n);
    for (int64_t j = 0; j < n; ++j, src += step) irDst[j] = t.ir[get(src, 3)];
  }
}

// One decoded row of cols interleaved pixels (spp samples of kBytes each).
template <int kBytes, bool kLittle>
void convertRow(const uint8_t* src, int64_t cols, int64_t spp, const sampleTables& t, float* dst, float* irDst) {
  convertPixels(src, static_cast<size_t>(spp * kBytes), cols, t, dst, irDst,
                [](const uint8_t* q, int s) { return sample<kBytes, kLittle>(q + s * kBytes); });
}

// n gathered pixels of spp 16-bit samples.
void convertSamples(const uint16_t* src, int64_t n, int64_t spp, const sampleTables& t, float* dst, float* irDst) {
  convertPixels(src, static_cast<size_t>(spp), n, t, dst, irDst, [](const uint16_t* q, int s) { return q[s]; });
}

// w and h may be anything up to 2^63 in a damaged file.
unsigned __int128 area(const tiffIFD& d) {
  return static_cast<unsigned __int128>(d.w) * static_cast<unsigned __int128>(d.h);
}

// Output rows of a fitted decode made per task: the source rows under them
// (about 1.5 times as many for a 6000 to 4096 fit) are converted into a band
// that is averaged from there. With a second fit the task's rows are fewer,
// so that its band of source rows stays about as large.
constexpr int kFittedChunkRows = 48;

// Stored rows read from a source that copies are read at most this many
// bytes (or one row) at a time.
constexpr uint64_t kPieceBytes = 1 << 20;

// A block's buffers, one set per block in flight: the bytes read from the
// source (when it copies) and the decoded samples.
struct blockBuffers {
  std::vector<uint8_t> in, out;
};

// fitted: answer the picture fitted to a long edge of fit and then of then
// (when >= 1; see DecodeTIFFFitted).
DecodedTIFF decode(const TIFFSource& src, int fit, int then, bool fitted) {
  if (src.Size() < 8) throw base::Error("tiff: not a TIFF file");
  Endian order;
  {
    std::vector<uint8_t> scratch;
    const auto magic = src.Read(0, 4, scratch);
    if (std::memcmp(magic.data(), "II\x2a\x00", 4) == 0) {
      order = Endian::Little;
    } else if (std::memcmp(magic.data(), "MM\x00\x2a", 4) == 0) {
      order = Endian::Big;
    } else {
      throw base::Error("tiff: not a TIFF file");
    }
  }
  tiffReader rd(src, order);
  std::vector<tiffIFD> dirs;
  int64_t off = rd.u32(4);
  for (int chain = 0; off >= 1 && chain < kMaxChain; ++chain) off = rd.readIFD(off, 0, dirs);

  const tiffIFD* best = nullptr;
  for (const tiffIFD& d : dirs) {
    if (d.w < 1 || d.h < 1 || d.offsets.empty()) continue;
    if (best == nullptr || area(d) > area(*best)) best = &d;
  }
  if (best == nullptr) throw base::Error("tiff: no image");
  DecodedTIFF out;
  for (const tiffIFD& d : dirs) {
    if (!d.make_.empty()) {
      out.Info.Make = d.make_;
      out.Info.Model = d.model;
    }
  }
  const tiffIFD& f = *best;
  if (f.photo == 32803) throw ErrTIFFCFA;
  if (f.photo != 0 && f.photo != 1 && f.photo != 2 && f.photo != 34892) {
    throw Errorf("tiff: unsupported photometric %d", f.photo);
  }
  if (f.bps != 8 && f.bps != 16) throw Errorf("tiff: unsupported %d-bit samples", f.bps);
  if (f.sampleFmt != 1) throw Errorf("tiff: unsupported sample format %d", f.sampleFmt);
  const bool colour = f.photo == 2 || f.photo == 34892;
  if (f.spp < 1 || f.spp > 8 || (colour && f.spp < 3)) throw Errorf("tiff: unsupported %d samples per pixel", f.spp);
  const int64_t w = f.w, h = f.h, spp = f.spp;
  if (area(f) > (uint64_t(1) << 30)) throw base::Error("tiff: image too large");
  const int64_t B = f.bps / 8;
  const int64_t total = spp * w * h * B;
  const int64_t flen = static_cast<int64_t>(src.Size());
  if ((f.comp == 1 && flen < total) || flen < total / 4096) {
    throw Errorf("tiff: %dx%d picture in a %d-byte file", w, h, flen);
  }
  if (f.tileW < 0 || f.tileW > 65536 || f.tileH < 0 || f.tileH > 65536 || f.tileW * f.tileH > (int64_t(1) << 28)) {
    throw base::Error("tiff: bad tile size");
  }

  const bool planar = f.planar == 2 && spp >= 2;
  const int64_t P = planar ? spp : 1;
  const bool tiled = f.tileW >= 1 && f.tileH >= 1;
  int64_t bw, bh;
  if (tiled) {
    bw = f.tileW;
    bh = f.tileH;
  } else {
    bw = w;
    if (f.rowsPerStrip >= 1) {
      bh = std::min(f.rowsPerStrip, h);
    } else {
      const int64_t strips = static_cast<int64_t>(f.offsets.size()) / P;
      bh = strips == 0 ? h : (h + strips - 1) / strips;
    }
  }
  const int64_t across = (w + bw - 1) / bw, down = (h + bh - 1) / bh;
  const int64_t perPlane = across * down;
  const int64_t planes = P;
  const int64_t spb = planar ? 1 : spp;
  if (f.counts.size() < f.offsets.size()) throw base::Error("tiff: bad strip table");

  // A few-megabyte file may claim tens of gigabytes: reserve the most this
  // decode holds at once before allocating any of it. Beside the file's
  // bytes (or, read from a source that copies, the blocks' bytes in flight:
  // a piece of stored rows, or a block as stored, for each processor, never
  // more than the file): while blocks are read, the 16-bit samples and one decoded block;
  // while converting, the samples, the float picture with its infrared
  // plane and the two conversion tables; then the picture and the caller's
  // fit. Blocks converted straight into the picture hold the picture, the
  // tables and decoded blocks no larger in all than the samples, or one
  // block.
  const bool ir = f.photo == 2 && spp == 4 && f.extra == 0;
  const uint64_t px = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  const uint64_t samples = px * static_cast<uint64_t>(spp) * 2;
  const uint64_t blockBytes = static_cast<uint64_t>(bh) * static_cast<uint64_t>(bw * spb * B) + 4096;
  const uint64_t pictureBytes = px * (ir ? 16 : 12);
  const uint64_t fitBytes = FitLongEdgeBytes(w, h, fit, ir);
  uint64_t held = static_cast<uint64_t>(flen);
  if (!src.InMemory()) {
    // Strips stored whole are read a piece of rows at a time, others whole.
    const uint64_t rowLen = static_cast<uint64_t>(bw * spb * B);
    const uint64_t piece = std::max<uint64_t>(kPieceBytes, rowLen);
    uint64_t largest = 0;
    for (int64_t count : f.counts) {
      const uint64_t c = static_cast<uint64_t>(std::clamp<int64_t>(count, 0, flen));
      const bool whole = f.comp == 1 && f.pred != 2 && c >= static_cast<uint64_t>(bh) * rowLen;
      largest = std::max(largest, whole ? std::min(c, piece) : c);
    }
    const unsigned __int128 inFlight = static_cast<unsigned __int128>(largest) * static_cast<unsigned>(base::ProcessorCount());
    held = static_cast<uint64_t>(std::min<unsigned __int128>(inFlight, held));
  }
  base::Reservation memory;
  try {
    memory = ReserveDecode(w, h,
                           held + std::max({samples + blockBytes,
                                                   samples + pictureBytes + 2 * 65536 * sizeof(float),
                                                   blockBytes + pictureBytes + 2 * 65536 * sizeof(float),
                                                   pictureBytes + fitBytes}));
  } catch (const base::Error& e) {
    throw Errorf("tiff: %w", e);
  }

  const double lscale = std::ldexp(1.0, static_cast<int>(16 - f.bps));
  const double black = f.black.empty() ? 0.0 : f.black[0] * lscale;
  const double white = (!f.white.empty() && f.white[0] > 0) ? f.white[0] * lscale : 65535.0;
  bool linear = f.photo == 34892;
  if (!linear) {
    const auto g = detail::iccGamma(f.icc);
    linear = g.Found && std::abs(g.Gamma - 1) < 0.05;
  }
  const double scale = 1 / std::max(white - black, 1.0);
  auto level = [&](int v) { return std::max(0.0, std::min(1.0, (v - black) * scale)); };
  std::vector<float> table(65536), irTable;
  for (int v = 0; v < 65536; ++v) {
    double x = level(v);
    if (!linear) x = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    table[v] = static_cast<float>(x);
  }
  if (ir) {
    irTable.resize(65536);
    for (int v = 0; v < 65536; ++v) irTable[v] = static_cast<float>(level(v));
  }
  const sampleTables tabs{table.data(), ir ? irTable.data() : nullptr, !colour, f.photo == 0};

  const int64_t nblocks = std::min<int64_t>(static_cast<int64_t>(f.offsets.size()), perPlane * planes);
  // Interleaved samples in blocks that cover the picture go from each
  // decoded block straight into the picture, block by block on all
  // processors. Planar files, and files listing fewer blocks than the
  // picture needs (the rest stays black), gather 16-bit samples first.
  const bool direct = !planar && nblocks == perPlane;
  const bool little = order == Endian::Little;
  const int64_t rowBytes = bw * spb * B;
  // Decoded-block buffers, one per block in flight. The workers are capped
  // so that their buffers fit in the 16-bit samples this decode reserved
  // memory for; the gathering path, which holds those samples, runs on one.
  int workers = 1;
  if (direct) {
    const uint64_t fit = std::max<uint64_t>(1, samples / blockBytes);
    workers = static_cast<int>(std::min<uint64_t>({static_cast<uint64_t>(base::ProcessorCount()),
                                                   static_cast<uint64_t>(nblocks), fit}));
  }
  std::mutex scratchMu;
  std::vector<std::unique_ptr<blockBuffers>> scratchFree;

  const auto checkBlock = [&](size_t o, int64_t rows) {
    const int64_t boff = f.offsets[o], cnt = f.counts[o];
    // Offsets and counts may be anything up to 2^63 in a damaged file.
    using wide = __int128;
    if (boff < 0 || wide(boff) + cnt > flen) throw base::Error("tiff: strip out of range");
    if (cnt < 0 || rows < 1 || rowBytes < 1 || wide(rows) * rowBytes > (wide(cnt) + 16) * 4096) {
      throw base::Error("tiff: strip size doesn't fit its data");
    }
  };
  // Whether checked block o of rows rows is stored whole and without a
  // predictor, so that its samples are read where they lie in the file.
  const auto stored = [&](size_t o, int64_t rows) {
    return f.comp == 1 && f.pred != 2 && static_cast<size_t>(f.counts[o]) >= static_cast<size_t>(rows * rowBytes);
  };
  // Calls row(samples, i) for rows i = from..to-1 of block o of rows rows
  // (checked against the file first), in order: stored blocks are read a
  // piece of rows at a time, others decoded whole into buffers taken from
  // scratchFree into blk (the caller gives them back).
  const auto forRows = [&](size_t o, int64_t rows, int64_t from, int64_t to, std::unique_ptr<blockBuffers>& blk,
                           const auto& row) {
    checkBlock(o, rows);
    if (!blk) {
      std::lock_guard<std::mutex> l(scratchMu);
      if (!scratchFree.empty()) {
        blk = std::move(scratchFree.back());
        scratchFree.pop_back();
      }
    }
    if (!blk) blk = std::make_unique<blockBuffers>();
    const uint64_t boff = static_cast<uint64_t>(f.offsets[o]);
    if (stored(o, rows)) {
      const int64_t piece = std::max<int64_t>(1, static_cast<int64_t>(kPieceBytes) / rowBytes);
      for (int64_t i = from; i < to; i += piece) {
        const int64_t n = std::min(piece, to - i);
        const uint8_t* p = src.Read(boff + static_cast<uint64_t>(i * rowBytes), static_cast<size_t>(n * rowBytes), blk->in).data();
        for (int64_t k = 0; k < n; ++k) row(p + k * rowBytes, i + k);
      }
      return;
    }
    const size_t expected = static_cast<size_t>(rows * rowBytes);
    tiffDecompress(f.comp, src.Read(boff, static_cast<size_t>(f.counts[o]), blk->in), expected, blk->out);
    blk->out.resize(expected, 0);
    if (f.pred == 2) detail::tiffUnpredict(blk->out, static_cast<size_t>(rowBytes), static_cast<int>(spb), static_cast<int>(B), order);
    for (int64_t i = from; i < to; ++i) row(blk->out.data() + i * rowBytes, i);
  };
  const auto giveBack = [&](std::unique_ptr<blockBuffers>& blk) {
    if (!blk) return;
    std::lock_guard<std::mutex> l(scratchMu);
    scratchFree.push_back(std::move(blk));
  };
  // One row of cols interleaved pixels into RGB at dst (and infrared).
  const auto convertOne = [&](const uint8_t* src, int64_t cols, float* dst, float* irDst) {
    if (B == 1) {
      convertRow<1, true>(src, cols, spp, tabs, dst, irDst);
    } else if (little) {
      convertRow<2, true>(src, cols, spp, tabs, dst, irDst);
    } else {
      convertRow<2, false>(src, cols, spp, tabs, dst, irDst);
    }
  };

  // The answer: the picture, the file's size and facts, and the part of the
  // reservation still held (kept bytes).
  const auto finish = [&](RGBPtr picture, uint64_t kept) {
    memory.ShrinkTo(kept);
    out.Picture = std::move(picture);
    out.FullW = static_cast<int>(w);
    out.FullH = static_cast<int>(h);
    out.Memory = std::move(memory);
    out.Info.Linear = linear;
    out.Info.Photometric = static_cast<int>(f.photo);
    out.Info.Bits = static_cast<int>(f.bps);
    return std::move(out);
  };

  // The fits asked for, each with its output size: first of the file's
  // picture to fit, then of that to then. A fit that leaves the size as it
  // is (FitLongEdge answers the same picture) is left out.
  struct fitStep {
    int w, h;
  };
  std::vector<fitStep> steps;
  {
    std::pair<int, int> at(static_cast<int>(w), static_cast<int>(h));
    for (int edge : {fit, then}) {
      if (edge < 1) continue;
      const auto next = detail::FitLongEdgeSize(at.first, at.second, edge);
      if (next != at) steps.push_back({next.first, next.second});
      at = next;
    }
  }
  // A task's output rows, and the source rows under them. A compressed
  // strip is decoded whole by every task it lies under: fitting while
  // converting is for strips stored as they are (read by rows) or no taller
  // than a task's source rows, each then decoded by at most two tasks. A
  // picture in a few tall compressed strips is decoded whole and fitted
  // afterwards (each of many tasks decoding the same strip would repeat
  // that work and hold a copy of it per processor).
  const int chunk = steps.empty() ? 1 : std::max(1, static_cast<int>(int64_t{kFittedChunkRows} * steps.back().h / steps.front().h));
  bool byRows = true, stripsOnce = true;
  if (fitted && direct && !tiled && !steps.empty()) {
    const int64_t taskRows = int64_t{kFittedChunkRows} * h / steps.front().h + 1;
    for (int64_t k = 0; k < nblocks; ++k) {
      if (stored(static_cast<size_t>(k), std::min(bh, h - k * bh))) continue;
      byRows = false;
      stripsOnce = stripsOnce && bh <= taskRows;
    }
  }
  if (fitted && direct && !tiled && !ir && !steps.empty() && stripsOnce) {
    // Fitted while converting: each task converts the source rows under its
    // output rows into a band of its own and averages them from there
    // (AreaResample gives the bits of FitLongEdge), through the second fit's
    // band when there is one, so neither the full-size float picture nor
    // the first fit's exists. A strip under two tasks is read by both, and
    // so are the first fit's rows under two tasks' output rows. Tasks go in
    // strip order, so the error reported is the first failing strip's, as
    // in the whole decode.
    std::vector<detail::AreaResample> fits;
    int inW = static_cast<int>(w), inH = static_cast<int>(h);
    for (const fitStep& st : steps) {
      fits.emplace_back(inW, inH, st.w, st.h);
      inW = st.w;
      inH = st.h;
    }
    const int fw = steps.back().w, fh = steps.back().h;
    auto small = NewRGBUninit(fw, fh);
    const size_t tasks = static_cast<size_t>((fh + chunk - 1) / chunk);
    std::mutex bandMu;
    std::vector<std::unique_ptr<Samples>> bandFree;
    const auto takeBand = [&] {
      std::lock_guard<std::mutex> l(bandMu);
      if (bandFree.empty()) return std::make_unique<Samples>();
      auto band = std::move(bandFree.back());
      bandFree.pop_back();
      return band;
    };
    // Decoded strips are held once per task at work: as many as the
    // reservation allows (workers), unless every strip is read by rows.
    base::RunTasks(tasks, byRows ? base::ProcessorCount() : workers, [&](size_t t) {
      // Rows [first[i], last[i]) of the input of fit i; the last entry is
      // the task's output rows.
      const size_t n = fits.size();
      std::vector<int> first(n + 1), last(n + 1);
      first[n] = static_cast<int>(t) * chunk;
      last[n] = std::min(fh, first[n] + chunk);
      for (size_t i = n; i-- > 0;) {
        first[i] = fits[i].FirstRow(first[i + 1]);
        last[i] = fits[i].LastRow(last[i + 1] - 1);
      }
      std::vector<std::unique_ptr<Samples>> bands(n);
      bands[0] = takeBand();
      const size_t stride = static_cast<size_t>(w) * 3;
      bands[0]->resize(static_cast<size_t>(last[0] - first[0]) * stride);
      const int64_t r0 = first[0], r1 = last[0];
      std::unique_ptr<blockBuffers> blk;
      for (int64_t k = r0 / bh; k * bh < r1; ++k) {
        const int64_t y0 = k * bh, rows = std::min(bh, h - y0);
        forRows(static_cast<size_t>(k), rows, std::max(r0, y0) - y0, std::min(r1, y0 + rows) - y0, blk,
                [&](const uint8_t* p, int64_t i) {
                  convertOne(p, w, bands[0]->data() + static_cast<size_t>(y0 + i - r0) * stride, nullptr);
                });
      }
      giveBack(blk);
      for (size_t i = 0; i < n; ++i) {
        const size_t inStride = static_cast<size_t>(i == 0 ? w : steps[i - 1].w) * 3;
        const size_t outStride = static_cast<size_t>(steps[i].w) * 3;
        float* dst;
        if (i + 1 == n) {
          dst = small->Pix.data() + static_cast<size_t>(first[n]) * outStride;
        } else {
          bands[i + 1] = takeBand();
          bands[i + 1]->resize(static_cast<size_t>(last[i + 1] - first[i + 1]) * outStride);
          dst = bands[i + 1]->data();
        }
        fits[i].Rows(first[i + 1], last[i + 1], bands[i]->data(), first[i], inStride, dst);
      }
      std::lock_guard<std::mutex> l(bandMu);
      for (auto& band : bands) bandFree.push_back(std::move(band));
    });
    scratchFree.clear();
    return finish(std::move(small), held + fitBytes);
  }

  auto pic = NewRGBUninit(static_cast<int>(w), static_cast<int>(h));
  if (ir) {
    pic->IR.resize(px);
    out.Info.IR = true;
  }
  std::vector<uint16_t, DefaultInitAllocator<uint16_t>> buf;
  if (!direct) {
    buf.resize(px * static_cast<uint64_t>(spp));
    if (nblocks < perPlane * planes) {
      const size_t row = static_cast<size_t>(w * spp);
      ParallelRows(static_cast<int>(h), [&](int ya, int yb) {
        std::fill(buf.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(ya)),
                  buf.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(yb)), uint16_t{0});
      });
    }
  }

  // Strips stored as they are (a whole picture in one strip is common) are
  // converted by rows on all processors rather than strip by strip. Every
  // strip is checked first, in order, so the error is the one the strip
  // loop below reports (copying a short uncompressed strip never fails).
  bool converted = false;
  if (direct && !tiled && f.comp == 1 && f.pred != 2) {
    bool allStored = true;
    for (int64_t k = 0; k < nblocks; ++k) {
      const int64_t rows = std::min(bh, h - k * bh);
      checkBlock(static_cast<size_t>(k), rows);
      allStored = allStored && stored(static_cast<size_t>(k), rows);
    }
    if (allStored) {
      ParallelRows(static_cast<int>(h), [&](int ya, int yb) {
        std::unique_ptr<blockBuffers> blk;
        for (int64_t k = ya / bh; k * bh < yb; ++k) {
          const int64_t y0 = k * bh, rows = std::min(bh, h - y0);
          forRows(static_cast<size_t>(k), rows, std::max<int64_t>(ya, y0) - y0, std::min<int64_t>(yb, y0 + rows) - y0,
                  blk, [&](const uint8_t* p, int64_t i) {
                    const int64_t y = y0 + i;
                    convertOne(p, w, pic->Pix.data() + y * w * 3, ir ? pic->IR.data() + y * w : nullptr);
                  });
        }
        giveBack(blk);
      });
      converted = true;
    }
  }

  // A failing block stops the handing-out of later ones, and the error of
  // the first failing block is the one reported, as in a plain loop.
  base::RunTasks(converted ? 0 : static_cast<size_t>(nblocks), workers, [&](size_t o) {
    const int64_t plane = static_cast<int64_t>(o) / perPlane;
    const int64_t k = static_cast<int64_t>(o) % perPlane;
    const int64_t x0 = (k % across) * bw, y0 = (k / across) * bh;
    const int64_t rows = tiled ? bh : std::min(bh, h - y0);
    std::unique_ptr<blockBuffers> blk;
    const int64_t cols = std::min(bw, w - x0);
    forRows(o, rows, 0, std::min(rows, h - y0), blk, [&](const uint8_t* src, int64_t i) {
      if (direct) {
        const int64_t p = (y0 + i) * w + x0;
        convertOne(src, cols, pic->Pix.data() + p * 3, ir ? pic->IR.data() + p : nullptr);
        return;
      }
      uint16_t* dst = buf.data() + ((y0 + i) * w + x0) * spp + plane;
      if (B == 1) {
        scatterRow<1>(src, dst, cols, spb, spp, [](const uint8_t* q) { return sample<1, true>(q); });
      } else if (little) {
        scatterRow<2>(src, dst, cols, spb, spp, [](const uint8_t* q) { return sample<2, true>(q); });
      } else {
        scatterRow<2>(src, dst, cols, spb, spp, [](const uint8_t* q) { return sample<2, false>(q); });
      }
    });
    giveBack(blk);
  });
  scratchFree.clear();  // before the picture is finished

  if (!direct) {
    ParallelRows(static_cast<int>(h), [&](int ya, int yb) {
      const int64_t p = ya * w;
      float* irDst = ir ? pic->IR.data() + p : nullptr;
      convertSamples(buf.data() + p * spp, (yb - ya) * w, spp, tabs, pic->Pix.data() + p * 3, irDst);
    });
  }
  decltype(buf)().swap(buf);
  return finish(std::move(pic), held + pictureBytes + fitBytes);
}

}  // namespace

std::span<const uint8_t> TIFFFileSource::Read(uint64_t off, size_t n, std::vector<uint8_t>& scratch) const {
  // Grown without keeping the old bytes: all n are read over.
  if (scratch.size() < n) {
    scratch.clear();
    scratch.shrink_to_fit();
    scratch.resize(n);
  }
  f_.ReadAt(off, scratch.data(), n);
  return {scratch.data(), n};
}

DecodedTIFF DecodeTIFF(std::span<const uint8_t> data, int fit) {
  const TIFFBytes src(data);
  return base::guard([&] { return decode(src, fit, 0, false); }, "tiff: damaged file (%v)");
}

DecodedTIFF DecodeTIFFFitted(std::span<const uint8_t> data, int fit, int then) {
  return DecodeTIFFFitted(TIFFBytes(data), fit, then);
}

DecodedTIFF DecodeTIFFFitted(const TIFFSource& src, int fit, int then) {
  if (fit < 1 || then < 0) throw base::Fault("tiff: fitted decode to a long edge below 1");
  DecodedTIFF d = base::guard([&] { return decode(src, fit, then, true); }, "tiff: damaged file (%v)");
  // Layouts that are decoded whole (tiles, planes, missing strips, an
  // infrared plane) and pictures that fit already.
  if (d.Picture->W == d.FullW && d.Picture->H == d.FullH) {
    d.Picture = d.Picture->FitLongEdge(fit);
    if (then >= 1) d.Picture = d.Picture->FitLongEdge(then);
  }
  return d;
}

namespace detail {

std::vector<uint8_t> tiffLZW(std::span<const uint8_t> in, size_t expected) {
  std::vector<uint8_t> out;
  tiffLZW(in, expected, out);
  return out;
}

std::vector<uint8_t> packBits(std::span<const uint8_t> in, size_t expected) {
  std::vector<uint8_t> out;
  packBits(in, expected, out);
  return out;
}

std::vector<uint8_t> inflateZlib(std::span<const uint8_t> in, size_t expected) {
  std::vector<uint8_t> out;
  inflateZlib(in, expected, out);
  return out;
}

namespace {

// Appends the len bytes at o + from to o + n, stopping at limit. The source
// may overlap the destination's start (from + len > n): the copy runs
// forward, so each byte is written before it is read again.
inline void copyString(uint8_t* o, size_t& n, size_t from, size_t len, size_t limit) {
  const size_t dist = n - from;
  uint8_t* d = o + n;
  const uint8_t* q = o + from;
  if (dist >= 8 && n + len + 8 <= limit) {
    // Eight bytes at a time, past len but inside this output: reads stay
    // behind the writes, which are at least eight bytes ahead.
    for (size_t i = 0; i < len; i += 8) std::memcpy(d + i, q + i, 8);
    n += len;
    return;
  }
  const size_t m = std::min(len, limit - n);
  for (size_t i = 0; i < m; ++i) d[i] = q[i];
  n += m;
}

}  // namespace

void tiffLZW(std::span<const uint8_t> in, size_t expected, std::vector<uint8_t>& out) {
  constexpr int kClear = 256, kEOI = 257, kFirst = 258, kTable = 4096;
  if (out.size() < expected) out.resize(expected);
  uint8_t* const o = out.data();
  size_t n = 0;
  // Every string of the table has already been written out: entry c is the
  // len[c] output bytes starting at start[c]. A new entry is the previous
  // string plus the first byte of the current one, and in the output those
  // bytes follow each other, so it starts where the previous string was
  // written. Codes below 256 are their own byte.
  std::vector<size_t> start(kTable);
  std::vector<uint16_t> len(kTable);
  int width = 9, next = kFirst, prev = -1;
  size_t prevAt = 0;  // where the previous code's string was written
  uint64_t acc = 0;
  int nacc = 0;
  size_t pos = 0;
  const size_t inSize = in.size();
  const uint8_t* const src = in.data();
  for (;;) {
    if (n >= expected) break;
    if (nacc < width) {
      if (pos + 8 <= inSize) {
        // A whole word when 8 input bytes remain: take as many bytes as fit.
        uint64_t word;
        std::memcpy(&word, src + pos, 8);
        word = __builtin_bswap64(word);
        const int take = (63 - nacc) >> 3;
        acc = (acc << (8 * take)) | (word >> (64 - 8 * take));
        nacc += 8 * take;
        pos += static_cast<size_t>(take);
      } else {
        while (nacc < 56 && pos < inSize) {
          acc = (acc << 8) | src[pos++];
          nacc += 8;
        }
        if (nacc < width) break;
      }
    }
    const int code = static_cast<int>((acc >> (nacc - width)) & ((1u << width) - 1));
    nacc -= width;
    if (code == kClear) {
      width = 9;
      next = kFirst;
      prev = -1;
      continue;
    }
    if (code == kEOI) break;
    const size_t at = n;
    if (prev < 0) {
      if (code >= 256) throw base::Error("tiff: bad LZW stream");
      o[n++] = static_cast<uint8_t>(code);
    } else {
      // code == next names the entry about to be added: the previous string
      // and its own first byte.
      const bool added = code == next;
      if (code < 256) {
        o[n++] = static_cast<uint8_t>(code);
      } else if (code < next) {
        copyString(o, n, start[code], len[code], expected);
      } else if (!added || next >= kTable) {
        throw base::Error("tiff: bad LZW code");
      }
      if (next < kTable) {
        start[next] = prevAt;
        len[next] = static_cast<uint16_t>(prev < 256 ? 2 : len[prev] + 1);
        ++next;
      }
      if (added) copyString(o, n, start[code], len[code], expected);
    }
    prev = code;
    prevAt = at;
    // Early change: the width grows one code before the table needs it.
    if (next + 1 >= (1 << width) && width < 12) ++width;
  }
  out.resize(n);
}

void packBits(std::span<const uint8_t> in, size_t expected, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < in.size() && out.size() < expected) {
    const int n = static_cast<int8_t>(in[i++]);
    if (n >= 0) {
      const size_t take = std::min(static_cast<size_t>(n) + 1, in.size() - i);
      out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + take));
      i += take;
    } else if (n != -128) {
      if (i >= in.size()) break;  // a repeat header as the last byte
      out.insert(out.end(), static_cast<size_t>(1 - n), in[i++]);
    }
  }
}

void inflateZlib(std::span<const uint8_t> in, size_t expected, std::vector<uint8_t>& out) {
  out.resize(expected);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  z.next_in = const_cast<Bytef*>(in.data());
  size_t inLeft = in.size();
  size_t produced = 0;
  int rc = Z_OK;
  // zlib counts in 32-bit units; feed both sides in pieces. Inflation stops
  // at the expected size, whatever the stream still holds.
  while (produced < expected) {
    const uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
    const uInt outChunk = static_cast<uInt>(std::min<size_t>(expected - produced, 1u << 30));
    z.avail_in = inChunk;
    z.next_out = out.data() + produced;
    z.avail_out = outChunk;
    rc = inflate(&z, Z_NO_FLUSH);
    inLeft -= inChunk - z.avail_in;
    produced += outChunk - z.avail_out;
    if (rc != Z_OK) break;  // the end, an error, or no progress (input used up)
  }
  const std::string msg = z.msg != nullptr ? z.msg : "";
  inflateEnd(&z);
  out.resize(produced);
  if (produced < expected && rc != Z_STREAM_END) {
    if (rc == Z_NEED_DICT) throw base::Error("zlib: invalid dictionary");
    if (rc == Z_DATA_ERROR) throw base::Error("zlib: " + msg);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    throw base::ErrUnexpectedEOF;
  }
}

namespace {

// Predictor 2 on little-endian 16-bit samples, kS to a pixel: each row of n
// samples (a multiple of kS) summed up channel by channel, the running sums
// kept in registers.
template <int kS>
void unpredict16LE(uint8_t* row, size_t n) {
  uint16_t acc[kS];
  for (int c = 0; c < kS; ++c) acc[c] = static_cast<uint16_t>(row[2 * c] | (row[2 * c + 1] << 8));
  for (size_t i = kS; i + kS <= n; i += kS) {
    for (int c = 0; c < kS; ++c) {
      uint8_t* q = row + 2 * (i + static_cast<size_t>(c));
      acc[c] = static_cast<uint16_t>(acc[c] + (q[0] | (q[1] << 8)));
      q[0] = static_cast<uint8_t>(acc[c]);
      q[1] = static_cast<uint8_t>(acc[c] >> 8);
    }
  }
}

}  // namespace

void tiffUnpredict(std::span<uint8_t> block, size_t rowBytes, int spb, int bytesPerSample, base::Endian order) {
  if (rowBytes == 0) return;
  const size_t s = static_cast<size_t>(spb);
  const size_t n16 = rowBytes / 2;
  if (bytesPerSample == 2 && order == base::Endian::Little && rowBytes % 2 == 0 && spb >= 1 && spb <= 4 &&
      n16 % s == 0 && n16 >= s) {
    for (size_t r = 0; r + rowBytes <= block.size(); r += rowBytes) {
      uint8_t* row = block.data() + r;
      switch (spb) {
        case 1: unpredict16LE<1>(row, n16); break;
        case 2: unpredict16LE<2>(row, n16); break;
        case 3: unpredict16LE<3>(row, n16); break;
        default: unpredict16LE<4>(row, n16); break;
      }
    }
    return;
  }
  for (size_t r = 0; r + rowBytes <= block.size(); r += rowBytes) {
    uint8_t* row = block.data() + r;
    if (bytesPerSample == 1) {
      for (size_t i = s; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - s]);
      continue;
    }
    // The low byte sits at lo, the high byte at hi of each sample.
    const size_t lo = order == base::Endian::Little ? 0 : 1, hi = 1 - lo;
    for (size_t i = 2 * s; i + 1 < rowBytes; i += 2) {
      const size_t p = i - 2 * s;
      const unsigned v = (row[i + lo] | (row[i + hi] << 8)) + (row[p + lo] | (row[p + hi] << 8));
      row[i + lo] = static_cast<uint8_t>(v);
      row[i + hi] = static_cast<uint8_t>(v >> 8);
    }
  }
}

ICCGamma iccGamma(std::span<const uint8_t> icc) {
  const size_t n = icc.size();
  if (n < 132) return {};
  const uint32_t count = base::BE32(icc, 128);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = 132 + 12 * i;
    if (e + 12 > n) break;
    const uint32_t sig = base::BE32(icc, e);
    if (sig != 0x72545243 && sig != 0x67545243 && sig != 0x6b545243) continue;  // rTRC gTRC kTRC
    const uint64_t off = base::BE32(icc, e + 4), size = base::BE32(icc, e + 8);
    if (off + size > n || size < 12) continue;
    const uint32_t type = base::BE32(icc, off);
    if (type == 0x63757276) {  // "curv"
      const uint64_t c = base::BE32(icc, off + 8);
      if (c == 0) return {true, 1.0};
      if (c == 1) {
        if (size < 14) return {};
        return {true, base::BE16(icc, off + 12) / 256.0};
      }
      if (size < 2 * c + 12) return {};
      if (c == 2) {
        // Two points: the straight line 0..65535 is gamma 1; no other
        // two-point curve has a gamma.
        if (base::BE16(icc, off + 12) == 0 && base::BE16(icc, off + 14) == 65535) return {true, 1.0};
        return {};
      }
      const uint64_t m = c / 2;
      const double y = base::BE16(icc, off + 12 + 2 * m) / 65535.0;
      const double x = double(m) / double(c - 1);
      if (y > 0 && y < 1) return {true, std::log(y) / std::log(x)};
      return {};
    }
    if (type == 0x70617261) {  // "para"
      if (size < 16 || base::BE16(icc, off + 8) != 0) return {};
      return {true, static_cast<int32_t>(base::BE32(icc, off + 12)) / 65536.0};
    }
    return {};
  }
  return {};
}

std::string cstr(std::span<const uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  const size_t z = s.find('\0');
  if (z != std::string_view::npos) s = s.substr(0, z);
  return std::string(base::TrimSpace(s));
}

}  // namespace detail

}  // namespace pelorin::imgproc
