/*
 * Turns archive members back into file bytes by codec name, and does the Zstandard packing and
 * unpacking itself. Compression goes through one shared context behind a mutex, while each
 * decompression makes its own context and needs no lock. Before unpacking, the size from the
 * manifest is checked against the archive maximum and the memory budget; during unpacking it
 * bounds the output. Tests can replace the budget through a process-wide override.
 */
#include "archive/codec.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "archive/tiffpx.h"
#include "base/format.h"
#include "base/guard.h"

namespace pelorin::archive {

const base::Error ErrCodecNotApplicable = base::Error::Sentinel("codec not applicable");

namespace {

constexpr int64_t kArchiveMax = int64_t{16} << 30;  // 17,179,869,184
constexpr int64_t kFirstBuffer = int64_t{256} << 20;
constexpr uint64_t kFirstChunk = uint64_t{1} << 20;

// Zero means no override, so a ScopedMemoryBudget of 0 restores the computed budget instead of
// forbidding everything.
std::atomic<int64_t> gBudgetOverride{0};

// The shared compressor; compression is serialised through its mutex.
struct Compressor {
  std::mutex mu;
  ZSTD_CCtx* cctx = nullptr;
};

// zstdInit makes the shared compressor once.
Compressor& zstdInit() {
  static std::once_flag once;
  static Compressor* c = nullptr;
  // If creation throws, the once flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    auto* made = new Compressor;
    made->cctx = ZSTD_createCCtx();
    if (made->cctx == nullptr) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(made->cctx, ZSTD_c_compressionLevel, kZstdLevel);
    // Each frame ends with a checksum of its content, which lets the decoder notice garbled data.
    ZSTD_CCtx_setParameter(made->cctx, ZSTD_c_checksumFlag, 1);
    c = made;
  });
  return *c;
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

int64_t memoryBudget() {
  if (const int64_t o = gBudgetOverride.load()) return o;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kArchiveMax;
  // For example, 4,194,304 pages of 4,096 bytes (16 GiB) give 2,097,152 * 4,096, a budget of 8
  // GiB.
  const int64_t half = static_cast<int64_t>(pages) / 2 * pageSize;
  return std::min(half, kArchiveMax);
}

// Keeps the previous override, so nested scopes must end in reverse order to restore it properly.
ScopedMemoryBudget::ScopedMemoryBudget(int64_t bytes) : saved_(gBudgetOverride.exchange(bytes)) {}
ScopedMemoryBudget::~ScopedMemoryBudget() { gBudgetOverride.store(saved_); }

void checkMemoryBudget(int64_t size) {
  if (size > memoryBudget()) {
    throw base::Errorf("a file of %d bytes is too large to unpack in this computer's memory", size);
  }
}

std::string zstdBytes(std::string_view bytes) {
  Compressor& c = zstdInit();
  // The bound is the worst-case frame size, so one ZSTD_compress2 call always has room to finish.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  std::lock_guard lock(c.mu);
  const size_t n = ZSTD_compress2(c.cctx, out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) {
    // The context is shared, so a failed frame must be dropped before the next caller; the level
    // and checksum settings survive this reset.
    ZSTD_CCtx_reset(c.cctx, ZSTD_reset_session_only);
    throw base::Error(ZSTD_getErrorName(n));
  }
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

std::string unzstdBytes(std::string_view member, int64_t limit) {
  // Unsigned, so that a negative limit counts as above.
  if (static_cast<uint64_t>(limit) > static_cast<uint64_t>(kArchiveMax)) {
    throw base::Errorf("a file of %d bytes is more than an archive holds", limit);
  }
  checkMemoryBudget(limit);
  // A new single-threaded decompressor per call; the frame's own content
  // size is never trusted, only the limit.
  std::unique_ptr<ZSTD_DCtx, DCtxFree> d(ZSTD_createDCtx());
  if (!d) throw std::bad_alloc();
  // Capacity is reserved, not filled; the decoder writes straight into the
  // buffer, which is extended (doubling) only as output arrives.
  const uint64_t cap = static_cast<uint64_t>(limit) + 1;  // read at most limit + 1 bytes
  std::string out;
  out.reserve(static_cast<size_t>(std::min(limit, kFirstBuffer)));
  // With a limit of 3,000,000 the buffer grows from 1,048,576 to 2,097,152 and then 3,000,001
  // bytes. The one byte beyond the limit is what reveals an oversized member without decoding the
  // rest.
  out.resize(static_cast<size_t>(std::min<uint64_t>(cap, kFirstChunk)));
  size_t pos = 0;
  ZSTD_inBuffer in{member.data(), member.size(), 0};
  size_t ret = 0;
  // A nonzero ret means the frame is unfinished or output is still held back, so the loop may go
  // on after the input is used up. At zero with input left, the next frame follows. An empty
  // member skips the loop and gives an empty string.
  while (in.pos < in.size || ret != 0) {
    if (pos == out.size()) {
      if (pos > static_cast<uint64_t>(limit)) break;
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, 2 * static_cast<uint64_t>(out.size()))));
    }
    ZSTD_outBuffer ob{out.data() + pos, out.size() - pos, 0};
    const size_t before = in.pos;
    ret = ZSTD_decompressStream(d.get(), &ob, &in);
    if (ZSTD_isError(ret)) throw base::Error(ZSTD_getErrorName(ret));
    pos += ob.pos;
    if (pos > static_cast<uint64_t>(limit)) break;
    // No input used and no output made: the frame is cut short.
    if (ob.pos == 0 && in.pos == before && ret != 0) throw base::ErrUnexpectedEOF;
  }
  if (pos > static_cast<uint64_t>(limit)) throw base::Error("compressed data is larger than the manifest says");
  out.resize(pos);
  return out;
}

// Only "zstd" and "tiff-px" receive size; the other codecs ignore it, so the caller can't take the
// length of the result as checked.
std::string decode(std::string_view codec, std::string_view member, int64_t size) {
  const std::string name(codec);
  return base::guard(
      [&]() -> std::string {
        if (codec == "zstd") return unzstdBytes(member, size);
        if (codec == "store") return std::string(member);
        if (codec == "tiff-px") return decodeTIFFPx(member, size);
        if (codec == "jxl-jpeg") return jxlDecodeJPEG(member);
        throw base::Errorf("unknown codec %q", name);
      },
      "damaged %s data (%v)", name);
}

}  // namespace pelorin::archive
