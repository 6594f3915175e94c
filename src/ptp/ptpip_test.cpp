/*
 * Exercises the PTP-IP handshake, data phases, timeouts and shutdown from two sides. Some tests
 * dial over loopback TCP with DialPTPIP into a PTPIPServer that fronts a Responder. Others hand
 * PTPIPOver one end of two socket pairs, with the camera's bytes already queued by Scripted, so
 * that malformed packets and exact wire bytes can be checked without a second thread playing the
 * camera. Failures are compared as text through errorText, which makes the wording of the
 * transport's errors part of what is tested.
 */
#include "ptp/ptpip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "ptp/testing/dataset_builder.h"
#include "ptp/testing/ptpip_responder.h"

namespace pelorin::ptp {
namespace {

using namespace std::chrono_literals;
using ptptest::Builder;
using ptptest::PTPIPModes;
using ptptest::PTPIPServer;
using ptptest::Responder;

// Only base::Error is turned into text; another exception type escapes and fails the test. A call
// that succeeds gives "no error", which then mismatches the expected message.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "no error";
}

bool haveIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating the socket can succeed on a host where ::1 is not configured, so the bind decides.
  // The port is left zero, letting the kernel pick a free one.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A bare IPv6 literal has to gain brackets before the port, while one already in brackets must not
// get a second pair.
TEST(PTPIP, Addresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.2", "192.168.1.2:15740"}, {"camera.local", "camera.local:15740"},
      {"10.0.0.9:1234", "10.0.0.9:1234"},   {"fe80::1", "[fe80::1]:15740"},
      {"[::1]:99", "[::1]:99"},             {"[::1]", "[::1]:15740"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PTPIPAddress(in), want);
}

TEST(PTPIP, HostGUIDMatchesSha1sum) {
  // The shell computes the GUID independently. The command substitution strips the newline after
  // the host name, which would otherwise change the hash, and 32 hex digits are the first 16
  // bytes.
  FILE* p = popen("printf 'korvanel:%s' \"$(hostname)\" | sha1sum | cut -c1-32", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  std::string hex;
  for (uint8_t b : HostGUID()) hex += base::Sprintf("%02x", b);
  // fgets also stored the newline after the digits; taking 32 characters leaves it out.
  EXPECT_EQ(hex, std::string(buf, 32));
}

TEST(PTPIP, SessionOnLoopback) {
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (haveIPv6()) hosts.push_back("::1");
  for (const auto& host : hosts) {
    for (size_t chunk : {size_t{0}, size_t{1000}}) {
      Responder r;
      std::vector<uint8_t> big(2 * 1024 * 1024 + 5);
      // 13 is odd, so the pattern runs through 256 distinct bytes before repeating, and a shift by
      // anything but a multiple of 256 shows up in the comparison. The size, 2097157 bytes, is
      // deliberately not a round number.
      for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 13 + 1);
      uint32_t h = r.AddObject("IMG_0002.JPG", big);
      r.SetProperty(PropDesc{0x5007, kTypeUINT16, true, 560, "", 2, 0, 0, 0, {280, 560}});
      PTPIPModes m;
      m.DataChunk = chunk;
      PTPIPServer srv(r, host, 0, m);
      auto t = DialPTPIP(srv.Address(), "Pelorin AI");
      auto inits = srv.InitRequests();
      ASSERT_EQ(inits.size(), 1u);
      // 16 bytes of GUID, 22 for the name (ten characters and a terminator, two bytes each) and a
      // closing u32 make 42. That u32 therefore sits at 16 + 22 = 38, and a different name length
      // would move it.
      EXPECT_EQ(inits[0].size(), 42u);  // a packet of 50 bytes
      const auto guid = HostGUID();
      EXPECT_TRUE(std::equal(guid.begin(), guid.end(), inits[0].begin()));
      EXPECT_EQ(base::LE32(inits[0], 38), 0x00010000u);
      EXPECT_EQ(dynamic_cast<tidReporter*>(t.get()), nullptr);
      r.QueueEvent({0x4002, 0, {h}});  // goes out on the event connection and is dropped there
      auto s = Session::NewSession(t);
      EXPECT_EQ(s->Info()->Model, "PTP Responder");
      EXPECT_EQ(*s->Do(kOpGetObject, {h}, std::nullopt, true).Data, big) << host << chunk;
      s->SetPropValue(0x5007, kTypeUINT16, 280);
      EXPECT_EQ(r.Property(0x5007)->Current, 280);
      EXPECT_EQ(s->PropDesc(0x5007).Current, 280);
      // An empty data out is a phase too.
      try {
        // The optional holds an empty vector, which is not the same as std::nullopt. Getting the
        // response code 0x2005 back shows that the exchange ran through to the camera's response.
        s->Do(0x9999, {}, std::vector<uint8_t>{}, false);
        ADD_FAILURE();
      } catch (const base::Error& e) {
        EXPECT_TRUE(IsCode(e, 0x2005)) << e.Text();
      }
      s->Close();
    }
  }
}

}  // namespace
}  // namespace pelorin::ptp

