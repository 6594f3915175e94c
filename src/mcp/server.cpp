#include "mcp/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "http/origin.h"
#include "http/url.h"

namespace pelorin::mcp {

const base::Error ErrMessageTooLong = base::Error::Sentinel("mcp: message longer than 64 MiB");

namespace {

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;

// idText is the request's id as JSON text, "" for null.
std::string errorReply(std::string_view idText, int code, std::string_view message) {
  base::json::Encoder e(false);
  e.BeginObject();
  e.Key("jsonrpc");
  e.String("2.0");
  e.Key("id");
  if (idText.empty()) {
    e.Null();
  } else {
    e.Raw(idText);
  }
  e.Key("error");
  e.BeginObject();
  e.Key("code");
  e.Int(code);
  e.Key("message");
  e.String(message);
  e.EndObject();
  e.EndObject();
  return e.Take();
}

// A loopback host: "localhost" in any letter case, 127.0.0.0/8 or ::1,
// with or without square brackets.
bool loopbackHost(std::string_view host) {
  return base::json::FoldEqual(host, "localhost") || http::LoopbackIP(host);
}

bool ipLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  unsigned char addr[16];
  return inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

// The host of a "host[:port]" text.
std::string hostOnly(std::string_view hostport) {
  std::string host, port;
  if (http::SplitHostPort(hostport, host, port)) return host;
  return std::string(hostport);
}

// "" when the request may reach the endpoint, else the reason. The Host
// must be one no name server can point elsewhere; a page of another site
// that a browser runs must not reach the agent's tools.
std::string refusal(const http::Request& r) {
  std::string host = hostOnly(r.host);
  if (!base::json::FoldEqual(host, "localhost") && !ipLiteral(host)) return "host not allowed";
  if (r.header.Has("Origin")) {
    std::string origin = r.header.Get("Origin");
    size_t i = origin.find("://");
    if (i == std::string::npos) return "origin not allowed";
    std::string_view rest = std::string_view(origin).substr(i + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!loopbackHost(hostOnly(rest))) return "origin not allowed";
    // A page served from another port of this machine is another site:
    // the Origin must name exactly the Host the request was sent to.
    if (!http::SameOrigin(origin, r.host)) return "origin not allowed";
  }
  // The browser's own word that another site sent the request.
  if (http::ForeignFetchSite(r)) return "cross-site request";
  return {};
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away: replies are dropped
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A pipe that ends a blocked read when the context ends. Shared with the
// context callback, which may still run after Serve has returned.
struct Wake {
  int fds[2] = {-1, -1};
  Wake() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw base::Wrap("mcp: pipe", base::ErrnoError(errno));
  }
  ~Wake() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
};

// Counts the request threads still running.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    n++;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu);
    if (--n == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return n == 0; });
  }
};

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

RoundTripper localTransport(http::Handler h) {
  return [h = std::move(h)](http::Request req, std::string body) {
    return http::RunInProcess(h, std::move(req), std::move(body));
  };
}

std::string Server::Handle(std::string_view message) const {
  base::json::RawJSON whole;
  try {
    base::json::UnmarshalAll(message, whole);
  } catch (const base::Error&) {
    return errorReply("", kParseError, "Parse error");
  }
  if (whole.text.empty()) return errorReply("", kInvalidRequest, "Invalid Request");
  base::json::Decoder d(whole.text);
  if (d.Peek() != base::json::Decoder::Kind::Object) return errorReply("", kInvalidRequest, "Invalid Request");
  // JSON-RPC member names are exact: no case folding here.
  std::string id;
  bool hasID = false, hasMethod = false, badID = false;
  d.BeginObject();
  std::string_view key;
  std::string scratch;
  while (d.NextKey(key)) {
    if (key == "id") {
      auto kind = d.Peek();
      hasID = true;
      badID = kind == base::json::Decoder::Kind::Object || kind == base::json::Decoder::Kind::Array ||
              kind == base::json::Decoder::Kind::Bool;
      id.assign(d.RawValue());
      if (id == "null") id.clear();
    } else if (key == "method") {
      hasMethod = d.Peek() == base::json::Decoder::Kind::String;
      d.SkipValue();
    } else {
      d.SkipValue();
    }
  }
  if (badID) return errorReply("", kInvalidRequest, "Invalid Request");
  if (!hasMethod) return errorReply(id, kInvalidRequest, "Invalid Request");
  if (!hasID) return {};  // a notification gets no reply
  return errorReply(id, kMethodNotFound, "Method not found");
}

