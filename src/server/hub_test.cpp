/*
 * Checks the hub at three levels: queues read directly with tryPop, hEvents driven on a thread
 * with a fake clock and an in-memory reply, and real connections to a running server. The stream
 * tests first wait for the retry line, since hEvents subscribes before it writes that line, and
 * only then send events. Work on other threads is awaited through WaitFor, eventually or join, not
 * through fixed sleeps.
 */
#include "server/hub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/testing/testutil.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testhelpers/client.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;

// A small encodable value: x can hold NaN, which JSON cannot express, and name can hold characters
// that the encoder escapes.
struct Point {
  double x = 0;
  std::string name;
  static const base::json::Record<Point>& JSONRecord() {
    static const base::json::Record<Point> r("Point", {
                                                          base::json::Field("x", &Point::x),
                                                          base::json::Field("name", &Point::name),
                                                      });
    return r;
  }
};

// A flushable reply that records what was flushed, for driving hEvents
// without a socket.
class StreamReply final : public http::Reply {
 public:
  http::Headers& Header() override { return h_; }
  void WriteHeader(int s) override {
    // The first status wins; later calls change nothing.
    if (status_ == 0) status_ = s;
  }
  bool Write(std::string_view b) override {
    if (status_ == 0) status_ = 200;
    // Text stays here until Flush, so a handler that forgets to flush makes WaitFor fail. Only the
    // handler's thread touches pending_, so it needs no lock.
    pending_ += b;
    return true;
  }
  bool Flushable() const override { return true; }
  bool Flush() override {
    std::lock_guard lk(mu_);
    flushed_ += pending_;
    pending_.clear();
    cv_.notify_all();
    return true;
  }
  bool HeadersSent() const override { return status_ != 0; }
  int Status() const override { return status_; }

  // Waits (bounded) until the flushed text holds want.
  bool WaitFor(const std::string& want) {
    std::unique_lock lk(mu_);
    // Gives false after 10 s, so a missing frame fails the test instead of hanging it.
    return cv_.wait_for(lk, 10s, [&] { return flushed_.find(want) != std::string::npos; });
  }
  std::string Flushed() {
    std::lock_guard lk(mu_);
    return flushed_;
  }

 private:
  http::Headers h_;
  int status_ = 0;
  std::string pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string flushed_;
};

TEST(Hub, FramesAreBuiltOnceAndShared) {
  hub h;
  h.send("job", Point{1.5, "a"});  // nobody listens: dropped
  EXPECT_EQ(h.count(), 0u);
  auto a = h.subscribe(), b = h.subscribe();
  EXPECT_EQ(h.count(), 2u);
  h.send("job", Point{1.5, "a<b"});
  auto fa = a->tryPop(), fb = b->tryPop();
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(*fa, "event: job\ndata: {\"x\":1.5,\"name\":\"a\\u003cb\"}\n\n");
  // Equal pointers, not just equal text: both queues hold the same string object.
  EXPECT_EQ(fa.get(), fb.get());
  h.sendRaw("library", R"({"kind":"trash","id":""})");
  EXPECT_EQ(*a->tryPop(), "event: library\ndata: {\"kind\":\"trash\",\"id\":\"\"}\n\n");
  h.unsubscribe(a);
  EXPECT_EQ(h.count(), 1u);
  h.sendRaw("x", "1");
  // The local pointer keeps the queue usable after it left the set; it just receives nothing more.
  EXPECT_EQ(a->tryPop(), nullptr);
  EXPECT_NE(b->tryPop(), nullptr);
}

// Of the frames 0 to 99, slow keeps 0 to 63 and loses the other 36, while fast is emptied after
// each send and never fills.
TEST(Hub, FullQueueLosesFramesForThatSubscriberOnly) {
  hub h;
  auto slow = h.subscribe(), fast = h.subscribe();
  for (int i = 0; i < 100; i++) {
    h.sendRaw("n", std::to_string(i));
    while (fast->tryPop()) {
    }
  }
  EXPECT_EQ(slow->size(), hub::kQueueSize);
  EXPECT_EQ(*slow->tryPop(), "event: n\ndata: 0\n\n");  // the first 64 wait, later ones are lost
  // One pop left 63 frames, so there is room for exactly this one. It is queued behind 63, and the
  // loop below must find it last.
  h.sendRaw("n", "100");
  EXPECT_EQ(slow->size(), hub::kQueueSize);
  std::shared_ptr<const std::string> last;
  while (auto f = slow->tryPop()) last = f;
  EXPECT_EQ(*last, "event: n\ndata: 100\n\n");
}

TEST(Hub, UnencodableValueIsLoggedNotSent) {
  char path[] = "/tmp/hub_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Sends the log to a temporary file so that its text can be read back.
  base::SetLogOutput(fd);
  hub h;
  auto q = h.subscribe();
  h.send("live", Point{std::nan(""), "x"});
  // Back to standard error before the file is closed, so that later log lines do not go to a dead
  // descriptor.
  base::SetLogOutput(2);
  EXPECT_EQ(q->size(), 0u);
  char buf[512] = {0};
  // Reads from offset 0, because logging has moved the file position to the end. One byte is held
  // back so that the zero-filled buffer stays terminated.
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  close(fd);
  unlink(path);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("hub: live not sent: json: unsupported value: NaN"), std::string::npos) << buf;
}

TEST(Events, NotFlushableIs500) {
  hub h;
  http::Request req;
  req.target = "/api/events";
  auto rec = http::RunInProcess([&](http::Reply& w, http::Request& r) { h.hEvents(w, r); }, std::move(req));
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.BodyText(), "streaming unsupported\n");
  // The check for flushing comes before subscribe, so nothing was registered.
  EXPECT_EQ(h.count(), 0u);
}

