/*
 * Plays a PTP-IP camera on a TCP socket, so that an initiator can run against a Responder over
 * real connections. One accept thread serves a command connection to its end before taking the
 * next; during the handshake it accepts the event connection from the same listening socket.
 * Operation packets become Requests for Responder::Handle, and the Answer goes back as data
 * packets and a response. A second thread reads the event connection and counts probe answers. mu_
 * covers the two socket pointers, which Stop and Probe use from other threads.
 */
#include "ptp/testing/ptpip_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/bytes.h"
#include "base/format.h"
#include "ptp/testing/dataset_builder.h"

namespace pelorin::ptptest {

namespace {

std::vector<uint8_t> le32(uint32_t v) { return Builder().U32(v).bytes; }

}  // namespace

PTPIPServer::PTPIPServer(Responder& r, const std::string& host, int port, PTPIPModes modes)
    : r_(r), modes_(modes), host_(host) {
  const bool v6 = host.find(':') != std::string::npos;
  listen_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw base::Errorf("ptptest: socket: %s", base::ErrnoError(errno).Text());
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_, 8) != 0) {
    // close may overwrite errno, so the bind or listen error is saved first.
    int e = errno;
    ::close(listen_);
    throw base::Errorf("ptptest: listen on %s: %s", host, base::ErrnoError(e).Text());
  }
  // With port 0 the kernel picks a port at bind, so the real one is read back here.
  getsockname(listen_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last: the thread uses listen_ and members declared after accept_, which must all be
  // ready by then.
  accept_ = std::thread([this] { acceptLoop(); });
}

PTPIPServer::~PTPIPServer() { Stop(); }

std::string PTPIPServer::Address() const {
  if (host_.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", host_, port_);
  return base::Sprintf("%s:%d", host_, port_);
}

// The first caller does the work and later ones return at once, so the destructor may follow an
// explicit Stop. Shutting the sockets down makes blocked accepts and reads return. mu_ is released
// before the join because serve takes it in its cleanup, and the listening descriptor is closed
// after the join because the thread uses it until then.
void PTPIPServer::Stop() {
  if (stop_.exchange(true)) return;
  ::shutdown(listen_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    if (cmd_ != nullptr) cmd_->Shutdown();
    if (ev_ != nullptr) ev_->Shutdown();
  }
  if (accept_.joinable()) accept_.join();
  ::close(listen_);
}

bool PTPIPServer::Probe() {
  std::lock_guard lock(mu_);
  if (ev_ == nullptr) return false;
  try {
    // Holding mu_ keeps the socket alive, since serve clears ev_ under it before destroying the
    // socket, and stops this packet from mixing with an event being sent.
    ptp::ipWrite(*ev_, 13, {});
  } catch (const base::Error&) {
    return false;
  }
  return true;
}

std::vector<std::vector<uint8_t>> PTPIPServer::InitRequests() {
  std::lock_guard lock(mu_);
  return inits_;
}

void PTPIPServer::acceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    serve(std::make_unique<ptp::Socket>(fd));
  }
}

