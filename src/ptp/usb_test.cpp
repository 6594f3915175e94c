/*
 * Checks the USB transport and the camera lister without needing a camera. The transport tests put
 * a usbTransport on a LoopbackPipe, which either talks to a fake Responder or replays scripted
 * reads, and then inspect the raw writes and the Reply. The camera tests describe device trees to
 * a fake libusb, run USBCameras over it and use the fake's counters to see what is still open,
 * referenced or claimed. The last test goes to the real libusb, so it accepts a list as well as an
 * error.
 */
#include "ptp/usb.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/json.h"
#include "ptp/testing/dataset_builder.h"
#include "ptp/testing/responder.h"
#include "usb/testing/fake.h"

namespace pelorin::ptp {
namespace {

using ptptest::Builder;
using ptptest::Container;
using ptptest::LoopbackPipe;
using ptptest::ParamBytes;
using ptptest::Responder;

// The transport owns the pipe, and the raw pointer is kept so tests can look inside it. The
// responder is declared first because the pipe holds its address: members are destroyed in reverse
// order, so it outlives the transport. A copied Loop would still point at the old responder.
struct Loop {
  Responder r;
  LoopbackPipe* pipe = nullptr;
  std::shared_ptr<usbTransport> t;
  explicit Loop(int maxPacket = 512) {
    auto p = std::make_unique<LoopbackPipe>(&r, maxPacket);
    pipe = p.get();
    t = std::make_shared<usbTransport>(std::move(p));
  }
};

// Turns a throw into a comparable string. A call that wrongly succeeds yields "no error" and fails
// the comparison; exceptions other than base::Error pass through and fail the test.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "no error";
}

// A data container is 12 header bytes plus the payload, and a zero-length packet must follow when
// that sum is a multiple of the packet size. 12 + 500 = 512 fills one 512-byte packet or eight
// 64-byte ones, 12 + 52 fills one of 64, and 12 + 499 fills none. A packet size of 0 sends no such
// packet.
TEST(USBTransport, ZeroLengthPacketAfterWholePackets) {
  struct Case {
    int maxPacket;
    size_t dataLen;
    bool zlp;
  };
  const Case cases[] = {{512, 500, true}, {512, 499, false}, {64, 500, true}, {64, 499, false},
                        {64, 52, true},   {0, 500, false},   {512, 0, false}};
  for (const auto& c : cases) {
    Loop l(c.maxPacket);
    l.t->Transact(kOpSetDevicePropValue, {0x5001}, std::vector<uint8_t>(c.dataLen, 7), false);
    ASSERT_GE(l.pipe->Writes.size(), 2u);
    EXPECT_EQ(l.pipe->Writes[0].size(), 16u);  // command with one param
    EXPECT_EQ(l.pipe->Writes[1].size(), 12 + c.dataLen);
    // The container type is the 16-bit field at offset 4; 2 marks data.
    EXPECT_EQ(base::LE16(l.pipe->Writes[1], 4), 2);
    const bool zlp = l.pipe->Writes.size() == 3 && l.pipe->Writes[2].empty();
    EXPECT_EQ(zlp, c.zlp) << c.maxPacket << " " << c.dataLen;
    EXPECT_LE(l.pipe->Writes.size(), 3u);
    // The responder got the data, an empty one included.
    ASSERT_TRUE(l.r.Log().back().Data.has_value());
    EXPECT_EQ(l.r.Log().back().Data->size(), c.dataLen);
  }
}

// std::nullopt means there is no data phase, unlike an empty vector, which still sends a 12-byte
// data container. Transaction ids start at 1 and go up by one per Transact.
TEST(USBTransport, NoDataOutSendsOnlyTheCommand) {
  Loop l;
  l.t->Transact(kOpOpenSession, {1}, std::nullopt, false);
  ASSERT_EQ(l.pipe->Writes.size(), 1u);
  EXPECT_EQ(l.pipe->Writes[0], Container(1, kOpOpenSession, 1, ParamBytes({1})));
  EXPECT_EQ(l.t->LastTransactionID(), 1u);
  l.t->Transact(kOpGetDeviceInfo, {}, std::nullopt, true);
  // The transaction id is the 32-bit field at offset 8.
  EXPECT_EQ(base::LE32(l.pipe->Writes[1], 8), 2u);
  EXPECT_EQ(l.t->LastTransactionID(), 2u);
}

// Runs a whole session for several read splits; the object must come back byte for byte whatever
// the split.
TEST(USBTransport, SessionThroughLoopback) {
  for (size_t split : {size_t{0}, size_t{12}, size_t{512}, size_t{1000}}) {
    Loop l;
    l.pipe->SplitReads = split;
    std::vector<uint8_t> big(3 * 1024 * 1024 + 100);
    // 31 is odd, so the pattern passes through all 256 byte values before it repeats, and a shift
    // by anything but a multiple of 256 shows up in the comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 31 + 7);
    uint32_t h = l.r.AddObject("IMG_0001.JPG", big);
    l.r.AddObject("EXACT.JPG", std::vector<uint8_t>(500, 1));  // 512 bytes: a ZLP follows
    // Queued before the session opens, so an event is pending while the replies below are read.
    l.r.QueueEvent({0x4002, 0, {h}});
    auto s = Session::NewSession(l.t);
    EXPECT_EQ(s->Info()->Manufacturer, "Pelorin Test");
    DoResult d = s->Do(kOpGetObject, {h}, std::nullopt, true);
    EXPECT_EQ(*d.Data, big) << split;
    // The second object is fetched as h + 1, which relies on the responder giving out consecutive
    // handles.
    DoResult e = s->Do(kOpGetObject, {h + 1}, std::nullopt, true);
    EXPECT_EQ(e.Data->size(), 500u);
    ObjectInfo o;
    ParseObjectInfo(*s->Do(kOpGetObjectInfo, {h}, std::nullopt, true).Data, o);
    EXPECT_EQ(o.Filename, "IMG_0001.JPG");
    EXPECT_EQ(o.CompressedSize, big.size());
    // Close must end the session on the responder and close the pipe exactly once.
    s->Close();
    EXPECT_FALSE(l.r.SessionOpen());
    EXPECT_EQ(l.pipe->closed, 1);
  }
}

// Containers scripted read by read.
TEST(USBTransport, ReadRules) {
  // Type 3 is a response. Transaction id 1 is what the first Transact of a new Loop uses.
  const auto resp = [](uint16_t code, std::vector<uint32_t> params = {}) {
    return Container(3, code, 1, ParamBytes(params));
  };
  const auto data = [](std::vector<uint8_t> b) { return Container(2, 0x1009, 1, b); };
  // An empty err means the call must succeed and the code, params and data are compared; otherwise
  // just the error text is.
  struct Case {
    const char* name;
    std::deque<std::vector<uint8_t>> reads;
    std::string err;
    uint16_t code;
    std::vector<uint32_t> params;
    std::optional<std::vector<uint8_t>> data;
  };
  // The length field wins when more bytes arrive than it covers: (20 - 12) / 4 = 2 params, so the
  // 7 is dropped. Writing byte 0 is enough because the length is little-endian and below 256.
  auto r20 = resp(0x2001, {5, 6, 7});  // 24 bytes read, length field 20
  r20[0] = 20;
  // The opposite case: the length claims more than came, and the two whole params that did arrive
  // are kept.
  auto r22 = resp(0x2001, {5, 6});  // 20 bytes read, length field 22
  r22[0] = 22;
  auto ev = Container(4, 0x4002, 0, ParamBytes({9}));
  auto twoData = data({1, 2, 3});
  auto cutData = data({1, 2, 3, 4, 5, 6});
  cutData.resize(14);  // header says 6 bytes, 2 came
  // One less than the header itself, so taking 12 off the length would go below zero.
  auto bad = Builder().U32(11).U16(2).U16(0x1009).U32(1).bytes;
  auto huge = Builder().U32(0x80000000u).U16(2).U16(0x1009).U32(1).bytes;  // 2 GiB
  // Each inner list is the sequence of bulk reads, used from the front. The read failure case has
  // none, so its error comes from the pipe running out of script.
  Case cases[] = {
      {"20-byte response in 24 bytes", {r20}, "", 0x2001, {5, 6}, std::nullopt},
      {"length 22 in 20 bytes", {r22}, "", 0x2001, {5, 6}, std::nullopt},
      {"events and ZLPs skipped", {{}, ev, {}, resp(0x2019, {1})}, "", 0x2019, {1}, std::nullopt},
      {"data then response", {data({1, 2}), resp(0x2001)}, "", 0x2001, {}, std::vector<uint8_t>{1, 2}},
      {"second data replaces first", {data({1, 2}), twoData, resp(0x2001)}, "", 0x2001, {},
       std::vector<uint8_t>{1, 2, 3}},
      {"data ended early by a 0-byte read", {cutData, {}, resp(0x2001)}, "", 0x2001, {},
       std::vector<uint8_t>{1, 2}},
      {"empty data", {data({}), resp(0x2001)}, "", 0x2001, {}, std::vector<uint8_t>{}},
      {"other tid and code taken as is", {Container(3, 0x2002, 99, {})}, "", 0x2002, {}, std::nullopt},
      {"short container", {{1, 2, 3, 4, 5}}, "ptp/usb: short container (5 bytes)", 0, {}, std::nullopt},
      {"data length below 12", {bad}, "ptp/usb: bad data length 11", 0, {}, std::nullopt},
      {"2 GiB refused before reading", {huge}, "ptp/usb: bad data length 2147483648", 0, {}, std::nullopt},
      {"read failure", {}, "libusb bulk 0x81: LIBUSB_ERROR_TIMEOUT", 0, {}, std::nullopt},
  };
  for (auto& c : cases) {
    Loop l;
    l.pipe->Script = c.reads;
    l.pipe->ScriptOnly = true;
    try {
      Reply r = l.t->Transact(kOpGetObject, {1}, std::nullopt, true);
      EXPECT_EQ(c.err, "") << c.name;
      EXPECT_EQ(r.Resp.Code, c.code) << c.name;
      EXPECT_EQ(r.Resp.Params, c.params) << c.name;
      EXPECT_EQ(r.Data, c.data) << c.name;
      // The whole script must be used up: stopping early would leave a container behind for the
      // next transaction.
      EXPECT_TRUE(l.pipe->Script.empty()) << c.name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), c.err) << c.name;
    }
  }
}

