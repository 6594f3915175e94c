/*
 * Lists attached scanners and turns a listed record back into an open device or bare pipe. USB
 * records come from one walk over libusb's device list, which listing and opening share: opening
 * walks again and compares path strings, so a record holds no libusb object and can go stale. An
 * opened USB device passes through descriptor lookup, open, claim and serial read before a pipe
 * owns the handle, and OpenFound then drains that pipe before wrapping it. SCSI records are passed
 * on to the pass-through functions.
 */
#include "coolscan/found.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "coolscan/scsitask.h"

namespace pelorin::coolscan {

namespace {

// Nikon's USB vendor id and the Coolscans that speak the USB framing:
// LS-40 ED (4000), LS-50 ED (4001), LS-5000 ED (4002).
constexpr uint16_t kNikon = 0x04B0;
constexpr uint16_t kCoolscans[] = {0x4000, 0x4001, 0x4002};

// libusb reports at most 7 hub tiers; the path keeps up to 8 ports.
constexpr int kMaxPorts = 8;
// The serial-number string is read into this many bytes.
constexpr int kSerialBuffer = 128;
// What an earlier session may have left in the scanner is read in blocks
// of this size, at most kDrainBlocks of them, with 1 s time-outs.
constexpr size_t kDrainBlock = 65536;
// Together at most 64 * 65536 bytes, or 4 MiB. The bound lets an open finish even when the scanner
// keeps sending.
constexpr int kDrainBlocks = 64;

}  // namespace

// Works on decoded characters, not bytes, so that broken input comes out as valid UTF-8: the bytes
// 'a', 0xFF, 'b' become "A", U+FFFD, "B".
std::string upperText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    char32_t r = d.rune;
    if (r >= U'a' && r <= U'z') r = r - U'a' + U'A';
    base::AppendRune(out, r);
    // Moving on by at least one byte makes the loop end even if a decode reports width 0.
    s.remove_prefix(std::max<size_t>(d.width, 1));
  }
  return out;
}

const base::json::Record<Found>& Found::JSONRecord() {
  static const base::json::Record<Found> r("Found", {
                                                        base::json::Field("Path", &Found::Path),
                                                        base::json::Field("Kind", &Found::Kind),
                                                        base::json::Field("Desc", &Found::Desc),
                                                    });
  return r;
}

Transports::Transports(usb::UsbApi& api, ScsiGeneric& sg) : api_(api), sg_(sg), ctx_(api) {}

// The outcome is kept by ctx_, so after a failed start each call throws the same error and libusb
// is not started again.
usb::Context* Transports::lctx() {
  const usb::OnceContext::Outcome o = ctx_.Get();
  if (o.code != usb::kSuccess) throw base::Errorf("libusb: %s", api_.ErrorName(o.code));
  return o.ctx;
}

void Transports::eachUSB(const std::function<bool(usb::Device*, uint16_t, uint16_t, const std::string&)>& visit) {
  usb::Context* c = lctx();
  usb::Device** list = nullptr;
  const ssize_t n = api_.GetDeviceList(c, &list);
  // Thrown before the guard below exists, because a failed call hands out no list to free.
  if (n < 0) throw luError(api_, "libusb device list", static_cast<int>(n));
  // The list and the references it holds go back however the walk ends.
  struct FreeList {
    usb::UsbApi& api;
    usb::Device** list;
    // The 1 also drops the list's reference on each device, so a visitor that wants to keep a
    // device after the walk must take its own reference.
    ~FreeList() { api.FreeDeviceList(list, 1); }
  } freeList{api_, list};
  for (ssize_t i = 0; i < n; ++i) {
    usb::DeviceDescriptor d;
    // One unreadable device is passed over; the walk goes on to the rest.
    if (api_.GetDeviceDescriptor(list[i], &d) != usb::kSuccess) continue;
    if (!visit(list[i], d.idVendor, d.idProduct, usbLocation(list[i], d.idVendor, d.idProduct))) break;
  }
}

