// The clock seam: wall time, sleeps that end with their context, and timers.
//
// Code that waits or reads the time takes a Clock& (usually SystemClock());
// tests hand it a FakeClock instead and move time on with Advance, so no test
// ever sleeps for real.
//
// Timer functions (AfterFunc) run on the clock's own thread: for the system
// clock one process-wide timer thread, for a FakeClock the thread that calls
// Advance. They must be short, must not throw and must not block; work that
// takes time belongs on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace pelorin::base {

namespace detail {
// The shared state of one timer, held by its Timer handles and by the clock
// until it fires or is stopped.
class TimerState {
 public:
  explicit TimerState(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Runs the function unless the timer was stopped; called once by the clock.
  void Fire();
  bool Stop();
  bool Pending();
  bool Fired();
  // Waits until the timer has fired (true) or was stopped or ctx ended.
  static bool Wait(const std::shared_ptr<TimerState>& self, const Context& ctx);

 private:
  enum class Phase { Pending, Running, Fired, Stopped };
  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::Pending;
  std::function<void()> fn_;
};
}  // namespace detail

// A handle to a timer made by Clock::AfterFunc or Clock::NewTimer. Copies
// share the timer. A default-constructed Timer is empty: it never fires.
class Timer {
 public:
  Timer() = default;
  // Keeps the timer from firing; true when this call stopped a pending
  // timer, false when it had already fired (or begun to) or was stopped.
  bool Stop();
  // True once the timer has fired.
  bool Fired() const;
  // Blocks until the timer fires (true), or until ctx ends or the timer is
  // stopped (false). For AfterFunc timers it returns after the function.
  bool Wait(const Context& ctx) const;

 private:
  friend class Clock;
  explicit Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TimerState> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current time (in the local zone for the system clock).
  virtual Time Now() = 0;
  Duration Since(const Time& t) { return Now().Sub(t); }

  // Runs fn once, d from now, on the clock's thread (see above). A d of zero
  // or less fires at the clock's next turn, never inside this call.
  Timer AfterFunc(Duration d, std::function<void()> fn);
  // A timer without a function, to Wait on.
  Timer NewTimer(Duration d);

  // Waits d, or less when ctx ends first. Returns true when the full time
  // passed and false when ctx ended (ctx.Err() says why); an already ended
  // context returns false at once, a d of zero or less true at once.
  bool Sleep(const Context& ctx, Duration d);

 protected:
  // Arranges for timer->Fire() once d has passed.
  virtual void Schedule(std::shared_ptr<detail::TimerState> timer, Duration d) = 0;
};

// The real clock: Time::Now() and one process-wide timer thread on the
// monotonic clock (so changes of the wall clock do not move timers).
// Lives for the whole process.
Clock& SystemClock();

// A clock that stands still until a test advances it. Now() starts at start;
// timers fire inside Advance in the order of their due times, with Now()
// reading each timer's due time while it fires. Thread-safe; a FakeClock
// must outlive the code that uses it (timers and contexts made through it
// may outlive it: they simply never fire).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Date(2006, 1, 2, 15, 4, 5, 0));

  Time Now() override;
  // Moves the time on by d, firing every timer that falls due on the way
  // (also those that timers set while firing) on the calling thread.
  void Advance(Duration d);
  // The number of timers still waiting to fire.
  size_t PendingTimers();
  // Blocks until at least n timers are waiting: lets a test know that the
  // thread it started has reached its Sleep or timer before it advances.
  void BlockUntilTimers(size_t n);

 protected:
  void Schedule(std::shared_ptr<detail::TimerState> timer, Duration d) override;

 private:
  struct Entry {
    Time due;
    uint64_t seq;
    std::shared_ptr<detail::TimerState> timer;
  };
  size_t PendingLocked();

  std::mutex advanceMu_;  // one Advance at a time
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  uint64_t seq_ = 0;
  std::vector<Entry> queue_;
};

}  // namespace pelorin::base
