// PTP over USB: transactions as PTP USB containers on the bulk pipes of a
// still-image interface (class 6), the camera list, and opening a camera as
// a Transport. Every libusb call goes through usb::UsbApi; the camera side
// keeps its own libusb context (made once, its outcome kept for the life of
// the process).
//
// The PTP USB container (little-endian):
//   0 u32 length (header included)   4 u16 type: 1 command, 2 data, 3 response, 4 event
//   6 u16 operation or response code 8 u32 transaction id
//   12 parameters (u32 each) or data
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "ptp/ptp.h"
#include "usb/api.h"

namespace pelorin::ptp {

// Every bulk transfer waits at most this long.
inline constexpr unsigned int kUSBTimeoutMs = 20000;
// One read request, and the transport's receive buffer.
inline constexpr size_t kUSBReadSize = 4 << 20;
// At most this much is reserved ahead from a data container's length field;
// the rest grows as bytes arrive.
inline constexpr size_t kUSBReserveMax = 64 << 20;
// A data container longer than this is refused before anything is read.
inline constexpr uint64_t kUSBMaxData = 1ull << 30;

// A bulk byte pipe. Failures throw.
class bulkPipe {
 public:
  virtual ~bulkPipe() = default;
  // One bulk IN transfer into buf: the count read.
  virtual size_t BulkRead(std::span<uint8_t> buf) = 0;
  // One bulk OUT transfer: the count written; an empty span sends a
  // zero-length packet.
  virtual size_t BulkWrite(std::span<const uint8_t> data) = 0;
  virtual void Close() = 0;
  // wMaxPacketSize of the OUT endpoint.
  virtual int MaxPacket() = 0;
};

// PTP transactions over a bulk pipe, which it owns. One transaction at a
// time (its mutex); the first uses transaction id 1.
class usbTransport : public Transport, public tidReporter {
 public:
  explicit usbTransport(std::unique_ptr<bulkPipe> pipe);
  void Close() override;
  bool ManagesSession() override { return false; }
  Reply Transact(uint16_t op, const std::vector<uint32_t>& params,
                 const std::optional<std::vector<uint8_t>>& dataOut, bool wantData) override;
  uint32_t LastTransactionID() override;

 private:
  void writeAll(std::span<const uint8_t> b);

  std::mutex mu_;                   // held for each transaction; guards tid_ and buf_
  std::unique_ptr<bulkPipe> pipe_;
  uint32_t tid_ = 0;                // the last id used
  std::vector<uint8_t> buf_;        // receive buffer, kUSBReadSize
};

// One camera on the bus. JSON keys are the field names.
struct USBDevice {
  std::string ID;            // "%d-%d": bus number and device address
  std::string Name;          // product string, or "PTP camera"
  std::string Manufacturer;  // "Canon" for vendor 0x04A9, else empty
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;

  bool operator==(const USBDevice&) const = default;
  static const base::json::Record<USBDevice>& JSONRecord();
};

// The still-image interface of a device.
struct ptpIntfInfo {
  int ifno = 0;
  uint8_t epIn = 0;
  uint8_t epOut = 0;
  int maxPkt = 0;  // wMaxPacketSize of the bulk OUT endpoint
};

// The camera side of USB over one UsbApi (which must outlive it and every
// transport it opens), with its own libusb context. Thread-safe.
class USBCameras {
 public:
  explicit USBCameras(usb::UsbApi& api);
  // Devices with a still-image interface, in libusb's order. Throws
  // "libusb: <name>" when libusb could not start, "libusb: device list
  // error %d".
  std::vector<USBDevice> ListUSB();
  // Opens and claims the camera with this ID.
  std::shared_ptr<Transport> OpenUSB(const std::string& id);

  // Steps, open for tests.
  // The first alternate setting of class 6 with a bulk IN and a bulk OUT
  // endpoint; false when there is none.
  bool ptpIntf(usb::Device* dev, ptpIntfInfo& out);
  std::string devID(usb::Device* dev);

 private:
  usb::Context* lctx();

  usb::UsbApi& api_;
  usb::OnceContext ctx_;
};

// The process's cameras on the real libusb.
USBCameras& SystemUSBCameras();
std::vector<USBDevice> ListUSB();
std::shared_ptr<Transport> OpenUSB(const std::string& id);

// The libusb pipe of an opened camera: it owns the handle and the claimed
// interface; Close releases both. api must outlive it.
std::unique_ptr<bulkPipe> NewLibusbPipe(usb::UsbApi& api, usb::Handle* h, const ptpIntfInfo& intf);

}  // namespace pelorin::ptp
