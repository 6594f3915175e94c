/*
 * Carries events from senders to open streams: sendRaw builds one frame and offers it to the queue
 * of each subscriber, and hEvents takes frames from its own queue and writes them to the client.
 * Two locks are involved, always the hub's before a queue's; hEvents lets go of the queue lock
 * before it unsubscribes, so the two cannot deadlock.
 */
#include "server/hub.h"

#include <chrono>

namespace pelorin::server {

bool hub::queue::offer(std::shared_ptr<const std::string> frame) {
  bool wasEmpty;
  {
    std::lock_guard lk(mu_);
    if (frames_.size() >= kQueueSize) return false;
    wasEmpty = frames_.empty();
    frames_.push_back(std::move(frame));
  }
  // The stream waits only on an empty queue, so only that push wakes it.
  if (wasEmpty) cv_.notify_one();
  return true;
}

std::shared_ptr<const std::string> hub::queue::tryPop() {
  std::lock_guard lk(mu_);
  if (frames_.empty()) return nullptr;
  auto f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

size_t hub::queue::size() {
  std::lock_guard lk(mu_);
  return frames_.size();
}

hub::Queue hub::subscribe() {
  auto q = std::make_shared<queue>();
  std::lock_guard lk(mu_);
  subs_.insert(q);
  return q;
}

void hub::unsubscribe(const Queue& q) {
  std::lock_guard lk(mu_);
  subs_.erase(q);
}

size_t hub::count() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

void hub::sendRaw(std::string_view name, std::string_view payload) {
  std::string text;
  // The fixed text is 7 + 7 + 2 = 16 bytes: "event: ", the line break with "data: ", and the two
  // closing line breaks.
  text.reserve(name.size() + payload.size() + 16);
  text += "event: ";
  text += name;
  text += "\ndata: ";
  text += payload;
  text += "\n\n";
  auto frame = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lk(mu_);
  for (auto& q : subs_) q->offer(frame);
}

void hub::hEvents(http::Reply& w, http::Request& r) {
  if (!w.Flushable()) return http::PlainError(w, "streaming unsupported", 500);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-store");
  // Subscribes before the first bytes go out, so a client that has read the retry line misses no
  // event sent after that.
  Queue q = subscribe();
  // Every way out of this function ends the subscription and the wake-ups.
  struct Cleanup {
    hub& h;
    Queue q;
    std::function<bool()> stopCtx;
    base::Timer ticker;
    ~Cleanup() {
      ticker.Stop();
      if (stopCtx) stopCtx();
      h.unsubscribe(q);
    }
  } cleanup{*this, q, nullptr, {}};

  w.Write("retry: 1500\n\n");
  w.Flush();

  auto wake = [q] {
    {
      std::lock_guard lk(q->mu_);
      q->stop_ = true;
    }
    q->cv_.notify_all();
  };
  cleanup.stopCtx = base::AfterFunc(r.ctx, wake);
  // The timer fires once and is set again after each ping. Its callback holds the queue by shared
  // pointer, so a late call still finds it alive.
  auto arm = [&] {
    cleanup.ticker = clock_.AfterFunc(std::chrono::seconds(15), [q] {
      {
        std::lock_guard lk(q->mu_);
        q->ping_ = true;
      }
      q->cv_.notify_all();
    });
  };
  arm();
  for (;;) {
    std::shared_ptr<const std::string> frame;
    bool ping = false;
    {
      std::unique_lock lk(q->mu_);
      q->cv_.wait(lk, [&] { return q->stop_ || q->ping_ || !q->frames_.empty(); });
      if (q->stop_) break;
      // Frames go before a due ping, which stays flagged until the queue is empty.
      if (!q->frames_.empty()) {
        frame = std::move(q->frames_.front());
        q->frames_.pop_front();
      } else {
        ping = true;
        q->ping_ = false;
      }
    }
    // Written without the lock, so a slow client does not hold up offer.
    bool ok = ping ? w.Write(": ping\n\n") : w.Write(*frame);
    if (ping) arm();
    ok = w.Flush() && ok;
    if (!ok) break;  // the client is gone
  }
}

}  // namespace pelorin::server
