/*
 * Packs a strip-based 8- or 16-bit TIFF into a smaller member and rebuilds the identical file from
 * it. Encoding parses the directory into a layout, decodes the strips to plain samples, and proves
 * by a trial rebuild that the same strip bytes come back. It then stores a JSON header, the
 * compressed bytes from outside the strips and the compressed prediction residuals. Decoding
 * reverses this: residuals become samples, samples become strips, and the strips are slotted
 * between the leftover bytes at their recorded offsets. The layout struct ties both directions
 * together, so its geometry helpers, strip order and deflate level must give the same results on
 * each side.
 */
#include "archive/tiffpx.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <map>
#include <numeric>

#include "archive/codec.h"
#include "base/bytes.h"
#include "base/format.h"

namespace pelorin::archive {

namespace {

using base::ByteReader;
using base::Endian;
using base::Errorf;

// The member starts with these five bytes. decodeTIFFPx hard-codes the length as 5, and as 9 with
// the four length bytes after it, so a magic of another length needs those numbers changed too.
constexpr std::string_view kMagic = "KVPX2";
// Caps the values read for one tag. At 8 bytes per value in memory that is at most 32 MiB for each
// tag.
constexpr uint32_t kMaxCount = 4194304;
// Caps the picture size decodeTIFFPx accepts for deflated strips. parseTIFF admits at most 2^30
// pixels of 8 samples of 2 bytes, or 2^34 bytes, which is half of this.
constexpr int64_t kMaxDeflated = int64_t{32} << 30;  // 34,359,738,368
// Deflate expands at most about 1032:1.
constexpr int64_t kDeflateRatio = 1032;

// Both overloads return views that own nothing, so the string must outlive the span and must not
// be resized while it is in use.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::span<uint8_t> bytesOf(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

// Inflates one zlib stream, producing at most max bytes.
std::string inflateAtMost(std::string_view in, size_t max) {
  // Stops at the end of the stream or once max bytes are out, whichever comes first. Reaching max
  // is not an error here, so a caller that wants an exact size passes one byte more and checks the
  // length. Input left after the end of the stream is not reported either; encodeTIFFPx notices it
  // when it compares whole strips.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw base::Error("zlib: cannot start inflate");
  std::string out;
  char chunk[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = 0;
  size_t fed = 0;
  int rc = Z_OK;
  try {
    while (out.size() < max) {
      if (z.avail_in == 0 && fed < in.size()) {
        // avail_in is a 32-bit count on the usual platforms, so longer input is fed in pieces of
        // at most 1 GiB.
        const size_t k = std::min<size_t>(in.size() - fed, 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
        z.avail_in = static_cast<uInt>(k);
        fed += k;
      }
      // Limiting the room to what is left below max keeps the output from passing max by part of a
      // chunk.
      const size_t room = std::min(sizeof chunk, max - out.size());
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(chunk, room - z.avail_out);
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR means that no progress was possible. With all input consumed, the stream is
      // cut short; in other cases the loop supplies more input or a fresh output chunk.
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) throw base::ErrUnexpectedEOF;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw Errorf("zlib: %s", z.msg != nullptr ? z.msg : "invalid stream");
      }
    }
  } catch (...) {
    // z holds memory that zlib allocated, so it is released on the error path as well as on the
    // normal one.
    inflateEnd(&z);
    throw;
  }
  inflateEnd(&z);
  return out;
}

// One complete zlib stream at level: window 15, memLevel 8, the default
// strategy and no preset dictionary (compress2's parameters).
std::string deflateAt(std::span<const uint8_t> in, int64_t level) {
  // compress2 would also take -1 as its default level; only explicit levels pass here, so the
  // level in the header is the one used.
  if (level < 0 || level > 9) throw Errorf("zlib: bad level %d", level);
  // compressBound gives the worst-case size. compress2 then overwrites n with the real length, and
  // the string is cut to it.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &n, in.data(), in.size(), static_cast<int>(level));
  if (rc != Z_OK) throw Errorf("zlib: compress failed (%d)", rc);
  out.resize(n);
  return out;
}

uint16_t load16(const uint8_t* p, bool le) {
  return le ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void store16(uint8_t* p, uint16_t v, bool le) {
  if (le) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  } else {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
}

// The prediction of sample (x, y, c) from its rebuilt neighbours; get(k)
// reads sample k.
template <class Get>
inline uint32_t predict(const Get& get, int64_t k, int64_t x, int64_t y, int64_t spp, int64_t stride,
                        uint32_t half) {
  // Samples without a full set of neighbours fall back: the very first pixel uses mid-range, the
  // rest of the top row the sample to the left, and the first column the sample above. Going back
  // by spp rather than by 1 keeps to the same channel.
  if (y == 0) return x == 0 ? half : get(k - spp);
  if (x == 0) return get(k - stride);
  const uint32_t a = get(k - spp);
  const uint32_t b = get(k - stride);
  const uint32_t c = get(k - stride - spp);
  const uint32_t mx = std::max(a, b), mn = std::min(a, b);
  // The median predictor known from JPEG-LS. With left a=100 and above b=120, a corner c=130 gives
  // 100, c=90 gives 120 and c=110 gives 100+120-110=110. In the last case c lies strictly between
  // the two, so the unsigned result cannot wrap.
  if (c >= mx) return mn;
  if (c <= mn) return mx;
  return a + b - c;
}

// Rounds up for the positive values used here: 10 rows in strips of 4 give 2 + 1 = 3 strips.
int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0); }

}  // namespace

