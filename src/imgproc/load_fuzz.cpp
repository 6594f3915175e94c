// Fuzz target: Load on arbitrary bytes, written under every extension Load
// knows, so each input reaches the raw, TIFF, JPEG, PNG and HEIF paths (and
// the header sniffing that ignores the name). Every outcome must be a
// base::Error or a well-formed picture: samples for every pixel, and a long
// edge of at most 4096 for everything but camera raw files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/testing/testutil.h"
#include "imgproc/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin;
  static const testutil::TempDir dir;
  static const char* const kExts[] = {".arw", ".cr2", ".cr3", ".dng", ".nef", ".orf", ".raf", ".rw2", ".tif",
                                      ".tiff", ".jpg", ".jpeg", ".png", ".heic", ".heif", ".hif"};
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const char* ext : kExts) {
    const std::string path = dir / (std::string("input") + ext);
    testutil::writeFile(path, bytes);
    try {
      const imgproc::Loaded l = imgproc::Load(path, false);
      const imgproc::RGB& p = *l.Picture;
      const size_t n = static_cast<size_t>(p.W) * static_cast<size_t>(p.H);
      if (p.W < 0 || p.H < 0 || p.Pix.size() != 3 * n) std::abort();
      if (!l.Info.Raw && (p.W > 4096 || p.H > 4096)) std::abort();
    } catch (const base::Error&) {
    }
  }
  return 0;
}
