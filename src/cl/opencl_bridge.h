// The bridge on OpenCL through the ICD loader (ocl-icd): pocl in CI, vendor
// drivers on real GPUs, with the same OpenCL C kernel sources.
//
// Dispatches are enqueued on one in-order queue, one event each; every 256
// dispatches make a batch that is flushed (committed) at once, and Finish
// waits for the batches in order. Scalars are bound at the size the kernel's
// parameter list declares (1 byte for char and uchar, 2 for short).
#pragma once

#include <cstdint>
#include <memory>

#include "cl/bridge.h"

namespace pelorin::cl {

class OpenCLBridge : public Bridge {
 public:
  // Batches committed since the bridge opened.
  virtual int64_t Commits() const = 0;
  // Batches the last Finish waited for.
  virtual int LastWaited() const = 0;
  // 1 when the device runs non-uniform work-groups (OpenCL 2.x, or 3.0 with
  // the feature).
  virtual bool NonUniform() const = 0;
  // Test mode: a dispatch without local sizes is rounded up to whole
  // threadgroups of ChooseThreadgroups(nonUniform = false) instead of letting
  // the driver choose; kernels then see threads beyond their range.
  virtual void SetRoundUp(bool on) = 0;
};

// The first GPU or accelerator device of any platform, or a processor device
// when PELORIN_OPENCL_CPU=1; fills info. nullptr when there is none (no ICD,
// no platform, no device, no context or queue).
std::shared_ptr<OpenCLBridge> OpenOpenCL(DeviceInfo* info);

}  // namespace pelorin::cl
