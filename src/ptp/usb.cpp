/*
 * Runs PTP operations as byte containers over a bulk pipe, and finds and opens cameras through
 * libusb to supply that pipe. OpenUSB looks up the device, claims its class 6 interface and wraps
 * the handle in a libusbPipe owned by a usbTransport. Transact then holds one mutex while it
 * writes the command, writes any outgoing data and reads until a response container arrives.
 * Failures at either level leave as exceptions, so code that holds a device list, handle or
 * descriptor must release it on its way out.
 */
#include "ptp/usb.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace pelorin::ptp {

namespace {

constexpr uint16_t kContainerCommand = 1;
constexpr uint16_t kContainerData = 2;
constexpr uint16_t kContainerResponse = 3;
constexpr size_t kHeader = 12;

void putHeader(std::vector<uint8_t>& b, uint32_t length, uint16_t type, uint16_t code, uint32_t tid) {
  // Appends the low n bytes of v, lowest first, so code 0x1002 goes out as 02 10 whatever the
  // host's byte order.
  auto put = [&b](uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(length, 4);
  put(type, 2);
  put(code, 2);
  put(tid, 4);
}

}  // namespace

usbTransport::usbTransport(std::unique_ptr<bulkPipe> pipe) : pipe_(std::move(pipe)), buf_(kUSBReadSize) {}

void usbTransport::Close() { pipe_->Close(); }

// Takes the transaction mutex, so a call made during Transact waits until that transaction ends.
uint32_t usbTransport::LastTransactionID() {
  std::lock_guard lock(mu_);
  return tid_;
}

// A pipe may take fewer bytes than offered, so the rest is offered again. The min keeps subspan
// within range if a pipe reports more than it was given.
void usbTransport::writeAll(std::span<const uint8_t> b) {
  while (!b.empty()) {
    size_t n = pipe_->BulkWrite(b);
    b = b.subspan(std::min(n, b.size()));
  }
}

Reply usbTransport::Transact(uint16_t op, const std::vector<uint32_t>& params,
                             const std::optional<std::vector<uint8_t>>& dataOut, bool /*wantData*/) {
  std::lock_guard lock(mu_);
  // Taken under the lock; the command and its data container both carry this one id.
  const uint32_t tid = ++tid_;  // wraps at 2^32

  std::vector<uint8_t> cmd;
  putHeader(cmd, static_cast<uint32_t>(kHeader + 4 * params.size()), kContainerCommand, op, tid);
  for (uint32_t p : params) {
    for (int i = 0; i < 4; i++) cmd.push_back(static_cast<uint8_t>(p >> (8 * i)));
  }
  writeAll(cmd);

  // An engaged but empty vector still sends a data container, just the 12 header bytes; only
  // nullopt skips the phase.
  if (dataOut) {
    const uint64_t length = kHeader + dataOut->size();
    std::vector<uint8_t> c;
    c.reserve(length);
    putHeader(c, static_cast<uint32_t>(length), kContainerData, op, tid);
    c.insert(c.end(), dataOut->begin(), dataOut->end());
    writeAll(c);
    // A container that ends on a packet boundary needs a zero-length
    // packet so the device sees where it ends.
    const int mp = pipe_->MaxPacket();
    // For example, 500 bytes of data plus the 12-byte header make 512, which exactly fills one
    // 512-byte packet, so the empty write follows. It bypasses writeAll, which sends nothing for
    // an empty span.
    if (mp > 0 && length % static_cast<uint64_t>(mp) == 0) pipe_->BulkWrite({});
  }

  std::optional<std::vector<uint8_t>> data;
  for (;;) {
    const size_t n = pipe_->BulkRead(buf_);
    if (n == 0) continue;  // a zero-length packet after a data phase
    if (n < kHeader) throw base::Errorf("ptp/usb: short container (%d bytes)", n);
    const uint32_t length = base::LE32(buf_, 0);
    const uint16_t type = base::LE16(buf_, 4);
    if (type == kContainerData) {
      // The length field is the device's word: refuse absurd ones before
      // anything is allocated, reserve a bounded amount and grow as bytes
      // arrive.
      if (length < kHeader || length - kHeader > kUSBMaxData) {
        throw base::Errorf("ptp/usb: bad data length %d", length);
      }
      // Cannot wrap, because lengths below the header size were refused above.
      const size_t size = length - kHeader;
      std::vector<uint8_t> d;
      d.reserve(std::min(size, kUSBReserveMax));
      // The first read holds the header and the start of the data. For 10 MiB of data, a full 4
      // MiB read yields 4194292 bytes here, and the loop below then asks for 4194304 and 2097164.
      const size_t first = std::min(n - kHeader, size);
      d.insert(d.end(), buf_.begin() + kHeader, buf_.begin() + static_cast<std::ptrdiff_t>(kHeader + first));
      while (d.size() < size) {
        const size_t want = std::min(size - d.size(), kUSBReadSize);
        // Capacity grows fourfold but never past size: 100 MiB of data starts with 64 MiB reserved
        // and moves once, to 100 MiB.
        if (d.capacity() < d.size() + want) d.reserve(std::min(size, std::max(d.capacity() * 4, d.size() + want)));
        const size_t at = d.size();
        // The vector is extended first so the pipe can write straight into it; the resize after
        // the read cuts off whatever was not filled.
        d.resize(at + want);
        const size_t got = pipe_->BulkRead(std::span<uint8_t>(d).subspan(at, want));
        d.resize(at + std::min(got, want));
        if (got == 0) break;  // the device ended the phase early
      }
      data = std::move(d);  // a second data container replaces the first
      continue;
    }
    if (type == kContainerResponse) {
      Reply r;
      r.Resp.Code = base::LE16(buf_, 6);
      // Bounded both by the bytes received and by the container's own length, so stale bytes in
      // buf_ are never read as parameters. A length of 20 gives two, at offsets 12 and 16.
      for (size_t off = kHeader; off + 4 <= n && off + 4 <= length; off += 4) {
        r.Resp.Params.push_back(base::LE32(buf_, off));
      }
      // Stays nullopt when no data container came, which differs from one that came with no bytes.
      r.Data = std::move(data);
      return r;
    }
    // Events and anything else on the bulk pipe are skipped.
  }
}

const base::json::Record<USBDevice>& USBDevice::JSONRecord() {
  static const base::json::Record<USBDevice> r("USBDevice", {
                                                               base::json::Field("ID", &USBDevice::ID),
                                                               base::json::Field("Name", &USBDevice::Name),
                                                               base::json::Field("Manufacturer", &USBDevice::Manufacturer),
                                                               base::json::Field("VendorID", &USBDevice::VendorID),
                                                               base::json::Field("ProductID", &USBDevice::ProductID),
                                                           });
  return r;
}

namespace {

class libusbPipe : public bulkPipe {
 public:
  libusbPipe(usb::UsbApi& api, usb::Handle* h, const ptpIntfInfo& intf) : api_(api), h_(h), intf_(intf) {}
  ~libusbPipe() override { Close(); }

