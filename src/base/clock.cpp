#include "base/clock.h"

#include <algorithm>
#include <chrono>
#include <queue>
#include <thread>

namespace pelorin::base {

namespace detail {

void TimerState::Fire() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::Pending) return;
    phase_ = Phase::Running;
    fn = std::move(fn_);
  }
  if (fn) fn();
  fn = nullptr;  // whatever it holds is released before waiters wake
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = Phase::Fired;
  cv_.notify_all();
}

bool TimerState::Stop() {
  std::function<void()> fn;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::Pending) return false;
  phase_ = Phase::Stopped;
  fn = std::move(fn_);
  cv_.notify_all();
  return true;
}

bool TimerState::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return phase_ == Phase::Pending;
}

bool TimerState::Fired() {
  std::lock_guard<std::mutex> lock(mu_);
  return phase_ == Phase::Running || phase_ == Phase::Fired;
}

bool TimerState::Wait(const std::shared_ptr<TimerState>& self, const Context& ctx) {
  // The context's end wakes this waiter through the timer's own condition
  // variable; the callback takes mu_ so that its notice cannot slip in
  // between the check below and the wait. It holds the state, which may
  // outlive this call when the callback has begun by the time we stop it.
  auto stop = AfterFunc(ctx, [self] {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->cv_.notify_all();
  });
  bool fired;
  {
    std::unique_lock<std::mutex> lock(self->mu_);
    self->cv_.wait(lock, [&] {
      return self->phase_ == Phase::Fired || self->phase_ == Phase::Stopped || ctx.Done();
    });
    fired = self->phase_ == Phase::Fired;
  }
  stop();
  return fired;
}

}  // namespace detail

bool Timer::Stop() { return s_ != nullptr && s_->Stop(); }

bool Timer::Fired() const { return s_ != nullptr && s_->Fired(); }

bool Timer::Wait(const Context& ctx) const {
  return s_ != nullptr && detail::TimerState::Wait(s_, ctx);
}

Timer Clock::AfterFunc(Duration d, std::function<void()> fn) {
  auto s = std::make_shared<detail::TimerState>(std::move(fn));
  Schedule(s, d);
  return Timer(std::move(s));
}

Timer Clock::NewTimer(Duration d) { return AfterFunc(d, nullptr); }

bool Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  Timer t = NewTimer(d);
  const bool fired = t.Wait(ctx);
  if (!fired) t.Stop();
  return fired;
}

namespace {

// The system clock's timers: a heap on the monotonic clock served by one
// thread. Stopped timers stay in the heap until due or until the next purge.
class RealClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }

 protected:
  void Schedule(std::shared_ptr<detail::TimerState> timer, Duration d) override {
    // Far-off timers are capped at a century so that the sum cannot overflow.
    const Duration cap = std::chrono::hours(24 * 365 * 100);
    const auto due = std::chrono::steady_clock::now() + std::clamp(d, Duration::zero(), cap);
    std::lock_guard<std::mutex> lock(mu_);
    if (heap_.size() >= purgeAt_) Purge();
    heap_.push(Entry{due, seq_++, std::move(timer)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::shared_ptr<detail::TimerState> timer;
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  // Drops stopped timers; amortised over the pushes that filled the heap.
  void Purge() {
    std::vector<Entry> live;
    live.reserve(heap_.size());
    while (!heap_.empty()) {
      Entry e = std::move(const_cast<Entry&>(heap_.top()));
      heap_.pop();
      if (e.timer->Pending()) live.push_back(std::move(e));
    }
    for (auto& e : live) heap_.push(std::move(e));
    purgeAt_ = std::max<size_t>(64, 2 * heap_.size());
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto due = heap_.top().due;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto timer = std::move(const_cast<Entry&>(heap_.top()).timer);
      heap_.pop();
      lock.unlock();
      timer->Fire();
      timer.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  uint64_t seq_ = 0;
  size_t purgeAt_ = 64;
  bool started_ = false;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: its detached thread may run until the process ends.
  static RealClock* clock = new RealClock;
  return *clock;
}

FakeClock::FakeClock(Time start) : now_(std::move(start)) {}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Schedule(std::shared_ptr<detail::TimerState> timer, Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(Entry{now_.Add(std::max(d, Duration::zero())), seq_++, std::move(timer)});
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> advancing(advanceMu_);
  Time target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = now_.Add(std::max(d, Duration::zero()));
  }
  for (;;) {
    std::shared_ptr<detail::TimerState> timer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto next = queue_.end();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->due.After(target)) continue;
        if (next == queue_.end() || it->due.Before(next->due) ||
            (it->due.Equal(next->due) && it->seq < next->seq)) {
          next = it;
        }
      }
      if (next == queue_.end()) {
        now_ = target;
        return;
      }
      if (next->due.After(now_)) now_ = next->due;
      timer = std::move(next->timer);
      queue_.erase(next);
    }
    timer->Fire();
  }
}

size_t FakeClock::PendingLocked() {
  std::erase_if(queue_, [](const Entry& e) { return !e.timer->Pending(); });
  return queue_.size();
}

size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> lock(mu_);
  return PendingLocked();
}

void FakeClock::BlockUntilTimers(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return PendingLocked() >= n; });
}

}  // namespace pelorin::base
