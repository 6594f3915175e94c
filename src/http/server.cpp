// Boost.Beast is used here only to parse requests (its parser is fed bytes
// that we read ourselves); every socket call is ours, and no Beast or Asio
// type leaves this file.
#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/time.h"
#include "http/origin.h"
#include "http/url.h"

namespace pelorin::http {

namespace beasthttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// ----- addresses -----

std::string formatAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return base::Sprintf("%s:%d", buf, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  int port = ntohs(a->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    // Shown the way Go shows them: as the IPv4 address.
    inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, buf, sizeof buf);
    return base::Sprintf("%s:%d", buf, port);
  }
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return base::Sprintf("[%s]:%d", buf, port);
}

// ----- the peer-close watcher -----

// One epoll thread for all connections: while a handler runs, its socket is
// watched for EPOLLRDHUP (the peer closed) and the request's context is
// cancelled when it comes.
class Watcher {
 public:
  Watcher() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) throw base::Wrap("http: epoll", base::ErrnoError(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(ep_);
    close(wake_);
  }

  uint64_t Add(int fd, base::CancelFunc cancel) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    entries_[id] = std::move(cancel);
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) entries_.erase(id);
    return id;
  }

  void Remove(int fd, uint64_t id) {
    std::lock_guard lk(mu_);
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    entries_.erase(id);
  }

 private:
  void run() {
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(ep_, evs, 64, -1);
      if (n < 0) continue;  // EINTR
      for (int i = 0; i < n; i++) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) continue;
        base::CancelFunc cancel;
        {
          std::lock_guard lk(mu_);
          auto it = entries_.find(id);
          if (it == entries_.end()) continue;
          cancel = it->second;
        }
        cancel();
      }
    }
  }

  int ep_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, base::CancelFunc> entries_;
  std::thread thread_;
};

// ----- socket helpers -----

