#include "raw/raw.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/cpu.h"
#include "base/memory.h"
#include "base/tasks.h"

namespace pelorin::raw {

const base::Error ErrNoCFA = base::Error::Sentinel("raw: DNG has no CFA image");
const base::Error ErrNotCR3 = base::Error::Sentinel("raw: not a Canon CR3 file");
const base::Error ErrNoRawTrack = base::Error::Sentinel("raw: no supported raw track in CR3");
const base::Error ErrTruncated = base::Error::Sentinel("raw: truncated data");
const base::Error ErrBadLJPEG = base::Error::Sentinel("raw: bad lossless JPEG data");
const base::Error ErrCanonSRAW =
    base::Error::Sentinel("raw: Canon sRAW/mRAW CR2 is not supported (shoot full RAW)");
const base::Error ErrEarlyARW = base::Error::Sentinel(
    "raw: this early Sony ARW format (ARW 1, 2006-2008 bodies) is not supported");
const base::Error ErrCorruptCRX = base::Error::Sentinel("raw: corrupt CRX data");
const base::Error ErrNikonHE = base::Error::Sentinel(
    "raw: Nikon High Efficiency NEF is not supported; shoot lossless compressed");
const base::Error ErrORFLayout = base::Error::Sentinel(
    "raw: unsupported ORF layout (only Olympus-compressed raws with coder tags are supported)");
const base::Error ErrRAFLayout = base::Error::Sentinel("raw: unsupported RAF layout");
const base::Error ErrFujiTruncated = base::Error::Sentinel("raw: Fujifilm compressed data truncated");

std::vector<uint16_t> cropFrame(std::vector<uint16_t> frame, int64_t rawW, int64_t x0, int64_t y0, int64_t w,
                                int64_t h) {
  if (w < 0 || h < 0 || x0 < 0 || y0 < 0 || x0 + w > rawW ||
      (h > 0 && (y0 + h - 1) * rawW + x0 + w > static_cast<int64_t>(frame.size()))) {
    throw base::Fault("raw: crop outside the frame");
  }
  // Row r moves from (y0 + r) * rawW + x0 to r * w, never forward, so the
  // rows can be moved in order within one buffer. A window of whole rows
  // from the top is in place already.
  for (int64_t r = x0 == 0 && y0 == 0 && w == rawW ? h : 0; r < h; r++) {
    std::memmove(frame.data() + r * w, frame.data() + (y0 + r) * rawW + x0, static_cast<size_t>(w) * 2);
  }
  frame.resize(static_cast<size_t>(w * h));
  return frame;
}

std::vector<uint16_t> newFrame(size_t n) {
  std::vector<uint16_t> v;
  v.reserve(n);
  const size_t bytes = n * sizeof(uint16_t);
  base::AdviseHugePages(v.data(), bytes);
  // The first write to fresh pages costs several times a later one (the
  // kernel clears each page as it maps it): 48 MB take about 10 ms on one
  // processor. The workers write the zeros first, in 4 MiB pieces, so the
  // clearing is spread over them; resize then rewrites zeros to mapped
  // memory. The bytes of the reserved storage are the samples' own.
  constexpr size_t kPiece = size_t{4} << 20;
  const int procs = base::ProcessorCount();
  if (procs > 1 && bytes >= 2 * kPiece) {
    auto* p = reinterpret_cast<unsigned char*>(v.data());
    base::RunTasks((bytes + kPiece - 1) / kPiece, procs, [&](size_t i) {
      std::memset(p + i * kPiece, 0, std::min(kPiece, bytes - i * kPiece));
    });
  }
  v.resize(n);
  return v;
}

const std::array<int32_t, 65536> bitLen = [] {
  std::array<int32_t, 65536> t{};
  for (uint32_t v = 1; v < t.size(); v++) {
    t[v] = t[v >> 1] + 1;
  }
  return t;
}();

}  // namespace pelorin::raw
