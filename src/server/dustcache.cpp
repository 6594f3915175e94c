/*
 * Stores dust masks in per-frame files and finds them again by a hash over everything that shapes
 * the mask. A save compresses the mask behind a fixed header that carries the key; a read computes
 * the key afresh and treats a mismatch or a damaged file as no mask, so changed settings need no
 * explicit invalidation. Background work goes through scheduleDust, which gives each waiting frame
 * one thread that sleeps until its due time and then runs precomputeDust. The mutex guards the due
 * times and the thread tables, and is not held while sleeping or computing. The destructor cancels
 * the shared context first and then joins the threads.
 */
#include "server/dustcache.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sha256.h"

namespace pelorin::server {

namespace json = base::json;

namespace {

// decodeDustFile reads at the fixed offsets 5, 37 and 41, so the length of five must stay as it
// is. A change to the last character makes existing files count as no mask.
constexpr std::string_view kMagic = "KVDM1";  // magic and format version
constexpr size_t kKeyLen = 32;
// Bytes of a file that dustCached reads: magic, version and key.
constexpr size_t kKeyEnd = 5 + kKeyLen;

// The record whose compact JSON text is hashed into the key; member order
// is key order.
struct KeyRecord {
  std::vector<library::FileRef> Files;
  bool Flat = false;
  int64_t FlatRev = 0;
  imgproc::DustOptions Dust;
  std::string Mode;
  std::string Model;

  // Built once, on the first call; initialisation of a local static is thread-safe. Renaming,
  // reordering or adding a field changes the hashed text, so masks already stored no longer match
  // and are computed again.
  static const json::Record<KeyRecord>& JSONRecord() {
    static const json::Record<KeyRecord> r("dustKey", {
                                                          json::Field("Files", &KeyRecord::Files),
                                                          json::Field("Flat", &KeyRecord::Flat),
                                                          json::Field("FlatRev", &KeyRecord::FlatRev),
                                                          json::Field("Dust", &KeyRecord::Dust),
                                                          json::Field("Mode", &KeyRecord::Mode),
                                                          json::Field("Model", &KeyRecord::Model),
                                                      });
    return r;
  }
};

// Lowest byte first, whatever the byte order of the machine: 6000 is 0x1770 and is written as 70
// 17 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must make sure that at + 4 bytes exist. The cast to uint8_t keeps bytes from 0x80 up
// from being sign-extended and setting the higher bits.
uint32_t getU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Raw DEFLATE (window bits -15) at level 1, the whole input at once.
std::string deflateRaw(std::span<const uint8_t> in) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  std::string out;
  // Masks are mostly zero and shrink well; the output grows when they do not.
  out.resize(in.size() / 16 + 65536);
  size_t done = 0;
  size_t produced = 0;
  int rc = Z_OK;
  // zlib counts in 32-bit units, so large masks go in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  while (rc != Z_STREAM_END) {
    const size_t take = std::min(kSlice, in.size() - done);
    z.next_in = const_cast<Bytef*>(in.data() + done);
    z.avail_in = static_cast<uInt>(take);
    // Once true this stays true, because the remainder only shrinks. zlib requires that, after the
    // first Z_FINISH, further calls pass Z_FINISH too until Z_STREAM_END. Empty input starts here
    // with Z_FINISH at once and gives a valid empty stream.
    const bool last = done + take == in.size();
    if (out.size() - produced < 65536) out.resize(out.size() + 65536 + out.size() / 8);
    // Set anew in each round, since the resize above may have moved the buffer.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(std::min(out.size() - produced, kSlice));
    rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    assert(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR);
    // When the output space runs out, zlib leaves part of the slice unread; only what it took is
    // counted, and the next round offers the rest again.
    done += take - z.avail_in;
    produced = static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - out.data());
  }
  deflateEnd(&z);
  out.resize(produced);
  return out;
}