std::string Transports::usbLocation(usb::Device* dev, uint16_t vendor, uint16_t product) {
  uint8_t ports[kMaxPorts] = {};
  // libusb answers with a negative code when the port chain does not fit or cannot be read. The
  // loop below then adds nothing and the path is the bus alone, such as "usb:04b0:4002@5".
  const int n = std::min(api_.GetPortNumbers(dev, ports, kMaxPorts), kMaxPorts);
  std::string loc = base::Sprintf("%d", api_.GetBusNumber(dev));
  for (int i = 0; i < n; ++i) loc += base::Sprintf(".%d", ports[i]);
  return base::Sprintf("usb:%04x:%04x@%s", vendor, product, loc);
}

std::tuple<int, uint8_t, uint8_t> Transports::bulkInterface(usb::Device* dev) {
  usb::ConfigDescriptor* c = nullptr;
  // An unconfigured device has no active configuration, so its first one is read instead. Only if
  // that fails too is the error reported.
  if (api_.GetActiveConfigDescriptor(dev, &c) != usb::kSuccess) {
    const int rc = api_.GetConfigDescriptor(dev, 0, &c);
    if (rc != usb::kSuccess) throw luError(api_, "read the scanner's USB descriptors", rc);
  }
  struct FreeConfig {
    usb::UsbApi& api;
    usb::ConfigDescriptor* c;
    ~FreeConfig() { api.FreeConfigDescriptor(c); }
  } freeConfig{api_, c};
  for (const usb::Interface& intf : c->interfaces) {
    for (const usb::InterfaceDescriptor& alt : intf.altsettings) {
      // Fresh for each alternate setting, so an IN endpoint of one setting is not paired with an
      // OUT endpoint of another.
      std::optional<uint8_t> in, out;
      for (const usb::EndpointDescriptor& ep : alt.endpoints) {
        if ((ep.bmAttributes & usb::kTransferTypeMask) != usb::kTransferTypeBulk) continue;
        // The top bit of the address gives the direction: 0x81 fills in, 0x02 fills out. The first
        // endpoint of a direction wins.
        auto& slot = (ep.bEndpointAddress & usb::kEndpointIn) != 0 ? in : out;
        if (!slot) slot = ep.bEndpointAddress;
      }
      // The claim takes the interface number alone; no alternate setting
      // is selected on the device.
      if (in && out) return {alt.bInterfaceNumber, *in, *out};
    }
  }
  throw base::Error("the scanner has no bulk endpoints");
}

std::unique_ptr<libusbPipe> Transports::openLibusb(const std::string& path) {
  usb::Device* dev = nullptr;
  eachUSB([&](usb::Device* d, uint16_t, uint16_t, const std::string& p) {
    if (p != path) return true;
    // The reference has to be taken inside the visit, since the walk releases the list and its
    // references on return.
    dev = api_.RefDevice(d);
    return false;
  });
  if (dev == nullptr) throw base::Errorf("the scanner at %s is no longer connected", path);
  struct Unref {
    usb::UsbApi& api;
    usb::Device* dev;
    ~Unref() { api.UnrefDevice(dev); }
  } unref{api_, dev};

  // Reading descriptors needs no open handle, so a device without usable endpoints is turned down
  // before it is opened.
  const auto [ifno, in, out] = bulkInterface(dev);
  usb::Handle* h = nullptr;
  if (const int rc = api_.Open(dev, &h); rc != usb::kSuccess) {
    throw base::Errorf("%w (is another scanning program using it?)", luError(api_, "open scanner", rc));
  }
  // Must come before the claim, which is when libusb detaches a kernel driver. The result is not
  // checked because some platforms lack the feature; the claim then decides.
  api_.SetAutoDetachKernelDriver(h, 1);
  if (const int rc = api_.ClaimInterface(h, ifno); rc != usb::kSuccess) {
    // No pipe owns the handle yet, so it is closed by hand here.
    api_.Close(h);
    throw base::Errorf("%w: close Epson Scan, Nikon Scan, VueScan or Image Capture and try again",
                       luError(api_, "claim scanner", rc));
  }
  // The serial is optional: a missing index, a failed read or an empty string leaves it "" and the
  // open still succeeds.
  std::string serial;
  usb::DeviceDescriptor d;
  if (api_.GetDeviceDescriptor(dev, &d) == usb::kSuccess && d.iSerialNumber != 0) {
    unsigned char buf[kSerialBuffer] = {};
    const int n = api_.GetStringDescriptorAscii(h, d.iSerialNumber, buf, kSerialBuffer);
    if (n > 0) {
      // The text is cut by the returned count, not by a terminator, so a string that fills the
      // whole buffer is taken complete.
      const std::string_view text(reinterpret_cast<const char*>(buf), static_cast<size_t>(std::min(n, kSerialBuffer)));
      serial = upperText(base::TrimSpace(text));
    }
  }
  return std::make_unique<libusbPipe>(api_, h, ifno, in, out, std::move(serial));
}