  size_t BulkRead(std::span<uint8_t> buf) override { return xfer(intf_.epIn, buf.data(), buf.size()); }
  size_t BulkWrite(std::span<const uint8_t> data) override {
    // libusb takes a non-const buffer for both directions; OUT only reads it.
    return xfer(intf_.epOut, const_cast<uint8_t*>(data.data()), data.size());
  }
  void Close() override {
    // Makes a second Close harmless, as happens when the destructor runs after an explicit Close.
    if (h_ == nullptr) return;
    api_.ReleaseInterface(h_, intf_.ifno);
    api_.Close(h_);
    h_ = nullptr;
  }
  int MaxPacket() override { return intf_.maxPkt; }

 private:
  // Straight into (or out of) the caller's buffer. Bytes moved before a
  // failure are not reported.
  size_t xfer(uint8_t ep, uint8_t* p, size_t len) {
    if (h_ == nullptr) throw base::Errorf("libusb bulk %#x: %s", ep, api_.ErrorName(usb::kErrorNoDevice));
    // libusb takes an int length, so a larger request is cut short and the caller continues from
    // the returned count.
    const int n = static_cast<int>(std::min<size_t>(len, INT_MAX));
    int got = 0;
    const int rc = api_.BulkTransfer(h_, ep, n == 0 ? nullptr : p, n, &got, kUSBTimeoutMs);
    if (rc != usb::kSuccess) throw base::Errorf("libusb bulk %#x: %s", ep, api_.ErrorName(rc));
    return static_cast<size_t>(std::max(got, 0));
  }

