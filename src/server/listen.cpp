#include "server/listen.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "http/url.h"

namespace pelorin::server {

namespace {

// The host and the port of a well-formed address.
struct hostPort {
  std::string host;
  std::string port;
};

hostPort splitListen(std::string_view addr) {
  hostPort hp;
  if (!http::SplitHostPort(addr, hp.host, hp.port)) {
    throw base::Errorf("%q is not host:port, such as 127.0.0.1:8642", addr);
  }
  // Digits only: the listener takes numeric ports, not service names.
  const bool digits = !hp.port.empty() && hp.port.size() <= 5 &&
                      hp.port.find_first_not_of("0123456789") == std::string::npos;
  const int64_t port = digits ? base::Atoi(hp.port).value_or(0) : 0;
  if (port < 1 || port > 65535) throw base::Errorf("%q has no port from 1 to 65535", addr);
  return hp;
}

}  // namespace

void CheckListenForm(std::string_view addr) { (void)splitListen(addr); }

void CheckListenUsable(std::string_view addr) {
  const hostPort hp = splitListen(addr);
  // Looked up as the listener does: passive, any family, numeric port; an
  // empty host is every interface.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  const std::string node = hp.host.empty() ? "::" : hp.host;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(node.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
    throw base::Errorf("%s: %s", node, std::string_view(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  int lastErr = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    // A bind without listen accepts nothing and leaves nothing behind.
    const int rc = ::bind(fd, ai->ai_addr, ai->ai_addrlen);
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    // Taken is fine: perhaps by this program's own listener right now.
    if (err == 0 || err == EADDRINUSE) return;
    lastErr = err;
  }
  switch (lastErr) {
    case EADDRNOTAVAIL:
      throw base::Errorf("%s is not an address of this computer", node);
    case EACCES:
      throw base::Errorf("port %s needs administrator rights; choose one above 1023", hp.port);
    default:
      throw base::Errorf("%s: %v", addr, base::ErrnoError(lastErr));
  }
}

}  // namespace pelorin::server
