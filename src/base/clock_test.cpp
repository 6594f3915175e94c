#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FakeClock, StandsStillUntilAdvanced) {
  const Time start = Time::Date(2024, 5, 6, 7, 8, 9, 0);
  FakeClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(milliseconds(1500));
  EXPECT_EQ(clock.Now().FormatRFC3339Nano(), "2024-05-06T07:08:10.5Z");
  EXPECT_EQ(clock.Since(start), milliseconds(1500));
  clock.Advance(-seconds(5));  // time never runs backwards
  EXPECT_EQ(clock.Since(start), milliseconds(1500));
}

TEST(FakeClock, TimersFireInDueOrderAtTheirTime) {
  FakeClock clock;
  const Time start = clock.Now();
  std::vector<std::string> fired;
  auto note = [&](std::string name) {
    return [&, name] { fired.push_back(name + "@" + std::to_string(clock.Since(start).count() / 1000000)); };
  };
  Timer c = clock.AfterFunc(milliseconds(300), note("c"));
  Timer a = clock.AfterFunc(milliseconds(100), note("a"));
  Timer b1 = clock.AfterFunc(milliseconds(200), note("b1"));
  Timer b2 = clock.AfterFunc(milliseconds(200), note("b2"));  // same time: set order
  Timer late = clock.AfterFunc(seconds(10), note("late"));
  // A timer set while firing, due inside the advance, fires in it too.
  Timer chain = clock.AfterFunc(milliseconds(150), [&] {
    fired.push_back("chain");
    clock.AfterFunc(milliseconds(100), note("chained"));
  });
  EXPECT_EQ(clock.PendingTimers(), 6u);
  clock.Advance(milliseconds(300));
  const std::vector<std::string> want = {"a@100", "chain", "b1@200", "b2@200", "chained@250", "c@300"};
  EXPECT_EQ(fired, want);
  EXPECT_TRUE(a.Fired());
  EXPECT_FALSE(late.Fired());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.Since(start), milliseconds(300));
}

TEST(FakeClock, StopKeepsATimerFromFiring) {
  FakeClock clock;
  int runs = 0;
  Timer t = clock.AfterFunc(seconds(1), [&] { ++runs; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(seconds(2));
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(t.Fired());

  Timer u = clock.AfterFunc(seconds(1), [&] { ++runs; });
  clock.Advance(seconds(1));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(u.Stop());
  EXPECT_TRUE(u.Fired());
  EXPECT_FALSE(Timer().Stop());

  // Zero and negative delays fire at the next advance, never inside AfterFunc.
  Timer z = clock.AfterFunc(-seconds(1), [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  clock.Advance(nanoseconds(0));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(z.Fired());
}

TEST(FakeClock, SleepEndsWithTimeOrContext) {
  FakeClock clock;
  // Already ended context, zero duration: no wait at all.
  auto [done, cancelDone] = WithCancel(Background());
  cancelDone();
  EXPECT_FALSE(clock.Sleep(done, hours(1)));
  EXPECT_TRUE(clock.Sleep(Background(), nanoseconds(0)));
  EXPECT_EQ(clock.PendingTimers(), 0u);

  struct Case {
    const char* name;
    bool cancel;       // cancel the context instead of advancing
    bool deadline;     // the context has a 1 s deadline on the same clock
    seconds advance;
    bool wantFull;
  };
  const Case cases[] = {
      {"time passes", false, false, seconds(5), true},
      {"cancelled", true, false, seconds(0), false},
      {"deadline first", false, true, seconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? WithTimeout(Background(), seconds(1), clock) : WithCancel(Background());
    std::atomic<int> result{-1};
    const size_t before = clock.PendingTimers();
    std::thread sleeper([&, ctx = ctx] { result = clock.Sleep(ctx, seconds(5)) ? 1 : 0; });
    clock.BlockUntilTimers(before + 1);
    if (c.cancel) {
      cancel();
    } else {
      clock.Advance(c.advance);
    }
    sleeper.join();
    EXPECT_EQ(result, c.wantFull ? 1 : 0);
    if (c.deadline) {
      EXPECT_EQ(ctx.Err(), &ErrDeadlineExceeded);
    }
    cancel();
    // The sleep's timer does not linger.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(FakeClock, NewTimerWait) {
  FakeClock clock;
  Timer t = clock.NewTimer(seconds(3));
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = t.Wait(Background()) ? 1 : 0; });
  clock.BlockUntilTimers(1);
  clock.Advance(seconds(3));
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(t.Wait(Background()));

  // A stopped timer and an ended context both release the waiter.
  Timer s = clock.NewTimer(seconds(3));
  s.Stop();
  EXPECT_FALSE(s.Wait(Background()));
  auto [ctx, cancel] = WithCancel(Background());
  Timer r = clock.NewTimer(seconds(3));
  std::thread w2([&, c = ctx] { result = r.Wait(c) ? 1 : 0; });
  cancel();
  w2.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(Timer().Wait(Background()));
}

// Many sleepers and timer setters against one advancing clock (TSan).
TEST(FakeClock, ManySleepersWakeTogether) {
  FakeClock clock;
  constexpr int kSleepers = 8;
  std::atomic<int> full{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSleepers; ++i) {
    threads.emplace_back([&, i] {
      if (clock.Sleep(Background(), seconds(1 + i % 3))) ++full;
    });
  }
  std::atomic<int> fired{0};
  std::thread setter([&] {
    for (int i = 0; i < 100; ++i) clock.AfterFunc(milliseconds(i), [&] { ++fired; });
  });
  setter.join();
  clock.BlockUntilTimers(kSleepers + 100);
  clock.Advance(seconds(3));
  for (auto& t : threads) t.join();
  EXPECT_EQ(full, kSleepers);
  EXPECT_EQ(fired, 100);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SystemClock, TimersAndSleepsOnRealTime) {
  Clock& clock = SystemClock();
  const Time before = Time::Now();
  const Time now = clock.Now();
  EXPECT_FALSE(now.Before(before));

  // A short real timer fires on the timer thread; a far one stays pending
  // until stopped.
  std::atomic<int> runs{0};
  Timer soon = clock.AfterFunc(milliseconds(1), [&] { ++runs; });
  Timer far = clock.AfterFunc(hours(1), [&] { ++runs; });
  EXPECT_TRUE(soon.Wait(Background()));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(far.Stop());
  EXPECT_TRUE(clock.Sleep(Background(), milliseconds(1)));

  // An hour's sleep ends as soon as its context does.
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> result{-1};
  std::thread sleeper([&, c = ctx] { result = clock.Sleep(c, hours(1)) ? 1 : 0; });
  cancel();
  sleeper.join();
  EXPECT_EQ(result, 0);

  // A real deadline ends its context.
  auto [short_, cancelShort] = WithTimeout(Background(), milliseconds(1));
  short_.Wait();
  EXPECT_EQ(short_.Err(), &ErrDeadlineExceeded);
  cancelShort();
}

// Timers set and stopped from many threads at once (TSan).
TEST(SystemClock, ConcurrentTimers) {
  Clock& clock = SystemClock();
  std::atomic<int> runs{0};
  std::atomic<int> stopped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Timer> mine;
      for (int i = 0; i < 100; ++i) mine.push_back(clock.AfterFunc(milliseconds(i % 3), [&] { ++runs; }));
      for (int i = 0; i < 100; i += 2) {
        if (mine[i].Stop()) ++stopped;
      }
      for (auto& m : mine) m.Wait(Background());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs + stopped, 400);
}

}  // namespace
}  // namespace pelorin::base
