#include "base/memory.h"

#include <gtest/gtest.h>

#include <new>

#include "base/budget.h"

namespace pelorin::base {
namespace {

// The kept block: only of the size last asked for, one at a time, counted
// in the budget while kept, and gone after ReturnFreedMemory or a
// reservation that would otherwise wait.
TEST(KeptBlock, KeepsOneBlockOfTheWantedSizeInsideTheBudget) {
  static Budget budget(1000);  // lives as long as the process, as required
  SetKeepBudget(budget);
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

}  // namespace
}  // namespace pelorin::base
