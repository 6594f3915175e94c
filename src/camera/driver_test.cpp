/*
 * Tests the shared driver pieces: frame box, log ring, time stamp, tables, run-once close and
 * polling loop. The frame box and close tests use real threads, with atomics and futures to bring
 * them together. The polling tests run the loop on a second thread against a fake clock, which the
 * helper moves on whenever a sleep is pending, so they need no real waiting time.
 */
#include "camera/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/testing/testutil.h"
#include "neg/colour.h"

namespace pelorin::camera {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::isError;

std::shared_ptr<const std::vector<uint8_t>> bytes(std::vector<uint8_t> b) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(b));
}

TEST(FrameBox, OnePutWakesEveryReaderWithTheSameBytes) {
  FrameBox box;
  std::atomic<int> started{0};
  std::vector<std::future<LiveImage>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      ++started;
      // With after at 0, a reader that arrives only after the put passes at once, since 0 < 1.
      return box.get(base::Background(), 0);
    }));
  }
  eventually([&] { return started == 8; });
  std::this_thread::sleep_for(10ms);  // let them reach the wait (the result holds either way)
  auto frame = bytes({0xff, 0xd8, 0xff, 0xd9});
  box.put(frame);
  for (auto& r : readers) {
    LiveImage img = r.get();
    EXPECT_EQ(img.Seq, 1u);
    EXPECT_EQ(img.JPEG.get(), frame.get());  // the same buffer, not a copy
  }
}

