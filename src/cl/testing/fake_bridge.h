// An in-memory bridge for tests: buffers are heap blocks, dispatches are
// recorded, and every failure of the real bridge can be switched on.
// Thread-safe for NewBuffer/Release (the budget tests race them).
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cl/bridge.h"

namespace pelorin::cl::testing {

class FakeBridge : public Bridge {
 public:
  struct Dispatched {
    std::vector<BridgeArg> args;
    int dims;
    std::array<uint32_t, 3> global;
    bool hasLocal;
    std::array<uint32_t, 3> local;
  };

  // Failure switches; a string that is set but empty means "no message".
  bool failBuild = false;
  std::string buildErr;
  bool failPipeline = false;
  std::string pipelineErr;
  int32_t maxThreads = 1024;
  int32_t width = 32;
  bool failBuffer = false;
  bool failDispatch = false;
  std::vector<std::string> runFailures;  // reported by the next Finish, first one wins
  uint64_t allocated = 0;

  // Records.
  std::vector<Dispatched> dispatches;  // queued since the last Finish
  int builds = 0;
  int finishes = 0;
  bool closed = false;

  uint64_t Allocated() override { return allocated; }

  void Release(Handle h) override {
    if (h == nullptr) return;
    std::lock_guard lock(mu_);
    auto it = buffers_.find(h);
    if (it != buffers_.end()) {
      buffers_.erase(it);
    } else if (objects_.erase(h) > 0) {
      ++releasedObjects;
    }
  }

  Handle Build(std::string_view, std::string* err) override {
    ++builds;
    if (failBuild) {
      *err = buildErr;
      return nullptr;
    }
    return newObject();
  }

  Handle Pipeline(Handle, const std::string&, int32_t* mt, int32_t* w, std::string* err) override {
    if (failPipeline) {
      *err = pipelineErr;
      return nullptr;
    }
    *mt = maxThreads;
    *w = width;
    return newObject();
  }

  Handle NewBuffer(uint64_t length, void** contents) override {
    if (failBuffer) return nullptr;
    auto block = std::make_unique<std::vector<float>>((length + 3) / 4);
    std::lock_guard lock(mu_);
    lastLength = length;
    *contents = block->data();
    Handle h = block.get();
    buffers_[h] = std::move(block);
    return h;
  }

  bool Dispatch(Handle, const std::vector<BridgeArg>& args, int dims, const std::array<uint32_t, 3>& global,
                const std::array<uint32_t, 3>* local, int32_t, int32_t) override {
    if (failDispatch) return false;
    dispatches.push_back({args, dims, global, local != nullptr, local ? *local : std::array<uint32_t, 3>{}});
    return true;
  }

  bool Finish(std::string* err) override {
    ++finishes;
    dispatches.clear();
    if (runFailures.empty()) return true;
    *err = runFailures.front();
    runFailures.clear();
    return false;
  }

  void Close() override { closed = true; }

  size_t LiveBuffers() {
    std::lock_guard lock(mu_);
    return buffers_.size();
  }

  uint64_t lastLength = 0;
  int releasedObjects = 0;

 private:
  Handle newObject() {
    auto obj = std::make_unique<int>(0);
    Handle h = obj.get();
    std::lock_guard lock(mu_);
    objects_[h] = std::move(obj);
    return h;
  }

  std::mutex mu_;
  std::map<Handle, std::unique_ptr<int>> objects_;
  std::map<Handle, std::unique_ptr<std::vector<float>>> buffers_;
};

}  // namespace pelorin::cl::testing
