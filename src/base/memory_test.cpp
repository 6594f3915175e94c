#include "base/memory.h"

#include <gtest/gtest.h>

#include <new>

#include "base/budget.h"
#include "base/clock.h"

namespace pelorin::base {
namespace {

using std::chrono::milliseconds;

// Budget and clock live as long as the process, as SetKeepBudget requires.
Budget& budget() {
  static Budget b(1000);
  return b;
}
FakeClock& clock() {
  static FakeClock c;
  return c;
}

// The kept block: only of the size last asked for, one at a time, counted
// in the budget while kept, and gone after ReturnFreedMemory.
TEST(KeptBlock, KeepsOneBlockOfTheWantedSizeInsideTheBudget) {
  SetKeepBudget(budget(), clock(), milliseconds(1000));
  Budget& budget = ::pelorin::base::budget();
  constexpr size_t kSize = 300;
  auto block = [] { return ::operator new(kSize); };

  void* a = block();
  EXPECT_FALSE(KeepBlock(a, kSize));  // no size asked for yet
  EXPECT_EQ(TakeKeptBlock(kSize), nullptr);  // now it is
  EXPECT_TRUE(KeepBlock(a, kSize));
  EXPECT_EQ(KeptBytes(), kSize);
  EXPECT_EQ(budget.Held(), kSize);
  void* b = block();
  EXPECT_FALSE(KeepBlock(b, kSize));  // one block at most
  void* c = block();
  EXPECT_FALSE(KeepBlock(c, kSize - 1));  // another size
  ::operator delete(c);
  EXPECT_EQ(TakeKeptBlock(kSize), a);  // the same block back, uncounted
  EXPECT_EQ(KeptBytes(), 0u);
  EXPECT_EQ(budget.Held(), 0u);
  ::operator delete(a);

  // Asking for another size frees the kept one.
  EXPECT_TRUE(KeepBlock(b, kSize));
  EXPECT_EQ(TakeKeptBlock(kSize + 8), nullptr);
  EXPECT_EQ(KeptBytes(), 0u);
  EXPECT_EQ(budget.Held(), 0u);

  // Not kept when the budget has no room for it.
  EXPECT_EQ(TakeKeptBlock(kSize), nullptr);
  {
    Reservation most = budget.Reserve(800);
    void* d = block();
    EXPECT_FALSE(KeepBlock(d, kSize));
    ::operator delete(d);
  }

  // ReturnFreedMemory drops it and forgets the size.
  EXPECT_TRUE(KeepBlock(block(), kSize));
  ReturnFreedMemory();
  EXPECT_EQ(KeptBytes(), 0u);
  EXPECT_EQ(budget.Held(), 0u);
  void* e = block();
  EXPECT_FALSE(KeepBlock(e, kSize));
  ::operator delete(e);
}

// A block kept and not taken is freed once the keep time has passed; one
// taken and kept again gets the time anew.
TEST(KeptBlock, FreedWhenNotTakenInTime) {
  SetKeepBudget(budget(), clock(), milliseconds(1000));
  constexpr size_t kSize = 200;
  EXPECT_EQ(TakeKeptBlock(kSize), nullptr);
  void* a = ::operator new(kSize);
  ASSERT_TRUE(KeepBlock(a, kSize));
  clock().Advance(milliseconds(600));
  ASSERT_EQ(TakeKeptBlock(kSize), a);
  ASSERT_TRUE(KeepBlock(a, kSize));  // kept anew at 600 ms
  clock().Advance(milliseconds(600));  // the first block's time is up, not this one's
  EXPECT_EQ(KeptBytes(), kSize);
  EXPECT_EQ(budget().Held(), kSize);
  clock().Advance(milliseconds(399));
  EXPECT_EQ(KeptBytes(), kSize);
  clock().Advance(milliseconds(1));
  EXPECT_EQ(KeptBytes(), 0u);
  EXPECT_EQ(budget().Held(), 0u);
  // The size is still worth keeping.
  void* b = ::operator new(kSize);
  EXPECT_TRUE(KeepBlock(b, kSize));
  ReturnFreedMemory();
}

}  // namespace
}  // namespace pelorin::base
