// Feeds raw bytes to the connection loop over a socketpair: request lines,
// headers, bodies and their framing all come from the input.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"

using namespace pelorin::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the life of the process: the handler given to the server
  // holds a pointer to this router, so it must not be freed between inputs.
  static Router* router = [] {
    auto* r = new Router;
    r->Handle("/", [](Reply& w, Request& req) {
      w.Header().Set("X-Path", req.path);
      w.Header().Set("X-Query", req.Query("q"));
      try {
        std::string body = req.OpenBody(1 << 16).ReadAll();
        w.Write(std::to_string(body.size()));
      } catch (const pelorin::base::Error& e) {
        PlainError(w, e.what(), 400);
      }
    });
    r->Handle("GET /api/{id}/x", [](Reply& w, Request& req) {
      w.Write(req.PathValue("id"));
      w.Flush();
      w.Write("tail");
    });
    return r;
  }();
  ServerOptions opt;
  opt.headerTimeout = std::chrono::seconds(2);
  opt.maxHeaderBytes = 64 << 10;
  static Server* server = new Server(router->AsHandler(), opt);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // ServeConn closes sv[1] itself, so only sv[0] is closed below.
  std::thread serving([&] { server->ServeConn(sv[1], "127.0.0.1:1"); });
  // Sending needs its own thread while this one drains replies; otherwise both directions could
  // fill their socket buffers and block each other.
  std::thread sending([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // The half-close gives the server an end of input, so a cut-off header or body ends without
    // waiting for a time-out.
    shutdown(sv[0], SHUT_WR);
  });
  char buf[65536];
  while (recv(sv[0], buf, sizeof buf, 0) > 0) {
  }
  sending.join();
  serving.join();
  close(sv[0]);
  return 0;
}
