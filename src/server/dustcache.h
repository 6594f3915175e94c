// The dust-mask cache: one full-resolution defect mask per frame, kept in a
// small compressed file and valid only for the exact source files, flat
// field, dust settings, mode and dust model it was computed for.
//
// File "<roll>/cache/dust/<frame id>.msk" (integers little-endian):
//   0   4  magic "KVDM"
//   4   1  format version, the character '1'
//   5  32  the key (dustKey), lower-case hexadecimal
//   37  4  mask width W, unsigned 32-bit
//   41  4  mask height H, unsigned 32-bit
//   45  …  raw DEFLATE stream (no zlib or gzip framing), level 1, of W*H
//          bytes: one per source pixel, row by row; 0 clean, else defect
//
// The key is SHA-256 of the compact JSON text
//   {"Files":[{"name","size","ev"}…],"Flat":…,"FlatRev":…,"Dust":{…},
//    "Mode":"…","Model":"…"}
// (the dust options as recipes store them, "engine" and "hair" left out
// when empty), first 16 bytes as 32 lower-case hex digits. "Model" names the
// dust model the mask is made with (imgproc::DustModelIdentity): the
// SHA-256 of the network file, so new weights or another KV_DUST_MODEL file
// find no old mask, or "classic" for the rule-based engine.
//
// A file that cannot be read, is truncated or foreign, carries another key
// or inflates to any other length than W*H means "no cached mask"; nothing
// is reported and callers compute a mask themselves.
//
// Masks are bytes as in imgproc/dustmask.h (any non-zero byte is a defect);
// the masks answered here are new vectors owned by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "imgproc/dust.h"
#include "imgproc/dustmask.h"
#include "imgproc/image.h"
#include "library/library.h"
#include "library/records.h"
#include "neg/recipe.h"
#include "neg/render.h"

namespace pelorin::server {

// The header ahead of the DEFLATE stream.
inline constexpr size_t kDustHeader = 45;
// The largest mask a file may declare: W*H at most 2^31 bytes.
inline constexpr uint64_t kDustMaxPixels = uint64_t{1} << 31;

// A mask read from a cache file: W*H bytes.
struct DustMaskFile {
  std::vector<uint8_t> mask;
  uint32_t W = 0;
  uint32_t H = 0;
};

// The dust options' compact JSON text, empty when they cannot be encoded
// (a non-finite number). Two options that give the same text ask for the
// same mask.
std::string mustJSON(const imgproc::DustOptions& d);

// The JSON text that dustKeyOf hashes (empty when a setting is not finite);
// model is the dust model's identity.
std::string dustKeyText(const std::vector<library::FileRef>& files, bool hasFlat, int64_t flatRev,
                        const imgproc::DustOptions& dust, const std::string& mode, const std::string& model);
// SHA-256 of dustKeyText, first 16 bytes as 32 lower-case hex digits.
std::string dustKeyOf(const std::vector<library::FileRef>& files, bool hasFlat, int64_t flatRev,
                      const imgproc::DustOptions& dust, const std::string& mode, const std::string& model);

// The whole cache file for a mask of W*H bytes (the caller checks the
// length). key must be 32 characters.
std::string encodeDustFile(std::string_view key, uint32_t W, uint32_t H, std::span<const uint8_t> mask);
// The mask of a cache file made for key, or none when any check fails, in
// this order: longer than 44 bytes; magic and version; key; W and H not 0;
// W*H at most 2^31; the stream inflates to exactly W*H bytes. The output
// grows while inflating, so a header alone never makes it allocate W*H.
std::optional<DustMaskFile> decodeDustFile(std::string_view bytes, std::string_view key);

// Scales a W x H mask down to w x h: output pixel (x, y) is set when any
// byte of its block is non-zero, the block's rows running from floor(H*y/h)
// up to but not including max(floor(H*(y+1)/h), floor(H*y/h)+1), its columns
// likewise. None when w or h is not positive, when the mask is smaller than
// w x h in either direction (never scaled up) or when mask does not hold
// W*H bytes. The answer holds 0 or 1 per pixel.
std::optional<std::vector<uint8_t>> scaleDustDown(std::span<const uint8_t> mask, int64_t W, int64_t H,
                                                  int64_t w, int64_t h);

// The operations of the pipeline that the cache uses, handed in by the
// application (the decoded-image cache and the defect engines). Each must be
// callable from several threads at once.
struct DustServices {
  // The frame's source files, in the order the source is decoded from.
  std::function<std::vector<library::FileRef>(const library::Frame&)> sourceFiles;
  // The full-resolution source picture; throws when it cannot be decoded.
  std::function<imgproc::RGBPtr(const library::Frame&)> loadFull;
  // The mask for caching (the GPU mask), or none.
  std::function<std::optional<std::vector<uint8_t>>(const imgproc::RGB&, const neg::Params&)> detect =
      neg::DetectDust;
  // The identity of the dust model masks are made with under these dust
  // options, the key's "Model".
  std::function<std::string(const imgproc::DustOptions&)> dustModel = imgproc::DustModelIdentity;
};

// The cache of one library. Thread-safe. The library and the clock must
// outlive it. Destruction ends the debounce waits that are still pending
// (their masks are not computed) and waits for running computations.
class DustCache {
 public:
  DustCache(library::Library& lib, DustServices services, base::Clock& clock = base::SystemClock());
  ~DustCache();
  DustCache(const DustCache&) = delete;
  DustCache& operator=(const DustCache&) = delete;

