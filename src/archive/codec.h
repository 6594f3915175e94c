// Archive member codecs: how one file of a roll archive is stored.
//
//   "store"     the file's bytes as they are
//   "zstd"      one Zstandard frame of the file            zstdBytes / unzstdBytes
//   "tiff-px"   the TIFF pixel codec's member (tiffpx.h)   encodeTIFFPx / decodeTIFFPx
//   "jxl-jpeg"  a JPEG XL file holding the JPEG losslessly  jxlEncodeJPEG / jxlDecodeJPEG
//
// Members come from archives that may be damaged or foreign, so every
// decoder treats its input as untrusted: sizes claimed by a member are
// checked against the manifest's size and this computer's memory before any
// buffer is reserved. Failures are thrown as base::Error.
//
// Process-wide state, each made once on first use: the shared Zstandard
// compressor (one encoding at a time) and the lookup of the JPEG XL tools.
// Everything here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorin::archive {

// "codec not applicable": an encoder's way of saying the file is not of the
// kind it packs; the codec choice moves on silently.
extern const base::Error ErrCodecNotApplicable;

// The libzstd level of the shared compressor, standing for "best
// compression": 19, the strongest level without the ultra window sizes that
// would make every reader reserve far more memory.
constexpr int kZstdLevel = 19;

// decode returns the file held by member under codec; size is the file size
// from the manifest entry, the bound for codecs that can grow without limit.
// A decoder may return fewer bytes than size (the caller's checksum test
// catches that).
std::string decode(std::string_view codec, std::string_view member, int64_t size);

// zstdBytes compresses bytes into one Zstandard frame with the shared
// compressor.
std::string zstdBytes(std::string_view bytes);

// unzstdBytes decodes member, refusing more than limit bytes of output.
std::string unzstdBytes(std::string_view member, int64_t limit);

// The largest file a decoder unpacks in memory: half of physical memory, at
// most 16 GiB.
int64_t memoryBudget();

// Overrides memoryBudget() for tests while it lives.
class ScopedMemoryBudget {
 public:
  explicit ScopedMemoryBudget(int64_t bytes);
  ~ScopedMemoryBudget();
  ScopedMemoryBudget(const ScopedMemoryBudget&) = delete;
  ScopedMemoryBudget& operator=(const ScopedMemoryBudget&) = delete;

 private:
  int64_t saved_;
};

// Throws "a file of %d bytes is too large to unpack in this computer's
// memory" when size exceeds memoryBudget().
void checkMemoryBudget(int64_t size);

// The JPEG XL tools: both paths set, or both empty when not found.
struct JXLTools {
  std::string cjxl;
  std::string djxl;
};

// The tool lookup, made once per process: $PELORIN_JXL_DIR when it holds
// both tools, else the executable search path.
const JXLTools& findJXL();

// One lookup with the given environment values (null: unset); findJXL runs
// it once with the process environment.
JXLTools lookupJXL(const char* jxlDir, const char* path);

// Lossless JPEG <-> JPEG XL transcoding through cjxl and djxl.
std::string jxlEncodeJPEG(std::string_view jpeg);
std::string jxlDecodeJPEG(std::string_view jxl);

// runTool runs tool on input in a private temporary folder: the tool gets
// "<dir>/in<inExt>", "<dir>/out<outExt>" and then extra as its arguments,
// and the bytes of the output file are returned. A failure reads
// "<tool base name>: <its output>". The run is limited to limit (zero: 10
// minutes plus one per 100 MB of input); then its process group is killed
// and the error is "<tool base name>: timed out after <limit>".
std::string runTool(const std::string& tool, std::string_view input, std::string_view inExt,
                    std::string_view outExt, const std::vector<std::string>& extra,
                    std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero());

}  // namespace pelorin::archive