TEST(USBTransport, DataAboveReserveGrowsAsBytesArrive) {
  // 80 MiB announced, 1 MiB sent then a 0-byte read: the data is what came.
  Loop l;
  // The length field announces 80 MiB of payload, but the buffer is then sized to the header and 1
  // MiB.
  auto head = Builder().U32(12 + (80u << 20)).U16(2).U16(0x1009).U32(1).bytes;
  head.resize(12 + (1 << 20), 0x5A);
  l.pipe->Script = {head, {}, Container(3, 0x2001, 1, {})};
  Reply r = l.t->Transact(kOpGetObject, {1}, std::nullopt, true);
  EXPECT_EQ(r.Data->size(), 1u << 20);
  // The capacity must follow the bytes received, within the reserve limit, and not the announced
  // length.
  EXPECT_LE(r.Data->capacity(), kUSBReserveMax);
}

// A failed transaction still uses up its id, so the next one goes out as 2 and the responder sees
// that number.
TEST(USBTransport, LinkFailureKeepsTheTransportUsable) {
  Loop l;
  l.r.FailLink("libusb bulk 0x81: LIBUSB_ERROR_PIPE");
  EXPECT_EQ(errorText([&] { l.t->Transact(kOpGetDeviceInfo, {}, std::nullopt, true); }),
            "libusb bulk 0x81: LIBUSB_ERROR_PIPE");
  EXPECT_EQ(l.t->LastTransactionID(), 1u);
  l.t->Transact(kOpGetDeviceInfo, {}, std::nullopt, true);
  EXPECT_EQ(l.t->LastTransactionID(), 2u);
  EXPECT_EQ(l.r.Log().back().TID, 2u);
}

