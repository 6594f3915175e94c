/*
 * Stands in for neural networks with scripted answers, and builds a small U-Net file whose weights
 * copy input to output. A host call goes through nextCall, which checks the size and hands out a
 * number, then through answer, which runs the callback or a default. The failing variant throws
 * between the two; the device variant puts a buffer read-back before them and a write after. The
 * call count and log share one mutex, and finished device runs have their own.
 */
#include "imgproc/testing/models.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "cl/device.h"

#include "base/error.h"
#include "base/format.h"
#include "nn/testing/kvnn.h"

namespace pelorin::imgproc::testing {

ScriptedModel::ScriptedModel(Answer answer, ModelShape shape, bool recordInputs)
    : answer_(std::move(answer)), shape_(std::move(shape)), record_(recordInputs) {}

std::string ScriptedModel::Name() const { return shape_.name; }
int ScriptedModel::Cin() const { return shape_.cin; }
int ScriptedModel::Cout() const { return shape_.cout; }
int64_t ScriptedModel::Align() const { return shape_.align; }
int64_t ScriptedModel::OutSize(int64_t n) const { return n; }

int ScriptedModel::nextCall(std::span<const float> input, int w, int h) {
  // The same check, and text, as the runtime's.
  const int64_t a = shape_.align;
  // Checked before the lock, so a rejected call uses up no number. Zero sizes pass with an empty
  // input.
  if (w < 0 || h < 0 || w % a != 0 || h % a != 0 ||
      static_cast<int64_t>(input.size()) != int64_t{shape_.cin} * w * h) {
    throw base::Errorf("nn: bad input %dx%d (len %d, align %d)", w, h, input.size(), a);
  }
  std::lock_guard lock(mu_);
  // Count and log change under one lock, so entry i of calls_ has index i + 1 even with several
  // threads.
  const int call = ++count_;
  ModelCall c{call, w, h, {}};
  if (record_) c.input.assign(input.begin(), input.end());
  calls_.push_back(std::move(c));
  return call;
}

std::vector<float> ScriptedModel::answer(std::span<const float> input, int w, int h, int call) const {
  if (answer_) return answer_(input, w, h, call);
  if (shape_.cin == shape_.cout) return {input.begin(), input.end()};
  return std::vector<float>(static_cast<size_t>(shape_.cout) * w * h, 0.0f);
}

std::vector<float> ScriptedModel::Infer(std::span<const float> input, int w, int h) {
  const int call = nextCall(input, w, h);
  // Runs outside the lock: callbacks of concurrent calls may overlap, and one may itself ask for
  // CallCount().
  return answer(input, w, h, call);
}

bool ScriptedModel::InferOnDevice(int, int, const DeviceFill&, const DeviceConsume&) { return false; }

std::vector<ModelCall> ScriptedModel::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int ScriptedModel::CallCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

FailingModel::FailingModel(int failAt, Answer answer, ModelShape shape)
    : ScriptedModel(std::move(answer), std::move(shape)), failAt_(failAt) {}

std::vector<float> FailingModel::Infer(std::span<const float> input, int w, int h) {
  const int call = nextCall(input, w, h);
  // The failing call already has its number and log entry. A failAt below 1 matches no call.
  if (call == failAt_) throw base::Error("nn: scripted failure");
  return answer(input, w, h, call);
}

// The false stops only the copying of inputs; Calls() still lists number and size.
DeviceModel::DeviceModel(cl::Device& d, Answer answer, ModelShape shape)
    : ScriptedModel(std::move(answer), std::move(shape), false), d_(d) {}

bool DeviceModel::InferOnDevice(int w, int h, const DeviceFill& fill, const DeviceConsume& consume) {
  // Tested outside the try, so this error reaches the caller instead of becoming false.
  if (holdsDeviceLock()) throw std::logic_error("imgproc: network run while holding the device lock");
  if (!fill || !consume) return false;
  try {
    // Declared before the buffers, so it is released after them on every way out.
    DeviceLock lock(d_);
    const auto in = d_.NewBuffer(int64_t{Cin()} * w * h);
    fill(d_, *in);
    std::vector<float> host(static_cast<size_t>(in->Len()));
    in->Read(d_, host);
    // Numbered after fill and the read-back: a failure there uses no number, but one in the
    // callback, the write or consume does, though the answer is false.
    const int call = nextCall(host, w, h);
    const std::vector<float> answered = answer(host, w, h, call);
    const auto out = d_.NewBuffer(static_cast<int64_t>(answered.size()));
    out->Write(d_, answered);
    consume(d_, *out);
  } catch (const base::Error&) {
    return false;
  }
  std::lock_guard lock(runsMu_);
  ++runs_;
  return true;
}

int DeviceModel::DeviceRuns() const {
  std::lock_guard lock(runsMu_);
  return runs_;
}

std::string PassThroughGrainFile(const std::vector<int>& ch) {
  int total = 0;
  const std::string header = nn::testing::unetHeader("grain", 3, 3, ch, &total);
  std::vector<float> w;
  w.reserve(static_cast<size_t>(total));
  // One 3x3 convolution ci -> co whose only weights are the centre taps
  // given by tap(out, in); biases 0.
  auto conv = [&w](int ci, int co, auto tap) {
    for (int o = 0; o < co; ++o) {
      for (int i = 0; i < ci; ++i) {
        // Tap 4 is the centre of the nine. conv(3, 6) appends 6 * 3 * 9 weights, then 6 biases:
        // 168 values.
        for (int k = 0; k < 9; ++k) w.push_back(k == 4 ? tap(o, i) : 0.0f);
      }
    }
    for (int o = 0; o < co; ++o) w.push_back(0.0f);
  };
  const int n = static_cast<int>(ch.size());
  // Encoder. Level 0: channel 2c holds max(x_c, 0), 2c+1 max(-x_c, 0)
  // after the rectifier; the second convolution keeps them. Deeper levels
  // answer 0.
  conv(3, ch[0], [](int o, int i) { return o < 6 && o / 2 == i ? (o % 2 == 0 ? 1.0f : -1.0f) : 0.0f; });
  conv(ch[0], ch[0], [](int o, int i) { return o < 6 && o == i ? 1.0f : 0.0f; });
  for (int j = 1; j < n; ++j) {
    conv(ch[j - 1], ch[j], [](int, int) { return 0.0f; });
    conv(ch[j], ch[j], [](int, int) { return 0.0f; });
  }
  // Decoder: the input is [deep (ch[i+1]), skip (ch[i])]; pass the skip's
  // first six channels on and drop the deep part.
  for (int i = n - 2; i >= 0; --i) {
    const int deep = ch[i + 1];
    // With ch = {6, 1}, deep is 1: output 0 reads input 1, and input 0 is dropped.
    conv(deep + ch[i], ch[i], [deep](int o, int in) { return o < 6 && in == deep + o ? 1.0f : 0.0f; });
    conv(ch[i], ch[i], [](int o, int in) { return o < 6 && o == in ? 1.0f : 0.0f; });
  }
  // Out: x_c = max(x_c, 0) - max(-x_c, 0).
  conv(ch[0], 3, [](int o, int i) { return i == 2 * o ? 1.0f : (i == 2 * o + 1 ? -1.0f : 0.0f); });
  return nn::testing::kvnnFile(header, w);
}

}  // namespace pelorin::imgproc::testing
