/*
 * Turns device, program, kernel and buffer calls into calls on a Bridge, adding argument checks,
 * error texts and budget accounting. A Device makes Programs and Buffers, a Program yields
 * Kernels, and a Kernel checks its range and arguments before it dispatches. Each object holds its
 * own share of the bridge, so its handle can still be released after Device::Close has dropped the
 * device's share. Buffer::Write and Buffer::Read finish queued work before they copy through a
 * short-lived HostView.
 */
#include "cl/device.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/format.h"
#include "cl/translate.h"

namespace pelorin::cl {

using base::Error;
using base::Errorf;

namespace {

// The processors' view of a buffer's contents for one copy.
class HostView {
 public:
  // Falls back to contents when the bridge maps nothing. mapped_ must stay declared before p_,
  // because members are initialised in declaration order and p_ reads it. The size follows
  // NewBuffer's rule, so n = 0 maps 4 bytes.
  HostView(Bridge& b, Handle h, void* contents, int64_t n, bool write)
      : b_(b), h_(h), mapped_(b.MapForHost(h, 4 * static_cast<uint64_t>(std::max<int64_t>(n, 1)), write)),
        p_(mapped_ != nullptr ? mapped_ : contents) {}
  ~HostView() {
    if (mapped_ != nullptr) b_.UnmapForHost(h_, mapped_);
  }
  HostView(const HostView&) = delete;
  HostView& operator=(const HostView&) = delete;
  void* data() const { return p_; }

