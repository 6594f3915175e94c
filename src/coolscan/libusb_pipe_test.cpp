#include "coolscan/libusb_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "usb/testing/fake.h"

namespace pelorin::coolscan {
namespace {

using namespace std::chrono_literals;
using usb::testing::FakeApi;
using usb::testing::FakeDevice;
using Bytes = std::vector<uint8_t>;

// A pipe on IN 0x81 / OUT 0x02 of interface 0 of one fake device.
struct Piped {
  Piped() : dev(api.Add(0x04b0, 0x4001)) {
    usb::Context* ctx = nullptr;
    api.Init(&ctx);
    usb::Device** list = nullptr;
    api.GetDeviceList(ctx, &list);
    usb::Handle* h = nullptr;
    api.Open(list[0], &h);
    api.ClaimInterface(h, 0);
    api.FreeDeviceList(list, 1);
    pipe = std::make_unique<libusbPipe>(api, h, 0, 0x81, 0x02, "");
  }
  FakeApi api;
  FakeDevice& dev;
  std::unique_ptr<libusbPipe> pipe;
};

TEST(LibusbPipe, SetTimeoutWholeMillisecondsAtLeastOne) {
  struct Case {
    base::Duration read, write;
    uint32_t rto, wto;
  };
  const Case cases[] = {
      {0ns, 1500us, 1, 1},
      {2999us, 1s, 2, 1000},
      {-5s, 120s, 1, 120000},
      {1ms, 999us, 1, 1},
  };
  Piped t;
  EXPECT_EQ(t.pipe->ReadTimeout(), 120000u);
  EXPECT_EQ(t.pipe->WriteTimeout(), 120000u);
  for (const Case& c : cases) {
    t.pipe->SetTimeout(c.read, c.write);
    EXPECT_EQ(t.pipe->ReadTimeout(), c.rto);
    EXPECT_EQ(t.pipe->WriteTimeout(), c.wto);
  }
  // The time-outs reach the transfers.
  t.pipe->SetTimeout(0ns, 1500us);
  Bytes b(8);
  t.pipe->Read(b);
  t.pipe->Write(b);
  ASSERT_EQ(t.dev.transfers.size(), 2u);
  EXPECT_EQ(t.dev.transfers[0].timeoutMs, 1u);
  EXPECT_EQ(t.dev.transfers[1].timeoutMs, 1u);
}

TEST(LibusbPipe, Read) {
  Piped t;
  // An empty buffer makes no transfer.
  PipeResult r = t.pipe->Read({});
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(t.dev.transfers.empty());

  // 100 bytes, then a time-out: the bytes and no error; the next read is a
  // new transfer.
  t.dev.in.push_back({Bytes(100, 0x5A), -1, usb::kErrorTimeout});
  t.dev.in.push_back({Bytes{1, 2, 3}, -1, usb::kSuccess});
  Bytes buf(512);
  r = t.pipe->Read(buf);
  EXPECT_EQ(r.count, 100);
  EXPECT_FALSE(r.err);
  r = t.pipe->Read(buf);
  EXPECT_EQ(r.count, 3);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(t.dev.transfers.size(), 2u);
  EXPECT_EQ(t.dev.transfers[1].endpoint, 0x81);
  EXPECT_EQ(t.dev.transfers[1].length, 512);

  // Nothing moved: the error with libusb's name.
  r = t.pipe->Read(buf);
  EXPECT_EQ(r.count, 0);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "read from scanner: LIBUSB_ERROR_TIMEOUT");
  t.dev.in.push_back({{}, -1, usb::kErrorPipe});
  r = t.pipe->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "read from scanner: LIBUSB_ERROR_PIPE");
}

TEST(LibusbPipe, WriteLoopsUntilAllIsSent) {
  Piped t;
  t.dev.out.push_back({{}, 10, usb::kSuccess});
  t.dev.out.push_back({{}, 5, usb::kErrorTimeout});  // 5 bytes, then a time-out
  Bytes b(40);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  PipeResult r = t.pipe->Write(b);
  EXPECT_EQ(r.count, 15);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "write to scanner: LIBUSB_ERROR_TIMEOUT");

  t.dev.written.clear();
  t.dev.transfers.clear();
  t.dev.out.push_back({{}, 7, usb::kSuccess});
  t.dev.out.push_back({{}, 30, usb::kSuccess});
  r = t.pipe->Write(b);
  EXPECT_EQ(r.count, 40);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(t.dev.written, b);
  ASSERT_EQ(t.dev.transfers.size(), 3u);
  EXPECT_EQ(t.dev.transfers[0].length, 40);
  EXPECT_EQ(t.dev.transfers[1].length, 33);
  EXPECT_EQ(t.dev.transfers[2].length, 3);
  EXPECT_EQ(t.dev.transfers[2].endpoint, 0x02);

  // An empty buffer sends nothing.
  r = t.pipe->Write({});
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(t.dev.transfers.size(), 3u);

  // A stack that reports success without moving a byte must not hang us.
  t.dev.out.push_back({{}, 0, usb::kSuccess});
  r = t.pipe->Write(b);
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.err);
}

TEST(LibusbPipe, ResetPipes) {
  Piped t;
  t.pipe->ResetPipes();
  EXPECT_EQ(t.dev.halts, (Bytes{0x81, 0x02}));

  // The first failure ends it.
  t.dev.halts.clear();
  t.dev.clearHaltRcs[0x81] = usb::kErrorNoDevice;
  try {
    t.pipe->ResetPipes();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "reset the scanner's pipes: LIBUSB_ERROR_NO_DEVICE");
  }
  EXPECT_EQ(t.dev.halts, (Bytes{0x81}));
}

TEST(LibusbPipe, CloseTwiceAndUseAfterClose) {
  Piped t;
  EXPECT_EQ(t.api.Claimed(), 1);
  t.pipe->Close();
  t.pipe->Close();
  EXPECT_EQ(t.api.Claimed(), 0);
  EXPECT_EQ(t.api.OpenHandles(), 0);
  Bytes b(4);
  for (const PipeResult& r : {t.pipe->Read(b), t.pipe->Write(b)}) {
    EXPECT_EQ(r.count, 0);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Text(), "scanner closed");
  }
  // The released handle is never touched again, not even by ResetPipes.
  try {
    t.pipe->ResetPipes();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "scanner closed");
  }
  t.pipe.reset();
  EXPECT_EQ(t.api.UseAfterClose(), 0);
  int releases = 0, closes = 0;
  for (const auto& c : t.api.Calls()) {
    releases += c == "release_interface";
    closes += c == "close";
  }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(closes, 1);
}

// A Read waiting for its transfer holds the pipe: a Close from another
// thread runs only after the transfer has ended.
TEST(LibusbPipe, WaitingReadDelaysClose) {
  Piped t;
  std::mutex m;
  std::condition_variable cv;
  bool inTransfer = false;
  t.api.duringTransfer = [&] {
    {
      std::lock_guard lock(m);
      inTransfer = true;
    }
    cv.notify_all();
    // Give a Close that does not wait every chance to run now.
    std::this_thread::sleep_for(50ms);
  };
  t.dev.in.push_back({Bytes(10, 1), -1, usb::kSuccess});
  std::thread reader([&] {
    Bytes b(64);
    t.pipe->Read(b);
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inTransfer; });
  }
  t.pipe->Close();
  reader.join();
  const auto calls = t.api.Calls();
  const auto at = [&](const std::string& name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
  EXPECT_LT(at("bulk_transfer_end"), at("release_interface"));
  EXPECT_EQ(t.api.UseAfterClose(), 0);
}

}  // namespace
}  // namespace pelorin::coolscan