// Façade: device trees described to the fake libusb.

usb::InterfaceDescriptor alt(uint8_t ifno, uint8_t cls, std::vector<usb::EndpointDescriptor> eps, uint8_t altno = 0) {
  usb::InterfaceDescriptor d;
  d.bInterfaceNumber = ifno;
  d.bAlternateSetting = altno;
  d.bInterfaceClass = cls;
  d.endpoints = std::move(eps);
  return d;
}
// The second field is the USB transfer type, 2 for bulk and 3 for interrupt. Bit 7 of an address
// marks an IN endpoint, so 0x81 is read and 0x02 is written.
usb::EndpointDescriptor bulk(uint8_t addr, uint16_t mps = 512) { return {addr, 2, mps, 0}; }
usb::EndpointDescriptor interrupt(uint8_t addr) { return {addr, 3, 8, 4}; }

// Interface class 6 is still image. The packet size argument applies to the OUT endpoint; the IN
// endpoint keeps 512.
usb::ConfigDescriptor still(uint16_t mps = 512) {
  usb::ConfigDescriptor c;
  c.interfaces.push_back({{alt(0, 6, {bulk(0x81), bulk(0x02, mps), interrupt(0x83)})}});
  return c;
}

// A device's ID is its bus number and address, so bus 20 and address 3 give "20-3". The result
// keeps the order in which the fake holds the devices, with 20-3 ahead of 2-9.
TEST(USBCameras, ListsStillImageDevicesInOrder) {
  usb::testing::FakeApi api;
  auto& canon = api.Add(0x04A9, 0x32F5, 20);
  canon.address = 3;
  canon.active = still();
  canon.desc.iProduct = 2;
  canon.strings[2] = {'E', 'O', 'S', ' ', 'R', '5'};
  auto& printer = api.Add(0x03F0, 0x0001, 1);  // printer class only
  printer.active = usb::ConfigDescriptor{};
  printer.active->interfaces.push_back({{alt(0, 7, {bulk(0x81), bulk(0x02)})}});
  auto& sony = api.Add(0x054C, 0x0CCC, 2);  // no product string: default name
  sony.address = 9;
  sony.active = still();
  auto& nikon = api.Add(0x04B0, 0x0440, 2);  // unreadable product string, and cannot be opened
  nikon.address = 10;
  nikon.active = still();
  nikon.desc.iProduct = 1;
  nikon.openRc = usb::kErrorAccess;
  // Setting 0 has no bulk IN endpoint, so the search has to go on to setting 1 of the same
  // interface.
  auto& alts = api.Add(0x04CB, 0x02CB, 3);  // still image only in alternate setting 1, after interrupt-only 0
  alts.address = 4;
  alts.active = usb::ConfigDescriptor{};
  alts.active->interfaces.push_back({{alt(0, 6, {interrupt(0x81), bulk(0x02)}), alt(0, 6, {bulk(0x82), bulk(0x01)}, 1)}});
  api.Add(0x1234, 0x5678, 4);  // no configuration at all

  USBCameras cams(api);
  const std::vector<USBDevice> want = {
      {"20-3", "EOS R5", "Canon", 0x04A9, 0x32F5},
      {"2-9", "PTP camera", "", 0x054C, 0x0CCC},
      {"2-10", "PTP camera", "", 0x04B0, 0x0440},
      {"3-4", "PTP camera", "", 0x04CB, 0x02CB},
  };
  EXPECT_EQ(cams.ListUSB(), want);
  // Listing must give back all it took, also for the device that failed to open.
  EXPECT_EQ(api.OpenLists(), 0);
  EXPECT_EQ(api.OpenConfigs(), 0);
  EXPECT_EQ(api.OpenHandles(), 0);
  EXPECT_EQ(api.Refs(), 0);
  // The ids are written in decimal: 0x04A9 is 1193 and 0x32F5 is 13045.
  EXPECT_EQ(base::json::Marshal(want[0]),
            R"({"ID":"20-3","Name":"EOS R5","Manufacturer":"Canon","VendorID":1193,"ProductID":13045})");
}

