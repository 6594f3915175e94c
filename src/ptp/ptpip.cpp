/*
 * Carries PTP transactions over two TCP connections to a camera. DialPTPIP opens the command
 * connection and hands it to PTPIPOver, which does the init handshake there and then opens the
 * event connection with the number the camera assigned. The resulting transport runs one
 * transaction at a time on the command connection, while its own thread answers probes on the
 * event connection. Waits go through poll with an optional deadline. Once a BufReader exists for a
 * socket, all reads must go through it, because it may already hold bytes of the next packet.
 */
#include "ptp/ptpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "base/hostport.h"

namespace pelorin::ptp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kInitCommandRequest = 1;
constexpr uint32_t kInitCommandAck = 2;
constexpr uint32_t kInitEventRequest = 3;
constexpr uint32_t kInitEventAck = 4;
constexpr uint32_t kInitFail = 5;
constexpr uint32_t kOperationRequest = 6;
constexpr uint32_t kOperationResponse = 7;
constexpr uint32_t kStartData = 9;
constexpr uint32_t kData = 10;
constexpr uint32_t kEndData = 12;
constexpr uint32_t kProbeRequest = 13;
constexpr uint32_t kProbeResponse = 14;
// The largest packet length the protocol allows at all.
constexpr uint32_t kMaxPacketLength = 512u << 20;

// Wrapped with %w by Socket::timeout and dial, so that Transact can tell a timeout from other
// failures with base::Is.
const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");

// Milliseconds left until deadline for poll(): -1 for none, 0 when past.
int pollMs(Clock::time_point deadline) {
  // A default time point means no limit; Deadline returns it for zero or negative durations.
  if (deadline == Clock::time_point{}) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cast above cuts 5.7 ms to 5, so one is added and poll doesn't wake before the deadline.
  // The cap is there because poll takes an int.
  return static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX));
}

// Any family but IPv6 is formatted as IPv4. A zeroed address, as Local and Remote pass on when
// their lookup fails, still gives text, so building an error message can't itself fail.
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return base::Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return base::Sprintf("%s:%d", host, ntohs(a->sin_port));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  // Lowest byte first: 0x00010000 becomes 00 00 01 00.
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Each call starts a new limit from now, so a caller that builds a deadline per packet bounds each
// wait and not the whole exchange. The steady clock keeps changes of the system time out of it.
Clock::time_point Deadline(std::chrono::milliseconds d) {
  if (d.count() <= 0) return {};
  return Clock::now() + d;
}

// Takes the first 16 of SHA-1's 20 bytes over a fixed prefix and the host name. The same machine
// therefore presents the same GUID on every run until it is renamed.
std::array<uint8_t, 16> HostGUID() {
  char host[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so a cut-off name is still
  // terminated. On failure the prefix alone is hashed.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::string s = std::string("korvanel:") + host;
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::array<uint8_t, 16> g{};
  std::copy_n(md, 16, g.begin());
  return g;
}

std::string PTPIPAddress(const std::string& address) {
  // "host:port" and "[v6]:port" keep their port; a bare v6 literal gets
  // brackets.
  if (!address.empty() && address.front() == '[') {
    if (address.find("]:") != std::string::npos) return address;
    return address + ":" + std::to_string(kPTPIPPort);
  }
  // One colon separates host from port; more than one can only be an IPv6 literal, which needs
  // brackets before a port can follow. A plain "cam" falls through and gets the default port.
  const size_t colons = std::count(address.begin(), address.end(), ':');
  if (colons == 1) return address;
  if (colons > 1) return "[" + address + "]:" + std::to_string(kPTPIPPort);
  return address + ":" + std::to_string(kPTPIPPort);
}

// Socket.

Socket::Socket(int fd) : fd_(fd) {}
// The Socket owns its descriptor, so dropping it on any error path closes the connection.
Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Ends traffic in both directions but keeps the descriptor open: a thread waiting in poll wakes
// up, and the number can't be reused by another file while that thread still holds it.
void Socket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string Socket::Local() const {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &n);
  return sockaddrText(ss);
}

