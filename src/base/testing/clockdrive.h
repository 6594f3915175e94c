// Runs code that sleeps on a FakeClock: the clock moves on only while that
// code waits, so a test sees the waits the code asked for without any real
// time passing. Test code only.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <thread>

#include "base/clock.h"

namespace pelorin::testutil {

// Runs fn on its own thread and, whenever a timer of the clock is waiting,
// advances the clock by step, until fn returns; then rethrows what fn threw.
// Timers of other threads (a driver's polling thread) move on with it.
inline void DriveClock(base::FakeClock& clock, base::Duration step, const std::function<void()>& fn) {
  auto done = std::async(std::launch::async, fn);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.PendingTimers() > 0) {
      clock.Advance(step);
    } else {
      std::this_thread::yield();
    }
  }
  done.get();
}

}  // namespace pelorin::testutil
