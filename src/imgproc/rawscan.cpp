#include "imgproc/rawscan.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/tasks.h"
#include "imgproc/encode.h"
#include "imgproc/meta.h"
#include "imgproc/writers.h"

namespace pelorin::imgproc {

namespace {

constexpr int kRowsPerStrip = 64;
// Strips compressed at once: enough to spread over the processors while each
// task's buffers stay small.
constexpr int kStripsInFlight = 8;

// A compressed strip. The buffer is allocated at the compressor's bound plus
// one pad byte but not zeroed, so only the pages the stream fills are ever
// touched: no copy to an exact-size buffer is needed.
struct Strip {
  std::unique_ptr<char[]> data;
  size_t len = 0;
};

// One zlib stream (RFC 1950) at the fastest level.
Strip deflateFast(const std::string& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  Strip s{std::make_unique_for_overwrite<char[]>(n + 1), 0};
  const int rc = compress2(reinterpret_cast<Bytef*>(s.data.get()), &n, reinterpret_cast<const Bytef*>(in.data()),
                           static_cast<uLong>(in.size()), 1);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  // compressBound always suffices and level 1 is valid: any other failure is
  // a broken zlib.
  assert(rc == Z_OK);
  if (rc != Z_OK) throw base::Errorf("tiff: deflate failed (%d)", rc);
  s.len = n;
  return s;
}

// Compresses every strip, at most kStripsInFlight at once, handed out in
// strip order. The failure of the lowest strip is rethrown once all have ended.
std::vector<Strip> compressStrips(const RawScan& scan, int nStrips) {
  std::vector<Strip> strips(static_cast<size_t>(nStrips));
  // Buffers of raw strip bytes, reused from strip to strip: at most one per
  // strip in flight.
  std::mutex spareMu;
  std::vector<std::string> spare;
  base::RunTasks(static_cast<size_t>(nStrips), kStripsInFlight, [&](size_t k) {
    std::string raw;
    {
      std::lock_guard<std::mutex> lock(spareMu);
      if (!spare.empty()) {
        raw = std::move(spare.back());
        spare.pop_back();
      }
    }
    detail::rawScanStripBytes(scan, static_cast<int>(k), raw);
    strips[k] = deflateFast(raw);
    std::lock_guard<std::mutex> lock(spareMu);
    spare.push_back(std::move(raw));
  });
  return strips;
}

}  // namespace

namespace detail {

void rawScanStripBytes(const RawScan& scan, int k, std::string& out) {
  const bool ir = !scan.IR.empty();
  const size_t spp = ir ? 4 : 3;
  const size_t w = static_cast<size_t>(scan.W);
  const int y0 = k * kRowsPerStrip;
  const int y1 = std::min(y0 + kRowsPerStrip, scan.H);
  assert(y0 >= 0 && y0 < y1);
  out.resize(w * spp * static_cast<size_t>(y1 - y0) * 2);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  for (int y = y0; y < y1; ++y) {
    const uint16_t* rgb = scan.Pix.data() + static_cast<size_t>(y) * w * 3;
    const uint16_t* inf = ir ? scan.IR.data() + static_cast<size_t>(y) * w : nullptr;
    // Predictor 2 restarts on every row: the first pixel is stored as it is.
    uint16_t pr = 0, pg = 0, pb = 0, pi = 0;
    for (size_t x = 0; x < w; ++x) {
      const uint16_t r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
      const uint16_t dr = static_cast<uint16_t>(r - pr), dg = static_cast<uint16_t>(g - pg),
                     db = static_cast<uint16_t>(b - pb);
      o[0] = static_cast<uint8_t>(dr);
      o[1] = static_cast<uint8_t>(dr >> 8);
      o[2] = static_cast<uint8_t>(dg);
      o[3] = static_cast<uint8_t>(dg >> 8);
      o[4] = static_cast<uint8_t>(db);
      o[5] = static_cast<uint8_t>(db >> 8);
      pr = r;
      pg = g;
      pb = b;
      if (ir) {
        const uint16_t i = inf[x];
        const uint16_t di = static_cast<uint16_t>(i - pi);
        o[6] = static_cast<uint8_t>(di);
        o[7] = static_cast<uint8_t>(di >> 8);
        pi = i;
      }
      o += spp * 2;
    }
  }
}

StripPlan planStrips(uint64_t start, std::span<const uint64_t> lengths) {
  assert(start % 2 == 0);
  StripPlan plan;
  plan.Offsets.reserve(lengths.size());
  plan.Pad.reserve(lengths.size());
  uint64_t at = start;
  for (size_t k = 0; k < lengths.size(); ++k) {
    checkTIFFSize(at);
    plan.Offsets.push_back(static_cast<uint32_t>(at));
    at += lengths[k];
    // Keeps the next strip at an even offset; the last one needs no pad.
    const bool pad = at % 2 == 1 && k + 1 < lengths.size();
    plan.Pad.push_back(pad);
    if (pad) ++at;
  }
  checkTIFFSize(at);
  return plan;
}

}  // namespace detail

void EncodeRawScan(base::Sink& sink, const RawScan& scan) {
  const int64_t px = int64_t{scan.W} * scan.H;
  if (scan.W < 0 || scan.H < 0 || scan.Pix.size() != static_cast<uint64_t>(px) * 3 ||
      (!scan.IR.empty() && scan.IR.size() != static_cast<uint64_t>(px))) {
    throw base::Errorf("tiff: sample count does not match %dx%d", scan.W, scan.H);
  }
  const bool ir = !scan.IR.empty();
  const uint16_t spp = ir ? 4 : 3;
  const int nStrips = static_cast<int>((int64_t{scan.H} + kRowsPerStrip - 1) / kRowsPerStrip);

  std::vector<Strip> strips = compressStrips(scan, nStrips);
  std::vector<uint64_t> lengths(strips.size());
  std::vector<uint32_t> counts(strips.size());
  for (size_t k = 0; k < strips.size(); ++k) {
    lengths[k] = strips[k].len;
    counts[k] = static_cast<uint32_t>(std::min<uint64_t>(lengths[k], UINT32_MAX));  // checked by planStrips
  }

  // The entries in tag order. StripOffsets first holds 4 bytes so that it
  // stays in its entry; once the strips are placed it gets the only strip's
  // offset or the offset of the array after the value area.
  const std::string icc = Spaces.at("linear").ICC();
  const uint32_t dpi = static_cast<uint32_t>(std::max(scan.DPI, 1));
  auto build = [&](uint32_t stripOffsets) {
    std::vector<tiffTag> e;
    e.push_back(detail::tiffLong(256, static_cast<uint32_t>(scan.W)));
    e.push_back(detail::tiffLong(257, static_cast<uint32_t>(scan.H)));
    e.push_back(ir ? detail::tiffShorts(258, {16, 16, 16, 16}) : detail::tiffShorts(258, {16, 16, 16}));
    e.push_back(detail::tiffShorts(259, {8}));  // Deflate with zlib framing
    e.push_back(detail::tiffShorts(262, {2}));  // RGB
    if (!scan.Description.empty()) e.push_back(detail::tiffASCII(270, scan.Description));
    if (!scan.Make.empty()) e.push_back(detail::tiffASCII(271, scan.Make));
    if (!scan.Model.empty()) e.push_back(detail::tiffASCII(272, scan.Model));
    tiffTag so = detail::tiffLong(273, stripOffsets);
    so.count = static_cast<uint32_t>(nStrips);
    e.push_back(std::move(so));
    e.push_back(detail::tiffShorts(274, {1}));
    e.push_back(detail::tiffShorts(277, {spp}));
    e.push_back(detail::tiffLong(278, kRowsPerStrip));
    e.push_back(detail::tiffLongs(279, counts));
    e.push_back(detail::tiffRational(282, dpi));
    e.push_back(detail::tiffRational(283, dpi));
    e.push_back(detail::tiffShorts(284, {1}));  // interleaved
    e.push_back(detail::tiffShorts(296, {2}));  // inch
    e.push_back(detail::tiffASCII(305, "pelorin"));
    e.push_back(detail::tiffShorts(317, {2}));          // horizontal differencing
    if (ir) e.push_back(detail::tiffShorts(338, {0}));  // unspecified data
    e.push_back(detail::tiffUndefined(34675, icc));
    return e;
  };

  // The IFD starts at 8, so its value area starts at 12n + 14.
  std::string ifd = layoutIFD(build(0), 8);
  const uint64_t arrayAt = 8 + ifd.size() + ifd.size() % 2;
  const uint64_t stripsAt = arrayAt + 4 * uint64_t(nStrips);
  const detail::StripPlan plan = detail::planStrips(stripsAt, lengths);
  ifd = layoutIFD(build(nStrips == 1 ? plan.Offsets[0] : static_cast<uint32_t>(arrayAt)), 8);
  assert(8 + ifd.size() + ifd.size() % 2 == arrayAt);

  std::string head;
  head.reserve(static_cast<size_t>(stripsAt));
  head.append("II\x2a\x00\x08\x00\x00\x00", 8);
  head += ifd;
  if (ifd.size() % 2) head.push_back('\0');
  for (uint32_t off : plan.Offsets) base::PutLE32(head, off);
  sink.Write(head);
  for (size_t k = 0; k < strips.size(); ++k) {
    Strip& st = strips[k];
    if (plan.Pad[k]) st.data[st.len++] = '\0';
    sink.Write(std::string_view(st.data.get(), st.len));
    st.data.reset();  // written: let it go
  }
}

}  // namespace pelorin::imgproc
