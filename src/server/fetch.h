// The outgoing HTTPS client: one GET under a context, for the update
// manifest and downloads (and later the IT8 and lens downloads).
//
// TLS is always verified, against the system's CAs plus an optional extra
// CA file; there is no way to turn the check off. Only https is spoken,
// redirects included (at most 10). Each call is independent; libcurl is
// set up once for the process on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelorin::server {

struct FetchOptions {
  std::string userAgent;  // sent as User-Agent
  base::Duration timeout = std::chrono::seconds(30);  // the whole request
  // The most body bytes taken; a longer body sets Fetched::cut and stops.
  int64_t limit = int64_t(1) << 20;
  // An extra CA file (PEM) trusted beside the system's (tests).
  std::string caFile;
  // When set, body bytes go here in the order they come instead of into
  // Fetched::body; a false return stops the transfer (Fetch then throws the
  // sink's failure, see below).
  std::function<bool(std::string_view bytes)> sink;
};

struct Fetched {
  int status = 0;          // 200, or the refused status (the body is not read)
  std::string statusLine;  // "404 Not Found", as the server wrote it
  std::string body;        // up to limit bytes, when no sink was given
  bool cut = false;        // the body went on past limit
  std::string finalURL;    // the address after redirects
};

// Thrown when no answer came: the network failed, TLS did not verify, a
// redirect went elsewhere than https, the time ran out or ctx ended. The
// text is libcurl's.
struct FetchFailed : base::Error {
  FetchFailed(std::string text, bool midBody) : base::Error(std::move(text)), midBody(midBody) {}
  bool midBody;  // the answer was 200 and its body broke off
};

// GETs url. A status other than 200 is returned, not thrown.
Fetched Fetch(const base::Context& ctx, const std::string& url, const FetchOptions& opt);

}  // namespace pelorin::server
