// A bridge for tests that forwards to another one (the fake or a real
// OpenCL bridge) and fails the n-th pipeline ("metal: no such kernel:
// failed"), buffer creation, dispatch or finish (from 1; 0 never), so a caller can be run with a failure injected at each
// of its steps in turn. A failed finish stands for a failed write or read,
// which finish first. The counts go on across calls.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cl/bridge.h"
#include "cl/device.h"
#include "cl/testing/fake_bridge.h"

namespace pelorin::cl::testing {

class FailingBridge : public Bridge {
 public:
  explicit FailingBridge(std::shared_ptr<Bridge> inner) : inner_(std::move(inner)) {}

  std::atomic<int> failPipelineAt{0};
  std::atomic<int> failBufferAt{0};
  std::atomic<int> failDispatchAt{0};
  std::atomic<int> failFinishAt{0};
  std::atomic<int> pipelines{0};
  std::atomic<int> buffers{0};
  std::atomic<int> dispatches{0};
  std::atomic<int> finishes{0};

  // Starts counting again with no failure armed.
  void Reset() {
    failPipelineAt = failBufferAt = failDispatchAt = failFinishAt = 0;
    pipelines = buffers = dispatches = finishes = 0;
  }

  uint64_t Allocated() override { return inner_->Allocated(); }
  void Release(Handle h) override { inner_->Release(h); }
  Handle Build(std::string_view source, std::string* err) override { return inner_->Build(source, err); }
  Handle Pipeline(Handle library, const std::string& name, int32_t* maxThreads, int32_t* width,
                  std::string* err) override {
    if (++pipelines == failPipelineAt) {
      *err = "metal: no such kernel: failed";
      return nullptr;
    }
    return inner_->Pipeline(library, name, maxThreads, width, err);
  }
  Handle NewBuffer(uint64_t length, void** contents) override {
    if (++buffers == failBufferAt) return nullptr;
    return inner_->NewBuffer(length, contents);
  }
  bool Dispatch(Handle pipeline, const std::vector<BridgeArg>& args, int dims, const std::array<uint32_t, 3>& global,
                const std::array<uint32_t, 3>* local, int32_t maxThreads, int32_t width) override {
    if (++dispatches == failDispatchAt) return false;
    return inner_->Dispatch(pipeline, args, dims, global, local, maxThreads, width);
  }
  bool Finish(std::string* err) override {
    const bool ok = inner_->Finish(err);
    if (++finishes == failFinishAt) {
      *err = "metal: run: injected failure";
      return false;
    }
    return ok;
  }
  void Close() override { inner_->Close(); }
  void* MapForHost(Handle h, uint64_t length, bool write) override { return inner_->MapForHost(h, length, write); }
  void UnmapForHost(Handle h, void* p) override { inner_->UnmapForHost(h, p); }

 private:
  std::shared_ptr<Bridge> inner_;
};

// A fake device (4 GiB, the given largest allocation) behind a
// FailingBridge, so a test can inject a failure at any step. The device
// lives as long as this value; both bridges are shared with it.
struct FailingFakeDevice {
  explicit FailingFakeDevice(uint64_t maxAlloc = uint64_t(1) << 30)
      : fail(std::make_shared<FailingBridge>(fake)), dev(OpenBridge(fail, {"fake", uint64_t(4) << 30, maxAlloc})) {}
  std::shared_ptr<FakeBridge> fake = std::make_shared<FakeBridge>();
  std::shared_ptr<FailingBridge> fail;
  std::unique_ptr<Device> dev;
};

}  // namespace pelorin::cl::testing