const base::json::Record<tiffPxHeader>& tiffPxHeader::JSONRecord() {
  using base::json::Field;
  using H = tiffPxHeader;
  // These names are the JSON keys inside stored members, so renaming one would stop existing
  // members from being read back properly. The list covers the layout fields as well as the
  // header's own lengths.
  static const base::json::Record<H> r("tiffPxHeader", {
      Field<H, int64_t>("W", &H::W),
      Field<H, int64_t>("H", &H::H),
      Field<H, int64_t>("SPP", &H::SPP),
      Field<H, int64_t>("BPS", &H::BPS),
      Field<H, bool>("LittleEndian", &H::LittleEndian),
      Field<H, int64_t>("Compression", &H::Compression),
      Field<H, int64_t>("Predictor", &H::Predictor),
      Field<H, int64_t>("RowsPerStrip", &H::RowsPerStrip),
      Field<H, std::vector<int64_t>>("Offs", &H::Offs),
      Field<H, std::vector<int64_t>>("Lens", &H::Lens),
      Field<H, int64_t>("Level", &H::Level),
      Field<H, int64_t>("restLen", &H::restLen),
      Field<H, int64_t>("planesLen", &H::planesLen),
      Field<H, std::string>("Deflate", &H::Deflate, base::json::OmitEmpty),
  });
  return r;
}

// Names the zlib loaded at run time. encodeTIFFPx records it for deflated files; decodeTIFFPx does
// not compare it and relies on the re-encoded strip lengths instead.
std::string deflateName() { return std::string("zlib ") + zlibVersion(); }

// The division is exact because only depths of 8 and 16 are accepted: 100 pixels of 3 samples at
// 16 bits take 600 bytes.
int64_t tiffLayout::rowBytes() const { return W * SPP * BPS / 8; }

int64_t tiffLayout::stripRows(size_t i) const {
  // The last strip may be shorter: with H=10 and RowsPerStrip=4 the strips hold 4, 4 and 2 rows.
  // The index must be below the strip count.
  return std::min(RowsPerStrip, H - static_cast<int64_t>(i) * RowsPerStrip);
}

int64_t tiffLayout::stripBytes(size_t i) const { return rowBytes() * stripRows(i); }

// Strip indexes sorted by file offset, since strips need not be stored in image order. Offsets
// 500, 8, 200 give the order 1, 2, 0. Encoder and decoder both walk the gaps in this order, so it
// must stay the same for both.
std::vector<size_t> tiffLayout::order() const {
  std::vector<size_t> idx(Offs.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return Offs[a] < Offs[b]; });
  return idx;
}

