// Server core throughput next to nginx-light serving the same 1 KiB JSON
// bytes, and the cost of one hub send with 200 subscribers.
//
// Requests/s: 8 client threads, each with one keep-alive connection, send a
// fixed number of GETs. nginx (when /usr/sbin/nginx exists) is started on
// another loopback port with its own configuration, in the foreground, and
// stopped at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "server/hub.h"

using namespace pelorin;

namespace {

constexpr int kClients = 8;
constexpr int kPerClient = 2000;

// Pads to exactly 1024 bytes. The prefix has 10 bytes and an entry 13, so the loop stops after 77
// entries at 1011; the last comma becomes the closing bracket, the brace makes 1012, spaces fill
// up to 1023 and the newline ends it. The padding is whitespace, so the text stays valid JSON.
std::string payload() {
  std::string s = "{\"items\":[";
  while (s.size() < 1000) s += "\"frame-0001\",";
  s.back() = ']';
  s += "}";
  s.resize(1023, ' ');
  s += "\n";
  return s;  // 1024 bytes
}

// Returns a connected loopback socket that the caller must close, or -1. Close-on-exec keeps these
// sockets out of the nginx child.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Without TCP_NODELAY, Nagle's algorithm could hold back small requests and the figures would
  // show its delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends n keep-alive GETs and reads each reply by its Content-Length.
bool client(int port, const char* path, int n) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  char tmp[65536];
  bool ok = true;
  for (int i = 0; i < n && ok; i++) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
    // would end the whole benchmark.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) ok = false;
    size_t hend;
    while (ok && (hend = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t k = recv(fd, tmp, sizeof tmp, 0);
      if (k <= 0) ok = false;
      else buf.append(tmp, static_cast<size_t>(k));
    }
    if (!ok) break;
    // A match past hend lies in the body, so it doesn't count. Both spellings are 16 characters
    // long, which is the offset to the digits; with no header found, len is 0.
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > hend) cl = buf.find("content-length: ");
    size_t len = cl < hend ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
    while (ok && buf.size() < hend + 4 + len) {
      ssize_t k = recv(fd, tmp, sizeof tmp, 0);
      if (k <= 0) ok = false;
      else buf.append(tmp, static_cast<size_t>(k));
    }
    // Drops just this reply (headers, the 4-byte blank line and the body), so the next search for
    // the header end starts at the next reply.
    buf.erase(0, hend + 4 + len);
  }
  close(fd);
  return ok;
}

// One iteration is 8 x 2000 = 16,000 requests, and its time includes starting the threads and
// connecting. Five iterations therefore count 80,000 requests.
void load(benchmark::State& state, int port, const char* path) {
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; c++) ts.emplace_back([&] { ok = client(port, path, kPerClient) && ok; });
    for (auto& t : ts) t.join();
    if (!ok) state.SkipWithError("a client failed");
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kClients * kPerClient, benchmark::Counter::kIsRate);
}

struct Ours {
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Listener> listener;
  std::thread thread;
  Ours() {
    // Static, so the handler can use it without a capture and no request builds the body anew.
    static const std::string body = payload();
    router.Handle("GET /api/state", [](http::Reply& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Cache-Control", "no-store");
      w.Write(body);
    });
    server = std::make_unique<http::Server>(router.AsHandler());
    listener = http::Listener::Listen("127.0.0.1:0");
    // The listener exists before the thread starts, so its port can be read as soon as the
    // constructor returns.
    thread = std::thread([this] { server->Serve(*listener); });
  }
  ~Ours() {
    // Shutdown has to come first: the join waits for Serve to return.
    server->Shutdown(std::chrono::seconds(1));
    thread.join();
  }
};

// Owns the nginx child and its scratch directory. pid stays at -1 when the binary is missing,
// which the benchmark takes as the sign to skip.
struct Nginx {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  Nginx() {
    if (access("/usr/sbin/nginx", X_OK) != 0) return;
    char tmpl[] = "/tmp/http_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/state.json") << payload();
    {
      // Port 0 lets the kernel choose a free port; the probe closes at the end of this block, so
      // that nginx can bind the same number.
      auto probe = http::Listener::Listen("127.0.0.1:0");
      port = probe->Port();
    }
    // With daemon and master process off, the forked pid is the serving process itself, so the
    // destructor's signal reaches it. keepalive_requests lies far above kPerClient, as nginx
    // closes a connection once it has served that many.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\nevents { worker_connections 1024; }\n"
        << "http { access_log off; types { application/json json; } keepalive_requests 1000000;\n"
        << "client_body_temp_path " << dir << "; proxy_temp_path " << dir << "; fastcgi_temp_path " << dir
        << "; uwsgi_temp_path " << dir << "; scgi_temp_path " << dir << ";\n"
        << "server { listen 127.0.0.1:" << port << "; root " << dir << "; } }\n";
    pid = fork();
    if (pid == 0) {
      execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), (char*)nullptr);
      // Reached only when exec fails. _exit leaves out the exit handlers and stdio buffers
      // inherited from the parent.
      _exit(127);
    }
    // Polls until nginx accepts, for about 5 s at most (500 x 10 ms). After that pid is still set,
    // and the clients' failed connections report the error.
    for (int i = 0; i < 500; i++) {
      int fd = connectTo(port);
      if (fd >= 0) {
        close(fd);
        return;
      }
      usleep(10000);
    }
  }
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child and makes sure it has ended before its directory is removed.
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
};

void BM_KeepAlive_Ours(benchmark::State& state) {
  Ours ours;
  load(state, ours.listener->Port(), "/api/state");
}
BENCHMARK(BM_KeepAlive_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One worker process, so the comparison is per process, like ours.
void BM_KeepAlive_Nginx(benchmark::State& state) {
  Nginx nginx;
  if (nginx.pid <= 0) {
    state.SkipWithError("needs nginx-light");
    for (auto _ : state) {
    }
    return;
  }
  load(state, nginx.port, "/state.json");
}
BENCHMARK(BM_KeepAlive_Nginx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ns per send with 200 subscribers whose queues a reader drains.
void BM_HubSend200(benchmark::State& state) {
  server::hub h;
  std::vector<server::hub::Queue> qs;
  for (int i = 0; i < 200; i++) qs.push_back(h.subscribe());
  std::atomic<bool> stop{false};
  // Goes round the queues without pausing while the sends run, so the figure includes contention
  // with a busy reader. qs must not change until the join.
  std::thread reader([&] {
    while (!stop) {
      for (auto& q : qs) {
        while (q->tryPop()) {
        }
      }
    }
  });
  const std::string payload = "{\"id\":\"f-0001\",\"ms\":1234}";
  for (auto _ : state) h.sendRaw("ingested", payload);
  stop = true;
  reader.join();
}
BENCHMARK(BM_HubSend200);

}  // namespace

BENCHMARK_MAIN();
