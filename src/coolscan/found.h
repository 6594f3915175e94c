// Finding and opening Coolscans (and, for the Epson driver, any USB device
// of a vendor): USB devices through libusb, FireWire and SCSI ones through
// the system's SCSI pass-through (scsitask.h). Each is described by a Found
// record whose path opens it again.
//
// USB access needs permission on the device node; on Linux that is a udev
// rule, and libsane1's hwdb and rules already cover the Coolscans
// 04b0:4000/4001/4002.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_fwd.h"
#include "coolscan/device.h"
#include "coolscan/libusb_pipe.h"
#include "coolscan/usb.h"
#include "usb/api.h"

namespace pelorin::coolscan {

class ScsiGeneric;

// One listed scanner.
struct Found {
  // "usb:%04x:%04x@BUS.PORT.PORT" (ids in lower-case hex, numbers in
  // decimal, at most 8 ports from the root), or "scsitask:%d". It names the
  // place the device is plugged in.
  std::string Path;
  std::string Kind;  // "libusb" or "scsitask"
  // The opened Device's Transport(): "USB", "pid:%04x USB", or "FireWire
  // (<product>)" / "SCSI (<product>)".
  std::string Desc;

  bool operator==(const Found&) const = default;
  static const base::json::Record<Found>& JSONRecord();
};

// The scanner transports over one USB API and one SCSI pass-through, with
// the scanner side's own libusb context (made once, its outcome kept; the
// camera side keeps another). api and sg must outlive it and every pipe and
// device it opens. Thread-safe.
class Transports {
 public:
  Transports(usb::UsbApi& api, ScsiGeneric& sg);

  // The attached Coolscans: USB ones (04b0:4000, 4001, 4002) in libusb's
  // order, then the SCSI ones. Enumeration failures leave records out.
  std::vector<Found> List();
  // The USB devices of vendor whose product id is in products, in libusb's
  // order; a product listed twice gives two records. Never fails.
  std::vector<Found> ListUSB(uint16_t vendor, std::span<const uint16_t> products);
  // Opens a listed scanner as a Device. A USB one is drained first of what
  // an earlier session left in it. Throws.
  std::unique_ptr<Device> OpenFound(const Found& found);
  // The bare pipe of a USB record (no draining, 120 s time-outs). Throws.
  std::unique_ptr<libusbPipe> OpenPipe(const Found& found);

  // The steps, open for tests.
  // The context, or "libusb: <name>" for ever when it could not be made.
  usb::Context* lctx();
  // Calls visit(device, vendor, product, path) for each device in libusb's
  // order until it answers false. Throws the context's or the list's error.
  void eachUSB(const std::function<bool(usb::Device*, uint16_t, uint16_t, const std::string&)>& visit);
  std::string usbLocation(usb::Device* dev, uint16_t vendor, uint16_t product);
  // (interface number, IN address, OUT address) of the first alternate
  // setting with a bulk IN and a bulk OUT endpoint. Throws.
  std::tuple<int, uint8_t, uint8_t> bulkInterface(usb::Device* dev);
  std::unique_ptr<libusbPipe> openLibusb(const std::string& path);

 private:
  usb::UsbApi& api_;
  ScsiGeneric& sg_;
  usb::OnceContext ctx_;
};

// Upper case as Go's strings.ToUpper gives it for the texts devices send
// (serial numbers, product names): ASCII letters raised, other characters
// kept, bytes that are not UTF-8 replaced by U+FFFD.
std::string upperText(std::string_view s);

// The process's transports: real libusb and the system's SCSI layer.
Transports& SystemTransports();

// The same four operations on SystemTransports().
std::vector<Found> List();
std::vector<Found> ListUSB(uint16_t vendor, std::span<const uint16_t> products);
std::unique_ptr<Device> OpenFound(const Found& found);
std::unique_ptr<BulkPipe> OpenPipe(const Found& found);

}  // namespace pelorin::coolscan