  // The key of frame f under recipe (the frame's stored recipe or an
  // export's copy). A missing roll counts as no flat field, revision 0.
  std::string dustKey(const library::Frame& f, const neg::Params& recipe) const;
  // "<roll folder>/cache/dust/<frame id>.msk".
  std::string dustPath(const library::Frame& f) const;

  // The cached mask for the current key, or none.
  std::optional<DustMaskFile> readDust(const library::Frame& f, const neg::Params& recipe) const;
  // The cached mask when it has exactly W x H pixels, else none.
  std::optional<std::vector<uint8_t>> loadDust(int64_t W, int64_t H, const library::Frame& f,
                                               const neg::Params& recipe) const;
  // The cached mask scaled down to w x h (scaleDustDown), or none.
  std::optional<std::vector<uint8_t>> fullDustAt(int64_t w, int64_t h, const library::Frame& f,
                                                 const neg::Params& recipe) const;
  // Writes the cache file. Concurrent writers of one frame each write a
  // temporary file of their own, flushed to disk, and rename it into place,
  // so the file is always some writer's complete mask. A mask whose length
  // is not W*H, or a failed write, leaves the file as it was; failures are
  // not reported.
  void saveDust(uint32_t W, uint32_t H, std::span<const uint8_t> mask, const library::Frame& f,
                const neg::Params& recipe) const;
  // Whether a file with the current key exists (reads only its first 37
  // bytes).
  bool dustCached(const library::Frame& f, const neg::Params& recipe) const;

  // Computes and stores the mask of a frame whose dust is automatic and
  // whose mode is not "pos" when no valid one is cached. Afterwards the
  // frame's "srcRev" rises only when its dust settings are still those the
  // mask was made for. Decode failures and missing GPU masks end it quietly.
  void precomputeDust(const std::string& frameId);
  // Runs precomputeDust(frameId) on a thread of its own 2 s after the last
  // call for that frame; calls during the wait only move the due time.
  void scheduleDust(const std::string& frameId);

 private:
  void waitAndRun(std::string frameId, uint64_t thread);
  void reapLocked();

  library::Library& lib_;
  DustServices svc_;
  base::Clock& clock_;
  base::Context ctx_;          // ends with the cache
  base::CancelFunc cancel_;

  std::mutex mu_;                               // guards the members below
  std::map<std::string, base::Time> due_;       // frame id -> due time
  std::map<uint64_t, std::thread> threads_;     // debounce threads
  std::vector<uint64_t> finished_;              // threads that are ending
  uint64_t nextThread_ = 0;
};

}  // namespace pelorin::server
