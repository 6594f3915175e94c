/*
 * Exercises context trees through their public handles: how an end spreads from parent to child,
 * how deadlines and values are inherited, and when callbacks run. The deadline tests pass in a
 * FakeClock, so time there moves only when Advance is called and a boundary can be checked to the
 * nanosecond, whereas Context::Wait with a time-out measures real time. The later tests race
 * threads against each other and check totals that hold for whichever interleaving occurs. Cancel
 * functions are often called again at the end of a test, which is harmless because the first end
 * fixes the reason.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace pelorin::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Lookup compares key addresses, so kUser and kRequest stay distinct although both hold strings,
// and the name plays no part in finding a value.
const ContextKey<std::string> kUser{"user"};
const ContextKey<std::string> kRequest{"request"};
const ContextKey<int> kCount{"count"};

TEST(Context, ErrorsAreFixedIdentities) {
  EXPECT_EQ(ErrCanceled.Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Text(), "context deadline exceeded");
  EXPECT_FALSE(Is(ErrCanceled, ErrDeadlineExceeded));
  // Equal text is not enough: a newly built Error with the same words must not match the sentinel.
  EXPECT_FALSE(Is(Error("context canceled"), ErrCanceled));

  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_EQ(ctx.Err(), nullptr);
  EXPECT_NO_THROW(ctx.Check());
  cancel();
  // ASSERT, not EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(ctx.Err(), nullptr);
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Err()->Text(), "context canceled");
  // Wrapping keeps the identity, as %w does.
  EXPECT_TRUE(Is(Wrap("scan", *ctx.Err()), ErrCanceled));
  try {
    ctx.Check();
    ADD_FAILURE() << "no throw";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrCanceled));
  }
}

TEST(Context, BackgroundNeverEnds) {
  const Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.Value(kUser), nullptr);
  EXPECT_FALSE(bg.Wait(milliseconds(1)));
  bool ran = false;
  // A context that cannot end has no state to register with, so AfterFunc drops the callback and
  // returns only a claim flag. The first stop claims it and returns true; the second finds it
  // taken.
  auto stop = AfterFunc(bg, [&] { ran = true; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  EXPECT_FALSE(ran);
}

// Which contexts of a small tree have ended after one of them is cancelled.
TEST(Context, ChildEndsWithItsParent) {
  enum Who { Root, Child, Grandchild };
  struct Case {
    Who cancelled;
    bool rootDone, childDone, grandchildDone, siblingDone;
  };
  const Case cases[] = {
      {Root, true, true, true, true},
      {Child, false, true, true, false},
      {Grandchild, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cancelled));
    auto [root, cancelRoot] = WithCancel(Background());
    // A value node in between passes the cancellation through.
    auto [child, cancelChild] = WithCancel(WithValue(root, kUser, "ann"));
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    auto [sibling, cancelSibling] = WithCancel(root);
    // Has the grandchild as its parent for value lookup but carries no cancel state, so no row of
    // the table can end it.
    const Context detached = WithoutCancel(grandchild);
    (c.cancelled == Root ? cancelRoot : c.cancelled == Child ? cancelChild : cancelGrandchild)();
    EXPECT_EQ(root.Done(), c.rootDone);
    EXPECT_EQ(child.Done(), c.childDone);
    EXPECT_EQ(grandchild.Done(), c.grandchildDone);
    EXPECT_EQ(sibling.Done(), c.siblingDone);
    EXPECT_FALSE(detached.Done());
    for (const Context* ctx : {&root, &child, &grandchild, &sibling}) {
      if (ctx->Done()) {
        // Compared by address: the reason travels down the tree as one pointer, so a descendant
        // reports the very object its ancestor was ended with.
        EXPECT_EQ(ctx->Err(), &ErrCanceled);
      }
    }
    cancelRoot();
    cancelChild();
    cancelGrandchild();
    cancelSibling();
  }
  // A child of an ended parent is born ended.
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_EQ(late.Err(), &ErrCanceled);
  cancelLate();
}

TEST(Context, DeadlineThroughTheClock) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Deadline()->Equal(start.Add(seconds(5))));
  // Stops at 4.999999999 s, one nanosecond short of the timer's due time, to pin down that the
  // context does not end early.
  clock.Advance(seconds(5) - nanoseconds(1));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(nanoseconds(1));
  EXPECT_EQ(ctx.Err(), &ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  // Cancelling afterwards does not change the reason.
  cancel();
  EXPECT_EQ(ctx.Err(), &ErrDeadlineExceeded);
}

TEST(Context, NearestDeadlineWins) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [outer, cancelOuter] = WithTimeout(Background(), seconds(10), clock);
  // A later deadline under an earlier one keeps the earlier.
  auto [later, cancelLater] = WithTimeout(outer, seconds(60), clock);
  // The parent's 10 s is not after the requested 60 s, so WithDeadline falls back to WithCancel:
  // the child copies the 10 s deadline and sets no timer. It later ends through outer's callback,
  // which hands it ErrDeadlineExceeded.
  EXPECT_TRUE(later.Deadline()->Equal(start.Add(seconds(10))));
  // An earlier one ends first and leaves its parent running.
  auto [sooner, cancelSooner] = WithTimeout(outer, seconds(2), clock);
  EXPECT_TRUE(sooner.Deadline()->Equal(start.Add(seconds(2))));
  // A value node shares its parent's cancel state rather than registering a child, so it ends at
  // the same moment as sooner.
  const Context value = WithValue(sooner, kCount, 3);
  EXPECT_TRUE(value.Deadline()->Equal(start.Add(seconds(2))));
  EXPECT_FALSE(WithoutCancel(sooner).Deadline().has_value());

  clock.Advance(seconds(2));
  EXPECT_EQ(sooner.Err(), &ErrDeadlineExceeded);
  EXPECT_EQ(value.Err(), &ErrDeadlineExceeded);
  EXPECT_FALSE(outer.Done());
  EXPECT_FALSE(later.Done());
  // 2 s + 8 s reaches outer's 10 s deadline.
  clock.Advance(seconds(8));
  EXPECT_EQ(outer.Err(), &ErrDeadlineExceeded);
  EXPECT_EQ(later.Err(), &ErrDeadlineExceeded);
  cancelOuter();
  cancelLater();
  cancelSooner();
}

TEST(Context, PassedDeadlineEndsAtOnceAndCancelStopsTheTimer) {
  FakeClock clock;
  auto [past, cancelPast] = WithDeadline(Background(), clock.Now().Add(-seconds(1)), clock);
  EXPECT_EQ(past.Err(), &ErrDeadlineExceeded);
  // With -1 s left the state is ended directly and no timer is ever set.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancelPast();

  auto [ctx, cancel] = WithTimeout(Background(), seconds(1), clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // Cancelling moves the deadline timer out of the state and stops it, so the clock holds nothing
  // for a finished context.
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(2));
  EXPECT_EQ(ctx.Err(), &ErrCanceled);
}

TEST(Context, TypedValues) {
  const Context a = WithValue(Background(), kUser, std::string("ann"));
  const Context b = WithValue(a, kRequest, "r-1");
  // Lookup climbs from the node towards the root and takes the first match, so d finds bob, while
  // b starts below this node and still finds ann.
  const Context c = WithValue(b, kUser, "bob");  // shadows ann below it
  const Context d = WithValue(c, kCount, 42);
  ASSERT_NE(d.Value(kUser), nullptr);
  EXPECT_EQ(*d.Value(kUser), "bob");
  EXPECT_EQ(*d.Value(kRequest), "r-1");
  EXPECT_EQ(*d.Value(kCount), 42);
  EXPECT_EQ(*b.Value(kUser), "ann");
  EXPECT_EQ(a.Value(kCount), nullptr);
  // Values pass through cancellation layers and WithoutCancel.
  auto [e, cancel] = WithCancel(d);
  cancel();
  // Drops the cancel state but keeps the parent link, so lookups still climb through the ended e
  // to d, c and b.
  const Context f = WithoutCancel(e);
  EXPECT_FALSE(f.Done());
  EXPECT_EQ(*f.Value(kUser), "bob");
  EXPECT_EQ(*f.Value(kCount), 42);
  // A value outlives the handles it came from.
  std::shared_ptr<const std::string> kept = Context(f).Value(kRequest);
  EXPECT_EQ(*kept, "r-1");
}

TEST(Context, AfterFuncRunsOnceOrIsStopped) {
  {
    auto [ctx, cancel] = WithCancel(Background());
    int runs = 0;
    auto stop = AfterFunc(ctx, [&] { ++runs; });
    cancel();
    cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(stop());
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    int runs = 0;
    auto stop = AfterFunc(ctx, [&] { ++runs; });
    EXPECT_TRUE(stop());
    EXPECT_FALSE(stop());
    cancel();
    EXPECT_EQ(runs, 0);
  }
  {
    // On an ended context it runs at once.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    int runs = 0;
    auto stop = AfterFunc(ctx, [&] { ++runs; });
    // The callback ran inside AfterFunc, on this thread, which also set the claim flag and leaves
    // stop nothing to prevent.
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(stop());
  }
  {
    // Registered on a child (through a value node), run by the parent's end,
    // after the child's Err is set; the callback may cancel another context.
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [other, cancelOther] = WithCancel(Background());
    const Context* seen = nullptr;
    const Error* errSeen = nullptr;
    const Context view = WithValue(child, kCount, 1);
    // The cancel function is copied in by name because a lambda cannot capture a structured
    // binding before C++20.
    auto stop = AfterFunc(view, [&, c = cancelOther] {
      seen = &view;
      errSeen = view.Err();
      c();
    });
    // Runs the whole chain on this thread: the parent stores its error and releases its lock, then
    // calls the child's cancellation, which stores the child's error before running the callback.
    // That order is why view.Err() is already set inside it, and plain variables suffice for the
    // results.
    cancelParent();
    EXPECT_EQ(seen, &view);
    EXPECT_EQ(errSeen, &ErrCanceled);
    EXPECT_TRUE(other.Done());
    cancelChild();
  }
}

TEST(Context, WaitWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = ctx] {
    c.Wait();
    woke = true;
  });
  EXPECT_FALSE(ctx.Wait(milliseconds(1)));
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  // The ended state is tested before any waiting, so even a zero time-out reports true.
  EXPECT_TRUE(ctx.Wait(seconds(0)));
  EXPECT_TRUE(ctx.Wait(seconds(3600)));
  // The time-out is capped before it is added to the current time; without the cap that sum would
  // overflow, even though the context has already ended.
  EXPECT_TRUE(ctx.Wait(nanoseconds::max()));
}

// Many threads build, cancel and watch contexts under one root while the
// root is cancelled. Run under TSan.
TEST(Context, ConcurrentTreeIsRaceFree) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto [root, cancelRoot] = WithCancel(Background());
  std::atomic<int> ran{0};
  std::atomic<int> stopped{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<Context>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, r = root] {
      ++ready;
      for (int i = 0; i < kPerThread; ++i) {
        auto [c, cancel] = WithCancel(WithValue(r, kCount, i));
        auto [g, cancelG] = WithCancel(c);
        auto stop = AfterFunc(g, [&] { ++ran; });
        if (i % 3 == 0) cancel();
        // A stop counts only when it wins. At i = 15, cancel() has already ended g through c and
        // run the callback, so stop() returns false; at i = 5 it can win unless the root's end
        // gets there first.
        if (i % 5 == 0 && stop()) ++stopped;
        (void)g.Err();
        made[t].push_back(g);
        if (i % 7 == 0) cancelG();
      }
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  // Contexts registered by now are ended from this thread; those made later are born ended and run
  // their callback at once. Either way the callbacks have finished once the threads are joined, so
  // the sum below is exactly 8 * 200 = 1600.
  cancelRoot();
  for (auto& th : threads) th.join();
  for (const auto& list : made) {
    for (const auto& c : list) EXPECT_TRUE(c.Done());
  }
  // Every callback either ran once or was stopped.
  EXPECT_EQ(ran + stopped, kThreads * kPerThread);
}

// A cancel that races its own stop: exactly one of them wins.
TEST(Context, StopRacesCancel) {
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> runs{0};
    auto stop = AfterFunc(ctx, [&] { ++runs; });
    // A plain bool is enough, since only thread b writes it and it is read after the join.
    bool stoppedIt = false;
    std::thread a([c = cancel] { c(); });
    std::thread b([&] { stoppedIt = stop(); });
    a.join();
    b.join();
    // Run and stop both exchange the same flag, and just one of them can see it unset.
    EXPECT_EQ(runs.load() + (stoppedIt ? 1 : 0), 1);
  }
}

// Parents and children cancelled from different threads at once never
// deadlock on each other's locks.
TEST(Context, ParentAndChildCancelTogether) {
  // The locks are taken in opposite directions: ending a parent reaches down into its children,
  // while ending a child reaches up to unregister from its parent. Holding one while taking the
  // other could hang here.
  for (int i = 0; i < 300; ++i) {
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    std::thread a([c = cancelParent] { c(); });
    std::thread b([c = cancelGrandchild] { c(); });
    std::thread d([c = cancelChild] { c(); });
    a.join();
    b.join();
    d.join();
    EXPECT_TRUE(grandchild.Done());
    EXPECT_TRUE(child.Done());
  }
}

// A deadline timer firing on the clock's thread while other threads watch.
TEST(Context, DeadlineAcrossThreads) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(30), clock);
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, c = ctx] {
      // A waiter may start before or after the deadline fires; the wait tests the stored error
      // under the lock, so a late one returns immediately instead of missing the wake-up.
      c.Wait();
      if (c.Err() == &ErrDeadlineExceeded) ++woke;
    });
  }
  std::thread advancer([&] { clock.Advance(seconds(30)); });
  advancer.join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke, 4);
  cancel();
}

}  // namespace
}  // namespace pelorin::base