// Inflates a raw DEFLATE stream, producing at most limit bytes. The output
// grows while inflating, never from a size in a header, so a false size
// cannot make it allocate more than the stream really yields. Each step
// extrapolates the output from the share of the input used so far, so a
// stream of even density needs only a few steps. None on a damaged stream.
std::optional<std::vector<uint8_t>> inflateRaw(std::string_view in, uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  constexpr uint64_t kFirst = uint64_t{1} << 20;
  std::vector<uint8_t> out;
  size_t produced = 0;
  size_t fed = 0;
  constexpr size_t kSlice = size_t{1} << 30;  // zlib counts in 32 bits
  bool ok = true;
  // Reaching limit ends the loop without an error, even in mid-stream. The caller recognises an
  // overlong stream by getting exactly limit bytes.
  while (produced < limit) {
    if (z.avail_in == 0 && fed < in.size()) {
      const size_t take = std::min(kSlice, in.size() - fed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(take);
      fed += take;
    }
    if (produced == out.size()) {
      const uint64_t used = fed - z.avail_in;
      uint64_t want = out.size() + kFirst;
      // If the first 1 MiB of output used 1,000,000 of 4,000,000 input bytes, the estimate is 4
      // MiB, and with the 5 percent margin the buffer grows to 4.2 MiB. The growth is at least
      // kFirst unless limit cuts it short, so a low estimate still makes progress.
      if (used > 0 && produced > 0) {
        const double estimate = static_cast<double>(produced) * static_cast<double>(in.size()) / static_cast<double>(used);
        want = std::max(want, static_cast<uint64_t>(std::min(estimate * 1.05, static_cast<double>(limit))));
      }
      out.resize(static_cast<size_t>(std::min(limit, want)));
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min(out.size() - produced, kSlice));
    const uInt before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) break;  // truncated stream
    // Z_BUF_ERROR only means that this call could not advance; with more input or output space the
    // loop goes on.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      ok = false;
      break;
    }
  }
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string sha256Key(std::string_view text) { return base::SHA256Hex(text).substr(0, kKeyLen); }

// First index of block i when n source samples map onto m output samples.
inline int64_t blockStart(int64_t n, int64_t i, int64_t m) { return n * i / m; }

}  // namespace

std::string mustJSON(const imgproc::DustOptions& d) {
  try {
    return json::Marshal(d);
  } catch (const base::Error&) {
    return {};
  }
}

std::string dustKeyText(const std::vector<library::FileRef>& files, bool hasFlat, int64_t flatRev,
                        const imgproc::DustOptions& dust, const std::string& mode, const std::string& model) {
  KeyRecord k;
  k.Files = files;
  k.Flat = hasFlat;
  k.FlatRev = flatRev;
  k.Dust = dust;
  k.Mode = mode;
  k.Model = model;
  try {
    return json::Marshal(k);
  } catch (const base::Error&) {
    // Only a non-finite setting fails, and JSON never carries one in.
    return {};
  }
}

std::string dustKeyOf(const std::vector<library::FileRef>& files, bool hasFlat, int64_t flatRev,
                      const imgproc::DustOptions& dust, const std::string& mode, const std::string& model) {
  return sha256Key(dustKeyText(files, hasFlat, flatRev, dust, mode, model));
}

// The lengths are only asserted, and asserts vanish in builds with NDEBUG, so callers check first,
// as saveDust does.
std::string encodeDustFile(std::string_view key, uint32_t W, uint32_t H, std::span<const uint8_t> mask) {
  assert(key.size() == kKeyLen);
  assert(mask.size() == uint64_t{W} * H);
  const std::string stream = deflateRaw(mask);
  std::string out;
  out.reserve(kDustHeader + stream.size());
  out.append(kMagic);
  out.append(key);
  putU32(out, W);
  putU32(out, H);
  out.append(stream);
  return out;
}

