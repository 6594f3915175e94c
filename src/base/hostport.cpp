/*
 * Splits an address at its last colon and joins one again, checking how brackets and colons fit
 * but not whether host or port is valid.
 */
#include "base/hostport.h"

namespace pelorin::base {

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  std::string_view h;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size()) return false;
    // The last colon must directly follow the bracket: in "[::1]x:80" they stand at 6 and 4.
    if (end + 1 != i) return false;
    h = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hp.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;
  }
  // The searches skip the accepted pair, j being 1 and k 5 for "[::1]:80", so a second bracket is
  // refused.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(hp.substr(i + 1));
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:");
  } else {
    out.append(host).append(":");
  }
  return out.append(port);
}

}  // namespace pelorin::base
