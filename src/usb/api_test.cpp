#include "usb/api.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <thread>
#include <vector>

#include "usb/testing/fake.h"

namespace pelorin::usb {
namespace {

using testing::FakeApi;
using testing::FakeDevice;

// The names are libusb's own, for our constants and for codes it does not
// know.
TEST(Api, ErrorNamesComeFromLibusb) {
  for (int code : {kSuccess, kErrorIO, kErrorAccess, kErrorNoDevice, kErrorBusy, kErrorTimeout, kErrorPipe,
                   kErrorOther, -1234}) {
    EXPECT_EQ(Libusb().ErrorName(code), libusb_error_name(code)) << code;
  }
  EXPECT_EQ(LibusbErrorName(kErrorTimeout), "LIBUSB_ERROR_TIMEOUT");
}

// Init runs once however many threads ask, and its failure is kept.
TEST(Api, OnceContextKeepsTheOutcome) {
  FakeApi api;
  api.initRc = kErrorOther;
  OnceContext ctx(api);
  std::vector<std::thread> ts;
  std::vector<OnceContext::Outcome> got(8);
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = ctx.Get(); });
  for (auto& t : ts) t.join();
  api.initRc = kSuccess;  // a later success is not seen: the outcome is kept
  got.push_back(ctx.Get());
  for (const auto& o : got) {
    EXPECT_EQ(o.ctx, nullptr);
    EXPECT_EQ(o.code, kErrorOther);
  }
  int inits = 0;
  for (const auto& c : api.Calls()) inits += c == "init";
  EXPECT_EQ(inits, 1);
}

TEST(Api, RealContextOutcome) {
  OnceContext a(Libusb());
  const auto o = a.Get();
  EXPECT_EQ(o.ctx == nullptr, o.code != kSuccess);
  const auto again = a.Get();
  EXPECT_EQ(again.ctx, o.ctx);
  EXPECT_EQ(again.code, o.code);
}

// The fake keeps libusb's rules: list references, port overflow, partial
// IN transfers that leave the rest for the next one.
TEST(Api, FakeFollowsLibusb) {
  FakeApi api;
  FakeDevice& d = api.Add(0x04b0, 0x4001, 20, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  d.in.push_back({std::vector<uint8_t>(100, 7), -1, kErrorTimeout});
  Context* ctx = nullptr;
  ASSERT_EQ(api.Init(&ctx), kSuccess);
  Device** list = nullptr;
  ASSERT_EQ(api.GetDeviceList(ctx, &list), 1);
  EXPECT_EQ(api.Refs(), 1);
  uint8_t ports[8];
  EXPECT_EQ(api.GetPortNumbers(list[0], ports, 8), kErrorOverflow);
  Handle* h = nullptr;
  ASSERT_EQ(api.Open(list[0], &h), kSuccess);
  api.FreeDeviceList(list, 1);
  EXPECT_EQ(api.Refs(), 0);
  unsigned char buf[64];
  int n = -1;
  EXPECT_EQ(api.BulkTransfer(h, 0x81, buf, 64, &n, 1000), kSuccess);
  EXPECT_EQ(n, 64);
  EXPECT_EQ(api.BulkTransfer(h, 0x81, buf, 64, &n, 1000), kErrorTimeout);
  EXPECT_EQ(n, 36);
  EXPECT_EQ(api.BulkTransfer(h, 0x81, buf, 64, &n, 1000), kErrorTimeout);
  EXPECT_EQ(n, 0);
  api.Close(h);
  EXPECT_EQ(api.OpenHandles(), 0);
  EXPECT_EQ(api.UseAfterClose(), 0);
  EXPECT_EQ(api.OpenLists(), 0);
}

}  // namespace
}  // namespace pelorin::usb
