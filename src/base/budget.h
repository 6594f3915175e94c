// A budget of bytes that concurrent holders share, and the reservations
// that hold parts of it.
//
// Work that is about to allocate a large, known amount takes a Reservation
// of that many bytes first and keeps it while the memory is in use. When the
// bytes do not fit beside what others hold, Reserve waits; waiters are served
// strictly in the order they arrived, so a large request is never passed over
// for ever by a stream of small ones. A request larger than the whole budget
// can never be served and is refused at once (ErrOverBudget).
//
// A thread that holds a Reservation must not wait for another one of the
// same budget: with too little left it would wait for itself. Holders are
// expected to end on their own (a decode, a conversion), never to wait for
// something else while they hold.
//
// Thread safety: every member of Budget may be called from any thread.
// A Reservation is one owner's; it may be moved to another thread.
// Lifetimes: a Budget must outlive every Reservation taken from it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace pelorin::base {

// The identity of every refusal of a request larger than the whole budget.
extern const Error ErrOverBudget;

class Budget;

// Bytes held in a Budget; given back when the reservation is released,
// destroyed or moved over. An empty reservation holds nothing.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& o) noexcept;
  Reservation& operator=(Reservation&& o) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { Release(); }

  // The bytes held now.
  uint64_t Bytes() const { return bytes_; }
  // Gives back everything above n bytes (nothing when n >= Bytes()), so
  // that waiters may go on while the rest is still in use.
  void ShrinkTo(uint64_t n);
  // Gives back all of it.
  void Release();

 private:
  friend class Budget;
  Reservation(Budget* b, uint64_t bytes) : budget_(b), bytes_(bytes) {}

  Budget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

class Budget {
 public:
  explicit Budget(uint64_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  uint64_t Limit() const;
  // Bytes held by all reservations now.
  uint64_t Held() const;
  // Callers waiting in Reserve now.
  int Waiting() const;

  // Takes n bytes, waiting (in arrival order) until they fit beside what
  // the others hold. Throws an Error with the identity ErrOverBudget when n
  // exceeds the limit, at once or, should the limit be lowered meanwhile,
  // when its turn comes. Zero bytes are granted at once.
  Reservation Reserve(uint64_t n);

  // Takes n bytes only when they fit at once and nobody waits; an empty
  // reservation otherwise. Never waits. For memory that is merely kept in
  // case it is wanted again (see SetReclaim): it gives way to real work.
  Reservation TryReserve(uint64_t n);

  // fn is called, on the requesting thread and without the budget's lock,
  // whenever a Reserve does not fit at once, before it waits: it should
  // give back what is held only for possible reuse (TryReserve's holders).
  // Requests already in line keep later TryReserve calls from taking more
  // meanwhile. Set it before the budget is shared.
  void SetReclaim(std::function<void()> fn);

  // Changes the limit. Waiters are looked at again: the first in line goes
  // on when it fits now, or is refused when it can never fit. Reservations
  // already granted are kept even when they exceed the new limit.
  void SetLimit(uint64_t limit);

 private:
  friend class Reservation;
  void giveBack(uint64_t n);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t limit_;
  uint64_t held_ = 0;
  // Tickets in arrival order: the waiter holding ticket serving_ is first.
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
  int waiting_ = 0;
  std::function<void()> reclaim_;
};

}  // namespace pelorin::base
