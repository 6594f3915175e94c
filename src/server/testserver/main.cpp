// A small server for the acceptance scripts: the real server core, router,
// guard and event hub behind a handful of routes.
//
//   server_testserver ADDR [HEADER_TIMEOUT_MS]
//
// Prints "listening on ADDR" once it accepts; SIGTERM or SIGINT shut it
// down with a 3 s bound, SIGUSR1 shuts it down with the bound and reports
// how long Serve took to return.
//
// Routes: GET /api/state (JSON), POST /api/echo (body up to 8 MiB echoed,
// longer: 400), GET /api/events, POST /api/broadcast?n=N&size=S (N events of
// S payload bytes; answers the mean ns per send), GET /api/count
// (subscribers and threads), POST /api/upload (multipart: answers
// "NAME FILENAME SHA256" per part, hashed by sha256sum as the part streams),
// GET /api/block (waits until the request ends).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/format.h"
#include "http/multipart.h"
#include "http/router.h"
#include "http/server.h"
#include "server/guard.h"
#include "server/hub.h"

using namespace pelorin;

namespace {

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

void json(http::Reply& w, const std::string& text, int status = 200) {
  w.Header().Set("Content-Type", "application/json");
  if (status == 200) w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(text + "\n");
}

std::string sha256Of(http::MultipartReader& mr) {
  char tmpl[] = "/tmp/testserver_sha_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return "?";
  close(fd);
  std::string cmd = std::string("sha256sum > ") + tmpl;
  FILE* p = popen(cmd.c_str(), "w");
  char buf[1 << 16];
  for (size_t k; (k = mr.Read(buf, sizeof buf)) > 0;) fwrite(buf, 1, k, p);
  pclose(p);
  char out[128] = {0};
  FILE* f = fopen(tmpl, "r");
  if (f) {
    if (fscanf(f, "%64s", out) != 1) out[0] = 0;
    fclose(f);
  }
  unlink(tmpl);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR [HEADER_TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  server::hub hub;
  http::Router router;
  router.Handle("GET /api/state", [](http::Reply& w, http::Request&) { json(w, R"({"ok":true,"name":"Pelorin AI"})"); });
  router.Handle("POST /api/echo", [](http::Reply& w, http::Request& r) {
    try {
      std::string body = r.OpenBody(8 << 20).ReadAll();
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Write(body);
    } catch (const base::Error& e) {
      json(w, base::Sprintf(R"({"error":%q})", e.what()), 400);
    }
  });
  router.Handle("GET /api/events", [&](http::Reply& w, http::Request& r) { hub.hEvents(w, r); });
  router.Handle("POST /api/broadcast", [&](http::Reply& w, http::Request& r) {
    int n = std::max(1, std::atoi(r.Query("n").c_str()));
    int size = std::atoi(r.Query("size").c_str());
    std::string payload = "\"" + std::string(std::max(0, size - 2), 'x') + "\"";
    if (size <= 0) payload = "{\"seq\":0}";
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) hub.sendRaw("test", payload);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    json(w, base::Sprintf(R"({"sent":%d,"nsPerSend":%d})", n, ns / n));
  });
  router.Handle("GET /api/count", [&](http::Reply& w, http::Request&) {
    json(w, base::Sprintf(R"({"count":%d,"threads":%d})", hub.count(), threadCount()));
  });
  router.Handle("POST /api/upload", [](http::Reply& w, http::Request& r) {
    try {
      std::string boundary = http::MultipartBoundary(r);
      http::Body body = r.OpenBody(16ull << 30);
      http::MultipartReader mr(body, boundary);
      http::Part p;
      std::string out;
      while (mr.NextPart(p)) out += p.formName + " " + p.fileName + " " + sha256Of(mr) + "\n";
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write(out);
    } catch (const base::Error& e) {
      http::PlainError(w, e.what(), 400);
    }
  });
  router.Handle("GET /api/block", [](http::Reply& w, http::Request& r) {
    w.Write("blocking\n");
    w.Flush();
    r.ctx.Wait();
  });
  router.Handle("/", [](http::Reply& w, http::Request& r) { http::PlainError(w, "404 page not found", 404); });

  http::ServerOptions opt;
  if (argc > 2) opt.headerTimeout = std::chrono::milliseconds(std::atoi(argv[2]));
  http::Server srv(server::lanGate(server::guard(router.AsHandler())), opt);
  std::unique_ptr<http::Listener> l;
  try {
    l = http::Listener::Listen(argv[1]);
  } catch (const base::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("listening on %s\n", l->Addr().c_str());
  std::fflush(stdout);
  std::chrono::steady_clock::time_point stopAt;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stopAt = std::chrono::steady_clock::now();
    srv.Shutdown(std::chrono::seconds(3));
    auto all = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
    std::printf("shutdown done after %lld ms, threads %d\n", static_cast<long long>(all), threadCount());
    std::fflush(stdout);
  });
  srv.Serve(*l);
  auto served = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
  std::printf("serve returned after %lld ms\n", static_cast<long long>(served));
  std::fflush(stdout);
  waiter.join();
  return 0;
}
