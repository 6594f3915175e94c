// Fuzz target: DecodeTIFF on arbitrary bytes. It either throws base::Error
// or returns a picture of the directory's size whose infrared plane, when
// present, matches it. DecodeTIFFFitted to a long edge of 7 then gives the
// same error or the whole picture fitted, bit for bit, and so does the
// fitted decode to 7 and then 3 read through a source that copies every
// piece (as a file read by pieces does), against the whole picture fitted
// twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "imgproc/tiff.h"

namespace {

// The bytes, handed out as copies.
class copyingSource final : public pelorin::imgproc::TIFFSource {
 public:
  explicit copyingSource(std::span<const uint8_t> d) : d_(d) {}
  uint64_t Size() const override { return d_.size(); }
  std::span<const uint8_t> Read(uint64_t off, size_t n, std::vector<uint8_t>& scratch) const override {
    if (off > d_.size() || n > d_.size() - off) std::abort();  // the reader checks first
    scratch.assign(d_.begin() + static_cast<std::ptrdiff_t>(off), d_.begin() + static_cast<std::ptrdiff_t>(off + n));
    return {scratch.data(), n};
  }
  bool InMemory() const override { return false; }

 private:
  std::span<const uint8_t> d_;
};

bool same(const pelorin::imgproc::RGB& a, const pelorin::imgproc::RGB& b) {
  return a.W == b.W && a.H == b.H && std::memcmp(a.Pix.data(), b.Pix.data(), a.Pix.size() * sizeof(float)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::imgproc;
  const std::span<const uint8_t> in(data, size);
  RGBPtr fitted, twice;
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
    twice = fitted->FitLongEdge(3);
  } catch (const pelorin::base::Error& e) {
    error = e.what();
  }
  try {
    const DecodedTIFF f = DecodeTIFFFitted(in, 7);
    if (!fitted || !same(*f.Picture, *fitted)) std::abort();
  } catch (const pelorin::base::Error& e) {
    if (fitted || error != e.what()) std::abort();
  }
  try {
    const DecodedTIFF f = DecodeTIFFFitted(copyingSource(in), 7, 3);
    if (!twice || !same(*f.Picture, *twice)) std::abort();
  } catch (const pelorin::base::Error& e) {
    if (twice || error != e.what()) std::abort();
  }
  return 0;
}
