// The client side of the SANE network protocol: one control connection to a
// daemon (Client), the devices it opens (Handle), and image frames read over
// the daemon's data connections.
//
// Every remote procedure runs whole under the client's mutex with its own
// deadline; the first failure on the wire breaks the client for good, and
// every later procedure fails with "SANE connection lost: ..." without
// sending anything. Failures are thrown as base::Error; daemon statuses are
// reachable with StatusOf.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "sane/socket.h"
#include "sane/wire.h"

namespace pelorin::sane {

// Per-procedure deadlines; tests shorten them.
struct Deadlines {
  base::Duration Init = std::chrono::seconds(15);
  base::Duration Devices = std::chrono::seconds(60);
  base::Duration Open = std::chrono::seconds(60);
  base::Duration Close = std::chrono::seconds(15);
  base::Duration Options = std::chrono::seconds(30);
  base::Duration Control = std::chrono::seconds(60);
  base::Duration Params = std::chrono::seconds(30);
  base::Duration Start = std::chrono::seconds(300);
  base::Duration Cancel = std::chrono::seconds(30);
  base::Duration Data = std::chrono::seconds(300);  // per data record
};

// The image bytes of one frame, in an anonymous mapping of their own that
// grows by remapping: growing a frame of hundreds of megabytes moves its
// pages instead of copying them, and a block of 8 MiB or more is backed by
// huge pages, so its first writes do not fault every 4 KiB. Owns its
// mapping; a copy copies the bytes.
class FrameData {
 public:
  FrameData() = default;
  explicit FrameData(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  FrameData(FrameData&& o) noexcept;
  FrameData& operator=(FrameData&& o) noexcept;
  FrameData(const FrameData& o) : FrameData(o.view()) {}
  FrameData& operator=(const FrameData& o) {
    if (this != &o) *this = FrameData(o);
    return *this;
  }
  ~FrameData();

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  const char* data() const { return p_; }
  char operator[](size_t i) const { return p_[i]; }
  std::string_view view() const { return {p_, size_}; }
  // Makes room for at least n bytes in all; throws std::bad_alloc.
  void reserve(size_t n);
  // The room for n more bytes after the end (reserved as needed); the
  // bytes count once commit says how many were written.
  char* tail(size_t n);
  void commit(size_t n) { size_ += n; }
  void append(const char* p, size_t n);

 private:
  char* p_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

// One frame as received.
struct Frame {
  Parameters Params;
  FrameData Data;
  bool BigEndian = false;  // the daemon announced 0x4321
};

// The largest frame a daemon may announce or send, in bytes (8 GiB).
inline constexpr uint64_t kMaxFrameBytes = 0x200000000ull;

class Handle;

class Client {
 public:
  // Connects to "[user:password@]host[:port]" (port 6566 by default) and
  // runs INIT. ctx governs only the TCP connect.
  static std::unique_ptr<Client> Dial(const base::Context& ctx, const std::string& addr,
                                      const Deadlines& deadlines = {});

  // Opens a stream for a TCP host and numeric port under ctx (connects
  // only; throws on failure).
  using Dialer = std::function<std::unique_ptr<Stream>(const base::Context& ctx,
                                                       const std::string& host,
                                                       const std::string& port)>;
  // Dial with another way to connect (tests: in-memory daemons).
  static std::unique_ptr<Client> DialWith(const base::Context& ctx, const std::string& addr,
                                          const Deadlines& deadlines, Dialer dialer);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::vector<Device> Devices();
  // Opens a device and loads its descriptors. The Handle borrows this
  // Client, which must outlive it.
  std::unique_ptr<Handle> Open(const std::string& name);
  // Sends EXIT and closes the connection; throws when closing fails.
  void Close();

  // The host as given in the address, without port or credentials.
  const std::string& Host() const { return host_; }
  const Deadlines& Timeouts() const { return deadlines_; }

  // Receives one line per option change; set before use.
  std::function<void(const std::string&)> Log;

 private:
  friend class Handle;
  Client() = default;
  // Runs body as one procedure under the mutex with the given deadline.
  template <class F>
  void rpc(base::Duration timeout, F&& body);
  // Answers one authorisation request (inside a procedure).
  void authorize(const std::string& resource);

  std::mutex mu_;
  std::unique_ptr<Stream> sock_;
  Dialer dial_;
  std::unique_ptr<Conn> conn_;
  std::string host_;   // host as in the address
  std::string where_;  // host part as written, for messages
  std::string user_, password_;
  std::optional<base::Error> broken_;
  Deadlines deadlines_;
};

class Handle {
 public:
  const std::string& Device() const { return device_; }
  uint32_t Number() const { return h_; }
  const std::vector<sane::Option>& Options() const { return opts_; }
  // The first descriptor named name; an empty name finds nothing.
  std::optional<sane::Option> Option(const std::string& name) const;
  std::string SetString(const std::string& name, const std::string& value);
  uint32_t SetWord(const std::string& name, uint32_t word);
  sane::Parameters Parameters();
  // Reads one to three frames; progress (may be empty) gets 0..1 per frame.
  // CANCEL follows on every way out.
  std::vector<Frame> Scan(const base::Context& ctx, const std::function<void(double)>& progress);
  void Cancel();
  // CLOSE; the outcome is not reported.
  void Close();

 private:
  friend class Client;
  Handle(Client& c, uint32_t h, std::string device) : c_(&c), h_(h), device_(std::move(device)) {}
  void reload();
  Value control(uint32_t action, const Value& v, const sane::Option& o);
  Frame frame(const base::Context& ctx, const std::function<void(double)>& progress);

  Client* c_;
  uint32_t h_;
  std::string device_;
  std::vector<sane::Option> opts_;
};

}  // namespace pelorin::sane
