// The HTTP/1.1 server: listeners, one thread per connection, keep-alive,
// an exact header deadline, pulled request bodies, chunked or sized
// replies, deadlines on the progress of bodies and replies, caps on open
// connections, request contexts that end when the peer closes, and a
// bounded graceful shutdown.
//
// Ownership: a Server owns its connection threads and the one watcher
// thread that notices peers closing; it must outlive every Serve call and
// is stopped by Shutdown (or its destructor, which shuts down with a zero
// bound). A Listener owns its socket; Serve closes it when it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "http/request.h"

namespace pelorin::http {

// A listening TCP socket.
class Listener {
 public:
  // addr is "host:port": "127.0.0.1:0", "[::1]:8642", "[::]:8642"
  // (dual-stack), ":8642" (every interface, dual-stack), "localhost:0".
  // SO_REUSEADDR is set. Throws base::Error when the address cannot be
  // parsed, resolved or bound.
  static std::unique_ptr<Listener> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address actually bound ("127.0.0.1:43121", "[::]:8642").
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  // Stops accepting; wakes a blocked Serve. Safe from any thread, repeatable.
  void Close();

 private:
  friend class Server;
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int fd_;
  std::string addr_;
  int port_;
  bool closed_ = false;
};

struct ServerOptions {
  // The request header must be complete this long after the connection was
  // accepted, or after the end of the previous reply on a kept-alive
  // connection; otherwise the connection closes without a reply.
  base::Duration headerTimeout = std::chrono::seconds(10);
  // Largest request header (request line and fields).
  size_t maxHeaderBytes = 1 << 20;
  // A request body must keep coming: a read that waits this long for its
  // next byte fails (the handler sees an Error) and the connection closes.
  // A deadline on progress, not on the whole body, so a large upload from
  // a slow phone goes through.
  base::Duration bodyIdleTimeout = std::chrono::seconds(30);
  // A reply must keep leaving: a write that the client does not take in for
  // this long fails, the request's context ends and the connection closes.
  // Also a deadline on progress only, so event streams and large downloads
  // last as long as the client reads them.
  base::Duration writeIdleTimeout = std::chrono::seconds(30);
  // Unread body left after a handler that answered below 400 is read and
  // thrown away to keep the connection: at most maxDiscard bytes, within
  // discardTimeout; more, or slower, closes it. After an answer of 400 or
  // more (a refusal) nothing more is read: the connection closes.
  size_t maxDiscard = 256 << 10;
  base::Duration discardTimeout = std::chrono::seconds(5);
  // Connection caps, checked when a connection is accepted; a connection
  // over a cap is closed at once, unread. maxConns bounds all of them;
  // peers other than this machine (not 127.0.0.0/8 or ::1) share at most
  // maxRemoteConns, which keeps maxConns - maxRemoteConns for the local
  // user, and each remote address holds at most maxConnsPerAddr.
  size_t maxConns = 512;
  size_t maxRemoteConns = 128;
  size_t maxConnsPerAddr = 16;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown; several listeners may be served at
  // once, each by its own Serve call. Returns normally when stopped by
  // Shutdown; throws base::Error when accepting fails otherwise.
  void Serve(Listener& l);

  // Closes the listeners at once (Serve returns), closes connections that
  // wait for a request header, lets open requests run for up to bound, then
  // cancels their contexts, shuts their sockets down and joins every
  // connection thread.
  void Shutdown(base::Duration bound);

  // Serves one already-connected socket on the calling thread until it
  // closes (tests and fuzzing drive a socketpair through this). Takes
  // ownership of fd. The connection counts against the caps as an accepted
  // one from remoteAddr would: over a cap fd is closed at once and the call
  // returns.
  void ServeConn(int fd, std::string remoteAddr);

  // Connection threads alive now.
  size_t Connections() const;

  struct Impl;  // the implementation, private to server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::http
