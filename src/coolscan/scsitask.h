// Coolscans on FireWire or SCSI, through the system's SCSI pass-through
// (scsi_generic.h): the listing of Nikon scanners among the SCSI devices,
// the opening of one, and scsitaskDev, the Device over it.
//
// On Linux the sense data is what the device sent: FRU (byte 18) arrives
// when the device supplies it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coolscan/device.h"
#include "coolscan/found.h"
#include "coolscan/scsi_generic.h"

namespace pelorin::coolscan {

// The time-out of one command in milliseconds.
inline constexpr uint32_t kScsiTimeoutMs = 120000;

// The type-6 devices whose vendor is NIKON (trimmed, any case) and whose
// product (trimmed, upper case) begins with "LS-", of the first 32 listed.
std::vector<Found> scsitaskList(ScsiGeneric& sg);

// Opens the device of a "scsitask:N" (or bare "N") path. Throws "bad
// scanner path %q" and the layer's errors.
std::unique_ptr<Device> openSCSITask(ScsiGeneric& sg, const Found& found);

// The sense of a CHECK CONDITION from the bytes the device wrote: fixed
// format (0x70-0x7F) at the fixed positions, descriptor format (0x72,
// 0x73) as SPC lays it out. None for other response codes.
std::optional<Sense> parseSense(std::span<const uint8_t> sense);

// A Device on an opened SCSI device; it owns the handle. Exec and Close
// hold the mutex for their whole duration; sg must outlive it.
class scsitaskDev : public Device, public maxTransferDevice {
 public:
  scsitaskDev(ScsiGeneric& sg, ScsiGeneric::Handle h, std::string desc, int maxTransfer);
  ~scsitaskDev() override;

  // A CHECK CONDITION is a sense, never an error.
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override;
  std::string Transport() const override { return desc_; }
  // Releases the device; a second Close does nothing.
  void Close() override;
  // The adapter's per-command limit in bytes, 0 when unknown. Some
  // FireWire bridges and older SCSI adapters take less than 256 KiB.
  int MaxTransfer() const override { return max_; }

 private:
  ScsiGeneric& sg_;
  std::mutex mu_;  // held by Exec and Close; guards h_
  std::optional<ScsiGeneric::Handle> h_;
  std::string desc_;
  int max_;
};

}  // namespace pelorin::coolscan
