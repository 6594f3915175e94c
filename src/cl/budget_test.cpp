/*
 * Exercises the process-wide buffer budget at three levels: the reserve and unreserve arithmetic,
 * the memory size simulated through the environment, and real buffers on a fake bridge. The live
 * counter is shared by all devices, so each test gives back what it charged; a leftover charge
 * would shift the figures of the tests after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "base/error.h"
#include "cl/device.h"
#include "cl/testing/fake_bridge.h"

namespace pelorin::cl {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A mem of 0 makes a device without a budget. Through out, a test keeps the fake so that it can
// count buffers later.
std::unique_ptr<Device> fakeDevice(uint64_t mem, std::shared_ptr<testing::FakeBridge>* out = nullptr) {
  auto fake = std::make_shared<testing::FakeBridge>();
  if (out) *out = fake;
  return std::make_unique<Device>(fake, DeviceInfo{"fake", mem, mem / 4});
}

std::string refusal(const Device& d, int64_t n) {
  try {
    reserve(d, n);
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrBudget)) << e.what();
    return e.what();
  }
  // An empty result means the reservation went through, so its charge still stands.
  return "";
}

TEST(Budget, RefusalNamesWholeMegabytes) {
  auto unbudgeted = fakeDevice(0);
  auto d = fakeDevice(kGiB);
  int64_t live = LiveBytes();
  // The device without a budget takes the charge, yet it counts against d because the counter is
  // shared.
  reserve(*unbudgeted, int64_t(800 * kMiB / 4));
  // 64 Mi elements of 4 bytes are 256 MB, and 0.9 of 1024 MB is cut down to 921.
  EXPECT_EQ(refusal(*d, int64_t(64 * kMiB)),
            "cl: GPU memory budget exceeded (800 MB live + 256 MB > 921 MB)");
  EXPECT_EQ(LiveBytes(), live + int64_t(800 * kMiB));  // nothing charged
  unreserve(int64_t(800 * kMiB / 4));

  auto tiny = fakeDevice(1000);
  // 4000 bytes are refused against a limit of 900, but each figure shifts down to 0 MB.
  EXPECT_EQ(refusal(*tiny, 1000), "cl: GPU memory budget exceeded (0 MB live + 0 MB > 0 MB)");
  EXPECT_EQ(LiveBytes(), live);
}

TEST(Budget, LimitIsInclusive) {
  auto d = fakeDevice(4000);  // limit 3600 bytes
  int64_t live = LiveBytes();
  // The exact byte counts below hold only from an empty counter.
  ASSERT_EQ(live, 0);
  reserve(*d, 900);  // exactly the limit
  EXPECT_EQ(LiveBytes(), 3600);
  EXPECT_NE(refusal(*d, 1), "");
  EXPECT_EQ(LiveBytes(), 3600);
  unreserve(900);
  EXPECT_EQ(LiveBytes(), 0);
}

TEST(Budget, NoMemoryMeansNoBudgetButStillCounted) {
  auto d = fakeDevice(0);
  reserve(*d, int64_t(1) << 40);
  EXPECT_EQ(LiveBytes(), int64_t(4) << 40);
  unreserve(int64_t(1) << 40);
  EXPECT_EQ(LiveBytes(), 0);
}

TEST(Budget, SimulatedMemory) {
  struct Case {
    const char* env;  // nullptr: unset
    uint64_t mem, maxAlloc;
    uint64_t wantMem, wantMax;
  };
  // Text that is not wholly a positive number, or a size not below the real memory, leaves both
  // values alone. For 0.5 a quarter of the simulated memory is 128 MiB, so the smaller 100 MiB
  // maximum stays.
  const Case cases[] = {
      {"2", 16 * kGiB, 4 * kGiB, 2147483648, 536870912},
      {"32", 16 * kGiB, 4 * kGiB, 16 * kGiB, 4 * kGiB},
      {"0.5", 16 * kGiB, 100 * kMiB, 536870912, 100 * kMiB},
      {nullptr, 16 * kGiB, 4 * kGiB, 16 * kGiB, 4 * kGiB},
      {"", 16 * kGiB, 4 * kGiB, 16 * kGiB, 4 * kGiB},
      {"abc", 16 * kGiB, 4 * kGiB, 16 * kGiB, 4 * kGiB},
      {"2GB", 16 * kGiB, 4 * kGiB, 16 * kGiB, 4 * kGiB},
      {"0", 16 * kGiB, 4 * kGiB, 16 * kGiB, 4 * kGiB},
      {"-1", 16 * kGiB, 4 * kGiB, 16 * kGiB, 4 * kGiB},
      {"NaN", 16 * kGiB, 4 * kGiB, 16 * kGiB, 4 * kGiB},
      // So small that it truncates to 0 bytes: one byte, never "no budget".
      {"1e-12", 16 * kGiB, 4 * kGiB, 1, 0},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("PELORIN_GPU_MEM_GB", c.env, 1);
    } else {
      unsetenv("PELORIN_GPU_MEM_GB");
    }
    auto [mem, maxAlloc] = simulatedMem(c.mem, c.maxAlloc);
    EXPECT_EQ(mem, c.wantMem) << (c.env ? c.env : "unset");
    EXPECT_EQ(maxAlloc, c.wantMax) << (c.env ? c.env : "unset");
  }
  unsetenv("PELORIN_GPU_MEM_GB");
}

TEST(Budget, TinySimulatedDeviceRefusesEveryNonEmptyBuffer) {
  setenv("PELORIN_GPU_MEM_GB", "1e-12", 1);
  auto d = OpenBridge(std::make_shared<testing::FakeBridge>(), DeviceInfo{"fake", 16 * kGiB, 4 * kGiB});
  // The device keeps the size it was opened with, so the variable can go before the checks.
  unsetenv("PELORIN_GPU_MEM_GB");
  EXPECT_EQ(d->Mem(), 1u);
  try {
    d->NewBuffer(1);
    FAIL() << "no refusal";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrBudget)) << e.what();
  }
  // The limit truncates to 0 bytes: one element needs 4 and is refused, while zero bytes do not
  // exceed it.
  auto empty = d->NewBuffer(0);
  EXPECT_EQ(empty->Len(), 0);
}

// Buffers made and released on many threads keep the counter exact.
TEST(Budget, ConcurrentBuffers) {
  std::shared_ptr<testing::FakeBridge> fake;
  // Without a budget no reservation is refused, which matters because an exception leaving a
  // thread would end the process.
  auto d = fakeDevice(0, &fake);
  int64_t before = LiveBytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 200; ++i) {
        auto b = d->NewBuffer(t * 10 + i);
        b->Release();
        // The second Release must change nothing; a double refund would leave the counter below
        // its starting value.
        b->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(LiveBytes(), before);
  EXPECT_EQ(fake->LiveBuffers(), 0u);
}

}  // namespace
}  // namespace pelorin::cl
