// The one seam through which every Coolscan is driven: USB framing, the
// operating system's SCSI service, the command-level simulator and the
// firmware emulator all implement Device; the scanner layer sees nothing
// else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "coolscan/sense.h"

namespace pelorin::coolscan {

// The outcome of one command. err is set only when the transport failed
// (the exchange could not be completed); sense is then all zero. Otherwise
// sense is the status: Key 0 GOOD, anything else CHECK CONDITION. count is
// the number of bytes received into the data-in buffer, valid in both cases
// (0 for data-out commands and commands without data).
//
// The error is a value here, not thrown, because a transport failure comes
// with the count of data bytes that did arrive.
struct ExecResult {
  int count = 0;
  Sense sense;
  std::optional<base::Error> err;
};

class Device {
 public:
  virtual ~Device() = default;
  // Releases the transport. Called once, last; throws on failure.
  virtual void Close() = 0;
  // Runs one SCSI command to completion. The CDB is sent exactly as given (6
  // or 10 bytes); at most one of out and in is non-empty. Never called
  // concurrently on one device: the caller serialises. The spans are only
  // used during the call.
  virtual ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) = 0;
  // A description of the link for the user ("USB").
  virtual std::string Transport() const = 0;
};

// Optional capability: the unit's serial number as the transport learned
// it, "" when unknown. Found with dynamic_cast.
class serialDevice {
 public:
  virtual ~serialDevice() = default;
  virtual std::string Serial() const = 0;
};

// Optional capability: the largest data phase in bytes the transport moves
// in one command. Found with dynamic_cast; the SCSI generic transport
// (scsitask.h) offers it.
class maxTransferDevice {
 public:
  virtual ~maxTransferDevice() = default;
  virtual int MaxTransfer() const = 0;
};

}  // namespace pelorin::coolscan
