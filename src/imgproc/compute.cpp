#include "imgproc/compute.h"

#include <memory>
#include <stdexcept>

#include "cl/device.h"
#include "imgproc/candidate.h"
#include "nn/gpu.h"
#include "nn/models.h"
#include "nn/nn.h"

namespace pelorin::imgproc {

namespace {

// How many DeviceLocks the calling thread holds (0 or 1: the lock is not
// recursive).
thread_local int heldLocks = 0;

// The runtime takes the device lock itself; with it held here a network
// run would wait for ever.
void checkUnlocked() {
  if (heldLocks > 0) throw std::logic_error("imgproc: network run while holding the device lock");
}

// A runtime network behind the image-code interface. The runtime model is
// owned by the runtime and outlives this wrapper.
class runtimeModel final : public Model {
 public:
  explicit runtimeModel(nn::Model* m) : m_(m) {}
  std::string Name() const override { return m_->Name; }
  int Cin() const override { return m_->Cin; }
  int Cout() const override { return m_->Cout; }
  int64_t Align() const override { return m_->Align(); }
  int64_t OutSize(int64_t n) const override { return m_->OutSize(n); }
  std::vector<float> Infer(std::span<const float> input, int w, int h) override {
    checkUnlocked();
    return m_->Infer(input, w, h);
  }
  bool InferOnDevice(int w, int h, const DeviceFill& fill, const DeviceConsume& consume) override {
    checkUnlocked();
    return m_->InferOnDevice(w, h, fill, consume);
  }

 private:
  nn::Model* m_;
};

// One wrapper per loader, made on the first successful load; a failed load
// throws the runtime's kept error on every call.
template <nn::Model* (*load)()>
Model* wrapped() {
  static runtimeModel m(load());
  return &m;
}

nn::Model* dustV4b() { return nn::DustModel("v4b"); }

}  // namespace

Model* Dust() { return wrapped<nn::Dust>(); }

Model* DustModel(std::string_view name) {
  if (name != "v4b") return Dust();
  return wrapped<dustV4b>();
}

std::string DustModelSHA256(std::string_view name) { return nn::DustSHA256(name); }
bool DustModelLoads(std::string_view name) { return nn::DustLoads(name); }

Model* Grain() { return wrapped<nn::Grain>(); }
Model* WB() { return wrapped<nn::WB>(); }
Model* Frame() { return wrapped<nn::Frame>(); }
Model* Look() { return wrapped<nn::Look>(); }

Model* Orient(OrientMeta* meta) {
  nn::OrientMeta m;
  nn::Model* net = nn::Orient(&m);
  static runtimeModel w(net);
  if (meta != nullptr) *meta = OrientMeta{m.Size, m.Norm, m.Mean, m.Std};
  return &w;
}

std::unique_ptr<Model> WrapModel(nn::Model& m) { return std::make_unique<runtimeModel>(&m); }

std::vector<float> Infer(Model& m, std::span<const float> input, int w, int h) {
  checkUnlocked();
  return m.Infer(input, w, h);
}

cl::Device* Device() { return nn::Device(); }

std::string DeviceName() { return nn::GPUName(); }

int64_t LiveBytes() { return cl::LiveBytes(); }

DeviceLock::DeviceLock(cl::Device& d) : d_(d) { Lock(); }

DeviceLock::~DeviceLock() {
  if (held_) Unlock();
}

void DeviceLock::Lock() {
  if (held_ || heldLocks > 0) throw std::logic_error("imgproc: device lock taken twice on one thread");
  d_.Lock();
  held_ = true;
  ++heldLocks;
}

void DeviceLock::Unlock() {
  if (!held_) return;
  d_.Unlock();
  held_ = false;
  --heldLocks;
}

bool holdsDeviceLock() { return heldLocks > 0; }

}  // namespace pelorin::imgproc