std::vector<Found> Transports::List() {
  std::vector<Found> out;
  try {
    eachUSB([&](usb::Device*, uint16_t vendor, uint16_t product, const std::string& path) {
      if (vendor == kNikon && std::find(std::begin(kCoolscans), std::end(kCoolscans), product) != std::end(kCoolscans)) {
        out.push_back({path, "libusb", "USB"});
      }
      return true;
    });
  } catch (const base::Error&) {
    // Without USB the list holds the SCSI scanners alone.
  }
  for (Found& f : scsitaskList(sg_)) out.push_back(std::move(f));
  return out;
}

std::vector<Found> Transports::ListUSB(uint16_t vendor, std::span<const uint16_t> products) {
  std::vector<Found> out;
  try {
    eachUSB([&](usb::Device*, uint16_t v, uint16_t p, const std::string& path) {
      for (uint16_t want : products) {
        if (v == vendor && p == want) out.push_back({path, "libusb", base::Sprintf("pid:%04x USB", p)});
      }
      return true;
    });
  } catch (const base::Error&) {
    // Both errors the walk can throw arise before its first visit, so no records are lost here.
    return {};
  }
  return out;
}

std::unique_ptr<Device> Transports::OpenFound(const Found& found) {
  if (found.Kind == "scsitask") return openSCSITask(sg_, found);
  if (found.Kind != "libusb") throw base::Errorf("unknown transport %q", found.Kind);
  std::unique_ptr<libusbPipe> pipe = openLibusb(found.Path);
  // Drain what the scanner may still hold from an interrupted session.
  pipe->SetTimeout(std::chrono::seconds(1), std::chrono::seconds(1));
  try {
    pipe->ResetPipes();
  } catch (const base::Error&) {
    // A halt that cannot be cleared shows again on the first command.
  }
  std::vector<uint8_t> buf(kDrainBlock);
  for (int i = 0; i < kDrainBlocks; ++i) {
    const PipeResult r = pipe->Read(buf);
    // A quiet scanner costs one read of up to a second; an error also ends the drain and is left
    // for the first command to meet.
    if (r.err || r.count == 0) break;
  }
  // The one-second limits suit the drain alone; commands need the long ones back.
  pipe->SetTimeout(std::chrono::milliseconds(kPipeTimeoutMs), std::chrono::milliseconds(kPipeTimeoutMs));
  std::string serial = pipe->Serial();
  return std::make_unique<usbDevice>(std::move(pipe), found.Desc, std::move(serial));
}

std::unique_ptr<libusbPipe> Transports::OpenPipe(const Found& found) {
  if (found.Kind != "libusb") throw base::Errorf("%s isn't a USB device", found.Kind);
  return openLibusb(found.Path);
}

Transports& SystemTransports() {
  // Built on the first call, once even with several threads, and shared by the free functions
  // below, so they use one libusb context.
  static Transports t(usb::Libusb(), SystemScsiGeneric());
  return t;
}

std::vector<Found> List() { return SystemTransports().List(); }
std::vector<Found> ListUSB(uint16_t vendor, std::span<const uint16_t> products) {
  return SystemTransports().ListUSB(vendor, products);
}
std::unique_ptr<Device> OpenFound(const Found& found) { return SystemTransports().OpenFound(found); }
std::unique_ptr<BulkPipe> OpenPipe(const Found& found) { return SystemTransports().OpenPipe(found); }

}  // namespace pelorin::coolscan
