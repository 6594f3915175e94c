// The event hub: broadcasts named events with a JSON payload to every open
// event stream (GET /api/events).
//
// A frame ("event: NAME\ndata: JSON\n\n") is built once per event and shared
// by every subscriber. Each subscriber has a queue of 64 frames; a frame for
// a full queue is lost for that subscriber only, so a slow page never slows
// the sender. send and sendRaw never block on a subscriber and hold mu only
// while they walk the set.
//
// Ownership: the hub lives as long as the process (or the test); a queue
// lives as long as its stream handler holds it. The clock drives the 15 s
// pings and must outlive the hub.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "http/request.h"

namespace pelorin::server {

class hub {
 public:
  static constexpr size_t kQueueSize = 64;

  // One subscriber: a bounded queue of shared frames, read by one stream.
  class queue {
   public:
    // Adds a frame unless 64 wait already; never blocks.
    bool offer(std::shared_ptr<const std::string> frame);
    // The oldest frame, or null when none waits.
    std::shared_ptr<const std::string> tryPop();
    size_t size();

   private:
    friend class hub;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const std::string>> frames_;
    bool ping_ = false;
    bool stop_ = false;
  };
  using Queue = std::shared_ptr<queue>;

  explicit hub(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  Queue subscribe();
  // Removes the queue from the set (it is not closed).
  void unsubscribe(const Queue& q);
  size_t count() const;

  // Encodes value as compact JSON and broadcasts it. A value that cannot be
  // encoded (NaN, Inf) is logged as "hub: NAME not sent: ERROR" and dropped.
  template <class T>
  void send(std::string_view name, const T& value) {
    std::string payload;
    try {
      payload = base::json::Marshal(value);
    } catch (const base::Error& e) {
      base::Logf("hub: %s not sent: %v", name, e);
      return;
    }
    sendRaw(name, payload);
  }
  // Broadcasts an already encoded one-line payload.
  void sendRaw(std::string_view name, std::string_view payload);

  // GET /api/events: the Server-Sent Events stream of this hub.
  void hEvents(http::Reply& w, http::Request& r);

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::set<Queue> subs_;
};

}  // namespace pelorin::server
