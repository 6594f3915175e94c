#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/testing/regex.h"
#include "http/router.h"
#include "http/testhelpers/client.h"

namespace pelorin::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Conn;

// A server on an ephemeral loopback port, serving a router.
struct Running {
  explicit Running(ServerOptions opt = {}, std::string addr = "127.0.0.1:0")
      : server(router.AsHandler(), opt), listener(Listener::Listen(addr)) {}
  void start() {
    port = listener->Port();
    thread = std::thread([this] { server.Serve(*listener); });
  }
  ~Running() {
    server.Shutdown(0s);
    if (thread.joinable()) thread.join();
  }
  Router router;
  Server server;
  std::unique_ptr<Listener> listener;
  std::thread thread;
  int port = 0;
};

// Echoes a body of at most limit bytes; a failure to read it is a 400 with
// the error's text.
Handler echoOr400(uint64_t limit) {
  return [limit](Reply& w, Request& r) {
    try {
      w.Write(r.OpenBody(limit).ReadAll());
    } catch (const base::Error& e) {
      PlainError(w, e.what(), 400);
    }
  };
}

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

TEST(Listener, ActualAddress) {
  auto l4 = Listener::Listen("127.0.0.1:0");
  EXPECT_GT(l4->Port(), 0);
  EXPECT_EQ(l4->Addr(), "127.0.0.1:" + std::to_string(l4->Port()));
  auto l6 = Listener::Listen("[::1]:0");
  EXPECT_EQ(l6->Addr(), "[::1]:" + std::to_string(l6->Port()));
  auto dual = Listener::Listen("[::]:0");
  EXPECT_EQ(dual->Addr(), "[::]:" + std::to_string(dual->Port()));
  EXPECT_THROW(Listener::Listen("127.0.0.1"), base::Error);
  EXPECT_THROW(Listener::Listen("127.0.0.1:" + std::to_string(l4->Port())), base::Error);
}

TEST(Server, DualStackListenerServesBothFamilies) {
  Running s({}, "[::]:0");
  s.router.Handle("/", [](Reply& w, Request& r) { w.Write(r.remoteAddr); });
  s.start();
  Conn c4(s.port), c6(s.port, true);
  c4.Send(get("/"));
  c6.Send(get("/"));
  auto r4 = c4.Read(), r6 = c6.Read();
  EXPECT_EQ(r4.body.rfind("127.0.0.1:", 0), 0u) << r4.body;
  EXPECT_EQ(r6.body.rfind("[::1]:", 0), 0u) << r6.body;
}