TEST(USBCameras, PtpIntfPicksEndpointsAndOutPacketSize) {
  usb::testing::FakeApi api;
  auto& d = api.Add(1, 1);
  d.active = usb::ConfigDescriptor{};
  d.active->interfaces.push_back({{alt(0, 3, {bulk(0x81), bulk(0x01)})}});  // HID first
  // The interface number 2 differs from its index 1, so the result must come from the descriptor.
  // The interrupt endpoint comes first and is also an IN endpoint, so direction alone is not
  // enough to choose.
  d.active->interfaces.push_back({{alt(2, 6, {interrupt(0x85), bulk(0x84, 64), bulk(0x03, 64)})}});
  USBCameras cams(api);
  usb::Context* ctx = nullptr;
  api.Init(&ctx);
  usb::Device** list = nullptr;
  api.GetDeviceList(ctx, &list);
  ptpIntfInfo i;
  ASSERT_TRUE(cams.ptpIntf(list[0], i));
  EXPECT_EQ(i.ifno, 2);
  EXPECT_EQ(i.epIn, 0x84);
  EXPECT_EQ(i.epOut, 0x03);
  EXPECT_EQ(i.maxPkt, 64);
  // The second argument makes libusb drop its reference on each listed device.
  api.FreeDeviceList(list, 1);
  EXPECT_EQ(api.OpenConfigs(), 0);
}

