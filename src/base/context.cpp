#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace pelorin::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace detail {

// The cancellation of one WithCancel/WithDeadline context, shared by the
// value nodes below it. Locking rule: at most one CancelState mutex is held
// at any time, and callbacks run with none held, so parents and children can
// never deadlock on each other.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu, read without it by Err().
  std::atomic<const Error*> err{nullptr};
  uint64_t nextId = 1;
  // Children's cancellations and AfterFunc callbacks, in registration order.
  std::map<uint64_t, std::function<void(const Error*)>> callbacks;
  Timer deadlineTimer;
  // Where this state is registered, to leave the parent when cancelled first.
  std::weak_ptr<CancelState> parent;
  uint64_t parentId = 0;
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // null: never ends
  std::optional<Time> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

struct ContextAccess {
  static Context Make(std::shared_ptr<const ContextNode> node) { return Context(std::move(node)); }
  static const ContextNode* Node(const Context& c) { return c.node_.get(); }
  static const std::shared_ptr<const ContextNode>& Shared(const Context& c) { return c.node_; }
};

namespace {

std::shared_ptr<CancelState> StateOf(const Context& c) {
  const ContextNode* n = ContextAccess::Node(c);
  return n != nullptr ? n->cancel : nullptr;
}

void Cancel(const std::shared_ptr<CancelState>& s, const Error* err) {
  std::map<uint64_t, std::function<void(const Error*)>> callbacks;
  Timer timer;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->err.load(std::memory_order_relaxed) != nullptr) return;
    s->err.store(err, std::memory_order_release);
    callbacks.swap(s->callbacks);
    timer = std::move(s->deadlineTimer);
    s->cv.notify_all();
  }
  timer.Stop();
  for (auto& [id, fn] : callbacks) fn(err);
  if (auto p = s->parent.lock()) {
    std::function<void(const Error*)> mine;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(p->mu);
    auto it = p->callbacks.find(s->parentId);
    if (it != p->callbacks.end()) {
      mine = std::move(it->second);
      p->callbacks.erase(it);
    }
  }
}

// A cancellable child of parent, registered with the nearest cancellable
// ancestor (or ended at once when that has ended).
std::pair<std::shared_ptr<ContextNode>, std::shared_ptr<CancelState>> NewCancelNode(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  auto node = std::make_shared<ContextNode>();
  const ContextNode* pn = ContextAccess::Node(parent);
  node->parent = ContextAccess::Shared(parent);
  node->cancel = state;
  if (pn != nullptr) node->deadline = pn->deadline;
  if (auto ps = StateOf(parent)) {
    std::unique_lock<std::mutex> lock(ps->mu);
    if (const Error* e = ps->err.load(std::memory_order_relaxed)) {
      lock.unlock();
      state->err.store(e, std::memory_order_release);
    } else {
      state->parent = ps;
      state->parentId = ps->nextId++;
      ps->callbacks.emplace(state->parentId, [state](const Error* e) { Cancel(state, e); });
    }
  }
  return {node, state};
}

CancelFunc MakeCancelFunc(std::shared_ptr<CancelState> s) {
  return [s = std::move(s)] { Cancel(s, &ErrCanceled); };
}

}  // namespace

const Error* Context::Err() const {
  if (node_ == nullptr || node_->cancel == nullptr) return nullptr;
  return node_->cancel->err.load(std::memory_order_acquire);
}

void Context::Check() const {
  if (const Error* e = Err()) throw *e;
}

void Context::Wait() const {
  auto s = StateOf(*this);
  if (s == nullptr) {
    // A context that cannot end: block for good, as a receive from Go's nil
    // channel does.
    static std::mutex mu;
    static std::condition_variable never;
    std::unique_lock<std::mutex> lock(mu);
    never.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->err.load(std::memory_order_relaxed) != nullptr; });
}

bool Context::Wait(Duration timeout) const {
  // Capped at a century so that the library's now() + timeout cannot overflow.
  const Duration capped = std::min<Duration>(timeout, std::chrono::hours(24 * 365 * 100));
  auto s = StateOf(*this);
  if (s == nullptr) {
    if (capped > Duration::zero()) std::this_thread::sleep_for(capped);
    return false;
  }
  std::unique_lock<std::mutex> lock(s->mu);
  return s->cv.wait_for(lock, capped, [&] { return s->err.load(std::memory_order_relaxed) != nullptr; });
}

std::optional<Time> Context::Deadline() const {
  if (node_ == nullptr) return std::nullopt;
  return node_->deadline;
}

std::shared_ptr<const void> Context::Lookup(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [node, state] = NewCancelNode(parent);
  return {ContextAccess::Make(std::move(node)), MakeCancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, const Time& deadline, Clock& clock) {
  if (auto pd = parent.Deadline(); pd && !pd->After(deadline)) return WithCancel(parent);
  auto [node, state] = NewCancelNode(parent);
  node->deadline = deadline;
  const Duration left = deadline.Sub(clock.Now());
  if (left <= Duration::zero()) {
    Cancel(state, &ErrDeadlineExceeded);
  } else {
    // The timer holds the state weakly: a context nobody can observe any
    // more need not be kept for its deadline.
    std::weak_ptr<CancelState> weak = state;
    Timer timer = clock.AfterFunc(left, [weak] {
      if (auto s = weak.lock()) Cancel(s, &ErrDeadlineExceeded);
    });
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->err.load(std::memory_order_relaxed) == nullptr) {
        state->deadlineTimer = timer;
        kept = true;
      }
    }
    if (!kept) timer.Stop();
  }
  return {ContextAccess::Make(std::move(node)), MakeCancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now().Add(timeout), clock);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Shared(parent);
  return ContextAccess::Make(std::move(node));
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  const ContextNode* pn = ContextAccess::Node(parent);
  node->parent = ContextAccess::Shared(parent);
  if (pn != nullptr) {
    node->cancel = pn->cancel;
    node->deadline = pn->deadline;
  }
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  // Whoever sets the flag first wins: the run or the stop.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto s = StateOf(ctx);
  if (s == nullptr) {
    return [claimed] { return !claimed->exchange(true); };
  }
  auto run = [claimed, fn = std::move(fn)](const Error*) {
    if (!claimed->exchange(true)) fn();
  };
  uint64_t id = 0;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->err.load(std::memory_order_relaxed) == nullptr) {
      id = s->nextId++;
      s->callbacks.emplace(id, std::move(run));
    }
  }
  if (id == 0) run(nullptr);
  std::weak_ptr<CancelState> weak = s;
  return [claimed, weak, id] {
    if (claimed->exchange(true)) return false;
    if (auto st = weak.lock()) {
      std::function<void(const Error*)> gone;  // destroyed after the lock is released
      std::lock_guard<std::mutex> lock(st->mu);
      auto it = st->callbacks.find(id);
      if (it != st->callbacks.end()) {
        gone = std::move(it->second);
        st->callbacks.erase(it);
      }
    }
    return true;
  };
}

}  // namespace pelorin::base