  usb::UsbApi& api_;
  usb::Handle* h_;
  ptpIntfInfo intf_;
};

// The device list, given back however the walk ends.
struct DeviceList {
  usb::UsbApi& api;
  usb::Device** list = nullptr;
  ssize_t n = 0;
  ~DeviceList() {
    // The 1 also drops the list's reference on each device, so a device pointer must not be used
    // after this unless something else, such as an open handle, holds it.
    if (list != nullptr) api.FreeDeviceList(list, 1);
  }
};

// The camera daemons of other systems hold a camera's interface; on Linux
// no daemon is stopped (GVfs's volume monitor is only named in the log).
void releaseFromPlatform() {}

}  // namespace

std::unique_ptr<bulkPipe> NewLibusbPipe(usb::UsbApi& api, usb::Handle* h, const ptpIntfInfo& intf) {
  return std::make_unique<libusbPipe>(api, h, intf);
}

USBCameras::USBCameras(usb::UsbApi& api) : api_(api), ctx_(api) {}

usb::Context* USBCameras::lctx() {
  const usb::OnceContext::Outcome o = ctx_.Get();
  if (o.code != usb::kSuccess) throw base::Errorf("libusb: %s", api_.ErrorName(o.code));
  return o.ctx;
}

bool USBCameras::ptpIntf(usb::Device* dev, ptpIntfInfo& out) {
  usb::ConfigDescriptor* cfg = nullptr;
  if (api_.GetActiveConfigDescriptor(dev, &cfg) != usb::kSuccess || cfg == nullptr) return false;
  bool found = false;
  for (const auto& itf : cfg->interfaces) {
    for (const auto& alt : itf.altsettings) {
      if (alt.bInterfaceClass != 6) continue;
      // Fresh for each alternate setting, so endpoints of two settings are never combined.
      ptpIntfInfo m;
      m.ifno = alt.bInterfaceNumber;
      for (const auto& ep : alt.endpoints) {
        // Skips the interrupt endpoint that a still-image interface also has.
        if ((ep.bmAttributes & usb::kTransferTypeMask) != usb::kTransferTypeBulk) continue;
        if (ep.bEndpointAddress & usb::kEndpointIn) {
          m.epIn = ep.bEndpointAddress;
        } else {
          m.epOut = ep.bEndpointAddress;
          m.maxPkt = ep.wMaxPacketSize;
        }
      }
      // Address 0 is the control endpoint, so 0 can stand for "not found" here.
      if (m.epIn != 0 && m.epOut != 0) {
        out = m;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  // Both breaks lead here, so the descriptor is freed with or without a match; out was filled by
  // copy and stays valid.
  api_.FreeConfigDescriptor(cfg);
  return found;
}

std::string USBCameras::devID(usb::Device* dev) {
  // Bus 1, address 7 gives "1-7". The address is assigned when the device is attached, so
  // replugging can change the ID.
  return base::Sprintf("%d-%d", api_.GetBusNumber(dev), api_.GetDeviceAddress(dev));
}

std::vector<USBDevice> USBCameras::ListUSB() {
  usb::Context* c = lctx();
  DeviceList l{api_};
  l.n = api_.GetDeviceList(c, &l.list);
  if (l.n < 0) throw base::Errorf("libusb: device list error %d", l.n);
  std::vector<USBDevice> out;
  for (ssize_t i = 0; i < l.n; i++) {
    usb::Device* dev = l.list[i];
    ptpIntfInfo intf;
    if (!ptpIntf(dev, intf)) continue;
    usb::DeviceDescriptor desc;
    api_.GetDeviceDescriptor(dev, &desc);
    USBDevice d;
    d.ID = devID(dev);
    d.Name = "PTP camera";
    if (desc.idVendor == 0x04A9) d.Manufacturer = "Canon";
    d.VendorID = desc.idVendor;
    d.ProductID = desc.idProduct;
    usb::Handle* h = nullptr;
    // Opened only to read the product string, without claiming anything. A camera that cannot be
    // opened is still listed, under the fallback name.
    if (api_.Open(dev, &h) == usb::kSuccess && h != nullptr) {
      if (desc.iProduct != 0) {
        unsigned char buf[256];
        const int n = api_.GetStringDescriptorAscii(h, desc.iProduct, buf, sizeof buf);
        if (n > 0) d.Name.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(std::min(n, 256)));
      }
      api_.Close(h);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::shared_ptr<Transport> USBCameras::OpenUSB(const std::string& id) {
  releaseFromPlatform();
  usb::Context* c = lctx();
  DeviceList l{api_};
  l.n = api_.GetDeviceList(c, &l.list);
  if (l.n < 0) throw base::Errorf("libusb: device list error %d", l.n);
  usb::Device* dev = nullptr;
  for (ssize_t i = 0; i < l.n; i++) {
    if (devID(l.list[i]) == id) {
      dev = l.list[i];
      break;
    }
  }
  ptpIntfInfo intf;
  if (dev == nullptr || !ptpIntf(dev, intf)) throw base::Errorf("ptp/usb: device %s not found", id);
  usb::Handle* h = nullptr;
  int rc = api_.Open(dev, &h);
  if (rc != usb::kSuccess) throw base::Errorf("libusb_open: %s", api_.ErrorName(rc));
  // Lets libusb detach a kernel driver during the claim and reattach it on release, so this must
  // come before ClaimInterface.
  api_.SetAutoDetachKernelDriver(h, 1);
  rc = api_.ClaimInterface(h, intf.ifno);
  if (rc != usb::kSuccess) {
    // No pipe owns the handle yet, so it has to be closed by hand before the throw.
    api_.Close(h);
    base::Logf("ptp/usb: cannot claim the camera %s; GVfs's gphoto2 volume monitor may hold it "
               "(gio mount -s gphoto2 releases it)", id);
    throw base::Errorf("libusb_claim_interface: %s (is ptpcamerad running?)", api_.ErrorName(rc));
  }
  // From here the pipe owns the handle and the claim, and gives both back when the transport is
  // closed or destroyed.
  return std::make_shared<usbTransport>(NewLibusbPipe(api_, h, intf));
}

USBCameras& SystemUSBCameras() {
  // Built on the first call, and the language makes that initialisation thread-safe.
  static USBCameras c(usb::Libusb());
  return c;
}

std::vector<USBDevice> ListUSB() { return SystemUSBCameras().ListUSB(); }
std::shared_ptr<Transport> OpenUSB(const std::string& id) { return SystemUSBCameras().OpenUSB(id); }

}  // namespace pelorin::ptp