// Waits until fd is ready for events or the deadline passes; false on
// time-out. Readiness includes an error or hang-up, which the following
// send or recv then reports.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pf{fd, events, 0};
    int r = poll(&pf, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

Clock::time_point after(base::Duration d) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

// Sends all bytes; false when the peer can no longer be reached, or when it
// took in nothing for idle (it stopped reading).
bool sendAll(int fd, std::string_view b, base::Duration idle) {
  auto deadline = after(idle);
  while (!b.empty()) {
    ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      b.remove_prefix(static_cast<size_t>(n));
      deadline = after(idle);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string statusText(int code) {
  auto s = beasthttp::obsolete_reason(static_cast<beasthttp::status>(code));
  std::string t(s.data(), s.size());
  if (t == "<unknown-status>") t.clear();
  return t;
}

std::string httpDate() {
  // IMF-fixdate names are English whatever the locale, and our own calendar
  // arithmetic in UTC keeps the C library's time-zone state out of every
  // reply.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::Time t = base::Time::Date(1970, 1, 1, 0, 0, 0, 0).Add(std::chrono::seconds(std::time(nullptr)));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.Weekday()], t.Day(),
                kMonths[t.Month() - 1], t.Year(), t.Hour(), t.Minute(), t.Second());
  return buf;
}

bool validFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

// Header values never carry CR, LF or NUL: they would split or cut the
// header.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// ----- Listener -----

std::unique_ptr<Listener> Listener::Listen(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) throw base::Errorf("listen tcp %s: missing port in address", addr);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  bool dual = host.empty() || host == "::";
  std::string node = host.empty() ? "::" : host;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(node.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw base::Errorf("listen tcp %s: %s", addr, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int lastErr = 0;
  const char* lastOp = "socket";  // the failing call, named in the error as Go's net package does
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      lastOp = "socket";
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && dual) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = errno;
      lastOp = "bind";
      close(fd);
      continue;
    }
    if (listen(fd, 1024) != 0) {
      lastErr = errno;
      lastOp = "listen";
      close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    std::string actual = formatAddr(ss);
    int p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return std::unique_ptr<Listener>(new Listener(fd, actual, p));
  }
  throw base::Errorf("listen tcp %s: %s: %v", addr, std::string_view(lastOp), base::ErrnoError(lastErr));
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  // shutdown wakes a thread blocked in accept; close then frees the port.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
}

// ----- Server -----

struct Conn {
  int fd = -1;
  std::string remote;
  // Where the caps count it: a peer other than this machine, by address.
  bool far = false;
  std::string farAddr;
  std::thread thread;
  std::atomic<bool> done{false};
  std::mutex mu;
  bool inRequest = false;  // a handler runs (guarded by mu)
  bool shut = false;       // the socket was shut down (guarded by mu)
  base::CancelFunc cancel; // of the running request (guarded by mu)

  void shutSocket() {
    if (!shut && fd >= 0) {
      shut = true;
      shutdown(fd, SHUT_RDWR);
    }
  }
};

struct Server::Impl {
  Handler handler;
  ServerOptions opt;
  Watcher watcher;
  base::Context root;
  base::CancelFunc cancelRoot;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool shutting = false;
  std::list<Listener*> listeners;
  std::list<std::shared_ptr<Conn>> conns;
  std::atomic<size_t> live{0};
  // Connections held against the caps (guarded by mu).
  size_t open = 0;
  size_t farOpen = 0;
  std::unordered_map<std::string, size_t> perAddr;

  // Counts c against the caps; false, counting nothing, when it is over
  // one. Call with mu held.
  bool admitLocked(Conn& c) {
    std::string port;
    if (!SplitHostPort(c.remote, c.farAddr, port)) c.farAddr = c.remote;
    c.far = !LoopbackIP(c.farAddr);
    if (open >= opt.maxConns) return false;
    if (c.far) {
      if (farOpen >= opt.maxRemoteConns) return false;
      size_t& n = perAddr[c.farAddr];
      if (n >= opt.maxConnsPerAddr) {
        if (n == 0) perAddr.erase(c.farAddr);
        return false;
      }
      n++;
      farOpen++;
    }
    open++;
    return true;
  }
  // Gives back what admitLocked counted. Call with mu held.
  void releaseLocked(const Conn& c) {
    open--;
    if (!c.far) return;
    farOpen--;
    auto it = perAddr.find(c.farAddr);
    if (--it->second == 0) perAddr.erase(it);
  }

  void reap() {
    std::list<std::shared_ptr<Conn>> dead;
    {
      std::lock_guard lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          dead.push_back(*it);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : dead) c->thread.join();
  }

  void serveConn(Conn& c);
};

namespace {

using Parser = beasthttp::request_parser<beasthttp::buffer_body>;

// The state of one connection while its requests are served.
class Session {
 public:
  Session(Server::Impl& srv, Conn& conn) : srv_(srv), conn_(conn) {}
  void Run();
  // The peer may still be sending a request the server stopped reading:
  // the socket must not be closed on unread bytes (see lingeringClose).
  bool Lingers() const { return linger_; }
  // A reply could not be delivered: the connection is reset rather than
  // closed, so that what the peer never took in is dropped at once instead
  // of staying queued in the kernel for a peer that does not read.
  bool Aborts() const { return abort_; }

 private:
  friend class ConnBody;
  friend class ConnReply;
  enum class HeaderResult { Ok, Closed, TooLarge, Bad };

  enum class FillResult { Ok, Closed, TimedOut };

  HeaderResult readHeader(Clock::time_point deadline);
  // Reads more bytes from the socket into in_, waiting until deadline at
  // most.
  FillResult fill(Clock::time_point deadline);
  // Sends bytes under the write deadline; false (and the connection marked
  // gone, its request cancelled) when the peer cannot take them.
  bool send(std::string_view b);
  void replyError(int code, std::string_view text);
  // Body bytes through the parser; 0 at the end. Throws on broken framing,
  // and when no byte came for the body idle deadline or by readLimit_.
  size_t readBody(char* buf, size_t n);
  bool handleOne(Parser& p);

  Server::Impl& srv_;
  Conn& conn_;
  std::string in_;  // bytes read but not yet parsed
  Parser* parser_ = nullptr;
  bool expectContinue_ = false;
  bool sent100_ = false;
  bool committed_ = false;  // reply headers are out
  bool closeAfter_ = false;
  bool peerGone_ = false;
  bool linger_ = false;
  bool abort_ = false;
  base::CancelFunc cancel_;  // of the request being served
  Clock::time_point readLimit_ = Clock::time_point::max();  // while throwing a body away
};

class ConnBody final : public BodySource {
 public:
  explicit ConnBody(Session& s) : s_(s) {}
  size_t Read(char* buf, size_t n) override { return s_.readBody(buf, n); }
  void TooLarge() override { s_.closeAfter_ = true; }

 private:
  Session& s_;
};

class ConnReply final : public Reply {
 public:
  ConnReply(Session& s, const Request& r, bool keepAlive, bool http11)
      : s_(s), head_(r.method == "HEAD"), keepAlive_(keepAlive), http11_(http11) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view b) override {
    if (status_ == 0) status_ = 200;
    written_ += b.size();
    if (head_ || bodyless(status_)) return !s_.peerGone_;
    buf_.append(b);
    if (buf_.size() >= 4096) {
      if (!s_.committed_) commit(false);
      return pushBuffered();
    }
    return !s_.peerGone_;
  }
  bool Flushable() const override { return true; }
  bool Flush() override {
    if (status_ == 0) status_ = 200;
    if (!s_.committed_) commit(false);
    return pushBuffered();
  }
  bool HeadersSent() const override { return s_.committed_; }
  int Status() const override { return status_; }

  // Ends the reply after the handler returned.
  void Finish() {
    if (status_ == 0) status_ = 200;
    if (!s_.committed_) commit(true);
    pushBuffered();
    if (chunked_) send("0\r\n\r\n");
    if (declared_ >= 0 && !head_ && !bodyless(status_) && static_cast<int64_t>(written_) != declared_)
      s_.closeAfter_ = true;  // the framing is off; the client cannot trust the stream
  }

 private:
  bool send(std::string_view b) { return s_.send(b); }

  bool pushBuffered() {
    if (buf_.empty()) return !s_.peerGone_;
    std::string out;
    if (chunked_) {
      out = base::Sprintf("%x\r\n", buf_.size());
      out += buf_;
      out += "\r\n";
    } else if (declared_ >= 0) {
      // Never more than was declared.
      uint64_t room = static_cast<uint64_t>(declared_) > sent_ ? declared_ - sent_ : 0;
      out = buf_.substr(0, std::min<uint64_t>(room, buf_.size()));
      if (out.size() < buf_.size()) s_.closeAfter_ = true;
    } else {
      out = buf_;
    }
    sent_ += buf_.size();
    buf_.clear();
    return send(out);
  }

  void commit(bool final) {
    s_.committed_ = true;
    bool noBody = head_ || bodyless(status_);
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
    if (bodyless(status_)) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
      declared_ = -1;
    } else if (declared_ < 0) {
      if (final) {
        if (!(head_ && written_ == 0)) {
          header_.Set("Content-Length", std::to_string(written_));
          declared_ = static_cast<int64_t>(written_);
        }
      } else if (!noBody) {
        if (http11_) {
          chunked_ = true;
          header_.Set("Transfer-Encoding", "chunked");
        } else {
          s_.closeAfter_ = true;  // the end of the body is the end of the connection
        }
      }
    }
    if (header_.Get("Connection") == "close") s_.closeAfter_ = true;
    {
      std::lock_guard lk(s_.srv_.mu);
      if (s_.srv_.shutting) s_.closeAfter_ = true;
    }
    if (!keepAlive_) s_.closeAfter_ = true;
    // A refusal (or failure) that left the body unread: nothing more of it
    // is read, so the connection ends with this reply.
    if (status_ >= 400 && s_.parser_ && !s_.parser_->is_done()) s_.closeAfter_ = true;
    // The body was announced with 100-continue but never asked for: the
    // client may still be waiting to send it, so the connection cannot be
    // reused.
    if (s_.expectContinue_ && !s_.sent100_) s_.closeAfter_ = true;

    std::string out = base::Sprintf("HTTP/1.%d %d %s\r\n", http11_ ? 1 : 0, status_, statusText(status_));
    bool hasDate = false;
    for (auto& [k, v] : header_.All()) {
      if (!validFieldName(k)) continue;
      if (k.size() == 4 && strncasecmp(k.c_str(), "date", 4) == 0) hasDate = true;
      if (strcasecmp(k.c_str(), "connection") == 0) continue;
      out += k;
      out += ": ";
      out += cleanValue(v);
      out += "\r\n";
    }
    if (!hasDate) out += "Date: " + httpDate() + "\r\n";
    if (s_.closeAfter_) {
      out += "Connection: close\r\n";
    } else if (!http11_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    send(out);
  }

  Session& s_;
  Headers header_;
  int status_ = 0;
  bool head_;
  bool keepAlive_;
  bool http11_;
  bool chunked_ = false;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  uint64_t sent_ = 0;
  std::string buf_;
};

Session::FillResult Session::fill(Clock::time_point deadline) {
  char buf[16384];
  for (;;) {
    if (!waitReady(conn_.fd, POLLIN, deadline)) return FillResult::TimedOut;
    ssize_t n = recv(conn_.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return FillResult::Closed;
    in_.append(buf, static_cast<size_t>(n));
    return FillResult::Ok;
  }
}

bool Session::send(std::string_view b) {
  if (peerGone_) return false;
  if (!sendAll(conn_.fd, b, srv_.opt.writeIdleTimeout)) {
    // Gone or no longer reading: either way nothing more reaches it, and a
    // handler that waits on its request's context (an event stream) ends.
    peerGone_ = true;
    closeAfter_ = true;
    abort_ = true;
    if (cancel_) cancel_();
  }
  return !peerGone_;
}

Session::HeaderResult Session::readHeader(Clock::time_point deadline) {
  Parser& p = *parser_;
  for (;;) {
    if (!in_.empty()) {
      boost::beast::error_code ec;
      size_t used;
      try {
        used = p.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
      } catch (const std::length_error&) {
        // Beast keeps one field in at most 64 KiB.
        return HeaderResult::TooLarge;
      }
      in_.erase(0, used);
      // need_buffer: the header is done and body bytes follow; they wait
      // for the handler.
      if (ec == beasthttp::error::need_buffer) ec = {};
      if (ec == beasthttp::error::header_limit) return HeaderResult::TooLarge;
      if (ec && ec != beasthttp::error::need_more) return HeaderResult::Bad;
      if (p.is_header_done()) return HeaderResult::Ok;
      if (in_.size() > srv_.opt.maxHeaderBytes) return HeaderResult::TooLarge;
    }
    if (fill(deadline) != FillResult::Ok) return HeaderResult::Closed;  // gone, or the deadline passed
  }
}

size_t Session::readBody(char* buf, size_t n) {
  Parser& p = *parser_;
  if (n == 0 || p.is_done()) return 0;
  if (expectContinue_ && !sent100_ && !committed_) {
    sent100_ = true;
    send("HTTP/1.1 100 Continue\r\n\r\n");
  }
  sent100_ = true;
  for (;;) {
    if (!in_.empty()) {
      p.get().body().data = buf;
      p.get().body().size = n;
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
      in_.erase(0, used);
      size_t got = n - p.get().body().size;
      if (ec == beasthttp::error::need_buffer) ec = {};
      if (ec && ec != beasthttp::error::need_more) {
        closeAfter_ = true;
        throw base::Errorf("http: malformed request body (%s)", ec.message());
      }
      if (got > 0 || p.is_done()) return got;
      if (used > 0) continue;  // framing bytes only (a chunk header)
    }
    FillResult f = fill(std::min(after(srv_.opt.bodyIdleTimeout), readLimit_));
    if (f != FillResult::Ok) {
      closeAfter_ = true;
      if (f == FillResult::Closed) throw base::ErrUnexpectedEOF;
      throw base::Error("http: the request body stopped coming (timed out)");
    }
  }
}

void Session::replyError(int code, std::string_view text) {
  std::string out = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s", code,
      statusText(code), text);
  send(out);
}

// Serves one request whose header has been parsed; true to keep the
// connection.
bool Session::handleOne(Parser& p) {
  auto& msg = p.get();
  Request req;
  req.method = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  int version = msg.version();
  req.proto = version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  for (auto& f : msg) {
    req.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                   std::string_view(f.value().data(), f.value().size()));
  }
  req.host = req.header.Get("Host");
  // Absolute-form targets carry the host themselves.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      std::string_view rest = target.substr(scheme.size());
      size_t slash = rest.find('/');
      req.host = std::string(rest.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  if (version >= 11 && req.header.Values("Host").size() != 1) {
    replyError(400, "400 Bad Request: missing required Host header");
    return false;
  }
  try {
    SetTarget(req, target);
  } catch (const base::Error&) {
    replyError(400, "400 Bad Request");
    return false;
  }
  req.remoteAddr = conn_.remote;
  if (auto cl = p.content_length()) req.contentLength = static_cast<int64_t>(*cl);
  else if (!p.chunked()) req.contentLength = 0;
  std::string expect = req.header.Get("Expect");
  expectContinue_ = false;
  if (!expect.empty()) {
    if (strcasecmp(expect.c_str(), "100-continue") == 0 && version >= 11) {
      expectContinue_ = req.contentLength != 0;
    } else {
      replyError(417, "417 Expectation Failed");
      return false;
    }
  }
  sent100_ = false;
  committed_ = false;
  closeAfter_ = false;
  p.eager(true);

  auto [ctx, cancel] = base::WithCancel(srv_.root);
  req.ctx = ctx;
  req.SetBodySource(std::make_shared<ConnBody>(*this));
  {
    std::lock_guard lk(conn_.mu);
    if (conn_.shut) {
      cancel();
      return false;
    }
    conn_.inRequest = true;
    conn_.cancel = cancel;
  }
  cancel_ = cancel;
  uint64_t watch = srv_.watcher.Add(conn_.fd, cancel);
  ConnReply w(*this, req, p.keep_alive(), version >= 11);
  try {
    srv_.handler(w, req);
  } catch (const std::exception& e) {
    // Handlers answer their own failures; what reaches here is a fault.
    base::Logf("http: %s %s: %s", req.method, req.rawPath, e.what());
    if (!committed_) {
      w.Header() = Headers();
      PlainError(w, "internal error", 500);
    }
    closeAfter_ = true;
  }
  w.Finish();
  srv_.watcher.Remove(conn_.fd, watch);
  cancel();
  cancel_ = nullptr;
  {
    std::lock_guard lk(conn_.mu);
    conn_.inRequest = false;
    conn_.cancel = nullptr;
  }
  if (closeAfter_ || peerGone_) return false;
  {
    std::lock_guard lk(srv_.mu);
    if (srv_.shutting) return false;
  }
  // Throw away a small unread rest of the body in a short time to keep the
  // connection, else close. After a refusal nothing more is read (commit
  // has already said so with "Connection: close").
  if (!p.is_done()) {
    if (w.Status() >= 400) return false;
    if (expectContinue_ && !sent100_) return false;
    readLimit_ = after(srv_.opt.discardTimeout);
    char buf[16384];
    size_t thrown = 0;
    try {
      while (!p.is_done()) {
        size_t k = readBody(buf, sizeof buf);
        if (k == 0) break;
        thrown += k;
        if (thrown > srv_.opt.maxDiscard) return false;
      }
    } catch (const base::Error&) {
      return false;
    }
    readLimit_ = Clock::time_point::max();
  }
  return !closeAfter_;
}

void Session::Run() {
  for (;;) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(srv_.opt.headerTimeout);
    Parser p;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_.opt.maxHeaderBytes, UINT32_MAX)));
    // Bodies are limited by the handler that reads them. (Beast 1.74
    // compares the length with an empty optional as "over the limit", so
    // "no limit" is spelled as the largest value.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_ = &p;
    HeaderResult hr = readHeader(deadline);
    if (hr == HeaderResult::Closed) return;
    if (hr != HeaderResult::Ok) linger_ = true;
    if (hr == HeaderResult::TooLarge) return replyError(431, "431 Request Header Fields Too Large");
    if (hr == HeaderResult::Bad) return replyError(400, "400 Bad Request");
    if (!handleOne(p)) {
      linger_ = !p.is_done() && !peerGone_;
      return;
    }
  }
}

}  // namespace

