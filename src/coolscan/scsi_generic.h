// The operating system's SCSI pass-through, as the SCSI-task transport
// (scsitask.h) uses it: list the SCSI devices, open one for exclusive use,
// run one command with its data phase and sense data, close it, and name a
// failure code. On Linux it is the SCSI generic driver: the sgN entries of
// /sys/class/scsi_generic and SG_IO on the /dev/sgN nodes.
//
// On Linux the sense data is what the device (or the host stack) sent, up
// to 32 bytes, so a FRU code in byte 18 really arrives.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::coolscan {

// One listed SCSI device.
struct ScsiNode {
  uint64_t id = 0;            // Linux: N of sgN
  int32_t type = -1;          // peripheral device type; -1 when unknown
  std::string vendor;         // at most 15 bytes
  std::string product;        // at most 31 bytes
  std::string interconnect;   // at most 47 bytes; Linux: "IEEE 1394" or "SCSI"
};

// The data phase of one command.
enum class ScsiDir { None = 0, Out = 1, In = 2 };

// The outcome of one command.
struct ScsiOutcome {
  int result = 0;                    // 0, or a code that Err names
  int status = 0;                    // SCSI status: 0 GOOD, 2 CHECK CONDITION
  uint64_t count = 0;                // bytes moved in the data phase
  std::array<uint8_t, 32> sense{};   // sense data; senseLen bytes are valid
  size_t senseLen = 0;
};

class ScsiGeneric {
 public:
  using Handle = int64_t;
  virtual ~ScsiGeneric() = default;

  // At most max devices, in the system's order.
  virtual std::vector<ScsiNode> List(int max) = 0;
  // Opens the device for exclusive use. Throws the user's error: "the
  // scanner is no longer connected", "claim scanner (is another scanning
  // program using it?): ..." and the like.
  virtual Handle Open(uint64_t id) = 0;
  // One command; buf is the data phase for dir Out or In, empty for None.
  virtual ScsiOutcome Exec(Handle h, std::span<const uint8_t> cdb, std::span<uint8_t> buf, ScsiDir dir,
                           uint32_t timeoutMs) = 0;
  virtual void Close(Handle h) = 0;
  // The text of a result code.
  virtual std::string Err(int result) = 0;
  // The largest data phase in bytes the adapter moves in one command, or 0
  // when unknown.
  virtual int MaxTransfer(Handle h) = 0;
};

// The system calls of the Linux layer, a seam for tests. Each returns what
// the call returns, or -errno on failure.
class SgSys {
 public:
  virtual ~SgSys() = default;
  virtual int Open(const std::string& path, int flags) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void Close(int fd) = 0;
};
// The real system calls.
SgSys& RealSgSys();

// Result codes of LinuxScsiGeneric beside errno values (positive): a host
// status, a driver status or a SCSI status that carried no sense.
int hostStatusCode(int host);
int driverStatusCode(int driver);
int scsiStatusCode(int status);

// ScsiGeneric on Linux: sysfs under sysRoot ("/sys"), nodes under devRoot
// ("/dev"), system calls through sys. sys must outlive it.
class LinuxScsiGeneric : public ScsiGeneric {
 public:
  explicit LinuxScsiGeneric(std::string sysRoot = "/sys", std::string devRoot = "/dev", SgSys& sys = RealSgSys());

  // The sgN entries in numeric order. Type from device/type, vendor and
  // product from device/vendor and device/model; the interconnect is
  // "IEEE 1394" when the device's resolved path passes through a FireWire
  // unit (a component fwN or fwN.M), else "SCSI".
  std::vector<ScsiNode> List(int max) override;
  // open(devRoot/sgN, O_RDWR | O_EXCL | O_NONBLOCK), then SG_GET_VERSION_NUM.
  Handle Open(uint64_t id) override;
  // One SG_IO.
  ScsiOutcome Exec(Handle h, std::span<const uint8_t> cdb, std::span<uint8_t> buf, ScsiDir dir,
                   uint32_t timeoutMs) override;
  void Close(Handle h) override;
  // strerror for errno values; "host status DID_TIME_OUT" and the like.
  std::string Err(int result) override;
  // BLKSECTGET on the node (bytes for sg).
  int MaxTransfer(Handle h) override;

 private:
  std::string sysRoot_;
  std::string devRoot_;
  SgSys& sys_;
};

// The process's SCSI generic layer.
ScsiGeneric& SystemScsiGeneric();

}  // namespace pelorin::coolscan