TEST(USBCameras, OpenTransactAndClose) {
  usb::testing::FakeApi api;
  auto& d = api.Add(0x04A9, 0x32F5, 20);
  d.address = 3;
  d.active = still(512);
  USBCameras cams(api);
  auto t = cams.OpenUSB("20-3");
  EXPECT_EQ(d.autoDetach, 1);
  EXPECT_EQ(api.Claimed(), 1);
  // 500 bytes out: a 512-byte container and a zero-length packet.
  d.in.push_back({Container(3, 0x2001, 1, ParamBytes({4})), 0, usb::kSuccess});
  Reply r = t->Transact(kOpSetDevicePropValue, {0x5001}, std::vector<uint8_t>(500, 1), false);
  EXPECT_EQ(r.Resp.Params, (std::vector<uint32_t>{4}));
  // One transaction is four transfers: a 16-byte command (12 + 4 for one param), the 512-byte data
  // container, the empty packet and one read for the response.
  ASSERT_EQ(d.transfers.size(), 4u);
  EXPECT_EQ(d.transfers[0].endpoint, 0x02);
  EXPECT_EQ(d.transfers[0].length, 16);
  EXPECT_EQ(d.transfers[1].length, 512);
  EXPECT_EQ(d.transfers[2].length, 0);
  EXPECT_EQ(d.transfers[3].endpoint, 0x81);
  EXPECT_EQ(d.transfers[3].length, static_cast<int>(kUSBReadSize));
  for (const auto& x : d.transfers) EXPECT_EQ(x.timeoutMs, 20000u);
  // Nothing queued: the fake times out.
  EXPECT_EQ(errorText([&] { t->Transact(kOpGetDeviceInfo, {}, std::nullopt, true); }),
            "libusb bulk 0x81: LIBUSB_ERROR_TIMEOUT");
  // Makes the next OUT transfer fail, so the error names the OUT endpoint, in hex without padding.
  d.out.push_back({{}, 0, usb::kErrorPipe});
  EXPECT_EQ(errorText([&] { t->Transact(kOpGetDeviceInfo, {}, std::nullopt, true); }),
            "libusb bulk 0x2: LIBUSB_ERROR_PIPE");
  // One good and two failed transactions used three ids. A transport that is not a tidReporter
  // makes the cast throw std::bad_cast.
  EXPECT_EQ(dynamic_cast<tidReporter&>(*t).LastTransactionID(), 3u);
  t->Close();
  EXPECT_EQ(api.Claimed(), 0);
  EXPECT_EQ(api.OpenHandles(), 0);
  EXPECT_EQ(api.OpenLists(), 0);
  EXPECT_EQ(api.Refs(), 0);
  EXPECT_EQ(api.UseAfterClose(), 0);
}