namespace pelorin::ptp {
namespace {

// A camera scripted byte by byte over two socket pairs: what it will say is
// written before the initiator reads, what the initiator sent is read back
// afterwards.
struct Scripted {
  // The camera's ends belong to this struct and are closed by its destructor. The initiator's ends
  // are given away by open().
  int cmdCam = -1, evCam = -1;
  std::unique_ptr<Socket> cmdHost, evHost;
  Scripted() {
    int a[2], b[2];
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    cmdHost = std::make_unique<Socket>(a[0]);
    cmdCam = a[1];
    evHost = std::make_unique<Socket>(b[0]);
    evCam = b[1];
  }
  ~Scripted() {
    if (cmdCam >= 0) ::close(cmdCam);
    if (evCam >= 0) ::close(evCam);
  }
  // The length counts the 8 header bytes: a payload of 4 gives 12.
  static std::vector<uint8_t> packet(uint32_t type, const std::vector<uint8_t>& payload) {
    return Builder().U32(static_cast<uint32_t>(8 + payload.size())).U32(type).Raw(payload).bytes;
  }
  // This write blocks and usually nobody reads the other end yet, so a script has to fit in the
  // kernel's socket buffer. A failed ASSERT leaves only this function, not the test that called
  // it.
  void say(int fd, const std::vector<uint8_t>& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  void cmd(uint32_t type, const std::vector<uint8_t>& payload) { say(cmdCam, packet(type, payload)); }
  void ev(uint32_t type, const std::vector<uint8_t>& payload) { say(evCam, packet(type, payload)); }
  // Queues both acknowledgements a successful open() reads, one per connection. On the command
  // connection it must come before any transaction packets, since they share one stream.
  void handshake() {
    cmd(2, Builder().U32(1).bytes);
    ev(4, {});
  }
  std::shared_ptr<Transport> open(PTPIPOptions o = {}) {
    // std::function needs a copyable callable, and a lambda owning a unique_ptr is not one, so the
    // socket travels in a shared box. Both sockets are moved out here, hence one open() per
    // Scripted.
    auto evs = std::make_shared<std::unique_ptr<Socket>>(std::move(evHost));
    return PTPIPOver(std::move(cmdHost), [evs] { return std::move(*evs); }, "Pelorin AI", o);
  }
  // Everything the initiator wrote on the command connection so far.
  std::vector<uint8_t> heard() {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
      // MSG_DONTWAIT ends the loop once the queue is empty instead of blocking. The bytes are
      // consumed, so the next call returns only what was sent after this one.
      ssize_t n = ::recv(cmdCam, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

TEST(PTPIP, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(Scripted&)> script;
    std::string want;
  };
  // The 3-byte ack has the right type but is too short for its u32, and is reported like a wrong
  // type. Cases that end the stream use SHUT_WR rather than close, so the initiator can still send
  // its request and the failure comes from its read.
  const Case cases[] = {
      {"init fail", [](Scripted& s) { s.cmd(5, Builder().U32(0x2019).bytes); },
       "ptpip: camera rejected connection (pair this computer in the camera's Wi-Fi menu)"},
      {"3-byte ack", [](Scripted& s) { s.cmd(2, {1, 0, 0}); }, "ptpip: unexpected init reply type 2"},
      {"other reply", [](Scripted& s) { s.cmd(7, Builder().U32(1).bytes); }, "ptpip: unexpected init reply type 7"},
      {"bad length", [](Scripted& s) { s.say(s.cmdCam, Builder().U32(7).U32(2).bytes); }, "ptpip: bad packet length 7"},
      {"closed before ack",
       [](Scripted& s) {
         ::shutdown(s.cmdCam, SHUT_WR);
       },
       "EOF"},
      {"half an ack",
       [](Scripted& s) {
         // Six of the 8 header bytes, then end of stream: some bytes arrived, so the error is
         // "unexpected EOF" and not "EOF".
         s.say(s.cmdCam, {12, 0, 0, 0, 2, 0});
         ::shutdown(s.cmdCam, SHUT_WR);
       },
       "unexpected EOF"},
      {"event ack of another type",
       [](Scripted& s) {
         s.cmd(2, Builder().U32(1).bytes);
         // The packet itself reads well, so the message shows <nil> for the read error and the
         // type received. When the read fails instead, the type stays at Packet's default of 0.
         s.ev(8, {});
       },
       "ptpip: event channel init failed (<nil>, type 8)"},
      {"event connection closed",
       [](Scripted& s) {
         s.cmd(2, Builder().U32(1).bytes);
         ::shutdown(s.evCam, SHUT_WR);
       },
       "ptpip: event channel init failed (EOF, type 0)"},
  };
  for (const auto& c : cases) {
    Scripted s;
    c.script(s);
    EXPECT_EQ(errorText([&] { s.open(); }), c.want) << c.name;
  }
}

TEST(PTPIP, DataPhases) {
  // A response is u16 code, u32 transaction ID, then the parameters. The ID is 1 throughout
  // because each case makes the first transaction on a fresh transport.
  const auto resp = [](uint16_t code, std::vector<uint32_t> params = {}) {
    Builder b;
    b.U16(code).U32(1);
    for (auto p : params) b.U32(p);
    return b.bytes;
  };
  const auto start = [](uint64_t total) { return Builder().U32(1).U64(total).bytes; };
  const auto data = [](std::vector<uint8_t> d) { return Builder().U32(1).Raw(d).bytes; };
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> packets;
    // Empty when Transact must return a reply.
    std::string err;
    std::optional<std::vector<uint8_t>> want;
    std::vector<uint32_t> params;
  };
  // Packet types are 9 StartData, 10 Data, 12 EndData and 7 response. EndData may carry bytes too:
  // 2 + 1 + 3 make the 6 announced. Without a usable data packet the reply holds nullopt, not an
  // empty vector. The 0x2019 response is returned as a reply rather than thrown. Five bytes are
  // one short of code plus ID, and 70000 + 8 exceeds the 65536 limit.
  const Case cases[] = {
      {"start, data, data, end",
       {{9, start(6)}, {10, data({1, 2})}, {10, data({3})}, {12, data({4, 5, 6})}, {7, resp(0x2001, {9})}},
       "", std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, {9}},
      {"data without start", {{10, data({7})}, {7, resp(0x2001)}}, "", std::vector<uint8_t>{7}, {}},
      {"second start discards", {{9, start(1)}, {10, data({1})}, {9, start(1)}, {12, data({2})}, {7, resp(0x2001)}},
       "", std::vector<uint8_t>{2}, {}},
      {"short start and data ignored, events dropped",
       {{9, {1, 2}}, {10, {1}}, {8, Builder().U16(0x4002).U32(0).bytes}, {7, resp(0x2019, {1, 2})}},
       "", std::nullopt, {1, 2}},
      {"no data phase", {{7, resp(0x2001)}}, "", std::nullopt, {}},
      {"response of 5 bytes", {{7, {1, 0x20, 0, 0, 0}}}, "ptpip: short response", std::nullopt, {}},
      {"oversized response", {{7, std::vector<uint8_t>(70000)}}, "ptpip: bad packet length 70008", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.handshake();
    for (const auto& [type, payload] : c.packets) s.cmd(type, payload);
    auto t = s.open();
    try {
      Reply r = t->Transact(kOpGetObject, {1}, std::nullopt, true);
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.err, "") << c.name;
      EXPECT_EQ(r.Data, c.want) << c.name;
      EXPECT_EQ(r.Resp.Params, c.params) << c.name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), c.err) << c.name;
    }
    t->Close();
  }
}

TEST(PTPIP, DeviceSizedAnnouncementsAreBounded) {
  {
    Scripted s;
    s.handshake();
    // The announced total is only a hint: it exceeds even kPTPIPMaxData, yet the transaction
    // succeeds with the single byte that arrives. The capacity check below holds the reservation
    // to 64 MiB.
    s.cmd(9, Builder().U32(1).U64(1ull << 40).bytes);  // 1 TiB announced
    s.cmd(12, Builder().U32(1).U8(5).bytes);
    s.cmd(7, Builder().U16(0x2001).U32(1).bytes);
    auto t = s.open();
    Reply r = t->Transact(kOpGetObject, {1}, std::nullopt, true);
    EXPECT_EQ(r.Data, (std::vector<uint8_t>{5}));
    EXPECT_LE(r.Data->capacity(), kPTPIPReserveMax);
    t->Close();
  }
  {
    Scripted s;
    s.handshake();
    // A Data packet longer than any packet may be fails before its payload.
    s.say(s.cmdCam, Builder().U32(8 + 4 + (1u << 30) + 1).U32(10).U32(1).bytes);
    auto t = s.open();
    // 8 + 4 + 2^30 + 1 = 1073741837. Only 12 bytes were written and the connection stays open, so
    // a reader that went on to the payload would wait for the I/O deadline and report a timeout
    // instead.
    EXPECT_EQ(errorText([&] { t->Transact(kOpGetObject, {1}, std::nullopt, true); }),
              "ptpip: bad packet length 1073741837");
    t->Close();
  }
}

TEST(PTPIP, WhatTheInitiatorSends) {
  Scripted s;
  s.handshake();
  s.cmd(7, Builder().U16(0x2001).U32(1).bytes);
  s.cmd(7, Builder().U16(0x2001).U32(2).bytes);
  auto t = s.open();
  // Also drains the init request, so the later comparisons start at the operation packet.
  auto init = s.heard();
  ASSERT_EQ(init.size(), 50u);
  EXPECT_EQ(base::LE32(init, 0), 50u);
  EXPECT_EQ(base::LE32(init, 4), 1u);
  t->Transact(kOpSetDevicePropValue, {0x5007}, std::vector<uint8_t>{}, false);
  // The request payload is 14 bytes: u32 data phase, u16 operation, u32 transaction ID and one u32
  // parameter. StartData is 8 + 4 + 8 = 20. Even an empty data out must send both StartData and
  // EndData.
  const std::vector<uint8_t> want = Builder()
                                        .U32(8 + 14).U32(6).U32(2).U16(kOpSetDevicePropValue).U32(1).U32(0x5007)
                                        .U32(20).U32(9).U32(1).U64(0)  // StartData, total 0
                                        .U32(12).U32(12).U32(1)        // EndData: header and tid
                                        .bytes;
  EXPECT_EQ(s.heard(), want);
  t->Transact(kOpGetDeviceInfo, {}, std::nullopt, true);
  auto op = s.heard();
  // 8 + 4 + 2 + 4 with no parameters; the data phase is at offset 8 and the transaction ID at 14.
  ASSERT_EQ(op.size(), 18u);
  EXPECT_EQ(base::LE32(op, 8), 1u);   // no data phase
  EXPECT_EQ(base::LE32(op, 14), 2u);  // second tid
  t->Close();
}

TEST(PTPIP, ProbesAreAnswered) {
  Responder r;
  PTPIPServer srv(r);
  auto t = DialPTPIP(srv.Address(), "Pelorin AI");
  // The second round shows that the event thread goes on answering after its first probe. Each
  // wait is bounded at about 5 seconds (500 times 10 ms).
  for (int want = 1; want <= 2; want++) {
    // The server keeps the event connection only after the handshake it
    // answered, which can be just after the dial returns.
    bool sent = srv.Probe();
    for (int i = 0; i < 500 && !sent; i++) {
      std::this_thread::sleep_for(10ms);
      sent = srv.Probe();
    }
    ASSERT_TRUE(sent);
    for (int i = 0; i < 500 && srv.ProbeResponses() < want; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(srv.ProbeResponses(), want);
  }
  t->Close();
}

TEST(PTPIP, SilentCameraTimesOutAndBreaksTheTransport) {
  Responder r;
  PTPIPModes m;
  m.Silent = true;
  PTPIPServer srv(r, "127.0.0.1", 0, m);
  PTPIPOptions o;
  o.IO = 100ms;
  auto t = DialPTPIP(srv.Address(), "Pelorin AI", o);
  std::string first = errorText([&] { t->Transact(kOpOpenSession, {1}, std::nullopt, false); });
  // The local port is picked by the kernel, so the text is checked as a prefix and a tail around
  // it.
  EXPECT_EQ(first.rfind("read tcp 127.0.0.1:", 0), 0u) << first;
  EXPECT_NE(first.find("->127.0.0.1:" + std::to_string(srv.Port()) + ": i/o timeout"), std::string::npos) << first;
  for (int i = 0; i < 2; i++) {
    // Comparing with the whole first text, local port included, shows that the original error is
    // kept and repeated for a different operation.
    EXPECT_EQ(errorText([&] { t->Transact(kOpGetDeviceInfo, {}, std::nullopt, true); }), first);
  }
  EXPECT_EQ(r.Log().size(), 0u);  // silent: the responder never answered
  t->Close();
}

TEST(PTPIP, DialFailures) {
  // A port nobody listens on.
  Responder r;
  int port;
  {
    // Lets a server pick a port, then destroys it at the end of the scope so that the port is
    // known but no longer listened on.
    PTPIPServer srv(r);
    port = srv.Port();
  }
  std::string e = errorText([&] { DialPTPIP("127.0.0.1:" + std::to_string(port), "Pelorin AI"); });
  EXPECT_EQ(e, base::Sprintf("dial tcp 127.0.0.1:%d: connect: connection refused", port));
  PTPIPModes m;
  m.InitFail = true;
  PTPIPServer refusing(r, "127.0.0.1", 0, m);
  EXPECT_EQ(errorText([&] { DialPTPIP(refusing.Address(), "Pelorin AI"); }),
            "ptpip: camera rejected connection (pair this computer in the camera's Wi-Fi menu)");
}

TEST(PTPIP, CloseDuringABlockedTransact) {
  Responder r;
  PTPIPModes m;
  m.Silent = true;
  PTPIPServer srv(r, "127.0.0.1", 0, m);
  PTPIPOptions o;
  o.IO = 0ms;  // no deadline: only Close can end the wait
  auto t = DialPTPIP(srv.Address(), "Pelorin AI", o);
  std::string err;
  std::thread caller([&] { err = errorText([&] { t->Transact(kOpGetDeviceInfo, {}, std::nullopt, true); }); });
  // Gives the caller time to block in its read, the situation under test.
  std::this_thread::sleep_for(50ms);
  t->Close();
  // Would hang if Close did not wake the reader. It also makes err safe to read here, since the
  // other thread writes it.
  caller.join();
  EXPECT_NE(err, "no error");
}

}  // namespace
}  // namespace pelorin::ptp
