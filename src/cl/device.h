// The GPU compute interface: one Device per process, Programs built from
// OpenCL C kernel sources, Kernels taken from a program by name, and Buffers
// of 32-bit floats that the processors and the device share.
//
// GPU work is never required: when Open fails ("cl: no Metal GPU") every user
// takes its processor path. Devices whose only OpenCL devices are processors
// (pocl) are used only when PELORIN_OPENCL_CPU=1.
//
// Locking: no operation takes the device lock itself. Run, RunLocal, Finish,
// Buffer::Write and Buffer::Read share the device's one open batch and list
// of committed work, so callers hold the lock (Lock/Unlock) across a whole
// sequence: allocate, write, dispatch, read back, release. Open, Name, Mem,
// MaxAlloc and FreeMem need no lock; Build, Kernel, NewBuffer, NewBufferFrom
// and Buffer::Release may run on any thread.
//
// Ownership: Open returns the device to its caller. Programs, kernels and
// buffers keep the bridge alive through shared ownership, so they may outlive
// the device object; after Close every operation that reaches the device
// throws "cl: device closed".
//
// Every buffer is charged against one process-wide budget (LiveBytes): at
// most 90 % of Mem may be held in buffers at once; a refusal Is ErrBudget.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "cl/bridge.h"

namespace pelorin::cl {

class Device;
class Buffer;
class Kernel;

// "cl: GPU memory budget exceeded"; budget refusals wrap it.
extern const base::Error ErrBudget;

// The bytes of buffers charged to the budget now, process-wide.
int64_t LiveBytes();

// Charges 4*n bytes for a buffer on d, or throws the wrapped ErrBudget
// "cl: GPU memory budget exceeded (L MB live + R MB > M MB)". Mem 0 means no
// budget. The test and the charge are two atomic steps: a soft limit.
void reserve(const Device& d, int64_t n);
// Gives 4*n bytes back.
void unreserve(int64_t n);

// The device sizes after the simulation of PELORIN_GPU_MEM_GB (a positive
// number of GiB that only ever makes the device smaller): returns the
// simulated memory and min(maxAlloc, sim/4). Any positive value gives at
// least one byte, so a tiny simulated device refuses every non-empty buffer
// rather than switching the budget off.
std::pair<uint64_t, uint64_t> simulatedMem(uint64_t mem, uint64_t maxAlloc);

// A compiled program. Owns its library handle.
class Program {
 public:
  Program(std::shared_ptr<Bridge> bridge, Handle lib, const Device* d);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The kernel of that name, as written in the source. Throws
  // "metal: no such kernel: failed (name)" and the like.
  class Kernel Kernel(const std::string& name) const;

 private:
  std::shared_ptr<Bridge> bridge_;
  Handle lib_;
  const Device* d_;
};

// One dispatch argument: a Buffer (by pointer or reference), an int64_t (its
// low 32 bits), an int32_t or a float. Any other type is refused at dispatch
// time with "cl: unsupported kernel arg %d (%T)" under its Go name
// ("float64"); nullptr is "<nil>".
class KernelArg {
 public:
  KernelArg(const Buffer& b) : kind_(kBuffer), buffer_(&b) {}         // NOLINT
  // A null Buffer pointer is an absent buffer ("released buffer").
  KernelArg(const Buffer* b) : kind_(kBuffer), buffer_(b) {}           // NOLINT
  KernelArg(const std::unique_ptr<Buffer>& b) : kind_(kBuffer), buffer_(b.get()) {}  // NOLINT
  KernelArg(std::nullptr_t) : kind_(kOther), typeName_("<nil>") {}   // NOLINT
  KernelArg(int64_t v) : kind_(kConst), value_(static_cast<uint32_t>(v)) {}  // NOLINT
  KernelArg(int32_t v) : kind_(kConst), value_(static_cast<uint32_t>(v)) {}  // NOLINT
  KernelArg(float v);                                                  // NOLINT
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, int64_t> && !std::is_same_v<std::decay_t<T>, int32_t> &&
             !std::is_same_v<std::decay_t<T>, float> && !std::is_convertible_v<T, const Buffer*> &&
             !std::is_same_v<std::decay_t<T>, Buffer> && !std::is_same_v<std::decay_t<T>, KernelArg> &&
             !std::is_same_v<std::decay_t<T>, std::unique_ptr<Buffer>> && !std::is_same_v<std::decay_t<T>, std::nullptr_t>)
  KernelArg(const T&) : kind_(kOther), typeName_(goTypeName<std::decay_t<T>>()) {}  // NOLINT

 private:
  friend class Kernel;
  enum Kind { kBuffer, kConst, kOther };
  template <class T>
  static const char* goTypeName() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, int16_t>) return "int16";
    else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*>) return "string";
    else return "unknown";
  }
  Kind kind_;
  const Buffer* buffer_ = nullptr;
  uint32_t value_ = 0;
  const char* typeName_ = "";
};