// One camera session: the command connection's handshake, the event
// connection's, then operations until the initiator goes away.
void PTPIPServer::serve(std::unique_ptr<ptp::Socket> cmd) {
  {
    std::lock_guard lock(mu_);
    cmd_ = cmd.get();
  }
  std::unique_ptr<ptp::Socket> ev;
  std::thread evThread;
  // The event socket is shut down first so that eventLoop's read fails and the join can finish.
  // ev_ is cleared before ev is destroyed, so Probe can't reach a dead socket.
  auto cleanup = [&] {
    {
      std::lock_guard lock(mu_);
      cmd_ = nullptr;
      if (ev_ != nullptr) ev_->Shutdown();
    }
    cmd->Shutdown();
    if (evThread.joinable()) evThread.join();
    std::lock_guard lock(mu_);
    ev_ = nullptr;
  };
  try {
    ptp::BufReader cr(*cmd, 1 << 16);
    ptp::Packet init = ptp::ipRead(cr);
    if (init.Type != 1) throw base::Error("ptptest: expected InitCommandRequest");
    {
      std::lock_guard lock(mu_);
      inits_.push_back(init.Payload);
    }
    if (modes_.InitFail) {
      ptp::ipWrite(*cmd, 5, le32(0x2019));
      throw base::Error("ptptest: refused");
    }
    if (modes_.ShortAck) {
      ptp::ipWrite(*cmd, 2, std::vector<uint8_t>{1, 0, 0});
      throw base::Error("ptptest: short ack");
    }
    // InitCommandAck: connection number, responder GUID, name, version.
    Builder ack;
    ack.U32(1);
    for (int i = 0; i < 16; i++) ack.U8(static_cast<uint8_t>(0xA0 + i));
    // The name goes out as 16-bit units with a zero at the end: 11 characters take 24 bytes, and
    // the whole payload is 4 + 16 + 24 + 4 = 48.
    for (char c : std::string("ptp-fixture")) ack.U16(static_cast<uint8_t>(c));
    ack.U16(0).U32(0x00010000);
    ptp::ipWrite(*cmd, 2, ack.bytes);

    int efd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (efd < 0) throw base::Error("ptptest: no event connection");
    ev = std::make_unique<ptp::Socket>(efd);
    ptp::BufReader er(*ev, 4096);
    ptp::Packet evInit = ptp::ipRead(er);
    if (evInit.Type != 3) throw base::Error("ptptest: expected InitEventRequest");
    if (modes_.EventAckType == 0) throw base::Error("ptptest: event connection dropped");
    ptp::ipWrite(*ev, modes_.EventAckType, {});
    {
      // Published after the acknowledgement is written, so a Probe can't get ahead of it.
      std::lock_guard lock(mu_);
      ev_ = ev.get();
    }
    evThread = std::thread([this, s = ev.get()] { eventLoop(s); });

    for (;;) {
      ptp::Packet p = ptp::ipRead(cr, {}, 1u << 30);
      if (p.Type != 6) continue;  // only operations matter here
      // The fixed part is phase (4 bytes), operation (2) and transaction ID (4). A payload of 18
      // bytes therefore carries two params, at offsets 10 and 14.
      if (p.Payload.size() < 10) continue;
      Request req;
      const uint32_t phase = base::LE32(p.Payload, 0);
      req.Op = base::LE16(p.Payload, 4);
      req.TID = base::LE32(p.Payload, 6);
      for (size_t off = 10; off + 4 <= p.Payload.size(); off += 4) req.Params.push_back(base::LE32(p.Payload, off));
      if (phase == 2) {
        std::vector<uint8_t> data;
        for (;;) {
          ptp::Packet d = ptp::ipRead(cr, {}, 1u << 30);
          // Both packet types start with a 4-byte transaction ID, which is cut off. Other types,
          // such as StartData, add nothing.
          if ((d.Type == 10 || d.Type == 12) && d.Payload.size() >= 4) {
            data.insert(data.end(), d.Payload.begin() + 4, d.Payload.end());
          }
          if (d.Type == 12) break;
        }
        req.Data = std::move(data);
      }
      // Checked after the data phase has been read, so the stream stays at a packet boundary; the
      // request never reaches the Responder or its log.
      if (modes_.Silent) continue;
      if (modes_.Delay.count() > 0) std::this_thread::sleep_for(modes_.Delay);
      Answer a = r_.Handle(req);  // an injected link failure drops the connection
      // Queued events go out on the event connection (type 8).
      while (auto e = r_.PopEvent()) {
        Builder ev8;
        ev8.U16(e->Code).U32(e->TID);
        for (uint32_t x : e->Params) ev8.U32(x);
        std::lock_guard lock(mu_);
        if (ev_ != nullptr) ptp::ipWrite(*ev_, 8, ev8.bytes);
      }
      if (a.Data) {
        const uint64_t total = modes_.StartDataTotal ? *modes_.StartDataTotal : a.Data->size();
        ptp::ipWrite(*cmd, 9, Builder().U32(req.TID).U64(total).bytes);
        const auto& b = *a.Data;
        if (modes_.DataChunk > 0) {
          for (size_t off = 0; off < b.size(); off += modes_.DataChunk) {
            // 10 bytes with a DataChunk of 4 go out as 4, 4 and 2.
            const size_t n = std::min(modes_.DataChunk, b.size() - off);
            std::vector<uint8_t> pl = le32(req.TID);
            pl.insert(pl.end(), b.begin() + static_cast<std::ptrdiff_t>(off),
                      b.begin() + static_cast<std::ptrdiff_t>(off + n));
            ptp::ipWrite(*cmd, 10, pl);
          }
          ptp::ipWrite(*cmd, 12, le32(req.TID));
        } else {
          // Header and payload in two writes: no copy of a large object.
          std::vector<uint8_t> head = Builder().U32(static_cast<uint32_t>(12 + b.size())).U32(12).U32(req.TID).bytes;
          cmd->WriteAll(head, {});
          cmd->WriteAll(b, {});
        }
      }
      Builder resp;
      resp.U16(a.Code).U32(req.TID);
      for (uint32_t x : a.Params) resp.U32(x);
      ptp::ipWrite(*cmd, 7, resp.bytes);
    }
  } catch (const base::Error&) {
    // The initiator went away, or a mode ended the session.
  }
  cleanup();
}

void PTPIPServer::eventLoop(ptp::Socket* ev) {
  try {
    ptp::BufReader er(*ev, 4096);
    for (;;) {
      ptp::Packet p = ptp::ipRead(er);
      if (p.Type == 14) probes_++;
    }
  } catch (const base::Error&) {
  }
}

}  // namespace pelorin::ptptest
