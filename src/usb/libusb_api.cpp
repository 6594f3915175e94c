// UsbApi over the real libusb-1.0: every method is the libusb call of the
// same name; descriptor trees are copied into our value types and libusb's
// own copy is freed at once.
#include <libusb.h>

#include <memory>

#include "usb/api.h"

namespace pelorin::usb {

// The methods below return libusb's codes without translating them, so the constants must have the
// same values. A difference stops the build here instead of making drivers misread errors at run
// time.
static_assert(kSuccess == LIBUSB_SUCCESS);
static_assert(kErrorIO == LIBUSB_ERROR_IO);
static_assert(kErrorInvalidParam == LIBUSB_ERROR_INVALID_PARAM);
static_assert(kErrorAccess == LIBUSB_ERROR_ACCESS);
static_assert(kErrorNoDevice == LIBUSB_ERROR_NO_DEVICE);
static_assert(kErrorNotFound == LIBUSB_ERROR_NOT_FOUND);
static_assert(kErrorBusy == LIBUSB_ERROR_BUSY);
static_assert(kErrorTimeout == LIBUSB_ERROR_TIMEOUT);
static_assert(kErrorOverflow == LIBUSB_ERROR_OVERFLOW);
static_assert(kErrorPipe == LIBUSB_ERROR_PIPE);
static_assert(kErrorInterrupted == LIBUSB_ERROR_INTERRUPTED);
static_assert(kErrorNoMem == LIBUSB_ERROR_NO_MEM);
static_assert(kErrorNotSupported == LIBUSB_ERROR_NOT_SUPPORTED);
static_assert(kErrorOther == LIBUSB_ERROR_OTHER);
static_assert(kEndpointIn == LIBUSB_ENDPOINT_IN);
static_assert(kTransferTypeBulk == LIBUSB_TRANSFER_TYPE_BULK);

namespace {

// The opaque types are only labels for libusb's own pointers. These helpers change the pointer
// type and nothing else: no object is made, and no reference is taken or dropped.
libusb_context* C(Context* c) { return reinterpret_cast<libusb_context*>(c); }
libusb_device* D(Device* d) { return reinterpret_cast<libusb_device*>(d); }
// The opposite direction under the same name; the argument's type picks the overload.
Device* D(libusb_device* d) { return reinterpret_cast<Device*>(d); }
libusb_device_handle* H(Handle* h) { return reinterpret_cast<libusb_device_handle*>(h); }

// Makes a deep copy of the fields our types have, so the result holds no pointer into libusb's
// tree and stays valid after that tree is freed. Ownership goes to the caller.
std::unique_ptr<ConfigDescriptor> copyConfig(const libusb_config_descriptor& c) {
  auto out = std::make_unique<ConfigDescriptor>();
  out->bConfigurationValue = c.bConfigurationValue;
  out->iConfiguration = c.iConfiguration;
  out->bmAttributes = c.bmAttributes;
  out->MaxPower = c.MaxPower;
  // The descriptor's own counts bound the three nested loops. A count of 0 leaves the matching
  // vector empty.
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface& intf = c.interface[i];
    // The reference stays valid while it is used, because nothing more is added to this vector
    // until the next round. The same holds for oa below.
    Interface& oi = out->interfaces.emplace_back();
    for (int a = 0; a < intf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = intf.altsetting[a];
      InterfaceDescriptor& oa = oi.altsettings.emplace_back();
      oa.bInterfaceNumber = alt.bInterfaceNumber;
      oa.bAlternateSetting = alt.bAlternateSetting;
      oa.bInterfaceClass = alt.bInterfaceClass;
      oa.bInterfaceSubClass = alt.bInterfaceSubClass;
      oa.bInterfaceProtocol = alt.bInterfaceProtocol;
      oa.iInterface = alt.iInterface;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        oa.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize, ep.bInterval});
      }
    }
  }
  return out;
}

// Turns a libusb result into the caller's copy. On an error the code is returned, c isn't touched
// and *out keeps its old value. On success *out receives a raw pointer that the caller must hand
// to FreeConfigDescriptor.
int takeConfig(int rc, libusb_config_descriptor* c, ConfigDescriptor** out) {
  if (rc != LIBUSB_SUCCESS) return rc;
  // Frees libusb's tree when the function ends, even if copying throws for lack of memory.
  const std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> own(
      c, libusb_free_config_descriptor);
  *out = copyConfig(*c).release();
  return rc;
}

