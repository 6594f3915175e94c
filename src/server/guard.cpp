/*
 * Decides whether a request may reach the application, judging by its peer address, Host value,
 * path, method and cross-site headers. lanGate, when wrapped around guard, looks at the peer first
 * and hands requests from other machines to phoneGate. guard then asks refuse for a reason: a
 * non-empty one becomes a 403, an empty one lets the request on to the next handler.
 */
#include "server/guard.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "http/origin.h"
#include "http/url.h"

namespace pelorin::server {
namespace {

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool parseIP(std::string_view s, unsigned char out[16], int& family) {
  std::string text(s);
  if (inet_pton(AF_INET, text.c_str(), out) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

void refuseWith(http::Reply& w, const std::string& reason) {
  http::PlainError(w, "refused: " + reason, 403);
}

}  // namespace

bool unbindable(std::string_view host) {
  if (host.empty()) return false;
  if (foldEqual(host, "localhost")) return true;
  // "localhost" was compared before the brackets come off, so "[localhost]" ends up as a name that
  // fails the address parse, while "[::1]" becomes "::1" and passes.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  int family;
  return parseIP(host, buf, family);
}

bool sameOrigin(std::string_view origin, std::string_view host) { return http::SameOrigin(origin, host); }

std::string refuse(const http::Request& r) {
  std::string host = r.host;
  std::string h, port;
  // A Host value that does not split into host and port is tested whole.
  if (http::SplitHostPort(r.host, h, port)) host = h;
  if (!unbindable(host)) return "open the app at http://127.0.0.1 or http://localhost";
  // "/mcp" is held to the same rules as the API: the agent's tools act on
  // the library, so a page of another site must not reach them either.
  bool api = r.path.rfind("/api/", 0) == 0 || r.path == "/mcp";
  bool read = r.method == "GET" || r.method == "HEAD";
  // A GET of "/" passes with a foreign Origin, while a POST to the same path is refused.
  if ((api || !read) && http::ForeignOrigin(r)) return "cross-site request";
  if (api && http::ForeignFetchSite(r)) return "cross-site request";
  return {};
}

http::Handler guard(http::Handler next) {
  return [next = std::move(next)](http::Reply& w, http::Request& r) {
    std::string reason = refuse(r);
    if (!reason.empty()) return refuseWith(w, reason);
    // Set before next runs, so that error replies written by next carry these headers too.
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Cross-Origin-Resource-Policy", "same-origin");
    next(w, r);
  };
}

bool loopbackPeer(std::string_view remoteAddr) { return http::LoopbackPeer(remoteAddr); }

http::Handler lanGate(http::Handler next, http::Handler phoneGate) {
  if (!phoneGate) {
    phoneGate = [](http::Reply& w, http::Request&) { http::PlainError(w, "remote disabled", 403); };
  }
  return [next = std::move(next), phoneGate = std::move(phoneGate)](http::Reply& w, http::Request& r) {
    if (loopbackPeer(r.remoteAddr)) return next(w, r);
    phoneGate(w, r);
  };
}

}  // namespace pelorin::server
