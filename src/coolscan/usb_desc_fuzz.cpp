// Descriptor trees of any shape, served by the fake libusb: listing and
// opening never crash, never read past what a device described, and give
// back every reference, list, descriptor and handle they took.
//
// Input: records of one device each: vendor selector (even: Nikon 04b0),
// product selector (0-3: 4000, 4001, 4002, other), a flags byte (bit 0
// descriptor fails, bit 1 no active configuration, bit 2 no configuration
// 0 either, bit 3 open fails, bit 4 claim fails, bit 5 serial index set),
// a port count and the ports, an interface count (0-7), for each an
// alternate-setting count (0-7), for each an interface number and an
// endpoint count (0-15) with an address and an attributes byte each, and
// finally a string length (0-255) with its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "coolscan/found.h"
#include "coolscan/scsi_generic.h"
#include "usb/testing/fake.h"

namespace {

using namespace pelorin;

struct Input {
  std::span<const uint8_t> d;
  size_t pos = 0;
  bool more() const { return pos < d.size(); }
  uint8_t u8() { return pos < d.size() ? d[pos++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{{data, size}};
  usb::testing::FakeApi api;
  for (int n = 0; in.more() && n < 8; ++n) {
    const uint16_t vendor = in.u8() % 2 == 0 ? 0x04b0 : 0x04b8;
    const uint16_t products[] = {0x4000, 0x4001, 0x4002, 0x0130};
    const uint16_t product = products[in.u8() % 4];
    const uint8_t flags = in.u8();
    std::vector<uint8_t> ports(in.u8() % 12);
    for (auto& p : ports) p = in.u8();
    usb::testing::FakeDevice& d = api.Add(vendor, product, 1, ports);
    if (flags & 1) d.descRc = usb::kErrorIO;
    usb::ConfigDescriptor c;
    c.interfaces.resize(in.u8() % 8);
    for (auto& intf : c.interfaces) {
      intf.altsettings.resize(in.u8() % 8);
      for (auto& alt : intf.altsettings) {
        alt.bInterfaceNumber = in.u8();
        alt.endpoints.resize(in.u8() % 16);
        for (auto& ep : alt.endpoints) {
          ep.bEndpointAddress = in.u8();
          ep.bmAttributes = in.u8();
        }
      }
    }
    if (!(flags & 2)) d.active = c;
    if (!(flags & 4)) d.configs = {c};
    d.configRc = usb::kErrorIO;
    if (flags & 8) d.openRc = usb::kErrorAccess;
    if (flags & 16) d.claimRcs = {usb::kErrorBusy, usb::kErrorBusy};
    if (flags & 32) d.desc.iSerialNumber = 1;
    std::vector<uint8_t> text(in.u8());
    for (auto& b : text) b = in.u8();
    d.strings[1] = text;
  }
  coolscan::LinuxScsiGeneric sg("/nonexistent-sysfs", "/nonexistent-dev");
  coolscan::Transports t(api, sg);
  std::vector<coolscan::Found> found = t.List();
  const uint16_t epson[] = {0x0130, 0x0130};
  for (auto& f : t.ListUSB(0x04b8, epson)) found.push_back(f);
  for (const coolscan::Found& f : found) {
    try {
      auto dev = t.OpenFound(f);
      dev->Close();
    } catch (const base::Error&) {
    }
    try {
      auto pipe = t.OpenPipe(f);
    } catch (const base::Error&) {
    }
  }
  if (api.Refs() != 0 || api.OpenLists() != 0 || api.OpenConfigs() != 0 || api.OpenHandles() != 0 ||
      api.Claimed() != 0 || api.UseAfterClose() != 0) {
    std::abort();
  }
  return 0;
}
