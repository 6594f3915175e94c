// Test doubles for the networks of imgproc/compute.h, and a writer of tiny
// model files that the real loaders accept.
//
// ScriptedModel and FailingModel implement imgproc::Model exactly as the
// runtime's networks do, input checks included, so the code under test
// cannot tell them from a loaded network. Both are safe to call from
// several threads; calls are numbered from 1 in the order they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "imgproc/compute.h"

namespace pelorin::imgproc::testing {

// The shape a double claims.
struct ModelShape {
  std::string name = "scripted";
  int cin = 3;
  int cout = 3;
  int64_t align = 1;  // inputs must be multiples of this
};

// One recorded call.
struct ModelCall {
  int index = 0;             // 1 for the first call
  int w = 0;
  int h = 0;
  std::vector<float> input;  // a copy; empty when recording is off
};

// Records every Infer call and answers from a callback. The callback gets
// the input, its size and the call's number and answers the output planes
// (cout planes of w x h); it may throw base::Error like a real network. A
// call with a bad size throws the runtime's "nn: bad input %dx%d (len %d,
// align %d)" before the callback runs and is not recorded.
class ScriptedModel : public Model {
 public:
  using Answer = std::function<std::vector<float>(std::span<const float> input, int w, int h, int call)>;

  // Without an answer the model passes its input through (cin == cout) or
  // answers zeros.
  explicit ScriptedModel(Answer answer = nullptr, ModelShape shape = {}, bool recordInputs = true);

  std::string Name() const override;
  int Cin() const override;
  int Cout() const override;
  int64_t Align() const override;
  int64_t OutSize(int64_t n) const override;
  std::vector<float> Infer(std::span<const float> input, int w, int h) override;
  // Never runs on a device: false.
  bool InferOnDevice(int w, int h, const DeviceFill& fill, const DeviceConsume& consume) override;

  // The calls so far, in arrival order.
  std::vector<ModelCall> Calls() const;
  int CallCount() const;

 protected:
  // The number of the call that is starting (under the lock).
  int nextCall(std::span<const float> input, int w, int h);
  std::vector<float> answer(std::span<const float> input, int w, int h, int call) const;

 private:
  Answer answer_;
  ModelShape shape_;
  bool record_;
  mutable std::mutex mu_;
  std::vector<ModelCall> calls_;
  int count_ = 0;
};

// A ScriptedModel whose call number failAt (from 1) throws base::Error
// "nn: scripted failure"; every other call answers as ScriptedModel does.
class FailingModel : public ScriptedModel {
 public:
  explicit FailingModel(int failAt, Answer answer = nullptr, ModelShape shape = {});
  std::vector<float> Infer(std::span<const float> input, int w, int h) override;

 private:
  int failAt_;
};

// A ScriptedModel that also runs on a device as the runtime's networks do:
// InferOnDevice takes d's lock itself (an internal error when the calling
// thread already holds a DeviceLock), makes an input buffer of cin planes of
// w x h, calls fill, reads the input back, answers it through the callback
// as Infer does (one call, not recorded) into an output buffer of cout
// planes and calls consume. A device step or callback that throws
// base::Error makes it answer false; its buffers are released either way.
class DeviceModel : public ScriptedModel {
 public:
  DeviceModel(cl::Device& d, Answer answer, ModelShape shape = {});
  bool InferOnDevice(int w, int h, const DeviceFill& fill, const DeviceConsume& consume) override;
  // Inferences that ran to the end on the device.
  int DeviceRuns() const;

 private:
  cl::Device& d_;
  mutable std::mutex runsMu_;
  int runs_ = 0;
};

// A model file (the runtime's KVNN format) of a grain-shaped U-Net, three
// channels in and three out, whose output equals its input: the first level
// splits each channel into its positive and negative parts, the skip paths
// carry them through, deeper levels contribute nothing and the last
// convolution joins them again. ch are the level widths (at least two
// levels, ch[0] >= 6).
std::string PassThroughGrainFile(const std::vector<int>& ch = {6, 1});

}  // namespace pelorin::imgproc::testing
