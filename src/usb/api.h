// The one façade over libusb-1.0 that every USB driver of the program uses
// (scanners and cameras). Each method is one libusb call with libusb's own
// meaning, arguments and result codes, so a driver reads like libusb code;
// the real implementation forwards to the library and the fake
// (usb/testing/fake.h) serves devices that tests describe.
//
// Later drivers add the calls they need here, once, to UsbApi, the real
// forwarding and the fake.
//
// Handles (Context, Device, Handle) are opaque: only the implementation that
// made them looks inside. Lifetimes are libusb's: a Device lives while it is
// referenced (by a device list or by RefDevice), a Handle from Open until
// Close, a ConfigDescriptor until FreeConfigDescriptor.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelorin::usb {

struct Context;
struct Device;
struct Handle;

// libusb's result codes (enum libusb_error); the real implementation checks
// at compile time that they match the library's. Their names come from
// ErrorName, i.e. from libusb itself.
inline constexpr int kSuccess = 0;
inline constexpr int kErrorIO = -1;
inline constexpr int kErrorInvalidParam = -2;
inline constexpr int kErrorAccess = -3;
inline constexpr int kErrorNoDevice = -4;
inline constexpr int kErrorNotFound = -5;
inline constexpr int kErrorBusy = -6;
inline constexpr int kErrorTimeout = -7;
inline constexpr int kErrorOverflow = -8;
inline constexpr int kErrorPipe = -9;
inline constexpr int kErrorInterrupted = -10;
inline constexpr int kErrorNoMem = -11;
inline constexpr int kErrorNotSupported = -12;
inline constexpr int kErrorOther = -99;

// Endpoint address bit 7: the direction device to host.
inline constexpr uint8_t kEndpointIn = 0x80;
// The transfer type in the low two bits of an endpoint's attributes.
inline constexpr uint8_t kTransferTypeMask = 0x03;
inline constexpr uint8_t kTransferTypeBulk = 0x02;

// The standard device descriptor (USB 2.0, 9.6.1), field by field.
struct DeviceDescriptor {
  uint8_t bLength = 0;
  uint8_t bDescriptorType = 0;
  uint16_t bcdUSB = 0;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubClass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bMaxPacketSize0 = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  uint8_t bNumConfigurations = 0;
};

// A configuration descriptor tree, as libusb parses it: interfaces, each
// with its alternate settings, each with its endpoints. The vectors hold
// exactly what the device described; any of them may be empty.
struct EndpointDescriptor {
  uint8_t bEndpointAddress = 0;
  uint8_t bmAttributes = 0;
  uint16_t wMaxPacketSize = 0;
  uint8_t bInterval = 0;
};
struct InterfaceDescriptor {  // one alternate setting
  uint8_t bInterfaceNumber = 0;
  uint8_t bAlternateSetting = 0;
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubClass = 0;
  uint8_t bInterfaceProtocol = 0;
  uint8_t iInterface = 0;
  std::vector<EndpointDescriptor> endpoints;
};
struct Interface {
  std::vector<InterfaceDescriptor> altsettings;
};
struct ConfigDescriptor {
  uint8_t bConfigurationValue = 0;
  uint8_t iConfiguration = 0;
  uint8_t bmAttributes = 0;
  uint8_t MaxPower = 0;
  std::vector<Interface> interfaces;
};

class UsbApi {
 public:
  virtual ~UsbApi() = default;

  // libusb_init: 0 and *ctx set, or an error code.
  virtual int Init(Context** ctx) = 0;
  // libusb_get_device_list: the number of devices in *list (each referenced
  // once by the list), or a negative error code.
  virtual ssize_t GetDeviceList(Context* ctx, Device*** list) = 0;
  // libusb_free_device_list; unrefDevices 1 drops the list's references.
  virtual void FreeDeviceList(Device** list, int unrefDevices) = 0;
  // libusb_get_device_descriptor: 0 and *desc filled, or an error code.
  virtual int GetDeviceDescriptor(Device* dev, DeviceDescriptor* desc) = 0;
  // libusb_get_bus_number.
  virtual uint8_t GetBusNumber(Device* dev) = 0;
  // libusb_get_device_address: the device's address on its bus.
  virtual uint8_t GetDeviceAddress(Device* dev) = 0;
  // libusb_get_port_numbers: the count written to ports (at most len), or a
  // negative error code (kErrorOverflow when len is too small).
  virtual int GetPortNumbers(Device* dev, uint8_t* ports, int len) = 0;
  // libusb_ref_device / libusb_unref_device.
  virtual Device* RefDevice(Device* dev) = 0;
  virtual void UnrefDevice(Device* dev) = 0;
  // libusb_get_active_config_descriptor / libusb_get_config_descriptor: 0
  // and *config set (free it with FreeConfigDescriptor), or an error code.
  virtual int GetActiveConfigDescriptor(Device* dev, ConfigDescriptor** config) = 0;
  virtual int GetConfigDescriptor(Device* dev, uint8_t index, ConfigDescriptor** config) = 0;
  virtual void FreeConfigDescriptor(ConfigDescriptor* config) = 0;
  // libusb_open: 0 and *handle set, or an error code.
  virtual int Open(Device* dev, Handle** handle) = 0;
  // libusb_close.
  virtual void Close(Handle* handle) = 0;
  // libusb_set_auto_detach_kernel_driver.
  virtual int SetAutoDetachKernelDriver(Handle* handle, int enable) = 0;
  // libusb_claim_interface / libusb_release_interface.
  virtual int ClaimInterface(Handle* handle, int interfaceNumber) = 0;
  virtual int ReleaseInterface(Handle* handle, int interfaceNumber) = 0;
  // libusb_get_string_descriptor_ascii: the number of bytes written to data
  // (at most length), or a negative error code.
  virtual int GetStringDescriptorAscii(Handle* handle, uint8_t index, unsigned char* data, int length) = 0;
  // libusb_bulk_transfer: 0 or an error code; *transferred is the count
  // that moved in every case. timeoutMs 0 means no limit.
  virtual int BulkTransfer(Handle* handle, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                           unsigned int timeoutMs) = 0;
  // libusb_clear_halt.
  virtual int ClearHalt(Handle* handle, uint8_t endpoint) = 0;
  // libusb_error_name: "LIBUSB_ERROR_TIMEOUT" and so on.
  virtual std::string ErrorName(int code) = 0;
};

// The process's real libusb. Lives for the whole process.
UsbApi& Libusb();

// libusb_error_name of the linked library, for every implementation.
std::string LibusbErrorName(int code);

// A libusb context made on first use, once, and never released; the outcome
// of Init (the context or its error code) is kept and every later Get
// returns it. A driver family keeps one (scanners, cameras). Thread-safe.
// The api must outlive it.
class OnceContext {
 public:
  explicit OnceContext(UsbApi& api) : api_(api) {}
  struct Outcome {
    Context* ctx = nullptr;
    int code = kSuccess;  // Init's result; ctx is valid only when 0
  };
  Outcome Get();

 private:
  UsbApi& api_;
  std::once_flag once_;
  Outcome outcome_;
};

}  // namespace pelorin::usb