TEST(Server, KeepAliveSizedAndChunkedReplies) {
  Running s;
  s.router.Handle("GET /small", [](Reply& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hello");
  });
  s.router.Handle("GET /flushed", [](Reply& w, Request&) {
    w.Write("a");
    w.Flush();
    w.Write("b");
  });
  s.router.Handle("GET /big", [](Reply& w, Request&) { w.Write(std::string(10000, 'x')); });
  s.router.Handle("GET /status", [](Reply& w, Request&) { w.WriteHeader(204); });
  s.router.Handle("GET /header", [](Reply& w, Request&) {
    w.Header().Set("X-Evil", "a\r\nSet-Cookie: x=1\0b");
    w.Write("ok");
  });
  s.start();
  Conn c(s.port);
  ASSERT_TRUE(c.Connected());
  c.Send(get("/small"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("Content-Length"), "5");
  // IMF-fixdate, e.g. "Wed, 16 Dec 2026 12:05:10 GMT".
  EXPECT_TRUE(std::regex_match(r.Header("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << r.Header("Date");
  {
    // The reading is now, and its weekday belongs to its date.
    std::tm tm{};
    ASSERT_NE(strptime(r.Header("Date").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
    const int wday = tm.tm_wday;
    const std::time_t sent = timegm(&tm);
    EXPECT_LE(std::llabs(static_cast<long long>(sent - std::time(nullptr))), 5);
    std::tm check{};
    gmtime_r(&sent, &check);
    EXPECT_EQ(wday, check.tm_wday);
  }
  c.Send(get("/flushed"));
  r = c.Read();
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, "ab");
  c.Send(get("/big"));
  r = c.Read();
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body.size(), 10000u);
  c.Send(get("/status"));
  r = c.Read();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Content-Length"), "");
  c.Send(get("/header"));
  r = c.Read();
  EXPECT_EQ(r.Header("Set-Cookie"), "");
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.head.find('\0'), std::string::npos);
  // HEAD: the GET route answers without a body, and the connection goes on.
  c.Send("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.Read(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "5");
  c.Send(get("/small"));
  r = c.Read();
  EXPECT_EQ(r.body, "hello");
  // Two pipelined requests in one packet.
  c.Send(get("/small") + get("/flushed"));
  EXPECT_EQ(c.Read().body, "hello");
  EXPECT_EQ(c.Read().body, "ab");
}

TEST(Server, Http10ClosesAfterReply) {
  Running s;
  s.router.Handle("/", [](Reply& w, Request&) {
    w.Write("x");
    w.Flush();
    w.Write("y");
  });
  s.start();
  Conn c(s.port);
  c.Send("GET / HTTP/1.0\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.head.substr(0, 8), "HTTP/1.0");
  EXPECT_EQ(r.body, "xy");
  EXPECT_TRUE(c.ClosedWithin(2000));
}

TEST(Server, BodyIsPulledWithTheHandlersLimit) {
  Running s;
  s.router.Handle("POST /echo", echoOr400(1000));
  s.router.Handle("POST /ignore", [](Reply& w, Request&) { w.Write("ignored"); });
  s.start();
  Conn c(s.port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.Read().body, "hello");
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "abcde");
  // A small unread body is thrown away and the connection kept.
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(c.Read().body, "ignored");
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(c.Read().body, "ok");
  // Over the limit: 400 from the handler, then the connection closes.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'z'));
  auto r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "http: request body too large\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2000));
}

TEST(Server, LargeUnreadBodyClosesTheConnection) {
  Running s;
  s.router.Handle("POST /ignore", [](Reply& w, Request&) { w.Write("ignored"); });
  s.start();
  Conn c(s.port);
  std::string big(1 << 20, 'b');
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
  std::thread sender([&] { c.Send(big); });
  EXPECT_EQ(c.Read().body, "ignored");
  EXPECT_TRUE(c.ClosedWithin(3000));
  sender.join();
}

// An answer given before a large body was read must reach a client that
// reads it only after it has sent everything. Closing on unread bytes would
// reset the connection: the client's send fails, and a client like curl
// then gives up without the answer.
TEST(Server, AnswerBeforeTheBodySurvivesTheClose) {
  Running s;
  s.router.Handle("POST /refuse", [](Reply& w, Request&) { PlainError(w, "too big", 400); });
  s.start();
  Conn c(s.port);
  std::string big(32 << 20, 'b');  // more than the socket buffers hold
  c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
  EXPECT_TRUE(c.Send(big));
  auto r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "too big\n");
  EXPECT_TRUE(c.ClosedWithin(3000));
}

TEST(Server, ContinueGoesOutOnFirstRead) {
  Running s;
  s.router.Handle("POST /echo", [](Reply& w, Request& r) { w.Write(r.OpenBody(100).ReadAll()); });
  s.router.Handle("POST /refuse", [](Reply& w, Request&) { PlainError(w, "no", 403); });
  s.start();
  Conn c(s.port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  c.Buffer().clear();
  c.Send("abc");
  EXPECT_EQ(c.Read().body, "abc");
  // A handler that never reads: no 100, and the connection is not reused.
  c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.head.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(c.ClosedWithin(2000));
}

TEST(Server, BadRequestsGetClearAnswers) {
  ServerOptions opt;
  opt.maxHeaderBytes = 8 << 10;
  Running s(opt);
  bool called = false;
  s.router.Handle("/", [&](Reply& w, Request&) {
    called = true;
    w.Write("x");
  });
  s.start();
  struct {
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n", 417},
      {"GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n", 200},
  };
  for (auto& c : cases) {
    Conn conn(s.port);
    conn.Send(c.bytes);
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 60);
    if (c.status != 200) {
      EXPECT_TRUE(conn.ClosedWithin(2000)) << c.bytes.substr(0, 60);
    }
  }
  // The default limit is Go's 1 MiB: a 900 KiB header is fine (in fields
  // of at most 64 KiB, the most one field may hold here).
  Running big;
  big.router.Handle("/", [](Reply& w, Request& r) { w.Write(std::to_string(r.header.Values("X").size())); });
  big.start();
  Conn conn(big.port);
  std::string fields;
  for (int i = 0; i < 30; i++) fields += "X: " + std::string(30 << 10, 'a') + "\r\n";
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  auto rb = conn.Read();
  EXPECT_EQ(rb.status, 200) << rb.head;
  EXPECT_EQ(rb.body, "30");
  Conn huge(big.port);
  huge.Send("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(100 << 10, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.Read().status, 431);
  Conn over(big.port);
  std::thread t([&] { over.Send("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100 << 10, 'a') + "\r\n\r\n"); });
  EXPECT_EQ(over.Read().status, 431);
  over.Close();
  t.join();
}

TEST(Server, ChunkedFramingErrorsClose) {
  Running s;
  s.router.Handle("POST /echo", [](Reply& w, Request& r) {
    try {
      w.Write(r.OpenBody(100).ReadAll());
    } catch (const base::Error& e) {
      PlainError(w, "bad body", 400);
    }
  });
  s.start();
  Conn c(s.port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_TRUE(c.ClosedWithin(2000));
}

TEST(Server, HeaderDeadline) {
  ServerOptions opt;
  opt.headerTimeout = 300ms;
  Running s(opt);
  s.router.Handle("/", [](Reply& w, Request&) { w.Write("ok"); });
  s.start();
  // A header finished at 200 ms is served.
  Conn fast(s.port);
  fast.Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  fast.Send("Host: x\r\n\r\n");
  EXPECT_EQ(fast.Read().body, "ok");
  // The deadline restarts after each reply and also bounds the idle wait.
  fast.Send(get("/"));
  EXPECT_EQ(fast.Read().body, "ok");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(fast.ClosedWithin(2000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 200);
  EXPECT_LE(ms, 400);
  // A dribble is cut at the deadline, without a reply.
  Conn slow(s.port);
  t0 = std::chrono::steady_clock::now();
  slow.Send("GET / HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 20 && !closed; i++) {
    slow.Send("X: y\r\n");
    closed = slow.ClosedWithin(50);
  }
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(closed);
  EXPECT_GE(ms, 200);
  EXPECT_LE(ms, 400);
  EXPECT_EQ(slow.Buffer(), "");
}

// The lock-out of a refused peer: a header that announces a large body,
// one byte of it, then silence. The refusal goes out and the connection
// ends soon after, without waiting for the rest.
TEST(Server, RefusalWithUnreadBodyClosesAtOnce) {
  Running s;
  s.router.Handle("/", [](Reply& w, Request&) { PlainError(w, "refused: go away", 403); });
  s.start();
  Conn c(s.port);
  c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\nb");
  auto r = c.Read();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(5000));
  for (int i = 0; i < 100 && s.server.Connections() > 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.server.Connections(), 0u);
}

// A body is bounded by its progress, not its length: a steady dribble that
// takes longer than the deadline is read whole, a stalled one fails.
TEST(Server, BodyDeadlineIsOnProgress) {
  ServerOptions opt;
  opt.bodyIdleTimeout = 600ms;
  Running s(opt);
  s.router.Handle("POST /echo", echoOr400(1000));
  s.start();
  Conn steady(s.port);
  steady.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(60ms);
    steady.Send("abcdefghijklmnopqrst"s.substr(i, 1));
  }
  auto r = steady.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcdefghijklmnopqrst");

  Conn stalled(s.port);
  stalled.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\na");
  r = stalled.Read(false, 5000);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "http: the request body stopped coming (timed out)\n");
  EXPECT_TRUE(stalled.ClosedWithin(5000));
}

// The rest of a body that a handler did not want is thrown away only while
// it comes quickly; a peer that holds it back loses the connection.
TEST(Server, UnreadBodyIsThrownAwayOnlyBriefly) {
  ServerOptions opt;
  opt.discardTimeout = 300ms;
  Running s(opt);
  s.router.Handle("POST /ignore", [](Reply& w, Request&) { w.Write("ignored"); });
  s.start();
  Conn c(s.port);
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
  EXPECT_EQ(c.Read().body, "ignored");
  EXPECT_TRUE(c.ClosedWithin(5000));
}

// A reply that nobody reads ends: the write fails, the request's context
// ends, the connection closes. A stream that the client reads lives on
// however long it is quiet between writes.
TEST(Server, WriteDeadlineIsOnProgress) {
  ServerOptions opt;
  opt.writeIdleTimeout = 300ms;
  Running s(opt);
  std::promise<bool> ended;
  s.router.Handle("GET /flood", [&](Reply& w, Request& r) {
    std::string chunk(64 << 10, 'f');
    bool ok = true;
    for (int i = 0; i < 4096 && ok; i++) ok = w.Write(chunk);  // at most 256 MiB
    ended.set_value(!ok && r.ctx.Done());
  });
  s.router.Handle("GET /ticks", [](Reply& w, Request&) {
    for (int i = 0; i < 8; i++) {
      w.Write("tick\n");
      w.Flush();
      std::this_thread::sleep_for(100ms);
    }
  });
  s.start();
  Conn reader(s.port);
  reader.Send(get("/ticks"));
  auto r = reader.Read(false, 10000);
  EXPECT_EQ(r.body, "tick\ntick\ntick\ntick\ntick\ntick\ntick\ntick\n");

  Conn sleeper(s.port);
  sleeper.Send(get("/flood"));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // What the server sent before it gave up is still there; then the end.
  for (int i = 0; i < 100 && s.server.Connections() > 1; i++) std::this_thread::sleep_for(20ms);
  EXPECT_LE(s.server.Connections(), 1u);
}

// Caps, counted by the address a connection comes from: peers other than
// this machine share a part of the slots and a few each, so the local user
// always finds room. Socketpairs stand in for peers of any address.
TEST(Server, ConnectionCapsKeepRoomForThisMachine) {
  ServerOptions opt;
  opt.maxConns = 4;
  opt.maxRemoteConns = 2;
  opt.maxConnsPerAddr = 1;
  Router router;
  router.Handle("/", [](Reply& w, Request& r) { w.Write(r.remoteAddr); });
  Server server(router.AsHandler(), opt);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Conn>> held;
  // Connects a peer from remote; true when it was served.
  auto connect = [&](const std::string& remote) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    threads.emplace_back([&server, fd = sv[1], remote] { server.ServeConn(fd, remote); });
    auto c = std::make_unique<Conn>(sv[0], 0);
    c->Send(get("/"));
    auto r = c->Read(false, 3000);
    bool served = r.ok && r.body == remote;
    if (!served) {
      EXPECT_TRUE(c->ClosedWithin(3000)) << remote;
    }
    held.push_back(std::move(c));
    return served;
  };
  EXPECT_TRUE(connect("192.0.2.1:1000"));
  EXPECT_FALSE(connect("192.0.2.1:1001"));  // one per address
  EXPECT_TRUE(connect("[2001:db8::1]:1000"));
  EXPECT_FALSE(connect("192.0.2.3:1000"));  // remote peers hold their share
  EXPECT_TRUE(connect("127.0.0.1:1000"));
  EXPECT_TRUE(connect("[::1]:1000"));
  EXPECT_EQ(server.Connections(), 4u);
  EXPECT_FALSE(connect("127.0.0.2:1000"));  // all slots taken
  // A remote peer leaves: its address and its share's slot are free again.
  held[0]->Close();
  for (int i = 0; i < 100 && server.Connections() > 3; i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(connect("192.0.2.1:1002"));
  for (auto& c : held) c->CloseWrite();
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.Connections(), 0u);
}

// The same cap on accepted sockets: over it a connection is closed at once,
// unread; a freed slot is taken again.
TEST(Server, AcceptedConnectionsOverTheCapAreClosed) {
  ServerOptions opt;
  opt.maxConns = 2;
  Running s(opt);
  s.router.Handle("/", [](Reply& w, Request&) { w.Write("ok"); });
  s.start();
  auto a = std::make_unique<Conn>(s.port);
  Conn b(s.port);
  a->Send(get("/"));
  b.Send(get("/"));
  EXPECT_EQ(a->Read().body, "ok");
  EXPECT_EQ(b.Read().body, "ok");
  Conn over(s.port);
  over.Send(get("/"));
  EXPECT_TRUE(over.ClosedWithin(3000));
  EXPECT_EQ(over.Buffer(), "");
  a.reset();
  for (int i = 0; i < 100 && s.server.Connections() > 1; i++) std::this_thread::sleep_for(20ms);
  Conn again(s.port);
  again.Send(get("/"));
  EXPECT_EQ(again.Read().body, "ok");
}

TEST(Server, PeerCloseCancelsTheRequestContext) {
  Running s;
  std::promise<bool> ended;
  s.router.Handle("/wait", [&](Reply& w, Request& r) {
    w.Write("started");
    w.Flush();
    ended.set_value(r.ctx.Wait(5s));
  });
  s.start();
  {
    Conn c(s.port);
    c.Send(get("/wait"));
    ASSERT_TRUE(c.ReadUntil("started"));
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Server, ShutdownIsBounded) {
  Running s;
  std::atomic<int> inside{0};
  s.router.Handle("/block", [&](Reply& w, Request& r) {
    inside++;
    w.Write("started");
    w.Flush();
    r.ctx.Wait(20s);  // only the shutdown ends it
  });
  s.router.Handle("/quick", [](Reply& w, Request&) { w.Write("q"); });
  s.start();
  Conn a(s.port), b(s.port), idle(s.port), partial(s.port);
  a.Send(get("/block"));
  b.Send(get("/block"));
  idle.Send(get("/quick"));
  ASSERT_EQ(idle.Read().body, "q");
  partial.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(a.ReadUntil("started"));
  ASSERT_TRUE(b.ReadUntil("started"));
  EXPECT_EQ(s.server.Connections(), 4u);

  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { s.server.Shutdown(500ms); });
  s.thread.join();  // Serve returns at once
  auto serveMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(serveMs, 400);
  EXPECT_TRUE(idle.ClosedWithin(1000));
  EXPECT_TRUE(partial.ClosedWithin(1000));
  Conn late(s.port);
  EXPECT_FALSE(late.Connected());
  stopper.join();
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(total, 450);
  EXPECT_EQ(s.server.Connections(), 0u);
  EXPECT_TRUE(a.ClosedWithin(1000));
}

TEST(Server, ShutdownWaitsForRequestsThatEnd) {
  Running s;
  std::promise<void> release;
  auto released = release.get_future().share();
  s.router.Handle("/slow", [&](Reply& w, Request&) {
    released.wait();
    w.Write("done");
  });
  s.start();
  Conn c(s.port);
  c.Send(get("/slow"));
  std::this_thread::sleep_for(50ms);
  std::thread stopper([&] { s.server.Shutdown(5s); });
  s.thread.join();
  release.set_value();
  auto r = c.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  stopper.join();
  EXPECT_EQ(s.server.Connections(), 0u);
}

TEST(Server, FaultInHandlerIs500) {
  Running s;
  s.router.Handle("/boom", [](Reply&, Request&) { throw std::runtime_error("boom"); });
  s.start();
  Conn c(s.port);
  c.Send(get("/boom"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(c.ClosedWithin(2000));
}

TEST(Server, ServeConnOverSocketpair) {
  Router router;
  router.Handle("/", [](Reply& w, Request& r) { w.Write(r.remoteAddr + " " + r.path); });
  Server server(router.AsHandler());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread t([&] { server.ServeConn(sv[1], "pipe"); });
  Conn c(sv[0], 0);
  c.Send(get("/a%20b"));
  EXPECT_EQ(c.Read().body, "pipe /a b");
  c.CloseWrite();
  t.join();
}

}  // namespace
}  // namespace pelorin::http

namespace pelorin::http {
namespace {

TEST(Server, SeveralListenersOneHandler) {
  Router router;
  router.Handle("/", [](Reply& w, Request&) { w.Write("same"); });
  Server server(router.AsHandler());
  auto a = Listener::Listen("127.0.0.1:0");
  auto b = Listener::Listen("[::1]:0");
  std::thread ta([&] { server.Serve(*a); }), tb([&] { server.Serve(*b); });
  testing::Conn ca(a->Port()), cb(b->Port(), true);
  ca.Send(get("/"));
  cb.Send(get("/"));
  EXPECT_EQ(ca.Read().body, "same");
  EXPECT_EQ(cb.Read().body, "same");
  server.Shutdown(std::chrono::seconds(1));
  ta.join();
  tb.join();
}

}  // namespace
}  // namespace pelorin::http