// Closing a TCP socket with unread received bytes makes the kernel send a
// reset instead of a FIN, and a reset can throw away the reply still
// waiting unread at the client (an error answered before a large upload was
// read, say). So the write side is shut first, which ends the reply, and
// what the client still sends is read and dropped until it stops or a
// second has passed.
static void lingeringClose(int fd) {
  shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::seconds(1);
  char buf[16384];
  while (waitReady(fd, POLLIN, deadline)) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
  }
}

void Server::Impl::serveConn(Conn& c) {
  bool linger = false, abort = false;
  try {
    Session s(*this, c);
    s.Run();
    linger = s.Lingers();
    abort = s.Aborts();
  } catch (const std::exception& e) {
    base::Logf("http: connection %s: %s", c.remote, e.what());
  }
  {
    std::lock_guard lk(c.mu);
    c.shut = true;
  }
  if (abort) {
    struct linger lg{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else if (linger) {
    lingeringClose(c.fd);
  }
  close(c.fd);
}

Server::Server(Handler h, ServerOptions opt) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  impl_->opt = opt;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  impl_->root = ctx;
  impl_->cancelRoot = cancel;
}

Server::~Server() { Shutdown(base::Duration(0)); }

void Server::Serve(Listener& l) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shutting) {
      l.Close();
      return;
    }
    impl_->listeners.push_back(&l);
  }
  auto done = [&] {
    std::lock_guard lk(impl_->mu);
    impl_->listeners.remove(&l);
  };
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(l.fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      {
        std::lock_guard lk(impl_->mu);
        if (impl_->shutting) break;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        poll(nullptr, 0, 5);  // back off until descriptors are freed
        continue;
      }
      int err = errno;
      done();
      throw base::Errorf("accept tcp %s: %s", l.Addr(), std::strerror(err));
    }
    impl_->reap();
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->remote = formatAddr(ss);
    std::lock_guard lk(impl_->mu);
    if (impl_->shutting) {
      close(fd);
      break;
    }
    if (!impl_->admitLocked(*c)) {
      // Over a cap: no thread, nothing read, closed at once.
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel keeps the same write deadline: sent data left unacknowledged,
    // or queued for a peer that gives no room, that long resets the
    // connection, also after it was closed here, so a peer that never reads
    // cannot keep replies queued in the kernel for minutes.
    unsigned userTimeout = static_cast<unsigned>(
        std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(impl_->opt.writeIdleTimeout).count(), UINT_MAX));
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    impl_->conns.push_back(c);
    impl_->live++;
    c->thread = std::thread([this, c] {
      impl_->serveConn(*c);
      impl_->live--;
      c->done = true;
      std::lock_guard lk2(impl_->mu);
      impl_->releaseLocked(*c);
      impl_->cv.notify_all();
    });
  }
  done();
  l.Close();
}

