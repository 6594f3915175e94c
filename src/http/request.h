// The transport-neutral request and reply that every handler sees.
//
// A Request is filled by a transport (the socket server or the in-process
// runner) and lives for the duration of one handler call; the handler may
// keep nothing of it afterwards. The body is pulled by the handler through a
// Body it opens with its own size limit; nothing of it is read before that.
//
// A Reply collects headers and status and takes the body; a transport that
// can push bytes before the handler returns says so with Flushable().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorin::http {

// A header set: names compared without regard to letter case, values kept
// in the order they were added.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // All pairs in insertion order (names as first written).
  const std::vector<std::pair<std::string, std::string>>& All() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Thrown by Body::Read when the body is longer than the limit its reader was
// opened with.
extern const base::Error ErrBodyTooLarge;  // "http: request body too large"

// Where a transport's body bytes come from. Read fills up to n bytes and
// returns how many; 0 means the body has ended. Throws base::Error when the
// connection fails or the framing is broken.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual size_t Read(char* buf, size_t n) = 0;
  // Called when a reader hits its limit: the transport then closes the
  // connection after the reply instead of reading the rest.
  virtual void TooLarge() {}
};

// A source over bytes held in memory (in-process requests, tests).
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(char* buf, size_t n) override;

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

class Request;

// A pull reader over a request body with a size limit. It refers to its
// Request, which must outlive it. Reading past limit bytes throws
// ErrBodyTooLarge.
class Body {
 public:
  Body(Request& req, uint64_t limit) : req_(&req), limit_(limit) {}
  // Up to n bytes; 0 at the end of the body.
  size_t Read(char* buf, size_t n);
  // The rest of the body (at most limit bytes, else ErrBodyTooLarge).
  std::string ReadAll();
  uint64_t Consumed() const { return consumed_; }

 private:
  Request* req_;
  uint64_t limit_;
  uint64_t consumed_ = 0;
};

class Request {
 public:
  std::string method;          // "GET"
  std::string target;          // the request target as sent
  std::string rawPath;         // escaped path ("/a%2Fb")
  std::string path;            // unescaped path ("/a/b")
  std::string rawQuery;        // text after "?", without it
  std::string host;            // the Host header (or the target's host)
  std::string remoteAddr;      // "ip:port", IPv6 in brackets
  std::string proto = "HTTP/1.1";
  Headers header;
  base::Context ctx;           // ends when the client goes away or the server stops
  int64_t contentLength = -1;  // -1 when unknown (chunked or none given)

  // The value of the {name} wildcard that matched, unescaped; "" if none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value) { pathValues_[std::move(name)] = std::move(value); }
  // The first value of a query key ("+" is a space); "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  // Opens the body with a limit (bytes). Several readers may be opened one
  // after another; they share the position.
  Body OpenBody(uint64_t limit) { return Body(*this, limit); }
  // Puts bytes back in front of the unread body (a reader that looked ahead).
  void PutBack(std::string_view bytes) { prefix_.insert(0, bytes); }
  // Set by transports.
  void SetBodySource(std::shared_ptr<BodySource> src) { source_ = std::move(src); }

 private:
  friend class Body;
  size_t readRaw(char* buf, size_t n);

  std::map<std::string, std::string, std::less<>> pathValues_;
  mutable std::unique_ptr<std::map<std::string, std::string>> query_;
  std::shared_ptr<BodySource> source_;
  std::string prefix_;
};

// The reply side of a request.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual Headers& Header() = 0;
  // Records the status; only the first call counts. Headers go out with the
  // first Write or Flush (or at the end of the handler).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (status 200 if none was set). False when the client
  // can no longer be reached; the bytes are then dropped.
  virtual bool Write(std::string_view bytes) = 0;
  // Whether Flush pushes bytes to the client before the handler returns.
  virtual bool Flushable() const = 0;
  virtual bool Flush() = 0;
  // True once the status line and headers have left (or, for a recorder,
  // the status was fixed by a write).
  virtual bool HeadersSent() const = 0;
  // The status recorded so far (0 before any).
  virtual int Status() const = 0;
};

using Handler = std::function<void(Reply&, Request&)>;

// A plain-text error reply in the manner of Go's http.Error: Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", no
// Content-Length, the status, then text and a line end.
void PlainError(Reply& w, std::string_view text, int status);

// A reply kept in memory.
class Recorder final : public Reply {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool Flushable() const override { return false; }
  bool Flush() override { return false; }
  bool HeadersSent() const override { return status_ != 0; }
  int Status() const override { return status_; }

  // After the handler: 200 when it wrote nothing.
  int Code() const { return status_ == 0 ? 200 : status_; }
  const std::string& BodyText() const { return body_; }
  const Headers& SentHeader() const { return header_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

// Runs one request through a handler without a socket and returns what it
// answered: the in-process transport of the agent endpoint. The request's
// remote address is "127.0.0.1:0"; its path, query and host are taken from
// target ("/api/state?x=1") when req.rawPath is empty. Throws base::Error for
// a target whose escapes are broken. Exceptions of the handler propagate.
Recorder RunInProcess(const Handler& h, Request req, std::string body = {});

// Fills rawPath, path and rawQuery from an origin-form target ("/a%20b?q").
// Throws base::Error on a bad escape or a target that is not a path.
void SetTarget(Request& req, std::string_view target);

}  // namespace pelorin::http
