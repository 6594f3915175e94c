// The one seam through which frame analysis, defect cleanup and the
// renderer reach the network runtime and the shared GPU device. Image code
// includes this header, never nn/ or cl/ directly, so tests can put the
// doubles of imgproc/testing/models.h where a real network would be.
//
// Networks: Model is what image code asks of a network. The loaders below
// hand out the built-in (or replacement) networks of the runtime behind
// that interface; each is loaded once per process and a failed load throws
// its kept base::Error again on every call. The replacement files are named
// by KV_DUST_MODEL, KV_WB_MODEL and KV_GRAIN_MODEL (read once, at the first
// call of that loader).
//
// GPU: Device() is the runtime's device, or nullptr when no GPU can be used
// (processor-only OpenCL devices count only with PELORIN_OPENCL_CPU=1, so a
// build machine normally has none). The device lock is not recursive, and
// the network runtime takes it itself: hold a DeviceLock around a group of
// GPU steps, and release it before running a network. Running a network, or
// taking a second DeviceLock, on a thread that holds one is an internal
// error reported at once instead of a deadlock.
//
// Ownership: loaded models and the device live until the process ends;
// callers hold plain pointers and never delete them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::cl {
class Device;
class Buffer;
}  // namespace pelorin::cl

namespace pelorin::imgproc {

// Called with the device lock held: fill writes the network input (channels
// one after another, w*h each) into the input buffer; consume reads the
// output planes. Neither may take the device lock. Errors are thrown.
using DeviceFill = std::function<void(cl::Device&, cl::Buffer&)>;
using DeviceConsume = std::function<void(cl::Device&, cl::Buffer&)>;

// A network as image code uses it. Implementations are safe to call from
// several threads at once.
class Model {
 public:
  virtual ~Model() = default;

  // The network's name from its file ("grain", "dust", ...).
  virtual std::string Name() const = 0;
  // Input channels and output channels.
  virtual int Cin() const = 0;
  virtual int Cout() const = 0;
  // The side multiple the input must have.
  virtual int64_t Align() const = 0;
  // The output side for an input side n.
  virtual int64_t OutSize(int64_t n) const = 0;
  // Runs the network on planar input (Cin planes of w x h) and answers the
  // planar output. Throws base::Error, "nn: bad input %dx%d (len %d, align
  // %d)" when w or h is not a multiple of Align or the length is not
  // Cin*w*h, and whatever else the network reports.
  virtual std::vector<float> Infer(std::span<const float> input, int w, int h) = 0;
  // One inference with input and output kept on the device; false when it
  // did not run there (the caller then uses Infer). Takes the device lock
  // itself.
  virtual bool InferOnDevice(int w, int h, const DeviceFill& fill, const DeviceConsume& consume) = 0;
};

// The runtime's networks. Each answers the model (never nullptr) or throws
// the base::Error of its one load.
Model* Dust();
// The newer dust network for "v4b"; Dust() for any other name.
Model* DustModel(std::string_view name);
// The identity of the file DustModel(name) was loaded from: the SHA-256 of
// its bytes, 64 lower-case hex digits. Throws as DustModel does.
std::string DustModelSHA256(std::string_view name);
// Whether DustModel(name) answers a model; never throws.
bool DustModelLoads(std::string_view name);
Model* Grain();
Model* WB();
Model* Frame();
Model* Look();

// The orientation network's preprocessing, from its file's header: the
// square input side, the normalisation kind ("imagenet") and the
// per-channel mean and deviation.
struct OrientMeta {
  int Size = 0;
  std::string Norm;
  std::vector<float> Mean;
  std::vector<float> Std;
};
// The orientation network; meta (optional) receives its preprocessing, and
// stays untouched when the load failed.
Model* Orient(OrientMeta* meta = nullptr);

// Runs m on input; exactly m.Infer, after checking that the calling thread
// holds no DeviceLock.
std::vector<float> Infer(Model& m, std::span<const float> input, int w, int h);

// The shared GPU device with the network kernels built, or nullptr.
cl::Device* Device();
// That device's display name (as the interface shows it), or "" without a
// device.
std::string DeviceName();
// Bytes of GPU buffers the process holds now.
int64_t LiveBytes();

// Holds a device's lock for a group of GPU steps; Unlock/Lock release and
// retake it around a network run. Not recursive: a second DeviceLock on the
// same thread is an internal error. Not movable.
class DeviceLock {
 public:
  explicit DeviceLock(cl::Device& d);
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  void Unlock();
  void Lock();
  bool Held() const { return held_; }

 private:
  cl::Device& d_;
  bool held_ = false;
};

// Whether the calling thread holds a DeviceLock now.
bool holdsDeviceLock();

}  // namespace pelorin::imgproc
