// A TCP connection with a deadline and a wake-up, for the SANE client.
//
// Reads and writes wait in poll() on the socket and on an eventfd; Interrupt
// (safe from any thread, and from a context's AfterFunc) signals the eventfd
// so that every blocked and later operation fails at once, the way a
// deadline set to the present moment would. The socket's fd is closed only
// by Close or the destructor, never while another thread may use it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/hostport.h"
#include "sane/wire.h"

namespace pelorin::sane {

// The identity of "connection reset by peer" in errors of Read and Write.
extern const base::Error ErrConnReset;

class Socket : public Stream {
 public:
  // Connects to host:port (a numeric port); cancelling ctx aborts the
  // connect. Throws base::Error ("dial tcp HOST:PORT: ...") or the
  // context's error.
  static std::unique_ptr<Socket> Connect(const base::Context& ctx, const std::string& host,
                                         const std::string& port);
  // Takes ownership of a connected fd (a server's accepted connection).
  static std::unique_ptr<Socket> Adopt(int fd, std::string peer);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The deadline for every later read and write; none waits forever.
  void SetDeadline(std::optional<TimePoint> d) override { deadline_ = d; }
  size_t Read(void* p, size_t n) override;
  void Write(const void* p, size_t n) override;
  // Wakes blocked operations and makes later ones fail ("i/o timeout").
  // Thread-safe.
  void Interrupt() const;
  // Arranges Interrupt when ctx ends; the returned function undoes it and
  // must run before the Socket dies.
  std::function<bool()> InterruptOn(const base::Context& ctx) const override;
  // Closes the fd; later operations fail. Throws on a close failure.
  void Close() override;
  // The peer's IP address, with "%zone" for scoped IPv6 addresses; empty
  // when unknown.
  std::string PeerIP() const override;

 private:
  Socket(int fd, std::shared_ptr<int> wake, std::string peer);
  // Waits until fd is ready for events; throws on deadline or wake-up.
  void Wait(short events, const char* op);
  int fd_;
  std::shared_ptr<int> wake_;  // eventfd, shared with pending AfterFuncs
  std::string peer_;            // "host:port" for messages
  std::optional<TimePoint> deadline_;
};

using base::JoinHostPort;
using base::SplitHostPort;

}  // namespace pelorin::sane
