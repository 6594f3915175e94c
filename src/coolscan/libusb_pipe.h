// The bulk pipe to a USB Coolscan (or an Epson, which speaks its own
// protocol over it) through libusb: the first bulk IN and bulk OUT
// endpoints of the claimed interface, with the optional time-out and
// halt-clearing operations.
//
// USB access needs permission on the device node; on Linux that is a udev
// rule, and libsane1's hwdb and rules already cover the Coolscans
// 04b0:4000/4001/4002.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/time.h"
#include "coolscan/usb.h"
#include "usb/api.h"

namespace pelorin::coolscan {

// Every libusb failure as "<words>: <libusb's name for code>", e.g.
// "claim scanner: LIBUSB_ERROR_BUSY".
base::Error luError(usb::UsbApi& api, const std::string& words, int code);

// The time-out of every transfer after opening, in milliseconds.
inline constexpr uint32_t kPipeTimeoutMs = 120000;

// One opened and claimed interface. It owns the handle (Close releases the
// interface and closes it); api must outlive the pipe. Each operation holds
// the pipe's mutex for its whole duration, the wait for a transfer
// included, so a waiting Read delays a Close from another thread.
class libusbPipe : public BulkPipe, public TimeoutSetter, public PipeResetter {
 public:
  libusbPipe(usb::UsbApi& api, usb::Handle* h, int ifno, uint8_t in, uint8_t out, std::string serial);
  ~libusbPipe() override;

  // One transfer of the whole buffer. Bytes that moved are returned without
  // an error even when the transfer then timed out or failed; an error
  // comes only with 0 bytes. An empty buffer makes no transfer.
  PipeResult Read(std::span<uint8_t> buf) override;
  // Transfers until all is sent; a failure returns the count sent so far.
  PipeResult Write(std::span<const uint8_t> buf) override;
  // Whole milliseconds, rounded toward zero, at least 1 (libusb's 0 would
  // mean no limit). Never fails.
  void SetTimeout(base::Duration read, base::Duration write) override;
  // Clears a halt on IN, then on OUT; the first failure is thrown.
  void ResetPipes() override;
  // Releases the interface and closes the handle; a second Close does
  // nothing. Never fails.
  void Close() override;

  // The device's serial number, trimmed and upper case, or "".
  const std::string& Serial() const { return serial_; }
  // The time-outs in milliseconds (for tests).
  uint32_t ReadTimeout() const;
  uint32_t WriteTimeout() const;

 private:
  usb::UsbApi& api_;
  mutable std::mutex mu_;  // held by every operation; guards everything below
  usb::Handle* h_;
  int ifno_;
  uint8_t in_;
  uint8_t out_;
  uint32_t rto_ = kPipeTimeoutMs;
  uint32_t wto_ = kPipeTimeoutMs;
  std::string serial_;
  bool closed_ = false;
};

}  // namespace pelorin::coolscan