// Accepts only the layouts this codec can rebuild and throws on the rest, which encodeTIFFPx turns
// into "not applicable". Sizes and offsets are held as 64-bit values, so sums of 32-bit fields
// from the file cannot wrap before they are compared with the file size.
tiffLayout parseTIFF(std::string_view file) {
  if (file.size() < 8) throw base::Error("short");
  tiffLayout l;
  if (file.substr(0, 2) == "II") {
    l.LittleEndian = true;
  } else if (file.substr(0, 2) == "MM") {
    l.LittleEndian = false;
  } else {
    throw base::Error("not TIFF");
  }
  const ByteReader r(bytesOf(file), l.LittleEndian ? Endian::Little : Endian::Big);
  const uint64_t size = file.size();
  if (r.U16At(2) != 42) throw base::Error("not classic TIFF");
  const uint64_t d = r.U32At(4);
  if (d < 8 || d + 2 > size) throw base::Error("bad IFD offset");
  const uint64_t m = r.U16At(d);
  // The directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next directory.
  // Checking the whole extent here lets the loop below read any entry without further tests.
  if (d + 2 + 12 * m + 4 > size) throw base::Error("bad IFD");
  if (r.U32At(d + 2 + 12 * m) != 0) throw base::Error("several images");

  static const uint16_t kWanted[] = {256, 257, 258, 259, 273, 277, 278, 279, 284, 317, 322, 324};
  std::map<uint16_t, std::vector<uint64_t>> tags;
  for (uint64_t e = 0; e < m; ++e) {
    const uint64_t at = d + 2 + 12 * e;
    const uint16_t tag = r.U16At(at);
    // Other tags are skipped before their type is looked at, so an unusual type there does not
    // reject the file. Their bytes still survive, because the directory is carried along unchanged
    // with the rest.
    if (std::find(std::begin(kWanted), std::end(kWanted), tag) == std::end(kWanted)) continue;
    const uint16_t type = r.U16At(at + 2);
    const uint32_t count = r.U32At(at + 4);
    if ((type != 3 && type != 4) || count < 1 || count > kMaxCount) {
      throw Errorf("tag %d: %w", tag, Errorf("tag type %d", type));
    }
    const uint64_t width = type == 3 ? 2 : 4;
    uint64_t where = at + 8;
    // Up to four bytes of values sit in the entry itself; beyond that the field holds an offset.
    // Two 16-bit values (4 bytes) are inline, three (6 bytes) are not. The range is checked before
    // the vector is allocated.
    if (count * width > 4) {
      where = r.U32At(at + 8);
      if (where + count * width > size) throw Errorf("tag %d: %w", tag, base::Error("tag data outside the file"));
    }
    std::vector<uint64_t> values(count);
    for (uint64_t k = 0; k < count; ++k) {
      values[k] = type == 3 ? r.U16At(where + 2 * k) : r.U32At(where + 4 * k);
    }
    tags[tag] = std::move(values);  // a later entry replaces an earlier one
  }
  // Taking front() is valid because an entry with a count of 0 was refused above, so a tag in the
  // map has at least one value.
  const auto first = [&](uint16_t tag, uint64_t absent) {
    auto it = tags.find(tag);
    return it == tags.end() ? absent : it->second.front();
  };

  uint64_t compression = first(259, 1);
  // Both codes are handled as the same zlib stream. The code the file really used is not lost,
  // since its directory is stored byte for byte.
  if (compression == 32946) compression = 8;
  const uint64_t predictor = first(317, 1);
  const uint64_t planar = first(284, 1);
  if ((compression != 1 && compression != 8) || (predictor != 1 && predictor != 2) || planar != 1 ||
      tags.count(322) != 0 || tags.count(324) != 0) {
    throw base::Error("unsupported compression, planar or tiled");
  }
  l.Compression = static_cast<int64_t>(compression);
  l.Predictor = static_cast<int64_t>(predictor);

  const uint64_t w = first(256, 0), h = first(257, 0), spp = first(277, 1);
  // A file without tag 258 keeps this depth of 1 and is refused by the layout test below.
  std::vector<uint64_t> bps = {1};
  if (auto it = tags.find(258); it != tags.end()) bps = it->second;
  for (uint64_t b : bps) {
    if (b != bps.front()) throw base::Error("mixed bit depths");
  }
  if ((bps.front() != 8 && bps.front() != 16) || w == 0 || h == 0 || spp < 1 || spp > 8 ||
      w * h > (uint64_t{1} << 30)) {
    throw base::Error("unsupported layout");
  }
  l.W = static_cast<int64_t>(w);
  l.H = static_cast<int64_t>(h);
  l.SPP = static_cast<int64_t>(spp);
  l.BPS = static_cast<int64_t>(bps.front());
  // The value may exceed the height, for example 4294967295 for a single strip; clamping it to H
  // keeps the strip arithmetic small. A missing tag also means one strip, and 0 is refused next.
  l.RowsPerStrip = static_cast<int64_t>(std::min<uint64_t>(h, first(278, h)));
  if (l.RowsPerStrip < 1) throw base::Error("bad rows per strip");

  const auto offs = tags.find(273), lens = tags.find(279);
  const size_t want = static_cast<size_t>(ceilDiv(l.H, l.RowsPerStrip));
  if (offs == tags.end() || lens == tags.end() || offs->second.size() != lens->second.size() ||
      offs->second.size() != want) {
    throw base::Error("strip tables don't match the image");
  }
  for (size_t i = 0; i < want; ++i) {
    l.Offs.push_back(static_cast<int64_t>(offs->second[i]));
    l.Lens.push_back(static_cast<int64_t>(lens->second[i]));
  }
  // Walking the strips by offset, each must start at or after the end of the previous one, and the
  // first after the 8-byte header. encodeTIFFPx depends on this: it copies the gaps between strips
  // and needs their lengths to be non-negative.
  int64_t end = 8;
  for (size_t i : l.order()) {
    if (l.Offs[i] < end || l.Lens[i] <= 0 || l.Offs[i] + l.Lens[i] > static_cast<int64_t>(size)) {
      throw base::Error("strips overlap or lie outside the file");
    }
    end = l.Offs[i] + l.Lens[i];
  }
  return l;
}