// A kernel's compute pipeline. Owns its pipeline handle; does not keep its
// program.
class Kernel {
 public:
  Kernel(std::shared_ptr<Bridge> bridge, Handle pso, int32_t maxThreads, int32_t width);
  ~Kernel();
  Kernel(Kernel&& other) noexcept;
  Kernel& operator=(Kernel&&) = delete;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Queues one dispatch on d over global (1 to 3 sizes) with an optional
  // local size of as many sizes, each dividing its global size. Argument i
  // binds to parameter i. A dispatch with a global size of 0 queues nothing
  // and succeeds. Throws "cl: bad range", "cl: kernel arg %d: released
  // buffer", "cl: unsupported kernel arg %d (%T)", "cl: global size not a
  // multiple of the local size" or "cl: Metal dispatch failed"; a failed
  // call queues nothing. Hold the device lock.
  void RunLocal(Device& d, std::span<const int64_t> global, const std::vector<int64_t>* local,
                std::initializer_list<KernelArg> args) const;
  void RunLocal(Device& d, std::initializer_list<int64_t> global, std::optional<std::vector<int64_t>> local,
                std::initializer_list<KernelArg> args) const;
  // RunLocal with no local size.
  void Run(Device& d, std::initializer_list<int64_t> global, std::initializer_list<KernelArg> args) const;

  int32_t MaxThreads() const { return maxThreads_; }
  int32_t Width() const { return width_; }

 private:
  std::shared_ptr<Bridge> bridge_;
  Handle pso_;
  int32_t maxThreads_;
  int32_t width_;
};

// A buffer of n 32-bit floats in memory the processors and the device share
// (4*max(n,1) bytes). Release frees it and returns its 4*n bytes to the
// budget; the destructor releases a buffer that is still held.
class Buffer {
 public:
  Buffer(std::shared_ptr<Bridge> bridge, Handle h, void* data, int64_t n);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Copies data into the start of the buffer after finishing d's queued
  // work. Throws "cl: write to released buffer", "cl: write past buffer"
  // (before waiting) or the Finish error (nothing copied).
  void Write(Device& d, std::span<const float> data);
  // Copies the start of the buffer into out; the same checks with "read".
  void Read(Device& d, std::span<float> out) const;
  // Frees the buffer once; later calls do nothing.
  void Release();

  int64_t Len() const { return n_; }
  bool Released() const { return h_ == nullptr; }
  Handle handle() const { return h_; }
  // The contents, n floats; nullptr once released. Write and Read are the
  // way to reach them: on a device with memory of its own they are only
  // current inside those copies.
  float* data() const { return static_cast<float*>(data_); }

 private:
  std::shared_ptr<Bridge> bridge_;
  Handle h_;
  void* data_;
  int64_t n_;
};

class Device {
 public:
  // Use Open or OpenBridge.
  Device(std::shared_ptr<Bridge> bridge, DeviceInfo info);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Builds a kernel source: ToMetal first (its errors unchanged), then the
  // device compiler with fast math ("metal: compile: <log>").
  std::unique_ptr<Program> Build(std::string_view src);
  // Finishes queued work (error dropped) and ends the device; idempotent.
  void Close();
  // Commits the open batch and waits for all committed work; throws the
  // first failure ("metal: run: <why>"), which is then consumed.
  void Finish();
  // Mem minus this process's current device allocation, 0 at or above Mem.
  uint64_t FreeMem() const;
  uint64_t Mem() const { return mem_; }
  uint64_t MaxAlloc() const { return maxAlloc_; }
  const std::string& Name() const { return name_; }
  // A buffer of n floats, charged to the budget first. Throws the budget
  // error unchanged or "cl: Metal buffer allocation failed".
  std::unique_ptr<Buffer> NewBuffer(int64_t n);
  std::unique_ptr<Buffer> NewBufferFrom(std::span<const float> data);

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // The bridge, or throws "cl: device closed".
  Bridge& bridge() const;

 private:
  std::mutex mu_;
  std::shared_ptr<Bridge> m_;
  std::string name_;
  uint64_t mem_;
  uint64_t maxAlloc_;
};

// Opens the first usable OpenCL device (GPU or accelerator; processor
// devices only with PELORIN_OPENCL_CPU=1). Throws "cl: no Metal GPU".
std::unique_ptr<Device> Open();
// The process's one device, opened on first use. When there is none it logs
// "gpu: not used (<why>)" once and returns nullptr from then on, and callers
// take their processor path. The device lives until the process ends.
Device* Shared();

// Opens a device on a given bridge, applying the memory simulation to info.
std::unique_ptr<Device> OpenBridge(std::shared_ptr<Bridge> bridge, DeviceInfo info);

}  // namespace pelorin::cl