// Walks one stream through fake time: no ping at 14 s, the first at 15 s, the second at 30 s, then
// the end by cancelling the request's context.
TEST(Events, StreamRetryEventsPingsAndEnd) {
  base::FakeClock clock;
  hub h(clock);
  h.sendRaw("old", "1");  // before the stream: never replayed
  StreamReply w;
  http::Request req;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  req.ctx = ctx;
  std::thread t([&] { h.hEvents(w, req); });
  ASSERT_TRUE(w.WaitFor("retry: 1500\n\n"));
  // Reading the headers from this thread is in order: they were set before the flush that WaitFor
  // saw under its lock.
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(h.count(), 1u);
  h.sendRaw("job", "{\"id\":1}");
  ASSERT_TRUE(w.WaitFor("event: job\ndata: {\"id\":1}\n\n"));
  clock.BlockUntilTimers(1);
  clock.Advance(14s);
  // Arrives one second before the ping is due and must not postpone it, since only a ping sets the
  // timer again.
  h.sendRaw("job", "2");
  ASSERT_TRUE(w.WaitFor("data: 2\n\n"));
  EXPECT_EQ(w.Flushed().find(": ping"), std::string::npos);
  clock.Advance(1s);
  ASSERT_TRUE(w.WaitFor(": ping\n\n"));
  // hEvents sets the next timer before it flushes a ping, so once the ping is visible the next 15
  // s have begun.
  clock.BlockUntilTimers(1);
  clock.Advance(15s);
  ASSERT_TRUE(w.WaitFor(": ping\n\n: ping\n\n"));
  cancel();
  t.join();
  EXPECT_EQ(h.count(), 0u);
  // Compares the whole output, which also proves that the "old" event never appeared and that no
  // extra ping slipped in.
  EXPECT_EQ(w.Flushed(), "retry: 1500\n\nevent: job\ndata: {\"id\":1}\n\nevent: job\ndata: 2\n\n: ping\n\n: ping\n\n");
  // Leaving hEvents must also stop the timer that was set after the second ping.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// 100 subscribers and 8 senders at once (run under ThreadSanitizer by
// `make sanitize`): every subscriber that keeps up gets every frame of a
// sender in that sender's order.
TEST(Hub, ManySubscribersManySenders) {
  hub h;
  std::vector<hub::Queue> qs;
  for (int i = 0; i < 100; i++) qs.push_back(h.subscribe());
  std::atomic<bool> stop{false};
  // Highest number seen, per subscriber and sender; -1 lets the first frame, number 0, count as in
  // order.
  std::vector<std::vector<int>> last(100, std::vector<int>(8, -1));
  std::atomic<int> disorder{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      while (!stop) {
        // Reader r takes queues r, r + 4, r + 8 and so on, 25 in all. No queue has two readers, so
        // each row of last belongs to one thread and needs no lock.
        for (int i = r; i < 100; i += 4) {
          while (auto f = qs[i]->tryPop()) {
            int sender = 0, n = 0;
            std::sscanf(f->c_str(), "event: s%d\ndata: %d", &sender, &n);
            // Gaps are allowed, since a full queue loses frames: after 5, a 7 is fine, but a 5 or
            // 4 counts as disorder.
            if (n <= last[i][sender]) disorder++;
            last[i][sender] = n;
          }
        }
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < 8; s++) {
    senders.emplace_back([&, s] {
      for (int n = 0; n < 2000; n++) h.sendRaw("s" + std::to_string(s), std::to_string(n));
    });
  }
  for (auto& t : senders) t.join();
  // Readers stop after their current pass; frames left in the queues are not checked.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(disorder, 0);
  EXPECT_EQ(h.count(), 100u);
  for (auto& q : qs) h.unsubscribe(q);
  EXPECT_EQ(h.count(), 0u);
}

TEST(Events, OverTheServer) {
  hub h;
  http::Router router;
  router.Handle("GET /api/events", [&](http::Reply& w, http::Request& r) { h.hEvents(w, r); });
  http::Server server(router.AsHandler());
  // Port 0 lets the system choose a free port, which the clients then ask for.
  auto l = http::Listener::Listen("127.0.0.1:0");
  int port = l->Port();
  std::thread serving([&] { server.Serve(*l); });
  {
    // Lives in an inner block so that the connections are gone before the final count is checked.
    std::vector<std::unique_ptr<http::testing::Conn>> conns;
    for (int i = 0; i < 20; i++) {
      auto c = std::make_unique<http::testing::Conn>(port);
      c->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      conns.push_back(std::move(c));
    }
    for (auto& c : conns) ASSERT_TRUE(c->ReadUntil("retry: 1500\n\n"));
    EXPECT_TRUE(eventually([&] { return h.count() == 20; }));
    h.sendRaw("job", "{\"id\":\"x\"}");
    for (auto& c : conns) {
      ASSERT_TRUE(c->ReadUntil("event: job\ndata: {\"id\":\"x\"}\n\n"));
      EXPECT_NE(c->Buffer().find("Content-Type: text/event-stream"), std::string::npos);
      // An event stream has no length known in advance, so over HTTP/1.1 it must go out in chunks.
      EXPECT_NE(c->Buffer().find("Transfer-Encoding: chunked"), std::string::npos);
    }
  }
  // The clients went away: every subscription ends.
  EXPECT_TRUE(eventually([&] { return h.count() == 0; }));
  // Ends Serve on the other thread; without it the join below would wait forever.
  server.Shutdown(1s);
  serving.join();
}

}  // namespace
}  // namespace pelorin::server