// TIFF horizontal differencing in place, restarted on each row: apply=true takes differences,
// false sums them up again. The first spp samples of a row stay as they are.
void hdiff(std::span<uint8_t> rows, const tiffLayout& l, bool apply) {
  const size_t rb = static_cast<size_t>(l.rowBytes());
  const size_t spp = static_cast<size_t>(l.SPP);
  assert(rb > 0 && rows.size() % rb == 0);
  for (size_t off = 0; off < rows.size(); off += rb) {
    uint8_t* row = rows.data() + off;
    if (l.BPS == 8) {
      if (apply) {
        // Runs from the end so that row[i - spp] is still the original sample. With one channel,
        // 10, 13, 11 becomes 10, 3, 254. The inverse below runs forward because it needs the
        // neighbour already restored: 254+13=267 wraps to 11.
        for (size_t i = rb; i-- > spp;) row[i] = static_cast<uint8_t>(row[i] - row[i - spp]);
      } else {
        for (size_t i = spp; i < rb; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - spp]);
      }
    } else {
      const size_t n = rb / 2;
      const bool le = l.LittleEndian;
      if (apply) {
        for (size_t i = n; i-- > spp;) {
          store16(row + 2 * i, static_cast<uint16_t>(load16(row + 2 * i, le) - load16(row + 2 * (i - spp), le)), le);
        }
      } else {
        for (size_t i = spp; i < n; ++i) {
          store16(row + 2 * i, static_cast<uint16_t>(load16(row + 2 * i, le) + load16(row + 2 * (i - spp), le)), le);
        }
      }
    }
  }
}