// A device without a still image interface gives the same "not found" as an absent one. Failures
// to open or to claim carry the libusb call and its error name.
TEST(USBCameras, OpenFailures) {
  usb::testing::FakeApi api;
  auto& plain = api.Add(0x04A9, 1, 1);
  plain.address = 2;
  plain.active = usb::ConfigDescriptor{};
  plain.active->interfaces.push_back({{alt(0, 8, {bulk(0x81), bulk(0x02)})}});  // mass storage
  auto& locked = api.Add(0x04A9, 2, 1);
  locked.address = 3;
  locked.active = still();
  locked.openRc = usb::kErrorAccess;
  auto& held = api.Add(0x04A9, 3, 1);
  held.address = 4;
  held.active = still();
  held.claimRcs = {usb::kErrorBusy};
  USBCameras cams(api);
  EXPECT_EQ(errorText([&] { cams.OpenUSB("1-2"); }), "ptp/usb: device 1-2 not found");
  EXPECT_EQ(errorText([&] { cams.OpenUSB("9-9"); }), "ptp/usb: device 9-9 not found");
  EXPECT_EQ(errorText([&] { cams.OpenUSB("1-3"); }), "libusb_open: LIBUSB_ERROR_ACCESS");
  EXPECT_EQ(errorText([&] { cams.OpenUSB("1-4"); }),
            "libusb_claim_interface: LIBUSB_ERROR_BUSY (is ptpcamerad running?)");
  // The failed claim came after a successful open, so its handle must have been closed again.
  EXPECT_EQ(api.OpenHandles(), 0);
  EXPECT_EQ(api.OpenLists(), 0);
  EXPECT_EQ(api.Refs(), 0);
  api.listRc = -5;
  EXPECT_EQ(errorText([&] { cams.ListUSB(); }), "libusb: device list error -5");
  EXPECT_EQ(errorText([&] { cams.OpenUSB("1-4"); }), "libusb: device list error -5");
}

// Four calls meet the same failure, yet libusb is initialised once: the first result is kept and
// reported again.
TEST(USBCameras, InitFailureIsKept) {
  usb::testing::FakeApi api;
  api.initRc = usb::kErrorOther;
  USBCameras cams(api);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(errorText([&] { cams.ListUSB(); }), "libusb: LIBUSB_ERROR_OTHER");
    EXPECT_EQ(errorText([&] { cams.OpenUSB("1-1"); }), "libusb: LIBUSB_ERROR_OTHER");
  }
  int inits = 0;
  for (const auto& c : api.Calls()) inits += c == "init";
  EXPECT_EQ(inits, 1);
}

// The real libusb: a list or a "libusb: " error, never a crash (also where
// libusb cannot start, as in some containers).
TEST(USBCameras, RealLibusbListsOrSaysWhy) {
  try {
    auto list = ListUSB();
    for (const auto& d : list) EXPECT_FALSE(d.ID.empty());
  } catch (const base::Error& e) {
    // With a start position of 0, rfind can match only at the beginning, so this tests for the
    // prefix.
    EXPECT_EQ(e.Text().rfind("libusb: ", 0), 0u) << e.Text();
  }
}

}  // namespace
}  // namespace pelorin::ptp
