// Where a request comes from: the peer's address, and what a browser says
// about the page that sent it (the Origin and Sec-Fetch-Site headers). The
// request guard, the agent endpoint and the server's connection caps share
// these rules. Pure functions; they keep nothing.
#pragma once

#include <string_view>

#include "http/request.h"

namespace pelorin::http {

// True when ip is a loopback address: 127.0.0.0/8, ::1, or an IPv4-mapped
// ::ffff:127.0.0.0/104. ip is an IPv4 or IPv6 literal, square brackets
// allowed; anything else (names too) is false.
bool LoopbackIP(std::string_view ip);

// True when remoteAddr ("ip:port", "[v6]:port", or a bare IP) is this
// machine over a loopback address.
bool LoopbackPeer(std::string_view remoteAddr);

// True when origin holds "://" followed by a non-empty text equal to host
// without regard to letter case; the scheme is not compared. The test is
// textual: http://127.0.0.1:8642 is not the same origin as localhost:8642.
bool SameOrigin(std::string_view origin, std::string_view host);

// The request carries a non-empty Origin header that is not SameOrigin
// with its Host.
bool ForeignOrigin(const Request& r);

// The request carries a Sec-Fetch-Site header other than "none" (the user's
// own navigation) and "same-origin".
bool ForeignFetchSite(const Request& r);

}  // namespace pelorin::http