std::string Socket::Remote() const {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &n);
  return sockaddrText(ss);
}

base::Error Socket::timeout(const char* op) const {
  return base::Errorf("%s tcp %s->%s: %w", op, Local(), Remote(), ErrTimeout);
}

// Returns between 1 and n bytes as soon as some arrive, and throws ErrEOF at the end of the
// stream. n must be above zero, since a recv of 0 bytes would look like the end.
size_t Socket::ReadSome(uint8_t* p, size_t n, Clock::time_point deadline) {
  for (;;) {
    pollfd pf{fd_, POLLIN, 0};
    int rc = ::poll(&pf, 1, pollMs(deadline));
    // The deadline is absolute and the wait is worked out again on each pass, so signals don't
    // lengthen it.
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) throw timeout("read");
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got < 0) {
      // The descriptor can be non-blocking, and poll may report data that is gone by the time of
      // recv; waiting again is the right answer to both.
      if (errno == EINTR || errno == EAGAIN) continue;
      throw base::Errorf("read tcp %s->%s: %s", Local(), Remote(), base::ErrnoError(errno).Text());
    }
    if (got == 0) throw base::ErrEOF;
    return static_cast<size_t>(got);
  }
}

void Socket::ReadFull(uint8_t* p, size_t n, Clock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    try {
      done += ReadSome(p + done, n - done, deadline);
    } catch (const base::Error& e) {
      // An end before the first byte is a clean close and stays ErrEOF. After 3 of 8 bytes it is a
      // cut-off message, and callers get ErrUnexpectedEOF.
      if (done > 0 && base::Is(e, base::ErrEOF)) throw base::ErrUnexpectedEOF;
      throw;
    }
  }
}

void Socket::WriteAll(std::span<const uint8_t> b, Clock::time_point deadline) {
  while (!b.empty()) {
    pollfd pf{fd_, POLLOUT, 0};
    int rc = ::poll(&pf, 1, pollMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) throw timeout("write");
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; this way it comes back as an error.
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw base::Errorf("write tcp %s->%s: %s", Local(), Remote(), base::ErrnoError(errno).Text());
    }
    // send may take only part of the data; the loop goes on with the rest under the same deadline.
    b = b.subspan(static_cast<size_t>(n));
  }
}

// Unread bytes lie in [r_, w_) of the buffer. They are used up first, and the socket is read only
// when none are left.
void BufReader::ReadFull(uint8_t* p, size_t n, Clock::time_point deadline) {
  size_t done = 0;
  try {
    while (done < n) {
      if (r_ < w_) {
        size_t k = std::min(n - done, w_ - r_);
        std::memcpy(p + done, buf_.data() + r_, k);
        r_ += k;
        done += k;
        continue;
      }
      // Reset before the read, so that a throwing ReadSome leaves an empty buffer and not old
      // bytes to be served again.
      r_ = w_ = 0;
      if (n - done >= buf_.size()) {
        done += s_.ReadSome(p + done, n - done, deadline);  // straight into the caller's memory
      } else {
        // May fetch more than was asked for; what is left over waits in the buffer for the next
        // call.
        w_ = s_.ReadSome(buf_.data(), buf_.size(), deadline);
      }
    }
  } catch (const base::Error& e) {
    if (done > 0 && base::Is(e, base::ErrEOF)) throw base::ErrUnexpectedEOF;
    throw;
  }
}