void Server::ServeHTTP(http::Reply& w, http::Request& r) const {
  std::string reason = refusal(r);
  if (!reason.empty()) return http::PlainError(w, "refused: " + reason, 403);
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    return http::PlainError(w, "method not allowed", 405);
  }
  std::string body;
  try {
    auto reader = r.OpenBody(kMaxMessage);
    body = reader.ReadAll();
  } catch (const base::Error& e) {
    if (base::Is(e, http::ErrBodyTooLarge)) return http::PlainError(w, e.Text(), 413);
    return http::PlainError(w, e.Text(), 400);
  }
  std::string reply = Handle(body);
  if (reply.empty()) {
    w.WriteHeader(202);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(reply);
}

void Server::Serve(const base::Context& ctx, int in, int out) const {
  auto wake = std::make_shared<Wake>();
  auto stop = base::AfterFunc(ctx, [wake] {
    char c = 1;
    (void)!::write(wake->fds[1], &c, 1);
  });
  LineReader lines([&](char* buf, size_t n) -> size_t {
    for (;;) {
      pollfd p[2] = {{in, POLLIN, 0}, {wake->fds[0], POLLIN, 0}};
      int k = ::poll(p, 2, -1);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw base::Wrap("mcp: poll", base::ErrnoError(errno));
      if (p[1].revents != 0) return 0;  // the context ended: stop as at the end of the input
      ssize_t got = ::read(in, buf, n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) throw base::Wrap("mcp: read", base::ErrnoError(errno));
      return static_cast<size_t>(got);
    }
  });
  auto outMu = std::make_shared<std::mutex>();
  auto flight = std::make_shared<InFlight>();
  auto answer = [this, out, outMu](const std::string& line) {
    try {
      std::string reply = Handle(line);
      if (reply.empty()) return;
      reply.push_back('\n');
      std::lock_guard<std::mutex> lock(*outMu);
      writeAll(out, reply);
    } catch (const std::exception& e) {
      base::internalError(e);
    }
  };
  std::optional<base::Error> failed;
  try {
    std::string line;
    while (lines.Next(line)) {
      if (blank(line)) continue;
      flight->Add();
      try {
        std::thread([answer, flight, line = std::move(line)] {
          answer(line);
          flight->Done();
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: answer on this one.
        answer(line);
        flight->Done();
      }
      line = std::string();
    }
  } catch (const base::Error& e) {
    failed = e;
  }
  flight->Wait();
  stop();
  if (failed) throw *failed;
}

http::Handler Handler(std::shared_ptr<const Server> s) {
  return [s = std::move(s)](http::Reply& w, http::Request& r) { s->ServeHTTP(w, r); };
}

LineReader::LineReader(Source src, size_t max) : src_(std::move(src)), max_(max) {}

bool LineReader::Next(std::string& line) {
  constexpr size_t kChunk = 64 << 10;
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') end--;
      if (end - pos_ > max_) throw ErrMessageTooLong;
      line.assign(buf_, pos_, end - pos_);
      pos_ = nl + 1;
      return true;
    }
    // Without a line end the pending text may be the start of a line
    // longer than max: "\r" may still be dropped, so allow one byte more.
    if (buf_.size() - pos_ > max_ + 1) throw ErrMessageTooLong;
    if (eof_) {
      if (pos_ == buf_.size()) return false;
      size_t end = buf_.size();
      if (buf_[end - 1] == '\r') end--;
      if (end - pos_ > max_) throw ErrMessageTooLong;
      line.assign(buf_, pos_, end - pos_);
      pos_ = buf_.size();
      return true;
    }
    // Drop consumed text before growing, so the buffer holds one line.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    scanned = buf_.size();
    size_t want = std::min(kChunk, max_ + 2 - buf_.size());
    size_t old = buf_.size();
    buf_.resize(old + want);
    size_t got = src_(buf_.data() + old, want);
    buf_.resize(old + got);
    if (got == 0) eof_ = true;
  }
}

}  // namespace pelorin::mcp
