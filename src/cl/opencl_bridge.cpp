/*
 * Runs compute kernels through the OpenCL C API behind opaque handles, and opens the process's
 * device on top of that. OpenOpenCL picks a device, creates its context and queue and hands both
 * to a CLBridge, which Open wraps in a Device. Source goes through Build to a program and through
 * Pipeline to a kernel. Dispatch then binds arguments and enqueues, collecting one event per call
 * until Finish waits for them and reports the first error. Close drains the queue before releasing
 * it, and later dispatches and maps fail. Without PELORIN_HAVE_OPENCL only a stub that finds no
 * device is built.
 */
#include "cl/opencl_bridge.h"

#include "base/error.h"
#include "base/log.h"
#include "cl/device.h"

#ifdef PELORIN_HAVE_OPENCL
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "cl/translate.h"
#endif

namespace pelorin::cl {

#ifdef PELORIN_HAVE_OPENCL
namespace {

// OpenCL status codes and their names, for "metal: run: <name>".
struct CodeName {
  cl_int code;
  const char* name;
};
constexpr CodeName kCodeNames[] = {
    {CL_DEVICE_NOT_AVAILABLE, "CL_DEVICE_NOT_AVAILABLE"},
    {CL_COMPILER_NOT_AVAILABLE, "CL_COMPILER_NOT_AVAILABLE"},
    {CL_MEM_OBJECT_ALLOCATION_FAILURE, "CL_MEM_OBJECT_ALLOCATION_FAILURE"},
    {CL_OUT_OF_RESOURCES, "CL_OUT_OF_RESOURCES"},
    {CL_OUT_OF_HOST_MEMORY, "CL_OUT_OF_HOST_MEMORY"},
    {CL_BUILD_PROGRAM_FAILURE, "CL_BUILD_PROGRAM_FAILURE"},
    {CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST, "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"},
    {CL_INVALID_VALUE, "CL_INVALID_VALUE"},
    {CL_INVALID_DEVICE, "CL_INVALID_DEVICE"},
    {CL_INVALID_CONTEXT, "CL_INVALID_CONTEXT"},
    {CL_INVALID_COMMAND_QUEUE, "CL_INVALID_COMMAND_QUEUE"},
    {CL_INVALID_MEM_OBJECT, "CL_INVALID_MEM_OBJECT"},
    {CL_INVALID_PROGRAM, "CL_INVALID_PROGRAM"},
    {CL_INVALID_PROGRAM_EXECUTABLE, "CL_INVALID_PROGRAM_EXECUTABLE"},
    {CL_INVALID_KERNEL_NAME, "CL_INVALID_KERNEL_NAME"},
    {CL_INVALID_KERNEL, "CL_INVALID_KERNEL"},
    {CL_INVALID_ARG_INDEX, "CL_INVALID_ARG_INDEX"},
    {CL_INVALID_ARG_VALUE, "CL_INVALID_ARG_VALUE"},
    {CL_INVALID_ARG_SIZE, "CL_INVALID_ARG_SIZE"},
    {CL_INVALID_KERNEL_ARGS, "CL_INVALID_KERNEL_ARGS"},
    {CL_INVALID_WORK_DIMENSION, "CL_INVALID_WORK_DIMENSION"},
    {CL_INVALID_WORK_GROUP_SIZE, "CL_INVALID_WORK_GROUP_SIZE"},
    {CL_INVALID_WORK_ITEM_SIZE, "CL_INVALID_WORK_ITEM_SIZE"},
    {CL_INVALID_GLOBAL_WORK_SIZE, "CL_INVALID_GLOBAL_WORK_SIZE"},
    {CL_INVALID_EVENT, "CL_INVALID_EVENT"},
    {CL_INVALID_OPERATION, "CL_INVALID_OPERATION"},
    {CL_INVALID_BUFFER_SIZE, "CL_INVALID_BUFFER_SIZE"},
};

// A code outside the table still gives a usable message: -9999 becomes "OpenCL error -9999".
std::string codeName(cl_int code) {
  for (const auto& c : kCodeNames) {
    if (c.code == code) return c.name;
  }
  return base::Sprintf("OpenCL error %d", code);
}

// Dispatches per committed batch.
constexpr int kBatch = 256;

// argSizes maps a kernel name to its parameter sizes. Pipeline copies the entry into the
// KernelObj, so a kernel does not depend on this struct staying alive.
struct ProgramObj {
  cl_program program;
  std::map<std::string, std::vector<int>> argSizes;
};

struct KernelObj {
  cl_kernel kernel;
  std::vector<int> argSizes;  // 0 pointer, else the scalar's size in bytes
};

struct BufferObj {
  cl_mem mem;
  void* host;  // the buffer's storage (CL_MEM_USE_HOST_PTR), page-aligned
};

enum class Kind { Program, Kernel, Buffer };
// What a Handle points to. The kind tag lets Release cast obj back to the right struct; the other
// methods cast without checking it, so callers must pass a handle of the expected kind.
struct HandleObj {
  Kind kind;
  void* obj;
};

// Asks for the size first, then for the text. OpenCL counts the terminating NUL in the size, so
// trailing NULs are stripped, or comparisons and concatenation would see them. A failed query
// gives an empty string.
std::string deviceString(cl_device_id dev, cl_device_info what) {
  size_t size = 0;
  if (clGetDeviceInfo(dev, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return "";
  std::string s(size, '\0');
  if (clGetDeviceInfo(dev, what, size, s.data(), nullptr) != CL_SUCCESS) return "";
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// "OpenCL <major>.<minor> <vendor text>" -> major*10+minor.
int deviceVersion(cl_device_id dev) {
  // "OpenCL 1.2 ..." gives 12 and "OpenCL 3.0 ..." gives 30. Text that does not parse gives 0,
  // which OpenOpenCL treats as a device without non-uniform groups.
  std::string v = deviceString(dev, CL_DEVICE_VERSION);
  int major = 0;
  int minor = 0;
  if (std::sscanf(v.c_str(), "OpenCL %d.%d", &major, &minor) != 2) return 0;
  return major * 10 + minor;
}

// Frees a buffer's host storage when the driver destroys its memory object.
void CL_CALLBACK freeHostStorage(cl_mem, void* host) { std::free(host); }

// Owns the context and the queue it is given and releases them in Close, which the destructor runs
// if nobody has yet.
class CLBridge final : public OpenCLBridge {
 public:
  CLBridge(cl_device_id dev, cl_context ctx, cl_command_queue queue, bool nonUniform)
      : dev_(dev), ctx_(ctx), queue_(queue), nonUniform_(nonUniform) {}
  ~CLBridge() override {
    if (!closed_) Close();
  }

  uint64_t Allocated() override {
    // OpenCL has no per-process allocation query: our own live buffers.
    int64_t live = LiveBytes();
    // The count is signed; casting a negative value straight to unsigned would report an enormous
    // allocation.
    return live < 0 ? 0 : static_cast<uint64_t>(live);
  }

  // Each handle may be released once, and null is ignored. Programs, kernels and buffers are
  // reference counted by OpenCL, so a program may go before its kernels, and a buffer may go after
  // Close has released the context.
  void Release(Handle h) override {
    if (h == nullptr) return;
    auto* ho = static_cast<HandleObj*>(h);
    switch (ho->kind) {
      case Kind::Program: {
        auto* p = static_cast<ProgramObj*>(ho->obj);
        clReleaseProgram(p->program);
        delete p;
        break;
      }
      case Kind::Kernel: {
        auto* k = static_cast<KernelObj*>(ho->obj);
        clReleaseKernel(k->kernel);
        delete k;
        break;
      }
      case Kind::Buffer: {
        auto* b = static_cast<BufferObj*>(ho->obj);
        // Queued kernels may still write to the host storage after the
        // caller lets go: the driver frees it once the memory object is
        // really gone. Without the callback, wait for the queue first.
        if (clSetMemObjectDestructorCallback(b->mem, &freeHostStorage, b->host) == CL_SUCCESS) {
          clReleaseMemObject(b->mem);
        } else {
          // After Close the queue is already drained and released, so it must not be touched.
          if (!closed_) clFinish(queue_);
          clReleaseMemObject(b->mem);
          std::free(b->host);
        }
        delete b;
        break;
      }
    }
    delete ho;
  }

  Handle Build(std::string_view source, std::string* err) override {
    const char* text = source.data();
    size_t len = source.size();
    cl_int rc = CL_SUCCESS;
    cl_program prog = clCreateProgramWithSource(ctx_, 1, &text, &len, &rc);
    if (prog == nullptr || rc != CL_SUCCESS) {
      *err = "metal: compile: " + codeName(rc);
      return nullptr;
    }
    rc = clBuildProgram(prog, 1, &dev_, "-cl-fast-relaxed-math", nullptr, nullptr);
    if (rc != CL_SUCCESS) {
      // The compiler log belongs to the program, so it is copied out before the program is
      // released. An empty or blank log falls back to the status name.
      std::string log = deviceLog(prog);
      std::string_view trimmed = base::TrimSpace(log);
      *err = "metal: compile: " + (trimmed.empty() ? codeName(rc) : std::string(trimmed));
      clReleaseProgram(prog);
      return nullptr;
    }
    // Parameter sizes are taken from the source text here, once per program, for Dispatch to use
    // when it binds constants.
    auto* p = new ProgramObj{prog, KernelArgSizes(source)};
    return new HandleObj{Kind::Program, p};
  }

  Handle Pipeline(Handle library, const std::string& name, int32_t* maxThreads, int32_t* width,
                  std::string* err) override {
    auto* p = static_cast<ProgramObj*>(static_cast<HandleObj*>(library)->obj);
    cl_int rc = CL_SUCCESS;
    cl_kernel k = clCreateKernel(p->program, name.c_str(), &rc);
    if (k == nullptr || rc != CL_SUCCESS) {
      *err = rc == CL_INVALID_KERNEL_NAME ? "metal: no such kernel: failed" : "metal: pipeline: " + codeName(rc);
      return nullptr;
    }
    size_t wg = 0;
    size_t multiple = 0;
    // Both limits depend on the kernel as well as the device, so they can only be read once the
    // kernel exists. If either query fails the kernel is released again.
    rc = clGetKernelWorkGroupInfo(k, dev_, CL_KERNEL_WORK_GROUP_SIZE, sizeof wg, &wg, nullptr);
    if (rc == CL_SUCCESS) {
      rc = clGetKernelWorkGroupInfo(k, dev_, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof multiple,
                                    &multiple, nullptr);
    }
    if (rc != CL_SUCCESS) {
      clReleaseKernel(k);
      *err = "metal: pipeline: " + codeName(rc);
      return nullptr;
    }
    *maxThreads = static_cast<int32_t>(wg);
    *width = static_cast<int32_t>(multiple < 1 ? 1 : multiple);
    auto it = p->argSizes.find(name);
    // A kernel with no entry gets an empty list, and Dispatch then binds each of its constants as
    // 4 bytes.
    auto* ko = new KernelObj{k, it == p->argSizes.end() ? std::vector<int>{} : it->second};
    return new HandleObj{Kind::Kernel, ko};
  }

  Handle NewBuffer(uint64_t length, void** contents) override {
    // Page-aligned storage that the device uses in place (no copies on
    // devices that share memory with the processors).
    constexpr uint64_t kAlign = 4096;
    // Rounds up to whole pages because aligned_alloc wants a size that is a multiple of the
    // alignment: 5000 becomes 9095 / 4096 * 4096 = 8192. The memory object itself keeps the exact
    // length.
    uint64_t rounded = (length + kAlign - 1) / kAlign * kAlign;
    void* host = std::aligned_alloc(kAlign, rounded);
    if (host == nullptr) return nullptr;
    cl_int rc = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, length, host, &rc);
    if (mem == nullptr || rc != CL_SUCCESS) {
      std::free(host);
      return nullptr;
    }
    *contents = host;
    return new HandleObj{Kind::Buffer, new BufferObj{mem, host}};
  }

  // Arguments are bound by position, so args must follow the kernel's parameter order. The
  // bindings live in the kernel object, and OpenCL captures them at enqueue, so the same kernel
  // can be bound anew for the next call. False means nothing was enqueued and the batch is
  // unchanged.
  bool Dispatch(Handle pipeline, const std::vector<BridgeArg>& args, int dims, const std::array<uint32_t, 3>& global,
                const std::array<uint32_t, 3>* local, int32_t maxThreads, int32_t width) override {
    if (closed_) return false;
    auto* ko = static_cast<KernelObj*>(static_cast<HandleObj*>(pipeline)->obj);
    for (size_t i = 0; i < args.size(); ++i) {
      const BridgeArg& a = args[i];
      cl_int rc;
      if (a.isConst) {
        // Little-endian: the low bytes of the 4-byte constant come first.
        size_t size = i < ko->argSizes.size() && ko->argSizes[i] > 0 ? ko->argSizes[i] : 4;
        // For a uchar parameter the constant 200 is stored as C8 00 00 00 and only the byte C8 is
        // passed. OpenCL rejects a size that differs from the parameter's. An unknown or zero size
        // falls back to 4.
        rc = clSetKernelArg(ko->kernel, static_cast<cl_uint>(i), size, &a.value);
      } else {
        cl_mem mem = static_cast<BufferObj*>(static_cast<HandleObj*>(a.buffer)->obj)->mem;
        rc = clSetKernelArg(ko->kernel, static_cast<cl_uint>(i), sizeof mem, &mem);
      }
      if (rc != CL_SUCCESS) return false;
    }
    size_t g[3] = {global[0], global[1], global[2]};
    size_t l[3] = {1, 1, 1};
    // A null local size leaves the choice of work-group to the driver; it stays null unless the
    // caller gave sizes or round-up mode is on.
    const size_t* lp = nullptr;
    if (local != nullptr) {
      for (int i = 0; i < 3; ++i) l[i] = (*local)[i];
      lp = l;
    } else if (roundUp_) {
      Threadgroups t = ChooseThreadgroups(dims, global, nullptr, static_cast<uint32_t>(maxThreads),
                                          static_cast<uint32_t>(width), false);
      for (int i = 0; i < 3; ++i) {
        l[i] = t.threads[i];
        // The global size becomes a whole number of groups: 4 groups of 32 threads give 128.
        // Widening first matters, because 2^27 groups of 32 would wrap to 0 in 32 bits.
        g[i] = size_t{t.groups[i]} * t.threads[i];
      }
      lp = l;
    }
    cl_event ev = nullptr;
    // No wait list is passed: the in-order queue alone makes a dispatch see the writes of those
    // before it.
    cl_int rc = clEnqueueNDRangeKernel(queue_, ko->kernel, static_cast<cl_uint>(dims), nullptr, g, lp, 0, nullptr,
                                       &ev);
    if (rc != CL_SUCCESS) return false;
    open_.push_back(ev);
    // count_ is read before it is incremented, so the 256th dispatch sees 255 and closes the
    // batch.
    bool close = count_ >= kBatch - 1;
    ++count_;
    if (close) closeBatch();
    return true;
  }

  // Commits whatever is open, then waits batch by batch. After 300 dispatches there is one batch
  // of 256 and one of 44, so lastWaited_ becomes 2; a second call finds nothing and sets 0.
  bool Finish(std::string* err) override {
    if (!open_.empty()) closeBatch();
    bool ok = true;
    int waited = 0;
    for (auto& batch : pending_) {
      ++waited;
      clWaitForEvents(static_cast<cl_uint>(batch.size()), batch.data());
      for (cl_event ev : batch) {
        cl_int status = CL_COMPLETE;
        cl_int rc = clGetEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
        if (rc != CL_SUCCESS) status = rc;
        // Negative statuses are errors and CL_COMPLETE is 0. Only the first failure reaches err,
        // but the loop goes on so that every event is waited for and released.
        if (ok && status < 0) {
          *err = "metal: run: " + codeName(status);
          ok = false;
        }
        clReleaseEvent(ev);
      }
    }
    pending_.clear();
    lastWaited_ = waited;
    return ok;
  }

  void Close() override {
    if (closed_) return;
    std::string err;
    // Must run while the queue still exists. Its error is dropped, so a caller who needs it calls
    // Finish before Close.
    Finish(&err);
    closed_ = true;
    clReleaseCommandQueue(queue_);
    clReleaseContext(ctx_);
  }

  // With CL_MEM_USE_HOST_PTR the map returns the host storage itself; the
  // map and unmap make it current on devices that keep their own copy.
  void* MapForHost(Handle h, uint64_t length, bool write) override {
    if (closed_) return nullptr;
    auto* b = static_cast<BufferObj*>(static_cast<HandleObj*>(h)->obj);
    cl_int rc = CL_SUCCESS;
    // The blocking map waits for the dispatches queued earlier, so a read sees their results. Pass
    // the returned pointer to UnmapForHost when done.
    void* p = clEnqueueMapBuffer(queue_, b->mem, CL_TRUE, write ? CL_MAP_WRITE : CL_MAP_READ, 0, length, 0, nullptr,
                                 nullptr, &rc);
    return rc == CL_SUCCESS ? p : nullptr;
  }

  void UnmapForHost(Handle h, void* p) override {
    if (closed_) return;
    auto* b = static_cast<BufferObj*>(static_cast<HandleObj*>(h)->obj);
    cl_event ev = nullptr;
    if (clEnqueueUnmapMemObject(queue_, b->mem, p, 0, nullptr, &ev) == CL_SUCCESS) {
      // Waits so that the unmap is complete on return. This event is released here and never joins
      // a batch.
      clWaitForEvents(1, &ev);
      clReleaseEvent(ev);
    }
  }

  int64_t Commits() const override { return commits_.load(); }
  int LastWaited() const override { return lastWaited_.load(); }
  bool NonUniform() const override { return nonUniform_; }
  void SetRoundUp(bool on) override { roundUp_ = on; }

 private:
  std::string deviceLog(cl_program prog) {
    size_t size = 0;
    if (clGetProgramBuildInfo(prog, dev_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
      return "";
    }
    std::string log(size, '\0');
    if (clGetProgramBuildInfo(prog, dev_, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS) return "";
    while (!log.empty() && log.back() == '\0') log.pop_back();
    return log;
  }

  // Commits the open batch: flushed to the device, waited for by Finish.
  void closeBatch() {
    // Flushing submits the work without blocking, so the device can run while the caller queues
    // more.
    clFlush(queue_);
    pending_.push_back(std::move(open_));
    // A moved-from vector has unspecified contents; clearing it gives the next batch a known empty
    // start.
    open_.clear();
    count_ = 0;
    commits_.fetch_add(1);
  }

  cl_device_id dev_;
  cl_context ctx_;
  cl_command_queue queue_;
  bool nonUniform_;
  bool roundUp_ = false;
  bool closed_ = false;
  // Guarded by the device lock.
  std::vector<cl_event> open_;
  std::vector<std::vector<cl_event>> pending_;
  // Matches the number of events in open_; closeBatch resets both together.
  int count_ = 0;
  // Atomic, like lastWaited_, so the getters can read them without the lock.
  std::atomic<int64_t> commits_{0};
  std::atomic<int> lastWaited_{0};
};

bool cpuDevicesAllowed() {
  const char* v = std::getenv("PELORIN_OPENCL_CPU");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Takes the first match in the loader's platform order. A platform with no matching device returns
// an error from clGetDeviceIDs, which just moves the search on.
cl_device_id firstDevice() {
  cl_uint nplat = 0;
  if (clGetPlatformIDs(0, nullptr, &nplat) != CL_SUCCESS || nplat == 0) return nullptr;
  std::vector<cl_platform_id> plats(nplat);
  if (clGetPlatformIDs(nplat, plats.data(), nullptr) != CL_SUCCESS) return nullptr;
  cl_device_type want = CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR;
  // Adds processors to the mask rather than replacing it, so a GPU can still be picked.
  if (cpuDevicesAllowed()) want |= CL_DEVICE_TYPE_CPU;
  for (cl_platform_id p : plats) {
    cl_device_id dev = nullptr;
    cl_uint n = 0;
    if (clGetDeviceIDs(p, want, 1, &dev, &n) == CL_SUCCESS && n > 0) return dev;
  }
  return nullptr;
}

}  // namespace

// info is written only once the context and queue exist; on a null return it is left as it was.
std::shared_ptr<OpenCLBridge> OpenOpenCL(DeviceInfo* info) {
  cl_device_id dev = firstDevice();
  if (dev == nullptr) return nullptr;
  cl_int rc = CL_SUCCESS;
  cl_context ctx = clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &rc);
  if (ctx == nullptr || rc != CL_SUCCESS) return nullptr;
  // Zero properties make the queue in-order, which Dispatch relies on.
  cl_command_queue queue = clCreateCommandQueue(ctx, dev, 0, &rc);
  if (queue == nullptr || rc != CL_SUCCESS) {
    clReleaseContext(ctx);
    return nullptr;
  }
  int version = deviceVersion(dev);
  // Work-groups of uneven size are standard in 2.x but optional from 3.0, so a 3.0 device is
  // asked, and a failed query counts as no.
  bool nonUniform = version >= 20 && version < 30;
  if (version >= 30) {
    cl_bool nu = CL_FALSE;
    if (clGetDeviceInfo(dev, CL_DEVICE_NON_UNIFORM_WORK_GROUP_SUPPORT, sizeof nu, &nu, nullptr) == CL_SUCCESS) {
      nonUniform = nu == CL_TRUE;
    }
  }
  // Starts at zero so that a failed query reports 0 instead of garbage.
  cl_ulong mem = 0;
  cl_ulong maxAlloc = 0;
  clGetDeviceInfo(dev, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof mem, &mem, nullptr);
  clGetDeviceInfo(dev, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof maxAlloc, &maxAlloc, nullptr);
  info->name = deviceString(dev, CL_DEVICE_NAME);
  info->mem = mem;
  info->maxAlloc = maxAlloc;
  return std::make_shared<CLBridge>(dev, ctx, queue, nonUniform);
}

#else  // built without the OpenCL headers and loader: no device

std::shared_ptr<OpenCLBridge> OpenOpenCL(DeviceInfo*) { return nullptr; }
#endif

// Throws base::Error when no device can be opened; Shared turns that into a null pointer.
std::unique_ptr<Device> Open() {
  DeviceInfo info;
  auto bridge = OpenOpenCL(&info);
  if (!bridge) throw base::Error("cl: no Metal GPU");
  return OpenBridge(std::move(bridge), std::move(info));
}

Device* Shared() {
  // The static is initialised once, even with several threads calling. A null result is kept too,
  // so a failed open is logged once and not tried again.
  static Device* shared = [] () -> Device* {
    try {
      return Open().release();  // kept for the life of the process
    } catch (const base::Error& e) {
      base::Logf("gpu: not used (%v)", e);
      return nullptr;
    }
  }();
  return shared;
}

}  // namespace pelorin::cl