void Server::ServeConn(int fd, std::string remoteAddr) {
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->remote = std::move(remoteAddr);
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->admitLocked(*c)) {
      close(fd);
      return;
    }
  }
  impl_->live++;
  impl_->serveConn(*c);
  impl_->live--;
  std::lock_guard lk(impl_->mu);
  impl_->releaseLocked(*c);
}

size_t Server::Connections() const { return impl_->live.load(); }

void Server::Shutdown(base::Duration bound) {
  std::unique_lock lk(impl_->mu);
  impl_->shutting = true;
  for (Listener* l : impl_->listeners) shutdown(l->fd_, SHUT_RDWR);
  // Connections waiting for a request header have nothing in flight.
  for (auto& c : impl_->conns) {
    std::lock_guard clk(c->mu);
    if (!c->inRequest) c->shutSocket();
  }
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
  auto settled = [&] {
    for (auto& c : impl_->conns) {
      if (c->done) continue;
      std::lock_guard clk(c->mu);
      if (!c->inRequest) {
        c->shutSocket();  // a reply ended meanwhile
      } else {
        return false;
      }
    }
    return true;
  };
  while (!settled() && Clock::now() < until) {
    auto step = std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20));
    impl_->cv.wait_for(lk, step);
  }
  // The bound has passed: end what still runs.
  impl_->cancelRoot();
  for (auto& c : impl_->conns) {
    std::lock_guard clk(c->mu);
    c->shutSocket();
  }
  auto conns = std::move(impl_->conns);
  impl_->conns.clear();
  lk.unlock();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

}  // namespace pelorin::http