// Holds no data of its own; all state lives in libusb behind the pointers passed in, so one
// instance can serve the whole process.
class RealApi : public UsbApi {
 public:
  int Init(Context** ctx) override {
    // Filled through a local so that *ctx changes only on success. GetDeviceList and Open follow
    // the same pattern.
    libusb_context* c = nullptr;
    const int rc = libusb_init(&c);
    if (rc == LIBUSB_SUCCESS) *ctx = reinterpret_cast<Context*>(c);
    return rc;
  }
  ssize_t GetDeviceList(Context* ctx, Device*** list) override {
    libusb_device** l = nullptr;
    const ssize_t n = libusb_get_device_list(C(ctx), &l);
    // The array is libusb's own, seen through another pointer type, and not a copy. It must go
    // back through FreeDeviceList, even when n is 0.
    if (n >= 0) *list = reinterpret_cast<Device**>(l);
    return n;
  }
  void FreeDeviceList(Device** list, int unrefDevices) override {
    libusb_free_device_list(reinterpret_cast<libusb_device**>(list), unrefDevices);
  }
  int GetDeviceDescriptor(Device* dev, DeviceDescriptor* desc) override {
    libusb_device_descriptor d{};
    const int rc = libusb_get_device_descriptor(D(dev), &d);
    // Returns before the assignment below, so a failed read leaves the caller's descriptor as it
    // was.
    if (rc != LIBUSB_SUCCESS) return rc;
    *desc = {d.bLength,  d.bDescriptorType, d.bcdUSB,    d.bDeviceClass,  d.bDeviceSubClass,
             d.bDeviceProtocol, d.bMaxPacketSize0, d.idVendor, d.idProduct, d.bcdDevice,
             d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations};
    return rc;
  }
  uint8_t GetBusNumber(Device* dev) override { return libusb_get_bus_number(D(dev)); }
  uint8_t GetDeviceAddress(Device* dev) override { return libusb_get_device_address(D(dev)); }
  int GetPortNumbers(Device* dev, uint8_t* ports, int len) override {
    return libusb_get_port_numbers(D(dev), ports, len);
  }
  // The extra reference keeps the device alive after its list is freed, and each one needs a
  // matching UnrefDevice.
  Device* RefDevice(Device* dev) override { return D(libusb_ref_device(D(dev))); }
  void UnrefDevice(Device* dev) override { libusb_unref_device(D(dev)); }
  int GetActiveConfigDescriptor(Device* dev, ConfigDescriptor** config) override {
    libusb_config_descriptor* c = nullptr;
    return takeConfig(libusb_get_active_config_descriptor(D(dev), &c), c, config);
  }
  int GetConfigDescriptor(Device* dev, uint8_t index, ConfigDescriptor** config) override {
    libusb_config_descriptor* c = nullptr;
    return takeConfig(libusb_get_config_descriptor(D(dev), index, &c), c, config);
  }
  // Plain delete is right because the tree was made by copyConfig with make_unique; libusb's free
  // function must not be given this pointer.
  void FreeConfigDescriptor(ConfigDescriptor* config) override { delete config; }
  int Open(Device* dev, Handle** handle) override {
    libusb_device_handle* h = nullptr;
    const int rc = libusb_open(D(dev), &h);
    if (rc == LIBUSB_SUCCESS) *handle = reinterpret_cast<Handle*>(h);
    return rc;
  }
  void Close(Handle* handle) override { libusb_close(H(handle)); }
  int SetAutoDetachKernelDriver(Handle* handle, int enable) override {
    return libusb_set_auto_detach_kernel_driver(H(handle), enable);
  }
  int ClaimInterface(Handle* handle, int interfaceNumber) override {
    return libusb_claim_interface(H(handle), interfaceNumber);
  }
  int ReleaseInterface(Handle* handle, int interfaceNumber) override {
    return libusb_release_interface(H(handle), interfaceNumber);
  }
  int GetStringDescriptorAscii(Handle* handle, uint8_t index, unsigned char* data, int length) override {
    return libusb_get_string_descriptor_ascii(H(handle), index, data, length);
  }
  // One call, with no retry or splitting. The count reaches the caller even with an error code, so
  // a driver can keep the bytes that arrived before a timeout.
  int BulkTransfer(Handle* handle, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                   unsigned int timeoutMs) override {
    return libusb_bulk_transfer(H(handle), endpoint, data, length, transferred, timeoutMs);
  }
  int ClearHalt(Handle* handle, uint8_t endpoint) override { return libusb_clear_halt(H(handle), endpoint); }
  std::string ErrorName(int code) override { return LibusbErrorName(code); }
};

}  // namespace

UsbApi& Libusb() {
  // Made on the first call; the language guarantees that threads arriving together still get one
  // object.
  static RealApi api;
  return api;
}

// Copies libusb's constant text into a string. Codes the library doesn't know also get a text, so
// the conversion never meets a null pointer.
std::string LibusbErrorName(int code) { return libusb_error_name(code); }

OnceContext::Outcome OnceContext::Get() {
  // Threads that arrive during the first call wait for it to finish. That is why outcome_ can be
  // read below without a lock: it is written once, before any caller gets past this point.
  std::call_once(once_, [this] {
    Context* c = nullptr;
    const int rc = api_.Init(&c);
    // On failure the pointer is set to null whatever Init left in c, so ctx is never set beside an
    // error code. The failure is kept too, and Init isn't tried again.
    outcome_ = rc == kSuccess ? Outcome{c, rc} : Outcome{nullptr, rc};
  });
  return outcome_;
}

}  // namespace pelorin::usb