// Header and payload are joined in one buffer, so a small packet isn't split into two writes.
void ipWrite(Socket& s, uint32_t type, std::span<const uint8_t> payload, Clock::time_point deadline) {
  std::vector<uint8_t> b;
  b.reserve(8 + payload.size());
  // The length counts its own 8-byte header: a packet without payload says 8.
  put32(b, static_cast<uint32_t>(8 + payload.size()));
  put32(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  s.WriteAll(b, deadline);
}

Packet ipRead(BufReader& r, Clock::time_point deadline, uint32_t maxLen) {
  uint8_t h[8];
  r.ReadFull(h, 8, deadline);
  const uint32_t len = base::LE32(h, 0);
  // Checked before anything is allocated. A length below 8 would make len - 8 wrap round to nearly
  // 4 GiB.
  if (len < 8 || len > maxLen) throw base::Errorf("ptpip: bad packet length %d", len);
  Packet p;
  p.Type = base::LE32(h, 4);
  p.Payload.resize(len - 8);
  r.ReadFull(p.Payload.data(), p.Payload.size(), deadline);
  return p;
}

namespace {

// Two threads of control meet here: callers of Transact, which take turns on mu_ and own the
// command connection, and the event thread, which alone reads and writes the event connection.
// Close may come from either a caller or the destructor, and ends both by shutting the sockets
// down.
class ptpipTransport : public Transport {
 public:
  ptpipTransport(std::unique_ptr<Socket> cmd, std::unique_ptr<BufReader> cmdReader, std::unique_ptr<Socket> ev,
                 std::unique_ptr<BufReader> evReader, const PTPIPOptions& opts)
      : cmd_(std::move(cmd)), cmdReader_(std::move(cmdReader)), ev_(std::move(ev)), evReader_(std::move(evReader)),
        opts_(opts) {
    // Started in the body, when all members it uses are set. From here on evReader_ belongs to the
    // thread, so the event handshake must be finished before construction.
    events_ = std::thread([this] { eventLoop(); });
  }
  // Needed even after a failure: destroying a std::thread that is still joinable terminates the
  // process.
  ~ptpipTransport() override { Close(); }

  // With false, Session sends OpenSession and CloseSession itself.
  bool ManagesSession() override { return false; }

  void Close() override {
    // Only the first caller gets past this; later ones return at once, including the destructor
    // after an explicit Close.
    if (closed_.exchange(true)) return;
    // Wake every reader first; descriptors close only after they left.
    ev_->Shutdown();
    cmd_->Shutdown();
    if (events_.joinable()) events_.join();
    // Taken after the shutdown on purpose. Locking first would wait for a blocked Transact to
    // reach its own timeout, whereas now its read fails promptly and frees the mutex.
    std::lock_guard lock(mu_);  // a Transact in progress has returned
  }

  Reply Transact(uint16_t op, const std::vector<uint32_t>& params,
                 const std::optional<std::vector<uint8_t>>& dataOut, bool /*wantData*/) override {
    std::lock_guard lock(mu_);
    // After one timeout, later calls get the same error without touching the connection.
    if (broken_) throw *broken_;
    try {
      return transact(op, params, dataOut);
    } catch (const base::Error& e) {
      if (base::Is(e, ErrTimeout)) {
        // A late reply must never pass for the next transaction's.
        broken_ = e;
        ev_->Shutdown();
        cmd_->Shutdown();
      }
      throw;
    }
  }

 private:
  Reply transact(uint16_t op, const std::vector<uint32_t>& params, const std::optional<std::vector<uint8_t>>& dataOut) {
    // The first transaction has id 1. An id is used up even when the transaction fails.
    const uint32_t tid = ++tid_;
    std::vector<uint8_t> req;
    // This depends on whether dataOut is present, not on its size: an empty vector still announces
    // a data-out phase and sends StartData and EndData.
    put32(req, dataOut ? 2 : 1);
    req.push_back(static_cast<uint8_t>(op));
    req.push_back(static_cast<uint8_t>(op >> 8));
    put32(req, tid);
    for (uint32_t p : params) put32(req, p);
    ipWrite(*cmd_, kOperationRequest, req, Deadline(opts_.IO));
    if (dataOut) {
      std::vector<uint8_t> start;
      put32(start, tid);
      // The total is a 64-bit field, written as its low half and then its high half.
      const uint64_t total = dataOut->size();
      put32(start, static_cast<uint32_t>(total));
      put32(start, static_cast<uint32_t>(total >> 32));
      ipWrite(*cmd_, kStartData, start, Deadline(opts_.IO));
      // All the data travels in this one packet behind the tid; no separate Data packets are sent.
      std::vector<uint8_t> end;
      end.reserve(4 + dataOut->size());
      put32(end, tid);
      end.insert(end.end(), dataOut->begin(), dataOut->end());
      ipWrite(*cmd_, kEndData, end, Deadline(opts_.IO));
    }
    // Stays empty unless the device starts a data phase, which lets the caller tell no data from
    // zero bytes of data.
    std::optional<std::vector<uint8_t>> data;
    for (;;) {
      // The header is read here and not through ipRead, which would first gather the whole payload
      // in a vector of its own; data packets go straight into the result instead.
      uint8_t h[8];
      cmdReader_->ReadFull(h, 8, Deadline(opts_.IO));
      const uint32_t len = base::LE32(h, 0);
      const uint32_t type = base::LE32(h, 4);
      if (len < 8 || len > kMaxPacketLength) throw base::Errorf("ptpip: bad packet length %d", len);
      const size_t n = len - 8;
      if ((type == kData || type == kEndData) && n >= 4) {
        // Streamed into the data buffer as it comes; the camera's word
        // sizes nothing ahead.
        uint8_t tidb[4];
        cmdReader_->ReadFull(tidb, 4, Deadline(opts_.IO));
        if (!data) data.emplace();
        // Tested before the buffer grows, and against the sum of all packets so far, so that many
        // small packets are bounded like one large one.
        if (data->size() + (n - 4) > kPTPIPMaxData) {
          throw base::Errorf("ptpip: data phase longer than %d bytes", kPTPIPMaxData);
        }
        // In pieces of at most 1 MiB, so memory follows the bytes that came.
        for (size_t left = n - 4; left > 0;) {
          const size_t k = std::min<size_t>(left, 1 << 20);
          const size_t at = data->size();
          // Doubling avoids copying everything again for each piece. For 3 MiB without a StartData
          // the capacity goes 1, 2, 4 MiB.
          if (data->capacity() < at + k) data->reserve(std::max(at + k, data->capacity() * 2));
          data->resize(at + k);
          cmdReader_->ReadFull(data->data() + at, k, Deadline(opts_.IO));
          left -= k;
        }
        continue;
      }
      // Packets that are not streamed are held whole, so they get this limit in addition to the
      // one above.
      if (n > kPTPIPMaxPacket) throw base::Errorf("ptpip: bad packet length %d", len);
      std::vector<uint8_t> payload(n);
      cmdReader_->ReadFull(payload.data(), n, Deadline(opts_.IO));
      if (type == kStartData) {
        // Four bytes of tid and eight of total are needed; a shorter one is ignored, since the
        // data packets work without it.
        if (n < 12) continue;
        const uint64_t total = base::LE64(payload, 4);
        // Marks the data phase as present even if no bytes follow, and discards anything collected
        // before it.
        data.emplace();
        // All ones means the length is unknown. Any other total is only a hint for the first
        // allocation, capped here; data beyond it still grows the buffer.
        if (total != ~uint64_t{0}) data->reserve(std::min(total, kPTPIPReserveMax));
        continue;
      }
      if (type == kOperationResponse) {
        if (n < 6) throw base::Error("ptpip: short response");
        Reply r;
        r.Resp.Code = base::LE16(payload, 0);
        // The parameters follow the 2-byte code and 4-byte tid, and their number comes from the
        // packet length. With n = 14 they are read at 6 and 10, giving two; a tail shorter than 4
        // bytes is left out.
        for (size_t off = 6; off + 4 <= n; off += 4) r.Resp.Params.push_back(base::LE32(payload, off));
        r.Data = std::move(data);
        return r;
      }
      // Data and EndData shorter than their tid, events, anything else: dropped.
    }
  }

  // Reads every packet so the event connection keeps draining, but acts on probes alone. It ends
  // when a read throws, which is also how Close stops it.
  void eventLoop() {
    try {
      for (;;) {
        Packet p = ipRead(*evReader_);
        if (p.Type == kProbeRequest) {
          // A failed answer is dropped here; if the connection is gone, the next read ends the
          // loop.
          try {
            ipWrite(*ev_, kProbeResponse, {}, Deadline(opts_.IO));
          } catch (const base::Error&) {
          }
        }
      }
    } catch (const base::Error&) {
      // The connection ended or was shut down.
    }
  }

  std::mutex mu_;  // held for each transaction; guards tid_, cmdReader_ and broken_
  // Each socket is declared before its reader, so destruction in reverse order removes the reader
  // while its socket still exists.
  std::unique_ptr<Socket> cmd_;
  std::unique_ptr<BufReader> cmdReader_;  // 1 MiB, made before the handshake
  std::unique_ptr<Socket> ev_;
  std::unique_ptr<BufReader> evReader_;  // the event thread's alone
  PTPIPOptions opts_;
  uint32_t tid_ = 0;
  // Set by the first timeout and never cleared: the transport can't be used again after it.
  std::optional<base::Error> broken_;
  // Atomic because Close tests it without holding mu_.
  std::atomic<bool> closed_{false};
  std::thread events_;
};

// Tries the resolved addresses in order and returns the first that connects, as a non-blocking
// socket. One deadline, set before the lookup, covers all attempts together.
std::unique_ptr<Socket> dial(const std::string& addr, std::chrono::milliseconds limit) {
  std::string host, port;
  if (!base::SplitHostPort(addr, host, port)) throw base::Errorf("dial tcp %s: missing port in address", addr);
  const auto deadline = Deadline(limit);
  // The zeroed family asks for IPv4 and IPv6 addresses alike.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw base::Errorf("dial tcp: lookup %s: %s", host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::optional<base::Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    const std::string where = sockaddrText(ss);
    // Non-blocking lets connect return at once with EINPROGRESS, so that the poll below can bound
    // the wait.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::Errorf("dial tcp %s: socket: %s", where, base::ErrnoError(errno).Text());
      continue;
    }
    auto s = std::make_unique<Socket>(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::Errorf("dial tcp %s: connect: %s", where, base::ErrnoError(errno).Text());
      continue;
    }
    pollfd pf{fd, POLLOUT, 0};
    int prc;
    do {
      prc = ::poll(&pf, 1, pollMs(deadline));
    } while (prc < 0 && errno == EINTR);
    // Thrown at once and not kept in last, because the shared deadline leaves no time for another
    // address.
    if (prc == 0) throw base::Errorf("dial tcp %s: %w", where, ErrTimeout);
    // Writable only says that the attempt is over; a refused connection polls as writable too, and
    // SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = base::Errorf("dial tcp %s: connect: %s", where, base::ErrnoError(err).Text());
      continue;
    }
    return s;
  }
  // Reached only when no address connected; the error of the last one tried is reported.
  if (last) throw *last;
  throw base::Errorf("dial tcp %s: no address", addr);
}

}  // namespace

