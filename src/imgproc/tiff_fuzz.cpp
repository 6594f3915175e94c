// Fuzz target: DecodeTIFF on arbitrary bytes. It either throws base::Error
// or returns a picture of the directory's size whose infrared plane, when
// present, matches it. DecodeTIFFFitted to a long edge of 7 then gives the
// same error or the whole picture fitted, bit for bit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/error.h"
#include "imgproc/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::imgproc;
  const std::span<const uint8_t> in(data, size);
  RGBPtr fitted;
  std::string error;
  try {
    const DecodedTIFF d = DecodeTIFF(in);
    const RGB& p = *d.Picture;
    const size_t n = static_cast<size_t>(p.W) * static_cast<size_t>(p.H);
    if (p.W < 1 || p.H < 1 || p.Pix.size() != 3 * n) std::abort();
    if (d.Info.IR != !p.IR.empty() || (d.Info.IR && p.IR.size() != n)) std::abort();
    if (d.Info.Bits != 8 && d.Info.Bits != 16) std::abort();
    if (d.FullW != p.W || d.FullH != p.H) std::abort();
    fitted = d.Picture->FitLongEdge(7);
  } catch (const pelorin::base::Error& e) {
    error = e.what();
  }
  try {
    const DecodedTIFF f = DecodeTIFFFitted(in, 7);
    if (!fitted || f.Picture->W != fitted->W || f.Picture->H != fitted->H) std::abort();
    if (std::memcmp(f.Picture->Pix.data(), fitted->Pix.data(), fitted->Pix.size() * sizeof(float)) != 0) std::abort();
  } catch (const pelorin::base::Error& e) {
    if (fitted || error != e.what()) std::abort();
  }
  return 0;
}