// Returns the samples of all strips in image order, not file order, with the differencing undone
// and the file's byte order kept.
std::string tiffLayout::pixels(std::string_view file) const {
  std::string out;
  for (size_t i = 0; i < Offs.size(); ++i) {
    const int64_t p = stripBytes(i);
    const std::string_view strip = file.substr(static_cast<size_t>(Offs[i]), static_cast<size_t>(Lens[i]));
    std::string rows;
    if (Compression == 8) {
      // The extra byte exposes a strip that inflates to more than p bytes: it comes back as p+1
      // and fails the size test below.
      rows = inflateAtMost(strip, static_cast<size_t>(p) + 1);
    } else {
      if (static_cast<int64_t>(strip.size()) < p) throw Errorf("strip %d short", i);
      // Bytes past the pixel data of an uncompressed strip are left out here; encodeTIFFPx keeps
      // them as that strip's tail.
      rows.assign(strip.substr(0, static_cast<size_t>(p)));
    }
    if (static_cast<int64_t>(rows.size()) != p) throw Errorf("strip %d holds %d bytes, not %d", i, rows.size(), p);
    if (Predictor == 2) hdiff(bytesOf(rows), *this, false);
    out += rows;
  }
  return out;
}

// The inverse of pixels(), with one string per strip in index order. Deflated strips depend on
// Level being set. Uncompressed ones get their tail appended when tails is given, which then needs
// one entry per strip.
std::vector<std::string> tiffLayout::strips(std::string_view pixels, const std::vector<std::string>* tails) const {
  std::vector<std::string> out;
  out.reserve(Offs.size());
  size_t pos = 0;
  for (size_t i = 0; i < Offs.size(); ++i) {
    const size_t p = static_cast<size_t>(stripBytes(i));
    if (pixels.size() - pos < p) throw base::Error("pixels short");
    std::string rows(pixels.substr(pos, p));
    pos += p;
    // rows is a copy, so differencing it leaves the caller's pixels untouched.
    if (Predictor == 2) hdiff(bytesOf(rows), *this, true);
    if (Compression == 8) {
      out.push_back(deflateAt(bytesOf(rows), Level));
    } else {
      if (tails != nullptr) rows += (*tails)[i];
      out.push_back(std::move(rows));
    }
  }
  return out;
}

// Replaces each sample by its prediction error. 8-bit images give one byte per sample; 16-bit ones
// give all low bytes first, then all high bytes, so that the mostly small high bytes sit together
// for the compressor.
std::string predictPlanes(std::string_view pixels, const tiffLayout& l) {
  const int64_t W = l.W, H = l.H, spp = l.SPP, stride = W * spp;
  const int64_t N = W * H * spp;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(pixels.data());
  const bool le = l.LittleEndian;
  assert(static_cast<int64_t>(pixels.size()) == N * l.BPS / 8);
  if (l.BPS == 8) {
    std::string planes(static_cast<size_t>(N), '\0');
    const auto get = [&](int64_t k) -> uint32_t { return s[k]; };
    int64_t k = 0;
    for (int64_t y = 0; y < H; ++y) {
      for (int64_t x = 0; x < W; ++x) {
        for (int64_t c = 0; c < spp; ++c, ++k) {
          const uint32_t P = predict(get, k, x, y, spp, stride, 128);
          // The difference is taken modulo 256 and read as signed: sample 5 with prediction 250
          // gives -245, which wraps to 11. The next line folds the sign into the low bit, so 0,
          // -1, 1, -2 become 0, 1, 2, 3, and -128 becomes 255, which still fits a byte.
          const int32_t r = static_cast<int8_t>(static_cast<uint8_t>(s[k] - P));
          planes[static_cast<size_t>(k)] = static_cast<char>(r >= 0 ? 2 * r : -2 * r - 1);
        }
      }
    }
    return planes;
  }
  std::string planes(static_cast<size_t>(2 * N), '\0');
  const auto get = [&](int64_t k) -> uint32_t { return load16(s + 2 * k, le); };
  int64_t k = 0;
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t x = 0; x < W; ++x) {
      for (int64_t c = 0; c < spp; ++c, ++k) {
        const uint32_t P = predict(get, k, x, y, spp, stride, 32768);
        const int32_t r = static_cast<int16_t>(static_cast<uint16_t>(get(k) - P));
        const uint16_t z = static_cast<uint16_t>(r >= 0 ? 2 * r : -2 * r - 1);
        planes[static_cast<size_t>(k)] = static_cast<char>(z & 0xff);
        // For r = -300, z is 599 or 0x0257: 0x57 goes to position k and 0x02 to N + k.
        planes[static_cast<size_t>(N + k)] = static_cast<char>(z >> 8);
      }
    }
  }
  return planes;
}

