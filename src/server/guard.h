// The request guard and the LAN gate in front of it.
//
// guard keeps web pages of other sites from driving the API through the
// user's browser: it refuses host names that a name server could point at
// this machine, cross-site writes and cross-site API reads. It is not an
// authentication. lanGate keeps other computers off the main listener:
// a peer that is not this machine goes only through the phone-remote gate.
//
// Both keep no state and run on each request's thread.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace pelorin::server {

// "localhost" in any letter case, or an IPv4/IPv6 literal with or without
// square brackets. False for "" and every other name.
bool unbindable(std::string_view host);

// True when origin holds "://" followed by a non-empty text equal to host
// without regard to letter case; the scheme is not compared.
bool sameOrigin(std::string_view origin, std::string_view host);

// "" when the request may pass, else the reason.
std::string refuse(const http::Request& r);

// Answers 403 "refused: REASON\n" (nosniff only) for refused requests;
// otherwise sets X-Content-Type-Options, X-Frame-Options and
// Cross-Origin-Resource-Policy and calls next.
http::Handler guard(http::Handler next);

// True when remoteAddr ("ip:port") is a loopback peer: 127.0.0.0/8, ::1 or
// ::ffff:127.0.0.0/104.
bool loopbackPeer(std::string_view remoteAddr);

// Lets loopback peers through to next; every other peer goes to phoneGate
// (the application hands in App::lanPeerGate, the phone remote's pairing
// gate), which by default answers 403 "remote disabled\n".
http::Handler lanGate(http::Handler next, http::Handler phoneGate = nullptr);

}  // namespace pelorin::server
