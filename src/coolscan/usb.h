// The USB framing of Coolscan commands: the host writes the CDB, asks which
// phase comes next (the byte 0xD0), moves the data in the direction the
// scanner names and reads an 8-byte status block that carries the sense.
//
// BulkPipe is the raw channel under it: the libusb pipe to a real scanner,
// the simulator pipe (simpipe.h) or the emulated USB port. NewUSBDevice
// turns any pipe into a Device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "coolscan/device.h"

namespace pelorin::coolscan {

// The phase byte exchange: the host's query, and the scanner's answers
// naming the next phase.
inline constexpr uint8_t phaseQuery = 0xD0;
inline constexpr uint8_t phaseRefused = 0x00;  // the command was not taken
inline constexpr uint8_t phaseNone = 0x01;     // no data phase: status next
inline constexpr uint8_t phaseDataOut = 0x02;
inline constexpr uint8_t phaseDataIn = 0x03;

// The outcome of one receive or send: count bytes moved, and err set when
// the channel failed (some bytes may have moved all the same).
struct PipeResult {
  int count = 0;
  std::optional<base::Error> err;
};

class BulkPipe {
 public:
  virtual ~BulkPipe() = default;
  // Releases the channel; afterwards Read and Write fail. Throws on failure.
  virtual void Close() = 0;
  // One receive of at most buf.size() bytes. A count that is not a multiple
  // of 64 ends the device's transfer (a short USB packet); 0 without error
  // means nothing arrived.
  virtual PipeResult Read(std::span<uint8_t> buf) = 0;
  // Sends bytes; the count is how many were accepted.
  virtual PipeResult Write(std::span<const uint8_t> buf) = 0;
};

// Optional pipe capabilities, each found with dynamic_cast; only the libusb
// pipe offers them.
class TimeoutSetter {
 public:
  virtual ~TimeoutSetter() = default;
  // The time-outs of later receives and sends. Throws on failure.
  virtual void SetTimeout(base::Duration read, base::Duration write) = 0;
};
class PipeResetter {
 public:
  virtual ~PipeResetter() = default;
  // Clears a halt on both bulk endpoints. Throws on failure.
  virtual void ResetPipes() = 0;
};

// A Device over a bulk pipe. It owns the pipe (Close closes it) and keeps no
// state between commands; it holds no lock, so one thread at a time.
class usbDevice : public Device, public serialDevice {
 public:
  // desc: "USB" for a listed scanner, "USB (simulated LS-40)", or
  // "emulated USB (<model> firmware)"; serial: trimmed, upper case, or "".
  usbDevice(std::unique_ptr<BulkPipe> p, std::string desc, std::string serial = "");

  void Close() override;
  // Every failure comes with an all-zero sense and the data-in count so far.
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override;
  std::string Transport() const override { return desc_; }
  std::string Serial() const override { return serial_; }

 private:
  void writeAll(std::span<const uint8_t> bytes);
  // Both return the count so far and the error that ended them, if any.
  PipeResult readFull(std::span<uint8_t> buf);
  PipeResult readAll(std::span<uint8_t> buf);
  PipeResult readLoop(std::span<uint8_t> buf, bool shortPacket);
  uint8_t phase();

  std::unique_ptr<BulkPipe> p_;
  std::string desc_;
  std::string serial_;
};

// A usbDevice over pipe with that description and no serial number.
std::unique_ptr<Device> NewUSBDevice(std::unique_ptr<BulkPipe> pipe, std::string description);

}  // namespace pelorin::coolscan