// Rebuilds the samples in the same raster order as predictPlanes. predict reads only samples to
// the left and above, which are already final in the output buffer, so its predictions equal the
// encoder's.
void unpredictPlanes(std::string_view planes, std::span<uint8_t> pixels, const tiffLayout& l) {
  const int64_t W = l.W, H = l.H, spp = l.SPP, stride = W * spp;
  const int64_t N = W * H * spp;
  const size_t want = static_cast<size_t>(N * l.BPS / 8);
  if (planes.size() != want || pixels.size() != want) throw base::Error("pixel plane size mismatch");
  const uint8_t* z8 = reinterpret_cast<const uint8_t*>(planes.data());
  uint8_t* s = pixels.data();
  const bool le = l.LittleEndian;
  const auto unzig = [](uint32_t z) -> int32_t {
    // Undoes the sign folding: 22 gives 11, 1 gives -1 and 255 gives -128.
    return (z & 1) == 0 ? static_cast<int32_t>(z / 2) : -static_cast<int32_t>((z + 1) / 2);
  };
  if (l.BPS == 8) {
    const auto get = [&](int64_t k) -> uint32_t { return s[k]; };
    int64_t k = 0;
    for (int64_t y = 0; y < H; ++y) {
      for (int64_t x = 0; x < W; ++x) {
        for (int64_t c = 0; c < spp; ++c, ++k) {
          const uint32_t P = predict(get, k, x, y, spp, stride, 128);
          // Adding modulo 256 reverses the wrapped difference: 11 + 250 = 261 is stored as 5.
          s[k] = static_cast<uint8_t>(static_cast<uint32_t>(unzig(z8[k])) + P);
        }
      }
    }
    return;
  }
  const auto get = [&](int64_t k) -> uint32_t { return load16(s + 2 * k, le); };
  int64_t k = 0;
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t x = 0; x < W; ++x) {
      for (int64_t c = 0; c < spp; ++c, ++k) {
        const uint32_t P = predict(get, k, x, y, spp, stride, 32768);
        const uint32_t z = z8[k] | static_cast<uint32_t>(z8[N + k]) << 8;
        store16(s + 2 * k, static_cast<uint16_t>(static_cast<uint32_t>(unzig(z)) + P), le);
      }
    }
  }
}

