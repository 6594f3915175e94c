// The streamed GPU renderer behind renderGPU (render.h): the picture stays
// in main memory and goes through the shared device in bands of output
// rows, each with only the source rows it needs. One work item per output
// pixel does the geometry, the lens correction, the converter and the
// unsharp mask (kernels/render.cl).
//
// Failures: nothing here reports an error. A render that cannot run answers
// null ("not done") and the caller takes its next path with the same
// inputs. A failed build of the kernels logs "gpu render: not used (%v)"
// once and turns the GPU render off for the life of the process; a failed
// buffer, write, dispatch or read logs "gpu render failed, using CPU: %v".
// Every device buffer is released on every way out.
//
// The resident renderer (renderResident, renderGPUResident) renders from a
// picture uploaded once as three planes (imgproc::GPUImage), healed there
// when asked, with the quarter turns and mirror folded into the sampling
// ("renderp"). It is silent: every failure answers null with no log line.
//
// Threads: the kernels are built once per process under a once-guard. A
// render holds the device lock from its first buffer to its last read;
// parameters and the output picture are made before it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <utility>
#include <vector>

#include "imgproc/dust.h"
#include "imgproc/gpuplanes.h"
#include "imgproc/image.h"
#include "imgproc/lens.h"
#include "neg/convert.h"
#include "neg/geometry.h"
#include "neg/render.h"

namespace pelorin::cl {
class Buffer;
class Device;
class Kernel;
class Program;
}  // namespace pelorin::cl

namespace pelorin::imgproc {
class GPUImage;
struct GrainCurve;
}  // namespace pelorin::imgproc

namespace pelorin::neg {

// The kernels' parameter array: 99 floats, zero unless set. The index
// table is in kernels/render.cl.
inline constexpr size_t kRenderParams = 99;
using RenderParams = std::array<float, kRenderParams>;

// Indices 0 to 69: converter px, source width and height, keystone ks (or
// none), sharpening amount, cos and sin of the turn (theta = -angle), the
// turn's centre (cx, cy), the crop origin (ox, oy) in source pixels and the
// scale (output pixels per source pixel).
RenderParams renderParams(const Pixel& px, int srcW, int srcH, const std::optional<keystone>& ks, double sharpen,
                          double cosT, double sinT, double cx, double cy, double ox, double oy, double scale);

// Indices 70 to 98 from lens map m for an output of outW x outH; with no
// map P is left as it is (index 70 stays 0). A gate with SU or SV 0 is sent
// as the whole frame (0.5, 0.5, 2, 2), an MS of 0 as 1.
void lensParams(RenderParams& P, const imgproc::LensMap* m, int outW, int outH);

// The built kernels. render is always there; renderp may be missing (the
// resident path is then off).
struct renderKernels {
  std::unique_ptr<cl::Program> program;
  std::unique_ptr<cl::Kernel> render;
  std::unique_ptr<cl::Kernel> renderp;
  renderKernels();
  ~renderKernels();
};

// Builds the program on d. Throws base::Error when the program or "render"
// cannot be made; a missing "renderp" is left out.
std::unique_ptr<renderKernels> buildRenderKernels(cl::Device& d);

// The kernels of one device, built on the first call: a build failure is
// logged once ("gpu render: not used (%v)") and every call answers null
// from then on. renderKernel below keeps one for the process.
class renderProgram {
 public:
  const renderKernels* get(cl::Device& d);