TEST(FrameBox, NewestAtOnceOtherwiseWaitsForTheNextOrTheContext) {
  FrameBox box;
  // Empty: a context end gives its error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  EXPECT_TRUE(isError([&] { box.get(ctx, 0); }, base::ErrDeadlineExceeded));
  cancel();

  box.put(bytes({1}));
  box.put(bytes({2}));
  LiveImage img = box.get(base::Background(), 0);
  EXPECT_EQ(img.Seq, 2u);
  EXPECT_EQ(*img.JPEG, std::vector<uint8_t>{2});
  // Frame 2 is above 1, so this returns without waiting.
  EXPECT_EQ(box.get(base::Background(), 1).Seq, 2u);

  // after == seq waits for the next put.
  auto [c2, cancel2] = base::WithCancel(base::Background());
  // A plain variable for the lambdas to capture; cancel2 must end this copy too, as the last step
  // below relies on it.
  auto c = c2;
  auto waiting = std::async(std::launch::async, [&box, c] { return box.get(c, 2); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  box.put(bytes({3}));
  EXPECT_EQ(waiting.get().Seq, 3u);

  // A cancelled wait: the context's error, no frame.
  auto again = std::async(std::launch::async, [&box, c] { return box.get(c, 3); });
  EXPECT_EQ(again.wait_for(20ms), std::future_status::timeout);
  cancel2();
  EXPECT_TRUE(isError([&] { again.get(); }, base::ErrCanceled));
}

TEST(Ring, KeepsTheNewest400Lines) {
  Ring r;
  EXPECT_TRUE(r.all().empty());
  for (int i = 1; i <= 401; ++i) r.add(base::Sprintf("line %d", i));
  auto lines = r.all();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 401");
}

TEST(Ring, StampIsLocalTimeOfDayWithMilliseconds) {
  // 7999999 ns is just short of 8 ms. The stamp cuts off and gives 007, where rounding would give
  // 008.
  base::FakeClock clock(base::Time::Date(2006, 1, 2, 15, 4, 5, 7999999).Local());
  const std::string s = Stamp(clock);
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d )"))) << s;
  base::Time local = clock.Now().Local();
  // The expected hour comes from the local time as well, so the test holds in any time zone.
  EXPECT_EQ(s, base::Sprintf("%02d:%02d:%02d.007 ", local.Hour(), local.Minute(), local.Second()));
  EXPECT_EQ(Outcome(nullptr), "OK");
  base::Error e("device busy");
  EXPECT_EQ(Outcome(&e), "device busy");
}

TEST(Tables, FixedCodesAndTheChart) {
  EXPECT_EQ(kCanonSettingCodes.at("iso"), 0xD103);
  EXPECT_EQ(kCanonSettingCodes.at("tv"), 0xD102);
  EXPECT_EQ(kCanonSettingCodes.at("av"), 0xD101);
  EXPECT_EQ(kStdSettingCodes.at("iso"), 0x500F);
  EXPECT_EQ(kStdSettingCodes.at("tv"), 0x500D);
  EXPECT_EQ(kStdSettingCodes.at("av"), 0x5007);
  EXPECT_EQ(kNikonFocusSteps, (std::map<int, uint32_t>{{1, 30}, {2, 200}, {3, 1000}}));
  EXPECT_EQ(kSonySettingCodes.at("iso"), (SonyProp{0xD21E, 6}));
  EXPECT_EQ(kSonySettingCodes.at("tv"), (SonyProp{0xD20D, 6}));
  EXPECT_EQ(kSonySettingCodes.at("av"), (SonyProp{0x5007, 4}));
  const auto& want = neg::CheckerLinearSRGB();
  for (size_t i = 0; i < 24; ++i) {
    // Exact comparison of doubles is right here, because the chart is copied and not computed.
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(kChart[i][c], want[i][c]) << i;
  }
}

TEST(DriverCore, TwoConcurrentClosesCloseOnce) {
  DriverCore core;
  std::atomic<int> runs{0};
  std::atomic<int> ran{0};
  auto close = [&] {
    if (core.CloseOnce([&] {
          ++runs;
          // Holds the first closer inside fn, so the second very likely arrives meanwhile. It has
          // to wait for the signal, or its check of Closed would fail.
          std::this_thread::sleep_for(5ms);
          core.Fire();
        })) {
      ++ran;
    }
    // Whoever returns finds the driver closed.
    EXPECT_TRUE(core.Closed());
  };
  std::thread a(close), b(close);
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(core.ClosedContext().Done());
}

// Drives RunPolling on a fake clock: advances whenever the thread sleeps.
struct PollRun {
  base::FakeClock clock;
  DriverCore core;
  std::atomic<bool> done{false};

  // Runs the loop on its own thread and drives the clock from this one until the loop has
  // returned. The join comes before the caller reads its counters, so plain ints are enough for
  // the hooks.
  void run(const PollPlan& plan, const PollHooks& hooks) {
    std::thread t([&] {
      RunPolling(clock, core.ClosedContext(), plan, hooks);
      done = true;
    });
    while (!done) {
      if (clock.PendingTimers() > 0) {
        // 200 ms covers the longest sleep of the loop and also the 120 ms interval used below, so
        // a poll is due after each step.
        clock.Advance(200ms);
      } else {
        std::this_thread::yield();
      }
    }
    t.join();
  }
};

TEST(RunPolling, ClosesOnThe21stFailedPollInARow) {
  PollRun r;
  int polls = 0, failed = 0, lost = 0;
  PollHooks h;
  h.flags = [](bool& live, bool& busy) { live = busy = false; };
  // Polls 1–20 fail, 21 succeeds (the count starts again), 22–42 fail.
  h.poll = [&] {
    ++polls;
    if (polls != 21) throw base::Error("no reply");
  };
  h.failed = [&](const base::Error& e) {
    EXPECT_EQ(e.Text(), "no reply");
    ++failed;
  };
  h.live = [] { FAIL() << "live view is off"; };
  h.lost = [&] {
    ++lost;
    // The loop returns after lost in any case; firing the signal copies what a driver's Close
    // does.
    r.core.Fire();
  };
  r.run(PollPlan{120ms, true}, h);
  // 20 failures, one success that resets the count, then 21 failures: 42 polls, 41 of them failed,
  // and only the last one reaches the limit.
  EXPECT_EQ(polls, 42);
  EXPECT_EQ(failed, 41);
  EXPECT_EQ(lost, 1);
}

TEST(RunPolling, BusySkipsPollsAndLiveViewReadsFrames) {
  PollRun r;
  int polls = 0, frames = 0, turns = 0;
  PollHooks h;
  h.flags = [&](bool& live, bool& busy) {
    ++turns;
    live = true;
    busy = turns <= 3;  // a capture runs for the first three turns
  };
  h.poll = [&] { ++polls; };
  h.failed = [](const base::Error&) { FAIL(); };
  h.live = [&] {
    // Fired inside the third frame, the signal ends the loop at the top of the next turn, before a
    // fourth poll.
    if (++frames == 3) r.core.Fire();
  };
  h.lost = [] { FAIL(); };
  // An interval of 0: every idle turn polls.
  r.run(PollPlan{0ms, false}, h);
  // Turns 1 to 3 are busy and neither poll nor fetch. Turns 4 to 6 each poll once and fetch one
  // frame.
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(polls, 3);
}

}  // namespace
}  // namespace pelorin::camera
