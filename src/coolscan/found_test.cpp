/*
 * Runs the listing and opening of scanners against a fake USB API and a SCSI layer with a fixed
 * listing. A test adds devices to the fake, sets the codes or data they answer with, calls
 * Transports, and then looks at the records, error texts and recorded transfers. Many tests end by
 * checking that references, lists, descriptors, handles and claims are back at zero, which is why
 * they close what they opened first. The last test uses the real library.
 */
#include "coolscan/found.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/json.h"
#include "coolscan/commands.h"
#include "coolscan/scsitask.h"
#include "usb/testing/fake.h"

namespace pelorin::coolscan {
namespace {

using usb::testing::FakeApi;
using usb::testing::FakeDevice;
using Bytes = std::vector<uint8_t>;

// A SCSI layer with a fixed listing; opening is not used here.
class ListingSg : public ScsiGeneric {
 public:
  std::vector<ScsiNode> nodes;
  std::vector<ScsiNode> List(int max) override {
    return {nodes.begin(), nodes.begin() + std::min<size_t>(nodes.size(), static_cast<size_t>(max))};
  }
  // The text is what KindsRefused expects, which shows that a "scsitask" record reaches this
  // layer.
  Handle Open(uint64_t) override { throw base::Error("the scanner is no longer connected"); }
  ScsiOutcome Exec(Handle, std::span<const uint8_t>, std::span<uint8_t>, ScsiDir, uint32_t) override { return {}; }
  void Close(Handle) override {}
  std::string Err(int) override { return "?"; }
  int MaxTransfer(Handle) override { return 0; }
};

usb::EndpointDescriptor bulk(uint8_t addr) { return {addr, usb::kTransferTypeBulk, 64, 0}; }
// 0x03 is the USB transfer type for interrupt endpoints, which the search for bulk endpoints has
// to pass over.
usb::EndpointDescriptor interrupt(uint8_t addr) { return {addr, 0x03, 8, 10}; }

usb::InterfaceDescriptor alt(uint8_t ifno, uint8_t setting, std::vector<usb::EndpointDescriptor> eps) {
  usb::InterfaceDescriptor a;
  a.bInterfaceNumber = ifno;
  a.bAlternateSetting = setting;
  a.endpoints = std::move(eps);
  return a;
}

usb::ConfigDescriptor config(std::vector<usb::Interface> intfs) {
  usb::ConfigDescriptor c;
  c.bConfigurationValue = 1;
  c.interfaces = std::move(intfs);
  return c;
}

// A Coolscan as the real ones describe themselves: one interface, bulk IN
// 0x81 and bulk OUT 0x02.
FakeDevice& coolscan(FakeApi& api, uint16_t product, uint8_t bus, std::vector<uint8_t> ports) {
  FakeDevice& d = api.Add(0x04b0, product, bus, std::move(ports));
  d.active = config({{{alt(0, 0, {bulk(0x81), bulk(0x02)})}}});
  return d;
}

// The order of the members matters: t holds references to api and sg, so it is declared last and
// destroyed first.
struct Fixture {
  FakeApi api;
  ListingSg sg;
  Transports t{api, sg};
  // Nothing taken is left: references, lists, descriptors, handles.
  void expectAllGivenBack() const {
    EXPECT_EQ(api.Refs(), 0);
    EXPECT_EQ(api.OpenLists(), 0);
    EXPECT_EQ(api.OpenConfigs(), 0);
    EXPECT_EQ(api.OpenHandles(), 0);
    EXPECT_EQ(api.Claimed(), 0);
    EXPECT_EQ(api.UseAfterClose(), 0);
  }
};

// Gives a fixed text when nothing is thrown, so a missing error shows up as a mismatch in the
// comparison. Exceptions other than base::Error pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The vendor and product fields are padded with spaces to 8 and 16 characters, as INQUIRY data is;
// the listing is expected to trim the product to "LS-5000 ED".
const ScsiNode kLS5000{7, 6, "NIKON   ", "LS-5000 ED      ", "SCSI"};

TEST(Found, ListPathsAndOrder) {
  Fixture f;
  coolscan(f.api, 0x4001, 20, {1, 2});
  f.api.Add(0x04b0, 0x4003, 1, {1});        // another Nikon product
  f.api.Add(0x04b0, 0x0102, 1, {2});        // a Nikon camera
  f.api.Add(0x04b8, 0x4001, 1, {3});        // another vendor, same product id
  coolscan(f.api, 0x4000, 3, {4});
  // Nine ports exceed the eight that usbLocation has room for, so the expected path is
  // "usb:04b0:4002@5", with the bus and no ports.
  FakeDevice& deep = coolscan(f.api, 0x4002, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9});  // more ports than a path holds
  (void)deep;
  f.api.Add(0x04b0, 0x4002, 6, {1}).descRc = usb::kErrorIO;  // unreadable: skipped
  f.sg.nodes = {kLS5000};
  // The USB records keep the order in which the devices were added, whatever their bus or product
  // number, and the SCSI one follows.
  const std::vector<Found> want{
      {"usb:04b0:4001@20.1.2", "libusb", "USB"},
      {"usb:04b0:4000@3.4", "libusb", "USB"},
      {"usb:04b0:4002@5", "libusb", "USB"},
      {"scsitask:7", "scsitask", "SCSI (LS-5000 ED)"},
  };
  EXPECT_EQ(f.t.List(), want);
  f.expectAllGivenBack();
}

TEST(Found, ListUSBWalksTheProductsForEachDevice) {
  Fixture f;
  f.api.Add(0x04b8, 0x0130, 2, {1});
  f.api.Add(0x04b8, 0x0142, 2, {2});
  f.api.Add(0x04b0, 0x0130, 2, {3});
  // 0x0130 stands here twice, so the one device with that product gives two equal records. The
  // 04b0 device with the same product id is left out by its vendor.
  const uint16_t products[] = {0x0130, 0x0130, 0x0142};
  const std::vector<Found> want{
      {"usb:04b8:0130@2.1", "libusb", "pid:0130 USB"},
      {"usb:04b8:0130@2.1", "libusb", "pid:0130 USB"},
      {"usb:04b8:0142@2.2", "libusb", "pid:0142 USB"},
  };
  EXPECT_EQ(f.t.ListUSB(0x04b8, products), want);
  // With the device list failing, the answer is empty instead of an error.
  f.api.listRc = usb::kErrorNoMem;
  EXPECT_TRUE(f.t.ListUSB(0x04b8, products).empty());
  f.expectAllGivenBack();
}

// Without a context the list is the SCSI scanners alone, and the failure
// is kept for every later use.
TEST(Found, NoContext) {
  Fixture f;
  f.api.initRc = usb::kErrorOther;
  coolscan(f.api, 0x4001, 20, {1, 2});
  f.sg.nodes = {kLS5000};
  EXPECT_EQ(f.t.List(), (std::vector<Found>{{"scsitask:7", "scsitask", "SCSI (LS-5000 ED)"}}));
  // Starting libusb would succeed from here on, so the errors below can only come from the kept
  // outcome.
  f.api.initRc = usb::kSuccess;
  EXPECT_EQ(errorOf([&] { f.t.OpenFound({"usb:04b0:4001@20.1.2", "libusb", "USB"}); }),
            "libusb: LIBUSB_ERROR_OTHER");
  EXPECT_EQ(errorOf([&] { f.t.OpenPipe({"usb:04b0:4001@20.1.2", "libusb", "USB"}); }),
            "libusb: LIBUSB_ERROR_OTHER");
  int inits = 0;
  for (const auto& c : f.api.Calls()) inits += c == "init";
  // The listing and both opens together made one attempt.
  EXPECT_EQ(inits, 1);
}

TEST(Found, ListFailureIsSilent) {
  Fixture f;
  f.api.listRc = usb::kErrorNoMem;
  f.sg.nodes = {kLS5000};
  EXPECT_EQ(f.t.List().size(), 1u);
  // The same failure that List swallows is reported in full when a record is opened.
  EXPECT_EQ(errorOf([&] { f.t.OpenFound({"usb:04b0:4001@20.1.2", "libusb", "USB"}); }),
            "libusb device list: LIBUSB_ERROR_NO_MEM");
}

// Every failure of an open gives back what it took.
TEST(Found, OpenFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> setup;
    std::string want;
  };
  const std::string path = "usb:04b0:4001@20.1.2";
  const std::vector<Case> cases{
      {"unplugged", [](FakeDevice& d) { d.unplugged = true; },
       "the scanner at usb:04b0:4001@20.1.2 is no longer connected"},
      {"no configuration",
       [](FakeDevice& d) {
         // Both ways to a configuration are closed: none is active, and reading the first one
         // fails. The message carries the code of the second attempt.
         d.active.reset();
         d.activeRc = usb::kErrorNotFound;
         d.configRc = usb::kErrorIO;
       },
       "read the scanner's USB descriptors: LIBUSB_ERROR_IO"},
      {"no interfaces", [](FakeDevice& d) { d.active = config({}); }, "the scanner has no bulk endpoints"},
      {"interrupt and half-bulk settings",
       [](FakeDevice& d) {
         // No single setting is complete: the first has interrupt endpoints, the second one bulk
         // IN, and the other interface two bulk OUTs. Pairing endpoints across settings would
         // wrongly find a match.
         d.active = config({{{alt(0, 0, {interrupt(0x81), interrupt(0x02)}), alt(0, 1, {bulk(0x81)})}},
                            {{alt(1, 0, {bulk(0x02), bulk(0x03)})}}});
       },
       "the scanner has no bulk endpoints"},
      {"open refused", [](FakeDevice& d) { d.openRc = usb::kErrorAccess; },
       "open scanner: LIBUSB_ERROR_ACCESS (is another scanning program using it?)"},
      {"claim refused", [](FakeDevice& d) { d.claimRcs = {usb::kErrorBusy, usb::kErrorBusy}; },
       "claim scanner: LIBUSB_ERROR_BUSY: close Epson Scan, Nikon Scan, VueScan or Image Capture and try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Vendor, product and bus are the same, so only the port part of the path tells the two
    // scanners apart.
    f.api.Add(0x04b0, 0x4001, 20, {9});  // a device on another port
    c.setup(coolscan(f.api, 0x4001, 20, {1, 2}));
    // Each case is opened both ways, which is why the refused claim is given two busy codes, one
    // for each attempt.
    EXPECT_EQ(errorOf([&] { f.t.OpenFound({path, "libusb", "USB"}); }), c.want);
    EXPECT_EQ(errorOf([&] { f.t.OpenPipe({path, "libusb", "USB"}); }), c.want);
    f.expectAllGivenBack();
  }
}

// The advice names the other programs, and the scanner opens once they let
// go of it.
TEST(Found, RefusedClaimThenOpen) {
  Fixture f;
  FakeDevice& d = coolscan(f.api, 0x4001, 20, {1, 2});
  // One code only: the first claim is refused and the next one goes through.
  d.claimRcs = {usb::kErrorBusy};
  const Found found{"usb:04b0:4001@20.1.2", "libusb", "USB"};
  EXPECT_NE(errorOf([&] { f.t.OpenFound(found); }).find("close Epson Scan, Nikon Scan, VueScan or Image Capture"),
            std::string::npos);
  auto dev = f.t.OpenFound(found);
  EXPECT_EQ(f.api.Claimed(), 1);
  // The kernel driver's automatic detach was asked for on the handle.
  EXPECT_EQ(d.autoDetach, 1);
  dev->Close();
  f.expectAllGivenBack();
}

TEST(Found, BulkEndpointsOfTheFirstCompleteSetting) {
  Fixture f;
  FakeDevice& d = coolscan(f.api, 0x4001, 20, {1, 2});
  // Setting 0 has only a bulk IN; setting 1 has both (two INs: the first
  // counts). Interface 2 would do too but comes later.
  d.active = config({{{alt(3, 0, {bulk(0x81)}), alt(3, 1, {interrupt(0x85), bulk(0x83), bulk(0x86), bulk(0x04)})}},
                     {{alt(2, 0, {bulk(0x87), bulk(0x08)})}}});
  auto pipe = f.t.OpenPipe({"usb:04b0:4001@20.1.2", "libusb", "USB"});
  d.in.push_back({Bytes{1}, -1, usb::kSuccess});
  Bytes b(1);
  pipe->Read(b);
  pipe->Write(b);
  ASSERT_EQ(d.transfers.size(), 2u);
  EXPECT_EQ(d.transfers[0].endpoint, 0x83);
  EXPECT_EQ(d.transfers[1].endpoint, 0x04);
  const auto calls = f.api.Calls();
  // One claim covers the interface, although the endpoints come from its second setting.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "claim_interface"), 1);
  pipe->Close();
  f.expectAllGivenBack();
}

TEST(Found, ConfigurationZeroWhenNoneIsActive) {
  Fixture f;
  FakeDevice& d = coolscan(f.api, 0x4001, 20, {1, 2});
  // The configuration is copied before the active one is cleared, so it can be reached by index
  // only.
  d.configs = {*d.active};
  d.active.reset();
  auto pipe = f.t.OpenPipe({"usb:04b0:4001@20.1.2", "libusb", "USB"});
  pipe->Close();
  f.expectAllGivenBack();
}

TEST(Found, Serial) {
  struct Case {
    const char* name;
    uint8_t index;
    std::optional<Bytes> text;
    std::string want;
  };
  // Exactly as long as the buffer openLibusb reads into, which leaves no room for a terminator;
  // all 128 letters must come back.
  Bytes full(128, 'a');
  const std::vector<Case> cases{
      {"trimmed, upper case", 3, Bytes{' ', 'l', 's', '5', '0', '-', '1', '2', 'x', ' ', '\n'}, "LS50-12X"},
      {"128 bytes without terminator", 3, full, std::string(128, 'A')},
      {"not UTF-8", 3, Bytes{'a', 0xFF, 'b'}, "A\xEF\xBF\xBD" "B"},
      {"unreadable", 3, std::nullopt, ""},
      {"no index", 0, Bytes{'x'}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeDevice& d = coolscan(f.api, 0x4001, 20, {1, 2});
    d.desc.iSerialNumber = c.index;
    // A case without text leaves the index set but no string behind it, so the read fails and the
    // serial is expected to be "".
    if (c.text) d.strings[c.index] = *c.text;
    auto dev = f.t.OpenFound({"usb:04b0:4001@20.1.2", "libusb", "USB"});
    auto* s = dynamic_cast<serialDevice*>(dev.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Serial(), c.want);
    const auto calls = f.api.Calls();
    // Index 0 means in USB that there is no string, so the device must not be asked for one.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "get_string_descriptor_ascii"), c.index != 0 ? 1 : 0);
  }
}

// A scanner still holding 10 KiB of an interrupted answer: OpenFound reads
// it away with 1 s time-outs before the first command, which runs with
// 120 s time-outs.
TEST(Found, OpenFoundDrains) {
  Fixture f;
  FakeDevice& d = coolscan(f.api, 0x4001, 20, {1, 2});
  d.clearHaltRcs[0x81] = usb::kErrorIO;  // ignored
  // 8192 and 2048 bytes make the 10240 checked below. The second read times out but still brought
  // data, so the drain goes on, and a third read that brings nothing ends it.
  d.in.push_back({Bytes(8192, 0xEE), -1, usb::kSuccess});
  d.in.push_back({Bytes(2048, 0xEE), -1, usb::kErrorTimeout});
  auto dev = f.t.OpenFound({"usb:04b0:4001@20.1.2", "libusb", "Nikon USB"});
  EXPECT_EQ(dev->Transport(), "Nikon USB");
  // The clear on the IN endpoint failed, and no other was tried after it; the open goes on all the
  // same.
  EXPECT_EQ(d.halts, (Bytes{0x81}));
  ASSERT_EQ(d.transfers.size(), 3u);
  for (const auto& tr : d.transfers) {
    EXPECT_EQ(tr.endpoint, 0x81);
    EXPECT_EQ(tr.length, 65536);
    EXPECT_EQ(tr.timeoutMs, 1000u);
  }
  EXPECT_EQ(d.transfers[0].transferred + d.transfers[1].transferred, 10240);
  EXPECT_EQ(d.transfers[2].transferred, 0);

  // TEST UNIT READY: the phase byte says no data, then a GOOD status.
  d.transfers.clear();
  d.in.push_back({Bytes{0x01}, -1, usb::kSuccess});
  d.in.push_back({Bytes(8, 0), -1, usb::kSuccess});
  const ExecResult r = dev->Exec(cdbTestUnitReady(), {}, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sense, Sense{});
  ASSERT_FALSE(d.transfers.empty());
  for (const auto& tr : d.transfers) EXPECT_EQ(tr.timeoutMs, 120000u);
  dev->Close();
  f.expectAllGivenBack();
}

TEST(Found, DrainGivesUpAfter64Blocks) {
  Fixture f;
  FakeDevice& d = coolscan(f.api, 0x4001, 20, {1, 2});
  // One block more than the drain may take: 64 reads are made and the last 65536 bytes stay
  // queued.
  d.in.push_back({Bytes(65 * 65536, 0xEE), -1, usb::kSuccess});
  auto dev = f.t.OpenFound({"usb:04b0:4001@20.1.2", "libusb", "USB"});
  EXPECT_EQ(d.transfers.size(), 64u);
  EXPECT_EQ(d.in.front().data.size(), 65536u);
}

TEST(Found, OpenPipeDoesNotDrain) {
  Fixture f;
  FakeDevice& d = coolscan(f.api, 0x4001, 20, {1, 2});
  d.in.push_back({Bytes(100, 0xEE), -1, usb::kSuccess});
  auto pipe = f.t.OpenPipe({"usb:04b0:4001@20.1.2", "libusb", "pid:4001 USB"});
  // The waiting 100 bytes are left for the caller, and the endpoints are not reset either.
  EXPECT_TRUE(d.transfers.empty());
  EXPECT_TRUE(d.halts.empty());
  EXPECT_EQ(pipe->ReadTimeout(), 120000u);
  EXPECT_EQ(pipe->WriteTimeout(), 120000u);
}

TEST(Found, KindsRefused) {
  Fixture f;
  EXPECT_EQ(errorOf([&] { f.t.OpenFound({"twain:1", "twain", ""}); }), R"(unknown transport "twain")");
  EXPECT_EQ(errorOf([&] { f.t.OpenPipe({"scsitask:1", "scsitask", ""}); }), "scsitask isn't a USB device");
  // This kind is accepted, so the error is the SCSI layer's own and not "unknown transport".
  EXPECT_EQ(errorOf([&] { f.t.OpenFound({"scsitask:1", "scsitask", ""}); }), "the scanner is no longer connected");
}

TEST(Found, JSONKeys) {
  const Found found{"usb:04b0:4001@20.1.2", "libusb", "USB"};
  // The comparison is on the whole text, so it holds the order of the keys as well as their names.
  EXPECT_EQ(base::json::Marshal(found), R"({"Path":"usb:04b0:4001@20.1.2","Kind":"libusb","Desc":"USB"})");
}

// The real library. Where there is no USB device folder (CI, containers)
// nothing is listed over USB; opening a USB record fails with the outcome
// the library itself reports.
TEST(Found, RealLibusb) {
  struct stat st {};
  if (::stat("/dev/bus/usb", &st) == 0) GTEST_SKIP() << "skipped: this machine has USB devices";
  for (const Found& found : List()) EXPECT_EQ(found.Kind, "scsitask") << found.Path;
  // A second context, separate from the one List uses, shows how libusb starts on this machine.
  // That decides which error to expect: the start code's name, or a scanner that is not found when
  // the start succeeds.
  usb::OnceContext probe(usb::Libusb());
  const auto outcome = probe.Get();
  const std::string want = outcome.code != usb::kSuccess
                               ? "libusb: " + usb::LibusbErrorName(outcome.code)
                               : std::string("the scanner at usb:04b0:4001@20.1.2 is no longer connected");
  EXPECT_EQ(errorOf([] { OpenFound({"usb:04b0:4001@20.1.2", "libusb", "USB"}); }), want);
  const uint16_t epson[] = {0x0130};
  EXPECT_TRUE(ListUSB(0x04b8, epson).empty());
}

}  // namespace
}  // namespace pelorin::coolscan