 private:
  imgproc::BuildOnce<renderKernels> once_;
};

// The process's kernels on the shared device d, or null.
const renderKernels* renderKernel(cl::Device& d);

// Where a streamed render reads and what it makes.
struct gpuFrame {
  int W = 1, H = 1;             // output size
  double OX = 0, OY = 0;        // crop origin, source pixels
  double Scale = 1;             // output pixels per source pixel
  double Theta = 0;             // turn in radians (-angle)
  std::optional<imgproc::LensMap> Lens;  // the lens map for W x H, or none
};

// The output of a render of a w x h oriented picture, as the CPU renderer
// makes it: the keystone's size with a keystone; else the crop resampled at
// rotCropSize (lens map built for that size); with no map, |angle| below
// 1e-4 and outW 0, the whole pixels of CopiedCrop and no turn.
gpuFrame gpuFrameFor(int w, int h, int outW, const std::optional<keystone>& ks, const LensFn& lens, double angle,
                     const imgproc::Rect& crop);

// The source rows [first, last) that output rows [a, b) read (with their
// sharpening neighbours): the output rectangle from x = -0.5 to W + 1.5 and
// y = a - 0.5 to b + 1.5, its four corners, or 65 points per edge through
// the lens map, mapped to the source; floor - 2 and ceil + 3, clamped to
// [0, srcH]. Non-finite positions take the whole picture.
std::pair<int, int> sourceRows(const RenderParams& P, const imgproc::LensMap* m, int outW, int outH, int a, int b,
                               int srcH);

// The bands of a streamed render of an outW x outH output from a srcW x
// srcH picture: Rows output rows each (the last band may be shorter) and
// the source rows of each. Rows starts at outH and is halved (in whole
// numbers) while it is above 16 and a band's source rows or output rows
// (3 floats a pixel) would take more than limit bytes; every band of that
// height is counted, so one source buffer of the largest fits them all.
struct bandPlan {
  int Rows = 1;
  std::vector<std::pair<int, int>> Source;
};
bandPlan planBands(const RenderParams& P, const imgproc::LensMap* m, int outW, int outH, int srcW, int srcH,
                   int64_t limit);

// The streamed render of oriented on device d with kernels k (see
// renderGPU in render.h): null when not done.
imgproc::RGBPtr renderGPUOn(cl::Device& d, const renderKernels& k, const imgproc::RGB& oriented, int outW,
                            const std::optional<keystone>& ks, const Pixel& px, const LensFn& lens, double angle,
                            const imgproc::Rect& crop, double sharpen);

// residentFits on a device of mem bytes with freeMem free and live bytes
// already held: 27 bytes a pixel; no when mem is 0, either side is below 1
// or live + need exceeds 0.9 mem; yes when freeMem is 0; else need at most
// freeMem - 512 MiB.
bool residentFitsOn(uint64_t mem, uint64_t freeMem, int64_t live, int w, int h);

// ---- The resident path. ----

// Puts a picture on a device: imgproc::UploadGPU for the shared device;
// tests pass an upload to a device of their own. Null when it cannot.
using gpuUploader = std::function<std::unique_ptr<imgproc::GPUImage>(const imgproc::RGB&)>;

// Rows of one band of the resident render: the whole output rows of outW
// pixels (3 floats each) that fit in min(maxAlloc, 2^30) bytes, at least 1
// and at most outH.
int residentBandRows(uint64_t maxAlloc, int outW, int outH);

// The render of the resident picture img with kernels k (both "render"
// and "renderp" needed): img turned by turns clockwise quarter turns
// (taken modulo 4) and mirrored when mirror, then resampled as renderGPU
// does the oriented picture, converted and sharpened. Null, silently, when
// not done. Takes the device lock; call it without.
imgproc::RGBPtr renderGPUResidentOn(const renderKernels& k, imgproc::GPUImage& img, int turns, bool mirror, int outW,
                                    const std::optional<keystone>& ks, const Pixel& px, const LensFn& lens,
                                    double angle, const imgproc::Rect& crop, double sharpen);

// renderGPUResident (render.h's resident path) on the shared device's
// kernels: renderGPUResidentOn with renderKernel(img.Device()).
imgproc::RGBPtr renderGPUResident(imgproc::GPUImage& img, int turns, bool mirror, int outW,
                                  const std::optional<keystone>& ks, const Pixel& px, const LensFn& lens, double angle,
                                  const imgproc::Rect& crop, double sharpen);

// renderResident (render.h) with kernels k and a given upload: heals on
// the device when asked (grain curve measured on the processors first, the
// cached mask when it holds exactly W*H bytes, else the GPU mask), then
// renders the planes with p's turns and mirror. pic is never changed.
imgproc::RGBPtr renderResidentOn(const renderKernels& k, const gpuUploader& upload, const imgproc::RGB& pic,
                                 const imgproc::Meta* meta, int limit, bool heal, std::span<const uint8_t> mask,
                                 const Params& p);

// CleanDust's GPU step with a given upload: the GPU mask of d, the grain
// curve of the whole picture (measured on the processors), the heal, and
// the healed planes read back (without an infrared plane). Null when any
// step fails; pic is never changed.
imgproc::RGBPtr cleanDustGPUWith(const gpuUploader& upload, const imgproc::RGB& pic, const imgproc::DustOptions& d);

// DetectDust's GPU step with a given upload: the GPU mask of d read back
// as W*H bytes, or none when any step fails.
std::optional<std::vector<uint8_t>> detectDustGPUWith(const gpuUploader& upload, const imgproc::RGB& pic,
                                                      const imgproc::DustOptions& d);

// Finished GPU heals in this process (the resident render's and
// CleanDust's), for tests. With PELORIN_TEST_COUNTERS=1 in the environment
// each one is also logged as "test counter: gpu heals %d", so that checks
// of the whole program can see it from outside.
int64_t GPUHeals();

}  // namespace pelorin::neg
