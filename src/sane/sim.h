// A small SANE network daemon on the loopback interface offering one film
// device, "sim:film", with a flatbed and a transparency unit that shows a
// synthetic strip of colour negatives. It checks the client's side of the
// protocol: the first violation is kept in Err, and every procedure code
// received is counted in Requests.
//
// Threads: one accepting connections, one per connection, one sender per
// START. The mutex guards Err and Requests only; a handle's scan state
// belongs to its connection's thread. Set ThreePass, BigEndian, User and
// Password before clients connect.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "sane/wire.h"

namespace pelorin::sane {

class Socket;

// Settings for tests: where to listen and how long START waits for the
// data connection.
struct SimOptions {
  std::string Bind = "127.0.0.1:0";  // data listeners use its host, port 0
  base::Duration AcceptWait = std::chrono::seconds(4);
};

class Sim {
 public:
  // Listens on a free port and starts accepting; throws when listening
  // fails.
  static std::unique_ptr<Sim> New(const SimOptions& opts = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // "127.0.0.1:PORT".
  std::string Addr() const;
  std::optional<base::Error> Err() const;
  std::map<uint32_t, int> Requests() const;
  // Stops accepting and ends every connection's thread.
  void Close();

  // Serves one connection's procedures until it ends (used by the accept
  // loop; tests and fuzzing feed it streams directly).
  void Serve(Stream& s);

  std::atomic<bool> ThreePass{false};
  std::atomic<bool> BigEndian{false};
  std::string User, Password;

 private:
  Sim() = default;
  void acceptLoop();
  void violate(const std::string& text);

  SimOptions opts_;
  std::string host_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;  // Err and Requests
  std::optional<base::Error> err_;
  std::map<uint32_t, int> requests_;
  std::mutex connMu_;  // the connection threads and their fds
  std::vector<std::thread> conns_;
  std::vector<std::shared_ptr<Socket>> socks_;  // woken by Close
  bool closed_ = false;
};

// The transmittance of the simulated scene per channel at x, y mm.
std::array<double, 3> SimScene(const std::string& source, double x, double y);

}  // namespace pelorin::sane
