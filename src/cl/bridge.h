// The native layer under the compute interface of device.h.
//
// A Bridge is a set of plain operations over one device context and opaque
// object handles (library, pipeline, buffer), so that the compute interface
// never touches a driver object itself. The production bridge runs on OpenCL
// through the ICD loader (opencl_bridge.h); tests use an in-memory fake.
//
// Handles are owned by whoever received them and given back once with
// Release. The bridge itself is shared (std::shared_ptr) by the Device and by
// every program, kernel and buffer made on it, so a handle can be released
// even after the device closed; Close ends the context's work.
//
// Threads: Dispatch, Finish and Close change the open batch and the list of
// committed batches and must be serialised by the caller (the device lock).
// Allocated, Build, Pipeline, NewBuffer and Release may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::cl {

using Handle = void*;

// One dispatch argument: a buffer handle, or a 4-byte constant (a 32-bit
// integer's value or a float's bits) when isConst.
struct BridgeArg {
  Handle buffer = nullptr;
  uint32_t value = 0;
  bool isConst = false;
};

// What Open learns about the device.
struct DeviceInfo {
  std::string name;
  uint64_t mem = 0;       // usable device memory in bytes
  uint64_t maxAlloc = 0;  // largest single buffer in bytes
};

class Bridge {
 public:
  virtual ~Bridge() = default;

  // The device's current allocation for this process in bytes.
  virtual uint64_t Allocated() = 0;
  // Gives back one handle; nothing for nullptr.
  virtual void Release(Handle h) = 0;
  // Compiles a kernel source (the OpenCL C text; ToMetal has already accepted
  // it). nullptr on failure, with *err set to "metal: compile: <log>" or left
  // empty when there is no message.
  virtual Handle Build(std::string_view source, std::string* err) = 0;
  // The pipeline of the kernel of that name. nullptr on failure with *err
  // "metal: no such kernel: failed" or "metal: pipeline: <why>".
  virtual Handle Pipeline(Handle library, const std::string& name, int32_t* maxThreads, int32_t* width,
                          std::string* err) = 0;
  // A host-accessible buffer of length bytes; *contents is its address,
  // valid until Release. nullptr when it cannot be made.
  virtual Handle NewBuffer(uint64_t length, void** contents) = 0;
  // Queues one dispatch; false when nothing could be queued. global and
  // local hold dims sizes (each at least 1); local is nullptr for none.
  virtual bool Dispatch(Handle pipeline, const std::vector<BridgeArg>& args, int dims,
                        const std::array<uint32_t, 3>& global, const std::array<uint32_t, 3>* local,
                        int32_t maxThreads, int32_t width) = 0;
  // Commits the open batch and waits for every committed one in order; false
  // with *err "metal: run: <why>" for the first that failed. The committed
  // list is emptied either way.
  virtual bool Finish(std::string* err) = 0;
  // Finishes (its error dropped) and ends the context. Called once.
  virtual void Close() = 0;

  // Hands a buffer's contents (length bytes) to the processors, with no
  // queued work using it, and returns their address, or nullptr when the
  // contents address is always current (memory shared with the device).
  // write says the processors will change them. UnmapForHost gives them back
  // before the device uses the buffer again.
  virtual void* MapForHost(Handle h, uint64_t length, bool write) { return nullptr; }
  virtual void UnmapForHost(Handle h, void* p) {}
};

// The threadgroup shape and group counts of a dispatch.
struct Threadgroups {
  std::array<uint32_t, 3> threads;  // threads per group
  std::array<uint32_t, 3> groups;   // groups per grid
  bool exactGrid;                   // dispatch exactly the global range
};

// The threadgroup choice of a dispatch over the global sizes (missing
// dimensions 1): with local sizes, groups of that shape, exact; without,
// (min(maxThreads, g0),1,1) in one dimension or (min(width, g0),
// min(maxThreads/width, g1), 1) in two or three, the grid either exact
// (nonUniform) or rounded up to whole groups. Minima compare unsigned values.
Threadgroups ChooseThreadgroups(int dims, const std::array<uint32_t, 3>& global,
                                const std::array<uint32_t, 3>* local, uint32_t maxThreads, uint32_t width,
                                bool nonUniform);

}  // namespace pelorin::cl