std::shared_ptr<Transport> DialPTPIP(const std::string& address, const std::string& name, const PTPIPOptions& opts) {
  const std::string addr = PTPIPAddress(address);
  auto cmd = dial(addr, opts.Connect);
  int one = 1, rcvbuf = 4 << 20;
  // Keeps small request packets from being held back while earlier ones await acknowledgement.
  setsockopt(cmd->Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // outcome ignored
  setsockopt(cmd->Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // The lambda holds references to locals, which is fine because PTPIPOver calls it before
  // returning and doesn't keep it. The event dial gets a fresh Connect limit.
  return PTPIPOver(std::move(cmd), [&] { return dial(addr, opts.Connect); }, name, opts);
}

// The order is fixed: the event connection can only be requested with the number from the command
// acknowledgement. Whatever throws on the way, the sockets opened so far are closed by their
// owners.
std::shared_ptr<Transport> PTPIPOver(std::unique_ptr<Socket> cmd,
                                     const std::function<std::unique_ptr<Socket>()>& dialEvent,
                                     const std::string& name, const PTPIPOptions& opts) {
  // Moving the unique_ptr into the transport later doesn't move the Socket itself, so the reader
  // goes on working.
  auto cmdReader = std::make_unique<BufReader>(*cmd, 1 << 20);

  // InitCommandRequest: GUID, friendly name as UTF-16LE with a zero unit,
  // protocol version 1.0.
  std::vector<uint8_t> init;
  const auto guid = HostGUID();
  init.insert(init.end(), guid.begin(), guid.end());
  // A name of 10 characters takes 22 bytes with its zero unit, which makes a payload of 16 + 22 +
  // 4 = 42 and a packet of 50.
  for (unsigned char c : name) {  // the name is ASCII in practice; bytes map to code units
    init.push_back(c);
    init.push_back(0);
  }
  init.push_back(0);
  init.push_back(0);
  put32(init, 0x00010000);
  ipWrite(*cmd, kInitCommandRequest, init, Deadline(opts.IO));

  Packet ack = ipRead(*cmdReader, Deadline(opts.InitAck));
  if (ack.Type == kInitFail) {
    throw base::Error("ptpip: camera rejected connection (pair this computer in the camera's Wi-Fi menu)");
  }
  // Only the first four payload bytes, the connection number, are used; the rest of the
  // acknowledgement is ignored.
  if (ack.Type != kInitCommandAck || ack.Payload.size() < 4) {
    throw base::Errorf("ptpip: unexpected init reply type %d", ack.Type);
  }
  const uint32_t conn = base::LE32(ack.Payload, 0);

  auto ev = dialEvent();
  std::vector<uint8_t> evreq;
  put32(evreq, conn);
  ipWrite(*ev, kInitEventRequest, evreq, Deadline(opts.IO));
  // This same reader goes to the transport, because it may already have buffered packets that came
  // right behind the acknowledgement.
  auto evReader = std::make_unique<BufReader>(*ev, 4096);
  // Kept outside the try so that the error can name the type even when the payload failed to
  // arrive; 0 means that no header was read.
  uint32_t type = 0;
  std::optional<base::Error> readErr;
  try {
    uint8_t h[8];
    evReader->ReadFull(h, 8, Deadline(opts.IO));
    type = base::LE32(h, 4);
    const uint32_t len = base::LE32(h, 0);
    if (len < 8 || len > kPTPIPMaxPacket) {
      readErr = base::Errorf("ptpip: bad packet length %d", len);
    } else {
      // The payload isn't used but must be consumed, or the event loop would start in the middle
      // of a packet.
      std::vector<uint8_t> rest(len - 8);
      evReader->ReadFull(rest.data(), rest.size(), Deadline(opts.IO));
    }
  } catch (const base::Error& e) {
    readErr = e;
  }
  if (readErr || type != kInitEventAck) {
    if (readErr) throw base::Errorf("ptpip: event channel init failed (%v, type %d)", *readErr, type);
    throw base::Errorf("ptpip: event channel init failed (%v, type %d)", nullptr, type);
  }
  // The event thread starts only here, so none of the failures above has a thread to stop.
  return std::make_shared<ptpipTransport>(std::move(cmd), std::move(cmdReader), std::move(ev), std::move(evReader),
                                          opts);
}

}  // namespace pelorin::ptp
