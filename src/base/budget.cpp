/*
 * Counts bytes against a limit under one mutex, with a line of tickets for callers that have to
 * wait. Reserve and TryReserve raise held_ and hand out a Reservation, which lowers it again
 * through giveBack. Giving back or changing the limit wakes all waiters, because a single wake-up
 * could reach one whose turn has not come.
 */
#include "base/budget.h"

#include <utility>

#include "base/format.h"

namespace pelorin::base {

const Error ErrOverBudget = Error::Sentinel("more than the whole budget");

namespace {

Error overBudget(uint64_t n, uint64_t limit) {
  return Error::WithIdentity(Sprintf("%d bytes are more than the whole budget of %d bytes", n, limit), ErrOverBudget);
}

}  // namespace

Reservation::Reservation(Reservation&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // The old bytes go back first; overwriting bytes_ without this would leave them counted in
    // held_ for good.
    Release();
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void Reservation::ShrinkTo(uint64_t n) {
  if (budget_ == nullptr || n >= bytes_) return;
  budget_->giveBack(bytes_ - n);
  bytes_ = n;
}

void Reservation::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->giveBack(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

uint64_t Budget::Limit() const {
  std::lock_guard l(mu_);
  return limit_;
}

uint64_t Budget::Held() const {
  std::lock_guard l(mu_);
  return held_;
}

int Budget::Waiting() const {
  std::lock_guard l(mu_);
  return waiting_;
}

Reservation Budget::Reserve(uint64_t n) {
  if (n == 0) return Reservation();
  std::unique_lock l(mu_);
  if (n > limit_) throw overBudget(n, limit_);
  const uint64_t ticket = nextTicket_++;
  ++waiting_;
  // The n > limit_ part lets the first in line wake up to be refused. With 90 held of 100, a
  // request for 60 waits; lowering the limit to 50 makes 60 > 50 true.
  auto ready = [&] { return ticket == serving_ && (n > limit_ || held_ + n <= limit_); };
  if (!ready() && reclaim_) {
    // Counted as waiting already, so nothing is kept for reuse meanwhile.
    const std::function<void()> fn = reclaim_;
    // Reclaiming releases reservations, and giveBack locks mu_, so calling fn under the lock would
    // deadlock.
    l.unlock();
    fn();
    l.lock();
  }
  cv_.wait(l, ready);
  --waiting_;
  // The next in line may go on now (or after the next give-back).
  ++serving_;
  cv_.notify_all();
  if (n > limit_) throw overBudget(n, limit_);
  held_ += n;
  return Reservation(this, n);
}

Reservation Budget::TryReserve(uint64_t n) {
  if (n == 0) return Reservation();
  std::lock_guard l(mu_);
  if (waiting_ > 0 || n > limit_ || held_ + n > limit_) return Reservation();
  held_ += n;
  return Reservation(this, n);
}

void Budget::SetReclaim(std::function<void()> fn) {
  std::lock_guard l(mu_);
  reclaim_ = std::move(fn);
}

void Budget::SetLimit(uint64_t limit) {
  {
    std::lock_guard l(mu_);
    limit_ = limit;
  }
  cv_.notify_all();
}

void Budget::giveBack(uint64_t n) {
  {
    std::lock_guard l(mu_);
    held_ -= n;
  }
  cv_.notify_all();
}

}  // namespace pelorin::base