std::optional<DustMaskFile> decodeDustFile(std::string_view b, std::string_view key) {
  // The header ends at byte 44, so this check keeps the reads below in range. A file of exactly 45
  // bytes passes with an empty stream and fails at the length check after inflating.
  if (b.size() <= 44) return std::nullopt;
  if (b.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  if (b.substr(5, kKeyLen) != key) return std::nullopt;
  const uint32_t W = getU32(b, 37);
  const uint32_t H = getU32(b, 41);
  if (W == 0 || H == 0) return std::nullopt;
  const uint64_t n = uint64_t{W} * H;
  // Checked before inflating, because n becomes the limit on the memory the output may take.
  if (n > kDustMaxPixels) return std::nullopt;
  // One byte more than wanted shows a stream that is too long.
  auto mask = inflateRaw(b.substr(kDustHeader), n + 1);
  if (!mask || mask->size() != n) return std::nullopt;
  return DustMaskFile{std::move(*mask), W, H};
}

std::optional<std::vector<uint8_t>> scaleDustDown(std::span<const uint8_t> mask, int64_t W, int64_t H,
                                                  int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || W < w || H < h) return std::nullopt;
  if (static_cast<uint64_t>(mask.size()) != static_cast<uint64_t>(W) * static_cast<uint64_t>(H)) {
    return std::nullopt;
  }
  // Column blocks are the same for every row.
  std::vector<int64_t> x0(static_cast<size_t>(w)), x1(static_cast<size_t>(w));
  // With W = 10 and w = 4 the starts are 0, 2, 5 and 7 and the last end is 10, giving blocks of 2,
  // 3, 2 and 3 columns. Since W >= w, the blocks cover the width without gaps or overlap.
  for (int64_t x = 0; x < w; x++) {
    x0[x] = blockStart(W, x, w);
    x1[x] = std::max(blockStart(W, x + 1, w), x0[x] + 1);
  }
  std::vector<uint8_t> out(static_cast<size_t>(w * h), 0);
  for (int64_t y = 0; y < h; y++) {
    const int64_t y0 = blockStart(H, y, h);
    const int64_t y1 = std::max(blockStart(H, y + 1, h), y0 + 1);
    uint8_t* dst = out.data() + y * w;
    for (int64_t sy = y0; sy < y1; sy++) {
      const uint8_t* row = mask.data() + sy * W;
      for (int64_t x = 0; x < w; x++) {
        // An earlier row of this block already held a defect, and further rows cannot clear it.
        if (dst[x]) continue;
        const uint8_t* p = row + x0[x];
        const uint8_t* e = row + x1[x];
        uint8_t any = 0;
        for (; p < e; p++) any |= *p;
        dst[x] = any != 0;
      }
    }
  }
  return out;
}

// ---- DustCache ----

DustCache::DustCache(library::Library& lib, DustServices services, base::Clock& clock)
    : lib_(lib), svc_(std::move(services)), clock_(clock) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

