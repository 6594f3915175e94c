/*
 * Implements Socket on non-blocking descriptors. Read and Write try the system call first and go
 * to Wait only when it would block; Wait polls the socket together with an eventfd, up to the
 * deadline. A signal on the eventfd is never drained, so one Interrupt fails the blocked operation
 * and the later ones too. Connect uses the same scheme with an eventfd of its own for cancelling.
 */
#include "sane/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace pelorin::sane {

const base::Error ErrConnReset = base::Error::Sentinel("connection reset by peer");

namespace {

// The descriptor is closed when its last holder lets go, so a pending AfterFunc that kept a copy
// cannot write to a number that was reused for something else.
std::shared_ptr<int> NewWake() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw base::Errorf("eventfd: %w", base::ErrnoError(errno));
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

void Signal(int wake) {
  uint64_t one = 1;
  // The result can be ignored: a full counter refuses the write, but then the eventfd is readable
  // already.
  [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
}

// The errno's error, a reset carrying ErrConnReset's identity.
base::Error SysError(int errnum) {
  base::Error e = base::ErrnoError(errnum);
  return errnum == ECONNRESET ? base::Error::WithIdentity(e.Text(), ErrConnReset) : e;
}

// Asks without waiting and leaves the signal in place.
bool Signalled(int wake) {
  pollfd p{wake, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

Socket::Socket(int fd, std::shared_ptr<int> wake, std::string peer)
    : fd_(fd), wake_(std::move(wake)), peer_(std::move(peer)) {}

// The fd must already be non-blocking, as those made by Connect are. On a blocking one recv and
// send would wait in the kernel, where neither deadline nor wake-up reaches them.
std::unique_ptr<Socket> Socket::Adopt(int fd, std::string peer) {
  return std::unique_ptr<Socket>(new Socket(fd, NewWake(), std::move(peer)));
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Socket> Socket::Connect(const base::Context& ctx, const std::string& host,
                                        const std::string& port) {
  const std::string where = JoinHostPort(host, port);
  if (ctx.Err()) throw base::Errorf("dial tcp %s: %w", where, *ctx.Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    throw base::Errorf("dial tcp %s: lookup %s: %s", where, host, std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  auto wake = NewWake();
  int waker = *wake;
  auto stop = base::AfterFunc(ctx, [wake] { Signal(*wake); });
  std::optional<base::Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::ErrnoError(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // A pending connect makes the socket writable when it succeeds or fails; SO_ERROR below
        // tells which.
        pollfd p[2] = {{fd, POLLOUT, 0}, {waker, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        // Looked at before the socket, so cancelling wins over a connect that finishes at the same
        // moment. Only ctx signals this eventfd, hence ctx.Err() is set.
        if (p[1].revents != 0) {
          ::close(fd);
          stop();
          throw base::Errorf("dial tcp %s: %w", where, *ctx.Err());
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      ::close(fd);
      // Kept while the next address is tried; if none works, the last failure is the one reported.
      last = base::Errorf("connect: %w", base::ErrnoError(err));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    stop();
    // A fresh wake-up for the connection's own use.
    return std::unique_ptr<Socket>(new Socket(fd, NewWake(), where));
  }
  stop();
  if (last) throw base::Errorf("dial tcp %s: %w", where, *last);
  throw base::Errorf("dial tcp %s: no address", where);
}

void Socket::Wait(short events, const char* op) {
  for (;;) {
    if (fd_ < 0) throw base::Errorf("%s tcp %s: use of closed network connection", op, peer_);
    int timeout = -1;
    if (deadline_) {
      // Rounded up, so 0.3 ms left waits 1 ms instead of polling with 0 and timing out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p[2] = {{fd_, events, 0}, {*wake_, POLLIN, 0}};
    int r = ::poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw base::Errorf("%s tcp %s: %w", op, peer_, base::ErrnoError(errno));
    }
    if (p[1].revents != 0 || r == 0) throw base::Errorf("%s tcp %s: i/o timeout", op, peer_);
    // Errors and hang-ups count as ready too; the caller's next recv or send then reports them.
    if (p[0].revents != 0) return;
  }
}

size_t Socket::Read(void* p, size_t n) {
  for (;;) {
    // Checked before each recv, so an interrupt also stops a reader whose data keeps arriving.
    if (fd_ >= 0 && Signalled(*wake_)) throw base::Errorf("read tcp %s: i/o timeout", peer_);
    ssize_t r = fd_ < 0 ? -1 : ::recv(fd_, p, n, 0);
    // 0 means that the peer has finished sending.
    if (r >= 0) return static_cast<size_t>(r);
    // With fd_ closed no call was made and errno is stale, so fd_ is tested first.
    if (fd_ >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Wait(POLLIN, "read");
      continue;
    }
    if (fd_ < 0) throw base::Errorf("read tcp %s: use of closed network connection", peer_);
    throw base::Errorf("read tcp %s: %w", peer_, SysError(errno));
  }
}

// Returns once all n bytes are handed to the kernel. When it throws, a part may already have been
// sent.
void Socket::Write(const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    if (fd_ < 0) throw base::Errorf("write tcp %s: use of closed network connection", peer_);
    if (Signalled(*wake_)) throw base::Errorf("write tcp %s: i/o timeout", peer_);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t r = ::send(fd_, b, n, MSG_NOSIGNAL);
    if (r >= 0) {
      b += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      Wait(POLLOUT, "write");
      continue;
    }
    throw base::Errorf("write tcp %s: %w", peer_, SysError(errno));
  }
}

void Socket::Interrupt() const { Signal(*wake_); }

std::function<bool()> Socket::InterruptOn(const base::Context& ctx) const {
  auto wake = wake_;
  return base::AfterFunc(ctx, [wake] { Signal(*wake); });
}

void Socket::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before close, so that a failed close is not repeated by the destructor. A second Close
  // does nothing.
  fd_ = -1;
  if (::close(fd) != 0) throw base::Errorf("close tcp %s: %w", peer_, base::ErrnoError(errno));
}

std::string Socket::PeerIP() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string ip = buf;
    // A link-local address needs its interface, for example fe80::1%eth0; the index stands in when
    // the interface has no name.
    if (a->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(a->sin6_scope_id, name) != nullptr) ip += std::string("%") + name;
      else ip += "%" + std::to_string(a->sin6_scope_id);
    }
    return ip;
  }
  return {};
}

}  // namespace pelorin::sane
