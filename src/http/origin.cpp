/*
 * Judges from address text and header values whether a request comes from this machine or from a
 * foreign page. LoopbackPeer strips the port and leaves the decision to LoopbackIP; ForeignOrigin
 * negates SameOrigin. A missing or empty header counts as not foreign.
 */
#include "http/origin.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/json.h"
#include "http/url.h"

namespace pelorin::http {

bool LoopbackIP(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string text(ip);
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, loop6, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, mapped, 12) == 0 && a[12] == 127;
}

bool LoopbackPeer(std::string_view remoteAddr) {
  std::string host, port;
  if (SplitHostPort(remoteAddr, host, port)) return LoopbackIP(host);
  return LoopbackIP(remoteAddr);
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  size_t i = origin.find("://");
  if (i == std::string_view::npos) return false;
  std::string_view rest = origin.substr(i + 3);
  return !rest.empty() && base::json::FoldEqual(rest, host);
}

bool ForeignOrigin(const Request& r) {
  std::string origin = r.header.Get("Origin");
  return !origin.empty() && !SameOrigin(origin, r.host);
}

bool ForeignFetchSite(const Request& r) {
  std::string site = r.header.Get("Sec-Fetch-Site");
  return !site.empty() && site != "none" && site != "same-origin";
}

}  // namespace pelorin::http
