// Live view as an MJPEG stream: frames per second that GET
// /api/camera/live.mjpg delivers to 10 clients at once over loopback, with
// 2 MB frames, next to the floor of the same work done with plain send():
// 10 loopback sockets, each sent the same 2 MB frames with a part head, by
// a thread of its own. A third run times ffmpeg as one real client of the
// stream (when /usr/bin/ffmpeg exists).
//
// The camera is a minimal one over the drivers' frame box; a producer
// thread puts the same 2 MB JPEG (noise, TurboJPEG q90) every 0.5 ms, far more often than the
// clients can take it, so every client is always sent the newest frame.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "camera/camera.h"
#include "camera/driver.h"
#include "http/router.h"
#include "http/server.h"
#include "server/api.h"
#include "server/app.h"
#include "server/config.h"

using namespace pelorin;

namespace {

constexpr int kClients = 10;
constexpr int kParts = 40;  // parts each client reads per iteration
constexpr size_t kFrameSize = 2 << 20;

// A JPEG of noise at quality 90 (a real picture, so that ffmpeg can read
// the stream), w x h pixels.
std::vector<uint8_t> noiseJPEG(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  std::mt19937 rng(7);
  for (auto& b : rgb) b = static_cast<uint8_t>(rng());
  tjhandle t = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(t, rgb.data(), w, w * 3, h, TJPF_RGB, &buf, &size, TJSAMP_444, 90, 0);
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(t);
  return out;
}

// The live frame: a JPEG of about 2 MB.
std::shared_ptr<const std::vector<uint8_t>> frameBytes() {
  static const auto f = [] {
    // Noise compresses at a nearly steady rate: scale the 3:2 picture's
    // area until the JPEG is within 5% of 2 MB.
    double side = 1200;
    std::vector<uint8_t> jpeg;
    for (int i = 0; i < 6; i++) {
      const int w = static_cast<int>(side) / 16 * 16;
      jpeg = noiseJPEG(w, w * 2 / 3 / 16 * 16);
      const double ratio = static_cast<double>(kFrameSize) / static_cast<double>(jpeg.size());
      if (std::abs(ratio - 1) < 0.05) break;
      side *= std::sqrt(ratio);
    }
    return std::make_shared<const std::vector<uint8_t>>(std::move(jpeg));
  }();
  return f;
}

// A camera that only streams live view.
class StreamCam final : public camera::Camera {
 public:
  camera::FrameBox box;
  void AutoFocus() override {}
  std::vector<camera::File> Capture(const base::Context&, const camera::CaptureRequest&) override { return {}; }
  void Close() override {}
  std::vector<std::string> DebugEvents() override { return {}; }
  void Focus(int) override {}
  camera::LiveImage LiveFrame(const base::Context& ctx, uint64_t after) override { return box.get(ctx, after); }
  void SetLiveView(bool) override {}
  void SetSetting(const std::string&, uint32_t) override {}
  void SetZoom(int, double, double) override {}
  camera::Status Status() override { return {}; }
};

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
  return fd;
}

// A listening loopback socket on a free port.
int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A byte source: plain (the floor's sockets) or an HTTP reply body in
// chunked transfer coding (the server's stream), decoded into out.
struct Source {
  int fd;
  bool chunked;
  std::string raw, out;

  bool recvSome() {
    char tmp[1 << 16];
    ssize_t k = recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    raw.append(tmp, static_cast<size_t>(k));
    return true;
  }
  // Moves whole chunks from raw to out; false when none is complete.
  bool decode() {
    bool moved = false;
    for (;;) {
      const size_t eol = raw.find("\r\n");
      if (eol == std::string::npos) return moved;
      const size_t len = std::strtoul(raw.c_str(), nullptr, 16);
      if (raw.size() < eol + 2 + len + 2) return moved;
      out.append(raw, eol + 2, len);
      raw.erase(0, eol + 2 + len + 2);
      moved = true;
    }
  }
  // Until out holds at least n bytes.
  bool fill(size_t n) {
    while (out.size() < n) {
      if (!chunked) {
        if (!recvSome()) return false;
        out += raw;
        raw.clear();
      } else if (!decode() && !recvSome()) {
        return false;
      }
    }
    return true;
  }
  // Skips the HTTP reply head.
  bool skipHead() {
    size_t end;
    while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
      if (!recvSome()) return false;
    }
    raw.erase(0, end + 4);
    return true;
  }
};

