// Cancellation, deadlines and request-scoped values, in the manner of Go's
// context package.
//
// A Context is a cheap, copyable, thread-safe handle to an immutable node of
// a tree. The root is Background(), which never ends. WithCancel,
// WithDeadline and WithTimeout make children that end when their cancel
// function is called, when their deadline passes, or when their parent ends,
// whichever comes first; once ended, Err() names the reason with one of two
// fixed errors. WithValue attaches a typed value; WithoutCancel keeps the
// values but never ends.
//
// Lifetimes: a node lives while a Context handle, its cancel function, a
// pending deadline timer or a parent that has not yet ended refers to it;
// cancelling a context detaches it from its parent, so call the cancel
// function when the work is done, as in Go.
//
// Callbacks registered with AfterFunc run on the thread that ends the
// context (the canceller, or the clock's timer thread for deadlines), after
// every lock of the context is released, or at once on the registering
// thread when the context has already ended. They must be short, must not
// throw and may cancel other contexts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace pelorin::base {

// Err() of a context ended by its cancel function (or by a parent's).
extern const Error ErrCanceled;          // "context canceled"
// Err() of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Clock;
Clock& SystemClock();

// The key of a context value of type T. Its address is its identity, so keys
// are objects with static storage: `const ContextKey<std::string> kUser{"user"};`
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

namespace detail {
struct ContextNode;
}

class Context {
 public:
  // The background context: never ends, has no values and no deadline.
  Context() = default;

  // nullptr while the context runs; once it has ended, &ErrCanceled or
  // &ErrDeadlineExceeded (static objects; wrap or rethrow them freely).
  const Error* Err() const;
  bool Done() const { return Err() != nullptr; }
  // Throws the context's error when it has ended.
  void Check() const;

  // Blocks until the context ends (forever for one that cannot end).
  void Wait() const;
  // Blocks until the context ends or the real time-out passes; true when the
  // context has ended. For waits that a FakeClock drives use Clock::Sleep.
  bool Wait(Duration timeout) const;

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Time> Deadline() const;

  // The value stored under key by the nearest WithValue, or nullptr.
  template <class T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(Lookup(&key));
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const void> Lookup(const void* key) const;

  std::shared_ptr<const detail::ContextNode> node_;  // null: Background
};

// The root of every context tree: never ends, no values, no deadline.
inline Context Background() { return Context(); }

// Ends a context with ErrCanceled. Safe to call many times and from any
// thread; later calls do nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded at deadline as told by clock (at once when it
// has passed). A parent deadline that comes first makes this a WithCancel.
// The clock must outlive the context's deadline timer.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, const Time& deadline,
                                            Clock& clock = SystemClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = SystemClock());
// A child that carries the parent's values but never ends and has no
// deadline.
Context WithoutCancel(const Context& parent);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::forward<V>(value)));
}

// Arranges for fn to run once when ctx ends (see the top of this file for
// the thread). The returned stop function keeps fn from running: it returns
// true when it did so, false when fn has already run or begun, or stop was
// called before. Contexts that never end never run fn.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace pelorin::base