// Returns a member only if every strip can be reproduced byte for byte; in other cases it throws
// ErrCodecNotApplicable, as it does for files that do not parse.
std::string encodeTIFFPx(std::string_view file) {
  tiffLayout l;
  std::string px;
  try {
    l = parseTIFF(file);
    px = l.pixels(file);
  } catch (const base::Error&) {
    throw ErrCodecNotApplicable;
  } catch (const base::Fault&) {
    throw ErrCodecNotApplicable;
  }
  const size_t n = l.Offs.size();
  const auto stripOf = [&](size_t i) {
    return file.substr(static_cast<size_t>(l.Offs[i]), static_cast<size_t>(l.Lens[i]));
  };

  std::vector<std::string> tails;
  if (l.Compression == 1) {
    // pixels() has already refused strips shorter than their pixel data, so this start is in
    // range. A strip of 1030 bytes with 1024 bytes of pixels leaves a tail of 6, and an exact
    // strip leaves an empty one, which keeps the indexes aligned.
    for (size_t i = 0; i < n; ++i) tails.emplace_back(stripOf(i).substr(static_cast<size_t>(l.stripBytes(i))));
  } else {
    // The level whose stream equals strip 0, tried on strip 0 alone.
    std::string rows = px.substr(0, static_cast<size_t>(l.stripBytes(0)));
    if (l.Predictor == 2) hdiff(bytesOf(rows), l, true);
    for (int level : {1, 6, 9, 2, 3, 4, 5, 7, 8}) {
      if (deflateAt(bytesOf(rows), level) == stripOf(0)) {
        l.Level = level;
        break;
      }
    }
    // Level 0 is not among those tried, so 0 can stand for "no level matched".
    if (l.Level == 0) throw ErrCodecNotApplicable;
  }
  // Runs the decoder's own strip builder on all strips. Matching strip 0 alone does not show that
  // the others used the same level and settings.
  const std::vector<std::string> rebuilt = l.strips(px, l.Compression == 1 ? &tails : nullptr);
  for (size_t i = 0; i < n; ++i) {
    if (rebuilt[i] != stripOf(i)) throw ErrCodecNotApplicable;
  }

  // The rest: bytes outside every strip in file order, then the tails.
  std::string rest;
  int64_t at = 0;
  for (size_t i : l.order()) {
    // For a 200-byte file with strips at 8 (100 bytes) and 120 (50 bytes), this loop takes bytes
    // 0-7 and 108-119, and the append after it 170-199, 50 bytes in all.
    rest.append(file.substr(static_cast<size_t>(at), static_cast<size_t>(l.Offs[i] - at)));
    at = l.Offs[i] + l.Lens[i];
  }
  rest.append(file.substr(static_cast<size_t>(at)));
  for (const auto& t : tails) rest += t;

  const std::string restZ = zstdBytes(rest);
  rest.clear();
  const std::string planesZ = zstdBytes(predictPlanes(px, l));

  tiffPxHeader h;
  static_cast<tiffLayout&>(h) = l;
  h.restLen = static_cast<int64_t>(restZ.size());
  h.planesLen = static_cast<int64_t>(planesZ.size());
  if (l.Compression == 8) h.Deflate = deflateName();
  const std::string json = base::json::Marshal(h);
  // The member is the magic, the JSON length as four little-endian bytes, the JSON, the compressed
  // rest and the compressed planes. The last two have no markers of their own, so the decoder
  // splits them by the lengths in the header.
  std::string member(kMagic);
  base::PutLE32(member, static_cast<uint32_t>(json.size()));
  member += json;
  member += restZ;
  member += planesZ;
  return member;
}

