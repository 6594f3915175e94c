// The agent endpoint: a JSON-RPC 2.0 server for AI agents, reachable over
// HTTP inside the application ("/mcp") and over standard input and output
// as a bridge to a running instance ("pelorin mcp").
//
// Stand-in: this build offers no tools yet. Every well-formed request is
// answered with JSON-RPC error -32601 (method not found); what stays fixed
// is the transport: the HTTP endpoint's own host and origin rule, the
// line-framed standard-input loop (lines up to 64 MiB, each request on a
// thread of its own, each reply one line written under one lock) and the
// in-process transport by which tools reach the application's API.
//
// A Server is a plain value: set its fields before use and do not change
// them while it serves. ServeHTTP and Serve may run on many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/request.h"

namespace pelorin::mcp {

// The longest JSON-RPC message (one line on the standard-input transport,
// one body over HTTP): 64 MiB.
inline constexpr size_t kMaxMessage = size_t(64) << 20;

// Thrown by LineReader (and so by Serve) for a line longer than the limit:
// "mcp: message longer than 64 MiB".
extern const base::Error ErrMessageTooLong;

// Runs one HTTP request against the application and returns its reply.
// The request's method, target ("/api/state?x=1") and headers are set by
// the caller; body is the request body.
using RoundTripper = std::function<http::Recorder(http::Request req, std::string body)>;

// A round-tripper that runs each request through h on the calling thread
// (http::RunInProcess: the remote address is "127.0.0.1:0") and returns the
// recorded reply. It keeps its own copy of h; whatever h refers to must
// outlive it.
RoundTripper localTransport(http::Handler h);

class Server {
 public:
  // The application's base URL that tools call ("http://127.0.0.1:8642").
  std::string Base;
  // How tool calls reach Base; empty means a new HTTP client per call with
  // a total time-out of 30 minutes (none is needed while no tool exists).
  RoundTripper HTTP;
  // The version reported to the agent.
  std::string Version;

  // The HTTP endpoint. Refuses with 403 a Host that is neither a loopback
  // name ("localhost") nor an IP literal, an Origin other than the page of
  // this very endpoint (a loopback host, named exactly as the Host is, port
  // included) and a Sec-Fetch-Site other than "none" or "same-origin";
  // otherwise reads one JSON-RPC message from the body (at most kMaxMessage
  // bytes, else 413) and answers it as application/json; a notification is
  // answered 202 with no body.
  void ServeHTTP(http::Reply& w, http::Request& r) const;

  // Reads JSON-RPC messages from the descriptor in, one per line, until the
  // input ends or ctx ends (both return normally); handles each on a thread
  // of its own and writes each reply as one line to out under one lock.
  // Waits for every started request before returning. Throws base::Error
  // when reading fails or a line is longer than kMaxMessage. The caller
  // keeps both descriptors open and owns them.
  void Serve(const base::Context& ctx, int in, int out) const;

  // The reply line for one message (without its line end), or "" when the
  // message is a notification and needs none.
  std::string Handle(std::string_view message) const;
};

// A handler that calls s->ServeHTTP; it shares ownership of s.
http::Handler Handler(std::shared_ptr<const Server> s);

// Splits a byte stream into lines at "\n" (a "\r" before it is dropped, a
// last line without "\n" still counts). Holds at most one line of up to max
// bytes plus one read buffer.
class LineReader {
 public:
  // Fills up to n bytes and returns how many; 0 at the end of the input.
  // Throws base::Error when reading fails.
  using Source = std::function<size_t(char* buf, size_t n)>;

  explicit LineReader(Source src, size_t max = kMaxMessage);

  // The next line into line; false at the end of the input. Throws
  // ErrMessageTooLong for a line longer than max (the reader is then spent).
  bool Next(std::string& line);

 private:
  Source src_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace pelorin::mcp
