// PTP-IP (PTP over TCP, for cameras on Wi-Fi): a command connection that
// carries transactions and an event connection that a thread of the
// transport keeps answering (probes). Sockets are plain POSIX with poll()
// deadlines; their error texts read like Go's net package ("EOF",
// "unexpected EOF", "read tcp A->B: i/o timeout").
//
// Every packet (little-endian): u32 length (these 8 header bytes included),
// u32 type, payload.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ptp/ptp.h"

namespace pelorin::ptp {

inline constexpr int kPTPIPPort = 15740;
// A data phase may not grow past this.
inline constexpr uint64_t kPTPIPMaxData = 1ull << 30;
// At most this much is reserved ahead from a StartData total.
inline constexpr uint64_t kPTPIPReserveMax = 64ull << 20;
// Any packet other than Data and EndData may be at most this long.
inline constexpr uint32_t kPTPIPMaxPacket = 64 << 10;

struct PTPIPOptions {
  std::chrono::milliseconds Connect{5000};  // each connection
  std::chrono::milliseconds InitAck{30000}; // the InitCommandAck read
  // Every read and write on the command connection, and the InitEventAck
  // read. Past it the transport is broken: both connections are shut down
  // and every later call fails with the same "i/o timeout" error.
  std::chrono::milliseconds IO{20000};
};

class Socket;

// The initiator GUID: the first 16 bytes of SHA-1("korvanel:" + host
// name). The prefix stays as it is: cameras paired with this computer know
// it by this GUID.
std::array<uint8_t, 16> HostGUID();

// Connects to a camera ("host", "host:port", "v6::literal" or
// "[v6::literal]:port"; port 15740 when none), presenting name, and starts
// the event thread. Throws; every connection opened so far is closed first.
std::shared_ptr<Transport> DialPTPIP(const std::string& address, const std::string& name,
                                     const PTPIPOptions& opts = {});

// The handshake and transport over a connected command socket; dialEvent
// makes the event connection. DialPTPIP's steps after the first connect.
std::shared_ptr<Transport> PTPIPOver(std::unique_ptr<Socket> cmd,
                                     const std::function<std::unique_ptr<Socket>()>& dialEvent,
                                     const std::string& name, const PTPIPOptions& opts = {});

// address with the default port added where it has none.
std::string PTPIPAddress(const std::string& address);

// One connected TCP socket with deadlines; owns the descriptor. Reads and
// writes may run on two threads at once; Shutdown from any thread wakes
// both, and the descriptor is closed only by the destructor (after every
// user has left).
class Socket {
 public:
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Reads exactly n bytes before deadline: "EOF" when the peer closed before
  // the first byte, "unexpected EOF" after some, "read tcp L->R: i/o
  // timeout" past the deadline. A zero deadline waits for ever.
  void ReadFull(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline);
  // Up to n bytes (at least one).
  size_t ReadSome(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline);
  void WriteAll(std::span<const uint8_t> b, std::chrono::steady_clock::time_point deadline);
  void Shutdown();
  int Fd() const { return fd_; }
  std::string Local() const;
  std::string Remote() const;

 private:
  base::Error timeout(const char* op) const;
  int fd_;
};

// A buffered reader over a Socket (not owned) with a deadline per call.
// Large reads go straight into the caller's memory.
class BufReader {
 public:
  BufReader(Socket& s, size_t size) : s_(s), buf_(size) {}
  void ReadFull(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline);

 private:
  Socket& s_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
};

struct Packet {
  uint32_t Type = 0;
  std::vector<uint8_t> Payload;
};

// One packet in one write.
void ipWrite(Socket& s, uint32_t type, std::span<const uint8_t> payload,
             std::chrono::steady_clock::time_point deadline = {});
// One packet; "ptpip: bad packet length %d" below 8 or above maxLen.
Packet ipRead(BufReader& r, std::chrono::steady_clock::time_point deadline = {},
              uint32_t maxLen = kPTPIPMaxPacket);

// A deadline d from now, or none (zero time point) when d is zero.
std::chrono::steady_clock::time_point Deadline(std::chrono::milliseconds d);

}  // namespace pelorin::ptp