 private:
  Bridge& b_;
  Handle h_;
  void* mapped_;
  void* p_;
};

// The bridge's text, or "metal: failed" when it gave none.
std::string bridgeText(const std::string& err) { return err.empty() ? "metal: failed" : err; }

}  // namespace

// Keeps the bit pattern instead of converting the number: 1.5f becomes 0x3fc00000, not 1.
KernelArg::KernelArg(float v) : kind_(kConst), value_(std::bit_cast<uint32_t>(v)) {}

// ---- Device ----

Device::Device(std::shared_ptr<Bridge> bridge, DeviceInfo info)
    : m_(std::move(bridge)), name_(std::move(info.name)), mem_(info.mem), maxAlloc_(info.maxAlloc) {}

Device::~Device() { Close(); }

Bridge& Device::bridge() const {
  if (!m_) throw Error("cl: device closed");
  return *m_;
}

// Only the check matters here: the translated text is dropped and the bridge gets src as written.
// The new Program takes over lib and releases it.
std::unique_ptr<Program> Device::Build(std::string_view src) {
  ToMetal(src);  // a dialect breach fails here, with the translation's text
  std::string err;
  Handle lib = bridge().Build(src, &err);
  if (lib == nullptr) throw Error(bridgeText(err));
  return std::make_unique<Program>(m_, lib, this);
}

// Dropping m_ makes a second call return early and makes bridge() throw from then on.
void Device::Close() {
  if (!m_) return;
  m_->Close();
  m_.reset();
}

void Device::Finish() {
  std::string err;
  if (!bridge().Finish(&err)) throw Error(bridgeText(err));
}

// The comparison keeps the unsigned subtraction from wrapping to a huge value when more than mem_
// is allocated.
uint64_t Device::FreeMem() const {
  uint64_t used = bridge().Allocated();
  return used >= mem_ ? 0 : mem_ - used;
}

// bridge() comes before reserve so that a closed device throws with nothing charged. Once charged,
// both failure paths must give the bytes back. For n = 0 the charge is 0 bytes although 4 are
// allocated.
std::unique_ptr<Buffer> Device::NewBuffer(int64_t n) {
  Bridge& b = bridge();
  reserve(*this, n);
  void* contents = nullptr;
  Handle h = nullptr;
  try {
    h = b.NewBuffer(4 * static_cast<uint64_t>(std::max<int64_t>(n, 1)), &contents);
  } catch (...) {
    unreserve(n);
    throw;
  }
  if (h == nullptr) {
    unreserve(n);
    throw Error("cl: Metal buffer allocation failed");
  }
  return std::make_unique<Buffer>(m_, h, contents, n);
}

// No Finish is needed, since no queued work can refer to a buffer this new. The inner block ends
// the host view before the buffer is handed out.
std::unique_ptr<Buffer> Device::NewBufferFrom(std::span<const float> data) {
  auto buf = NewBuffer(static_cast<int64_t>(data.size()));
  if (!data.empty()) {
    HostView view(bridge(), buf->handle(), buf->data(), buf->Len(), true);
    std::memcpy(view.data(), data.data(), data.size_bytes());
  }
  return buf;
}

std::unique_ptr<Device> OpenBridge(std::shared_ptr<Bridge> bridge, DeviceInfo info) {
  auto [mem, maxAlloc] = simulatedMem(info.mem, info.maxAlloc);
  info.mem = mem;
  info.maxAlloc = maxAlloc;
  return std::make_unique<Device>(std::move(bridge), std::move(info));
}

// ---- Program and Kernel ----

Program::Program(std::shared_ptr<Bridge> bridge, Handle lib, const Device* d)
    : bridge_(std::move(bridge)), lib_(lib), d_(d) {}

Program::~Program() { bridge_->Release(lib_); }

Kernel Program::Kernel(const std::string& name) const {
  int32_t maxThreads = 0;
  int32_t width = 0;
  std::string err;
  Handle pso = bridge_->Pipeline(lib_, name, &maxThreads, &width, &err);
  if (pso == nullptr) throw Errorf("%v (%s)", bridgeText(err), name);
  // Inside Program the plain name Kernel means this method, hence cl::Kernel for the class.
  return cl::Kernel(bridge_, pso, maxThreads, std::max(width, int32_t{1}));
}

Kernel::Kernel(std::shared_ptr<Bridge> bridge, Handle pso, int32_t maxThreads, int32_t width)
    : bridge_(std::move(bridge)), pso_(pso), maxThreads_(maxThreads), width_(width) {}

// Clearing the source's pso_ leaves one owner, so the pipeline is released once.
Kernel::Kernel(Kernel&& other) noexcept
    : bridge_(std::move(other.bridge_)), pso_(std::exchange(other.pso_, nullptr)),
      maxThreads_(other.maxThreads_), width_(other.width_) {}

Kernel::~Kernel() {
  if (bridge_ && pso_ != nullptr) bridge_->Release(pso_);
}

void Kernel::RunLocal(Device& d, std::span<const int64_t> global, const std::vector<int64_t>* local,
                      std::initializer_list<KernelArg> args) const {
  if (global.empty() || global.size() > 3 || (local != nullptr && local->size() != global.size())) {
    throw Error("cl: bad range");
  }
  std::vector<BridgeArg> bargs;
  bargs.reserve(args.size());
  int i = 0;
  for (const KernelArg& a : args) {
    switch (a.kind_) {
      case KernelArg::kBuffer:
        if (a.buffer_ == nullptr || a.buffer_->Released()) throw Errorf("cl: kernel arg %d: released buffer", i);
        bargs.push_back(BridgeArg{a.buffer_->handle(), 0, false});
        break;
      case KernelArg::kConst:
        bargs.push_back(BridgeArg{nullptr, a.value_, true});
        break;
      case KernelArg::kOther:
        throw Errorf("cl: unsupported kernel arg %d (%s)", i, std::string_view(a.typeName_));
    }
    ++i;
  }
  int dims = static_cast<int>(global.size());
  std::array<uint32_t, 3> g{1, 1, 1};
  for (int k = 0; k < dims; ++k) g[k] = static_cast<uint32_t>(global[k]);
  std::array<uint32_t, 3> l{1, 1, 1};
  if (local != nullptr) {
    for (int k = 0; k < dims; ++k) {
      int64_t lk = (*local)[k];
      // Testing lk <= 0 first avoids a division by zero and catches negatives that would divide
      // evenly, as 100 % -4 is 0. A global size of 100 with a local size of 16 leaves 4 and is
      // refused.
      if (lk <= 0 || int64_t{g[k]} % lk != 0) throw Error("cl: global size not a multiple of the local size");
      l[k] = static_cast<uint32_t>(lk);
    }
  }
  // Fetched before the test for empty ranges, so a closed device throws even when there is nothing
  // to run.
  Bridge& b = d.bridge();
  // An empty input must not fail a network: nothing to run.
  for (int k = 0; k < dims; ++k) {
    if (g[k] == 0) return;
  }
  if (!b.Dispatch(pso_, bargs, dims, g, local != nullptr ? &l : nullptr, maxThreads_, width_)) {
    throw Error("cl: Metal dispatch failed");
  }
}

// An absent local becomes a null pointer, while an empty vector stays a real pointer and fails the
// size check as a bad range.
void Kernel::RunLocal(Device& d, std::initializer_list<int64_t> global, std::optional<std::vector<int64_t>> local,
                      std::initializer_list<KernelArg> args) const {
  RunLocal(d, std::span<const int64_t>(global.begin(), global.size()), local ? &*local : nullptr, args);
}

void Kernel::Run(Device& d, std::initializer_list<int64_t> global, std::initializer_list<KernelArg> args) const {
  RunLocal(d, std::span<const int64_t>(global.begin(), global.size()), nullptr, args);
}

// ---- Buffer ----

Buffer::Buffer(std::shared_ptr<Bridge> bridge, Handle h, void* data, int64_t n)
    : bridge_(std::move(bridge)), h_(h), data_(data), n_(n) {}

Buffer::~Buffer() { Release(); }

// The checks come before Finish, so a refused call does not wait. Finish must precede the copy
// because queued kernels may still use the contents; if it throws, the buffer is untouched.
void Buffer::Write(Device& d, std::span<const float> data) {
  if (h_ == nullptr) throw Error("cl: write to released buffer");
  if (static_cast<int64_t>(data.size()) > n_) throw Error("cl: write past buffer");
  d.Finish();
  if (!data.empty()) {
    HostView view(*bridge_, h_, data_, n_, true);
    std::memcpy(view.data(), data.data(), data.size_bytes());
  }
}

void Buffer::Read(Device& d, std::span<float> out) const {
  if (h_ == nullptr) throw Error("cl: read from released buffer");
  if (static_cast<int64_t>(out.size()) > n_) throw Error("cl: read past buffer");
  d.Finish();
  if (!out.empty()) {
    HostView view(*bridge_, h_, data_, n_, false);
    std::memcpy(out.data(), view.data(), out.size_bytes());
  }
}

// A null h_ marks the buffer as released, which keeps a second call from crediting the budget
// twice. n_ stays, so Len() still gives the old size.
void Buffer::Release() {
  if (h_ == nullptr) return;
  bridge_->Release(h_);
  h_ = nullptr;
  data_ = nullptr;
  unreserve(n_);
}

}  // namespace pelorin::cl