// Reads one part ("...Content-Length: N\r\n\r\n", N bytes, "\r\n");
// false on a broken stream.
bool readPart(Source& src) {
  size_t hend;
  while ((hend = src.out.find("\r\n\r\n")) == std::string::npos) {
    if (!src.fill(src.out.size() + 1)) return false;
  }
  const size_t cl = src.out.rfind("Content-Length: ", hend);
  if (cl == std::string::npos) return false;
  const size_t len = std::strtoul(src.out.c_str() + cl + 16, nullptr, 10);
  if (!src.fill(hend + 4 + len + 2)) return false;
  src.out.erase(0, hend + 4 + len + 2);
  return true;
}

// The server: an App over a scratch library with the camera routes on a
// router of their own, served on a loopback port, and the producer.
struct Ours {
  std::string dir;
  std::shared_ptr<StreamCam> cam = std::make_shared<StreamCam>();
  std::unique_ptr<server::App> app;
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::unique_ptr<http::Listener> listener;
  std::thread serving, producer;
  std::atomic<bool> stop{false};

  Ours() {
    char tmpl[] = "/tmp/mjpeg_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    server::Config cfg = server::Config::Defaults();
    cfg.Library = dir + "/lib";
    cfg.CameraSpec = "none";
    server::Seams seams;
    seams.camera = cam;
    app = server::New(base::Background(), cfg, seams);
    server::cameraRoutes(*app, [this](const std::string& p, http::Handler h) { router.Handle(p, std::move(h)); });
    srv = std::make_unique<http::Server>(router.AsHandler());
    listener = http::Listener::Listen("127.0.0.1:0");
    serving = std::thread([this] { srv->Serve(*listener); });
    producer = std::thread([this] {
      const auto f = frameBytes();
      while (!stop) {
        cam->box.put(f);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~Ours() {
    stop = true;
    producer.join();
    srv->Shutdown(std::chrono::seconds(1));
    serving.join();
    app.reset();
    std::system(("rm -rf " + dir).c_str());
  }
  int port() const { return listener->Port(); }
};

void BM_MJPEG10Clients_Ours(benchmark::State& state) {
  Ours ours;
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; c++) {
      ts.emplace_back([&] {
        int fd = connectTo(ours.port());
        if (fd < 0) {
          ok = false;
          return;
        }
        const std::string req = "GET /api/camera/live.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        Source src{fd, true, {}, {}};
        if (!src.skipHead()) ok = false;
        for (int i = 0; i < kParts && ok; i++) {
          if (!readPart(src)) ok = false;
        }
        close(fd);
      });
    }
    for (auto& t : ts) t.join();
    if (!ok) state.SkipWithError("a client failed");
  }
  state.counters["fps/client"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kParts, benchmark::Counter::kIsRate);
  state.counters["MB/frame"] = static_cast<double>(frameBytes()->size()) / 1e6;
}
BENCHMARK(BM_MJPEG10Clients_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: the same bytes, as parts, sent with send() to 10 loopback
// sockets by 10 threads, read by 10 readers (without the chunk framing of
// HTTP/1.1, which costs the server a few bytes per write).
void BM_MJPEG10Clients_PlainSend(benchmark::State& state) {
  int port = 0;
  const int lfd = listenLoopback(port);
  const auto f = frameBytes();
  const std::string head = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(f->size()) +
                           "\r\n\r\n";
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; c++) {
      int rfd = connectTo(port);
      int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      ts.emplace_back([&, sfd] {
        for (int i = 0; i < kParts && ok; i++) {
          for (std::string_view piece :
               {std::string_view(head), std::string_view(reinterpret_cast<const char*>(f->data()), f->size()),
                std::string_view("\r\n")}) {
            while (!piece.empty()) {
              ssize_t k = send(sfd, piece.data(), piece.size(), MSG_NOSIGNAL);
              if (k <= 0) {
                ok = false;
                break;
              }
              piece.remove_prefix(static_cast<size_t>(k));
            }
          }
        }
        close(sfd);
      });
      ts.emplace_back([&, rfd] {
        Source src{rfd, false, {}, {}};
        for (int i = 0; i < kParts && ok; i++) {
          if (!readPart(src)) ok = false;
        }
        close(rfd);
      });
    }
    for (auto& t : ts) t.join();
    if (!ok) state.SkipWithError("a socket failed");
  }
  close(lfd);
  state.counters["fps/client"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kParts, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MJPEG10Clients_PlainSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ffmpeg reading kParts parts of the stream as one real client (its own
// demuxer, -c copy to a null muxer).
void BM_MJPEG_FFmpegClient(benchmark::State& state) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) {
    state.SkipWithError("needs ffmpeg");
    for (auto _ : state) {
    }
    return;
  }
  Ours ours;
  const std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -f mpjpeg -i http://127.0.0.1:" +
                          std::to_string(ours.port()) + "/api/camera/live.mjpg -frames:v " + std::to_string(kParts) +
                          " -c copy -f null - ";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()) * kParts, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MJPEG_FFmpegClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
