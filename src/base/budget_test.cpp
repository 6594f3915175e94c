#include "base/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "base/testing/testutil.h"

namespace pelorin::base {
namespace {

using testutil::eventually;

TEST(Budget, ReservationsHoldAndGiveBack) {
  Budget b(100);
  {
    Reservation r = b.Reserve(60);
    EXPECT_EQ(r.Bytes(), 60u);
    EXPECT_EQ(b.Held(), 60u);
    r.ShrinkTo(80);  // more than it holds: nothing changes
    EXPECT_EQ(b.Held(), 60u);
    r.ShrinkTo(25);
    EXPECT_EQ(r.Bytes(), 25u);
    EXPECT_EQ(b.Held(), 25u);
    Reservation moved = std::move(r);
    EXPECT_EQ(r.Bytes(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from reservation is empty
    EXPECT_EQ(b.Held(), 25u);
    Reservation other = b.Reserve(75);  // exactly the rest
    EXPECT_EQ(b.Held(), 100u);
    other = std::move(moved);  // other's 75 go back, moved's 25 stay held
    EXPECT_EQ(b.Held(), 25u);
    other.Release();
    EXPECT_EQ(b.Held(), 0u);
    Reservation none = b.Reserve(0);
    EXPECT_EQ(none.Bytes(), 0u);
  }
  EXPECT_EQ(b.Held(), 0u);
}

TEST(Budget, RequestLargerThanTheWholeBudgetIsRefusedAtOnce) {
  Budget b(100);
  Reservation held = b.Reserve(50);
  EXPECT_TRUE(testutil::isError([&] { b.Reserve(101); }, ErrOverBudget));
  EXPECT_EQ(testutil::errorText([&] { b.Reserve(101); }), "101 bytes are more than the whole budget of 100 bytes");
  EXPECT_EQ(b.Held(), 50u);
  EXPECT_EQ(b.Waiting(), 0);
}

TEST(Budget, WaitsUntilTheBytesAreGivenBack) {
  Budget b(100);
  Reservation held = b.Reserve(70);
  std::atomic<bool> got{false};
  std::thread t([&] {
    Reservation r = b.Reserve(40);
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return b.Waiting() == 1; }));
  EXPECT_FALSE(got.load());
  held.ShrinkTo(60);  // 60 + 40 fit
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(b.Held(), 60u);
}

TEST(Budget, WaitersAreServedInArrivalOrder) {
  // A small request that would fit must not pass a large one waiting ahead
  // of it, or a stream of small ones could starve the large one.
  Budget b(10);
  Reservation held = b.Reserve(6);
  std::optional<Reservation> large, small;
  std::atomic<int> order{0};
  std::atomic<int> largeAt{0}, smallAt{0};
  std::thread tl([&] {
    large = b.Reserve(8);
    largeAt = ++order;
  });
  ASSERT_TRUE(eventually([&] { return b.Waiting() == 1; }));
  std::thread ts([&] {
    small = b.Reserve(3);
    smallAt = ++order;
  });
  ASSERT_TRUE(eventually([&] { return b.Waiting() == 2; }));
  held.Release();
  ASSERT_TRUE(eventually([&] { return largeAt.load() != 0; }));
  tl.join();
  EXPECT_EQ(largeAt.load(), 1);
  EXPECT_EQ(b.Waiting(), 1);  // 8 + 3 do not fit
  large->Release();
  ts.join();
  EXPECT_EQ(smallAt.load(), 2);
  EXPECT_EQ(b.Held(), 3u);
}

TEST(Budget, LoweredLimitRefusesAWaiterThatCanNoLongerFit) {
  Budget b(100);
  Reservation held = b.Reserve(90);
  std::atomic<bool> refused{false};
  std::thread t([&] { refused = testutil::isError([&] { b.Reserve(60); }, ErrOverBudget); });
  ASSERT_TRUE(eventually([&] { return b.Waiting() == 1; }));
  b.SetLimit(50);
  t.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(b.Held(), 90u);  // granted reservations are kept
  // The line moved on: the next request waits for its turn as usual.
  held.Release();
  Reservation r = b.Reserve(50);
  EXPECT_EQ(b.Held(), 50u);
}

// TryReserve never waits: it takes the bytes only when they fit now and no
// request is in line (a kept block must not pass a waiting decode).
TEST(Budget, TryReserveTakesOnlyWhatFitsWithNobodyWaiting) {
  Budget b(100);
  Reservation a = b.TryReserve(60);
  EXPECT_EQ(a.Bytes(), 60u);
  EXPECT_EQ(b.TryReserve(41).Bytes(), 0u);  // 60 + 41 > 100
  EXPECT_EQ(b.TryReserve(101).Bytes(), 0u);
  EXPECT_EQ(b.TryReserve(0).Bytes(), 0u);
  EXPECT_EQ(b.Held(), 60u);
  std::thread t([&] { Reservation r = b.Reserve(50); });
  ASSERT_TRUE(eventually([&] { return b.Waiting() == 1; }));
  EXPECT_EQ(b.TryReserve(10).Bytes(), 0u);  // fits, but a request waits
  a.Release();
  t.join();
  EXPECT_EQ(b.TryReserve(40).Bytes(), 40u);
}

// A request that does not fit at once calls the reclaim function before it
// waits, and goes on without waiting when that gave enough back; one that
// fits never calls it.
TEST(Budget, RequestThatWouldWaitReclaimsFirst) {
  Budget b(100);
  Reservation kept = b.TryReserve(70);
  int calls = 0;
  b.SetReclaim([&] {
    ++calls;
    kept.Release();
  });
  Reservation small = b.Reserve(30);  // 70 + 30 fit
  EXPECT_EQ(calls, 0);
  small.Release();
  EXPECT_EQ(kept.Bytes(), 70u);
  Reservation big = b.Reserve(50);  // only with the kept 70 given back
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(kept.Bytes(), 0u);
  EXPECT_EQ(b.Held(), 50u);
}

}  // namespace
}  // namespace pelorin::base
