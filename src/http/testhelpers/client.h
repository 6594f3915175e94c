// A raw HTTP/1.1 client over loopback sockets for the server tests: sends
// exact bytes and reads replies with their framing, so tests see what went
// over the wire. Test-only; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pelorin::http::testing {

struct RawReply {
  int status = 0;
  std::string head;  // status line and fields, without the blank line
  std::string body;  // de-chunked
  bool ok = false;   // a whole reply was read
  // Searches a lowercased copy but cuts the value out of head, so its case survives; both strings
  // share the same offsets. The leading line break in the key anchors the match to the start of a
  // field, so "Length" doesn't match inside "Content-Length". The first match wins, and a missing
  // field looks the same as an empty one.
  std::string Header(std::string_view name) const {
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    key += ": ";
    size_t i = lower.find(key);
    if (i == std::string::npos) return {};
    size_t start = i + key.size();
    size_t end = head.find("\r\n", start);
    return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
};

class Conn {
 public:
  // Connects to 127.0.0.1:port (or ::1 when v6).
  explicit Conn(int port, bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  // Takes over an already connected descriptor, which the destructor will close. The unnamed int
  // only tells this overload apart from the port and bool one.
  explicit Conn(int fd, int) : fd_(fd), connected_(true) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool Send(std::string_view b) {
    while (!b.empty()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into a false return instead of a SIGPIPE that would end the test process.
      ssize_t n = send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Half-close: the server sees end of input while its reply can still be read.
  void CloseWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    close(fd_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another socket.
    fd_ = -1;
  }

  // Reads until the pattern is in the buffer; false on EOF or time-out.
  bool ReadUntil(std::string_view pat, int timeoutMs = 5000) {
    // One deadline covers the whole wait, however many reads it takes. The pattern and everything
    // around it stay in buf_ for a later Read.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buf_.find(pat) == std::string::npos) {
      if (!more(end)) return false;
    }
    return true;
  }
  // True when the server closed the connection within the time.
  bool ClosedWithin(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, left) <= 0) return false;
      char b[4096];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      // A receive error, such as a reset, counts as closed just like an orderly EOF. Data that
      // comes first is kept in buf_.
      if (n <= 0) return true;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  // Reads one reply; a HEAD reply (or 1xx/204/304) has no body.
  RawReply Read(bool head = false, int timeoutMs = 5000) {
    // Early returns hand back r with ok still false and whatever was filled in so far. Bytes past
    // the end of this reply stay in buf_, so pipelined replies can be taken by calling Read
    // repeatedly.
    RawReply r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t hend;
    while ((hend = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!more(end)) return r;
    }
    r.head = buf_.substr(0, hend);
    buf_.erase(0, hend + 4);
    // The status code follows "HTTP/1.1 ", which is nine characters.
    r.status = std::atoi(r.head.c_str() + 9);
    // An interim 1xx is returned as a reply of its own; call Read again for the final one.
    if (head || r.status < 200 || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    std::string te = r.Header("Transfer-Encoding"), cl = r.Header("Content-Length");
    if (te == "chunked") {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!more(end)) return r;
        }
        size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
        // Waits for the size line, the data and both line breaks. For "5\r\nhello\r\n", le is 1
        // and n is 5, so 10 bytes are needed, the data starts at offset 3 and all 10 are erased.
        // The closing "0\r\n\r\n" takes 5 bytes and ends the loop.
        while (buf_.size() < le + 2 + n + 2) {
          if (!more(end)) return r;
        }
        r.body.append(buf_, le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (!cl.empty()) {
      size_t n = std::strtoul(cl.c_str(), nullptr, 10);
      while (buf_.size() < n) {
        if (!more(end)) return r;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      // With neither framing field, the body is whatever arrives until more() gives up, be it on
      // EOF, an error or the deadline.
      while (more(end)) {
      }
      r.body = buf_;
      buf_.clear();
    }
    r.ok = true;
    return r;
  }
  std::string& Buffer() { return buf_; }

 private:
  // Does one poll and one recv, appending what came to buf_. False means deadline, EOF or error,
  // without telling which. Taking an absolute end lets a caller's repeated calls share one time
  // budget.
  bool more(std::chrono::steady_clock::time_point end) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, left) <= 0) return false;
    char b[65536];
    ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace pelorin::http::testing