DustCache::~DustCache() {
  cancel_();
  std::map<uint64_t, std::thread> threads;
  {
    // The lock is released before the joins, because each thread takes mu_ again on its way out
    // and would otherwise deadlock with the destructor.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

// The roll is looked up on each call, so a new flat field or revision changes the key at once and
// the stored mask stops matching.
std::string DustCache::dustKey(const library::Frame& f, const neg::Params& recipe) const {
  bool flat = false;
  int64_t flatRev = 0;
  if (auto roll = lib_.Roll(f.rollId)) {
    flat = roll->hasFlat;
    flatRev = roll->flatRev;
  }
  return dustKeyOf(svc_.sourceFiles(f), flat, flatRev, recipe.Dust, recipe.Mode, svc_.dustModel(recipe.Dust));
}

// The path does not depend on the key: a frame has one file, and a mask for new settings replaces
// the old one.
std::string DustCache::dustPath(const library::Frame& f) const {
  return lib_.RollDir(f.rollId) + "/cache/dust/" + f.id + ".msk";
}

std::optional<DustMaskFile> DustCache::readDust(const library::Frame& f, const neg::Params& recipe) const {
  std::string bytes;
  try {
    bytes = base::ReadFile(dustPath(f));
  } catch (const base::Error&) {
    return std::nullopt;
  }
  return decodeDustFile(bytes, dustKey(f, recipe));
}

std::optional<std::vector<uint8_t>> DustCache::loadDust(int64_t W, int64_t H, const library::Frame& f,
                                                        const neg::Params& recipe) const {
  auto m = readDust(f, recipe);
  if (!m || m->W != W || m->H != H) return std::nullopt;
  return std::move(m->mask);
}

std::optional<std::vector<uint8_t>> DustCache::fullDustAt(int64_t w, int64_t h, const library::Frame& f,
                                                          const neg::Params& recipe) const {
  // Refuses sizes that scaleDustDown would reject anyway, before the file is read and inflated.
  if (w <= 0 || h <= 0) return std::nullopt;
  auto m = readDust(f, recipe);
  if (!m) return std::nullopt;
  return scaleDustDown(m->mask, m->W, m->H, w, h);
}

void DustCache::saveDust(uint32_t W, uint32_t H, std::span<const uint8_t> mask, const library::Frame& f,
                         const neg::Params& recipe) const {
  // The product is taken in 64 bits; in 32 bits, 65536 x 65536 would wrap to 0. The upper limit is
  // the one decodeDustFile applies, so no file is written that it would refuse for its size.
  if (W == 0 || H == 0 || mask.size() != uint64_t{W} * H || uint64_t{W} * H > kDustMaxPixels) return;
  try {
    const std::string file = encodeDustFile(dustKey(f, recipe), W, H, mask);
    base::WriteFileAtomic(dustPath(f), file, 0644, 0755, base::TempName::Unique);
  } catch (const base::Error&) {
    // A mask that could not be stored is computed again when needed.
  }
}

bool DustCache::dustCached(const library::Frame& f, const neg::Params& recipe) const {
  const int fd = ::open(dustPath(f).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[kKeyEnd];
  size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // the head is full, the file ends or an error occurs.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head) return false;
  const std::string_view h(head, sizeof head);
  // A match vouches only for magic, version and key; the dimensions and the stream are checked in
  // decodeDustFile.
  return h.substr(0, kMagic.size()) == kMagic && h.substr(5) == dustKey(f, recipe);
}

void DustCache::precomputeDust(const std::string& frameId) {
  auto f = lib_.Frame(frameId);
  if (!f || !f->params.Dust.Auto || f->params.Mode == "pos") return;
  // One copy of the recipe serves the lookup, the detection and the save, so the mask is filed
  // under the settings it was made with.
  const neg::Params used = f->params;
  if (dustCached(*f, used)) return;
  imgproc::RGBPtr pic;
  try {
    pic = svc_.loadFull(*f);
  } catch (const base::Error&) {
    return;
  }
  if (!pic) return;
  auto mask = svc_.detect(*pic, used);
  if (!mask) return;
  saveDust(static_cast<uint32_t>(pic->W), static_cast<uint32_t>(pic->H), *mask, *f, used);
  const std::string usedJSON = mustJSON(used.Dust);
  try {
    // The callback changes nothing itself and only reports whether the dust settings still match.
    // It runs after saveDust, so a stored mask is in place before the frame is updated.
    lib_.UpdateFrame(frameId, [&](library::Frame& cur) { return mustJSON(cur.params.Dust) == usedJSON; });
  } catch (const base::Error&) {
    // The frame was deleted meanwhile; the library removes its file.
  }
}

void DustCache::scheduleDust(const std::string& frameId) {
  std::lock_guard lock(mu_);
  reapLocked();
  // Tested under mu_, while the destructor cancels before it takes mu_ to empty threads_. A call
  // therefore either registers its thread in time to be joined or starts none.
  if (ctx_.Done()) return;  // the cache is closing
  // An entry in due_ means that a thread is still waiting and will read the new time. Calls at 0 s
  // and 1.5 s give a due time of 3.5 s: the thread wakes at 2 s, finds 1.5 s left and sleeps
  // again.
  const bool had = due_.count(frameId) != 0;
  due_[frameId] = clock_.Now().Add(std::chrono::seconds(2));
  if (had) return;
  const uint64_t n = nextThread_++;
  // The new thread first takes mu_, which is held here, so it cannot report itself finished before
  // its entry exists.
  threads_.emplace(n, std::thread([this, frameId, n] { waitAndRun(frameId, n); }));
}

// The caller holds mu_. Joining under it cannot deadlock, because a thread lists its number as its
// last step under the lock. Numbers missing from threads_ are skipped.
void DustCache::reapLocked() {
  for (uint64_t n : finished_) {
    auto it = threads_.find(n);
    if (it == threads_.end()) continue;
    it->second.join();  // the thread has only its return left
    threads_.erase(it);
  }
  finished_.clear();
}

void DustCache::waitAndRun(std::string frameId, uint64_t thread) {
  bool run = true;
  for (;;) {
    base::Duration left;
    {
      std::lock_guard lock(mu_);
      left = due_[frameId].Sub(clock_.Now());
      if (left < std::chrono::nanoseconds(1)) {
        // Erased under the same lock as the due check, so a call arriving later finds no entry and
        // starts a new thread, even while this one is still computing.
        due_.erase(frameId);
        break;
      }
    }
    // Sleeps without the lock so that scheduleDust can move the due time meanwhile. A false result
    // ends the wait without computing.
    if (!clock_.Sleep(ctx_, left)) {
      std::lock_guard lock(mu_);
      due_.erase(frameId);
      run = false;
      break;
    }
  }
  if (run) {
    // An exception leaving a thread's function would terminate the whole process, so everything is
    // caught and logged here.
    try {
      precomputeDust(frameId);
    } catch (const std::exception& e) {
      base::internalError(e);
    } catch (...) {
      base::internalError(std::string_view("unknown exception"));
    }
  }
  std::lock_guard lock(mu_);
  finished_.push_back(thread);
}

}  // namespace pelorin::server
