/*
 * Splits a picture into bands of whole rows and passes them in turn through one reused staging
 * buffer to the device planes.
 */
#include "imgproc/gpuplanes.h"

#include <algorithm>
#include <span>

#include "cl/device.h"

namespace pelorin::imgproc {

// From W = 22369622 on the quotient is 0; the floor of 1 keeps the loop in bandsOf advancing.
int64_t uploadBandRows(int64_t W) { return std::max<int64_t>(1, kUploadBandFloats / (3 * W)); }

int64_t stagingFloats(int64_t W, int64_t H) { return 3 * W * std::min(uploadBandRows(W), H); }

std::vector<UploadBand> uploadBands(int64_t W, int64_t H) { return bandsOf(uploadBandRows(W), H); }

std::vector<UploadBand> bandsOf(int64_t k, int64_t H) {
  std::vector<UploadBand> out;
  // For k = 745, H = 1600, y0 is 0, 745, 1490 and the last band gets 110 rows.
  for (int64_t y0 = 0; y0 < H; y0 += k) out.push_back({y0, std::min(k, H - y0)});
  return out;
}

void uploadPlanes(cl::Device& d, const cl::Kernel& spread, const RGB& p, int64_t rows, cl::Buffer& staging,
                  cl::Buffer& p0, cl::Buffer& p1, cl::Buffer& p2) {
  const int64_t W = p.W;
  for (const UploadBand& b : bandsOf(rows, p.H)) {
    const auto first = static_cast<size_t>(3 * W * b.y0), count = static_cast<size_t>(3 * W * b.rows);
    // Overwrites the previous band, so its spread must be dispatched first.
    staging.Write(d, std::span<const float>(p.Pix).subspan(first, count));
    spread.Run(d, {W, b.rows}, {staging, p0, p1, p2, b.y0, b.rows, W});
  }
}

}  // namespace pelorin::imgproc