// Rebuilds the file from a member; size is the length of the original file and serves to bound the
// buffers. Every header field is treated as untested input.
std::string decodeTIFFPx(std::string_view member, int64_t size) {
  if (member.size() < 9 || member.substr(0, 5) != kMagic) throw base::Error("tiff-px: bad header");
  const uint64_t n = base::LE32(bytesOf(member), 5);
  if (9 + n > member.size()) throw base::Error("tiff-px: bad header length");
  tiffPxHeader h;
  try {
    base::json::UnmarshalAll(member.substr(9, static_cast<size_t>(n)), h);
  } catch (const base::Error& e) {
    throw Errorf("tiff-px header: %w", e);
  }
  const int64_t body = static_cast<int64_t>(member.size() - 9 - n);
  // The second length is compared with body - restLen rather than summed with the first, so huge
  // values cannot overflow. RowsPerStrip is tested before ceilDiv divides by it.
  if (h.restLen < 0 || h.planesLen < 0 || h.restLen > body || h.planesLen != body - h.restLen ||
      (h.BPS != 8 && h.BPS != 16) || h.W <= 0 || h.H <= 0 || h.SPP <= 0 || h.RowsPerStrip <= 0 ||
      h.Offs.size() != h.Lens.size() || static_cast<int64_t>(h.Offs.size()) != ceilDiv(h.H, h.RowsPerStrip)) {
    throw base::Error("tiff-px: inconsistent header");
  }
  // Every bound is checked before any buffer is reserved. W, H <= 2^24 and
  // SPP <= 16 keep the products below 2^53.
  int64_t bound = std::max<int64_t>(size, 0);
  // A raw picture cannot be larger than its file, while a deflated one may be up to 1032 times
  // larger: 1000 bytes allow 1,032,000. Comparing by division first avoids an overflowing
  // multiplication; sizes above about 33.3 million bytes get the fixed cap.
  if (h.Compression == 8) bound = bound > kMaxDeflated / kDeflateRatio ? kMaxDeflated : std::min(bound * kDeflateRatio, kMaxDeflated);
  const int64_t limit24 = int64_t{1} << 24;
  // The single limits come before the product, so evaluation stops before an oversized field could
  // overflow it.
  if (h.W > limit24 || h.H > limit24 || h.SPP > 16 || size < 0 || h.W * h.H * h.SPP * h.BPS / 8 > bound) {
    throw base::Error("tiff-px: picture larger than its file");
  }
  const int64_t pixelBytes = h.W * h.H * h.SPP * h.BPS / 8;

  const size_t restAt = 9 + static_cast<size_t>(n);
  std::string rest = unzstdBytes(member.substr(restAt, static_cast<size_t>(h.restLen)), size);
  const std::string planes =
      unzstdBytes(member.substr(restAt + static_cast<size_t>(h.restLen), static_cast<size_t>(h.planesLen)), pixelBytes);
  if (static_cast<int64_t>(planes.size()) != pixelBytes) throw base::Error("pixel plane size mismatch");
  std::string px(static_cast<size_t>(pixelBytes), '\0');
  unpredictPlanes(planes, bytesOf(px), h);

  const size_t count = h.Offs.size();
  std::vector<std::string> tails;
  if (h.Compression != 8) {
    std::vector<int64_t> lens(count);
    int64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      // The tail lengths are not stored but follow from the header: strip length minus pixel
      // bytes. Testing each against what remains of rest keeps total within rest.size(), so the
      // subtraction below cannot wrap.
      if (h.Lens[i] < h.stripBytes(i)) throw base::Error("tiff-px: bad strip length");
      lens[i] = h.Lens[i] - h.stripBytes(i);
      if (lens[i] > static_cast<int64_t>(rest.size()) - total) throw base::Error("tiff-px: tails missing");
      total += lens[i];
    }
    // The tails were appended last, in index order, so they are cut from the end. What stays in
    // rest is the bytes outside the strips, in file order.
    size_t at = rest.size() - static_cast<size_t>(total);
    for (size_t i = 0; i < count; ++i) {
      tails.push_back(rest.substr(at, static_cast<size_t>(lens[i])));
      at += static_cast<size_t>(lens[i]);
    }
    rest.resize(rest.size() - static_cast<size_t>(total));
  }
  const std::vector<std::string> strips = h.strips(px, h.Compression != 8 ? &tails : nullptr);
  for (size_t i = 0; i < count; ++i) {
    // The offsets in the header assume the recorded lengths, so a strip of another length would
    // shift what follows it.
    if (static_cast<int64_t>(strips[i].size()) != h.Lens[i]) {
      throw Errorf(
          "tiff-px: strip %d re-encodes to %d bytes, not %d (this build's deflate differs from the one that "
          "archived it; the pixels themselves are intact)",
          i, strips[i].size(), h.Lens[i]);
    }
  }

  std::string out;
  size_t restPos = 0;
  for (size_t i : h.order()) {
    // Compared before subtracting: offsets come from the member.
    if (h.Offs[i] < static_cast<int64_t>(out.size()) ||
        h.Offs[i] - static_cast<int64_t>(out.size()) > static_cast<int64_t>(rest.size() - restPos)) {
      throw base::Error("tiff-px: strip layout doesn't fit");
    }
    // Fills the output from rest up to the strip's offset, then adds the strip. With strips at 8
    // and 120 and the first 100 bytes long, the gaps are 8 and 120-108=12.
    const int64_t gap = h.Offs[i] - static_cast<int64_t>(out.size());
    out.append(rest, restPos, static_cast<size_t>(gap));
    restPos += static_cast<size_t>(gap);
    out += strips[i];
  }
  // Whatever follows the last strip in the file, often the directory, is still in rest and ends
  // the output.
  out.append(rest, restPos);
  return out;
}

}  // namespace pelorin::archive
