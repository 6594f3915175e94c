// What the device-side picture code shares: a picture crossing to the device
// in bands of whole rows through one staging buffer, and kernel sets built
// once per process.
//
// A picture (RGB: 3*W*H interleaved floats) is written band by band into a
// staging buffer of at most 67108864 floats (256 MiB); after each band a
// kernel spreads it into three W x H planes on the device. The kernel takes
// (staging, p0, p1, p2, y0, rows, W) and runs over (W, rows).
//
// Threads: uploadPlanes dispatches and writes, so the caller holds the
// device lock (DeviceLock) around it. BuildOnce is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "imgproc/image.h"

namespace pelorin::cl {
class Buffer;
class Device;
class Kernel;
}  // namespace pelorin::cl

namespace pelorin::imgproc {

// The most floats one staging band holds.
inline constexpr int64_t kUploadBandFloats = 67108864;

// Rows per staging band for a picture W pixels wide: max(1, 67108864 div
// (3 W)). W must be at least 1.
int64_t uploadBandRows(int64_t W);

// The staging buffer's size for a picture of W x H (W, H >= 1): its
// largest band, 3 * W * min(uploadBandRows(W), H) floats, so that a small
// picture does not ask for a whole 256 MiB band.
int64_t stagingFloats(int64_t W, int64_t H);

// One band: its first row and its number of rows.
struct UploadBand {
  int64_t y0 = 0;
  int64_t rows = 0;
};

// The bands of a picture of W x H (W, H >= 1), top to bottom: full bands of
// uploadBandRows(W) rows and a last one with the remainder, so
// ceil(H / rows) in all.
std::vector<UploadBand> uploadBands(int64_t W, int64_t H);
// The same with a given number of rows per band (>= 1).
std::vector<UploadBand> bandsOf(int64_t rows, int64_t H);

// Writes p's rows into staging (which holds at least 3 * W * rows floats)
// in bands of rows rows, and runs spread with (staging, p0, p1, p2, y0, n,
// W) over (W, n) after each band of n rows. p.Pix holds 3*W*H samples;
// callers pass rows = uploadBandRows(W). Throws the device layer's write and
// dispatch errors. Hold the device lock.
void uploadPlanes(cl::Device& d, const cl::Kernel& spread, const RGB& p, int64_t rows, cl::Buffer& staging,
                  cl::Buffer& p0, cl::Buffer& p1, cl::Buffer& p2);

// A kernel set built at most once: the first Get runs build on its device
// (concurrent first callers wait for it), and every later Get answers the
// same set, or nullptr when build answered none. build reports its own
// failures (a log line), so a failure is reported once.
template <class Set>
class BuildOnce {
 public:
  using Builder = std::function<std::unique_ptr<Set>(cl::Device&)>;
  const Set* Get(cl::Device& d, const Builder& build) {
    std::call_once(once_, [&] { set_ = build(d); });
    return set_.get();
  }

 private:
  std::once_flag once_;
  std::unique_ptr<Set> set_;
};

}  // namespace pelorin::imgproc
