/*
 * Tests the phone remote from the inside out. Tables drive the plain helpers first, then the gate
 * runs in process over a small echo handler, and last a full App serves real sockets that curl
 * reads. The socket tests switch the remote on through POST /api/remote and take the token from
 * the App, so the token, the link, the cookie and the listener are checked against each other.
 * Tests that need outside tools skip themselves when a tool is missing.
 */
#include "server/remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/testing/testutil.h"
#include "http/server.h"
#include "server/guard.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using apitest::Fixture;

// The digit list holds lower-case letters only, so an upper-case digit fails as well. Two calls in
// a row must differ, which a constant or a fixed seed would not give.
TEST(Remote, TokenIs32LowerHexAndFresh) {
  std::string a = newToken(), b = newToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

// Paths are given as they look after unescaping. A method counts only in its exact spelling, so
// neither HEAD nor "get" passes for GET, and a frame id must be one non-empty segment:
// "/api/frames//" has an empty one and "a/b" has two.
TEST(Remote, RouteList) {
  struct {
    const char* method;
    const char* path;
    bool ok;
  } cases[] = {
      {"GET", "/remote", true},
      {"GET", "/remote.html", true},
      {"GET", "/favicon.ico", true},
      {"GET", "/api/state", true},
      {"HEAD", "/api/state", false},
      {"get", "/api/state", false},
      {"GET", "/api/events", true},
      {"GET", "/api/camera/live.mjpg", true},
      {"POST", "/api/camera/capture", true},
      {"GET", "/api/camera/capture", false},
      {"POST", "/api/camera/autocapture", true},
      {"GET", "/api/config", false},
      {"PUT", "/api/config", false},
      {"GET", "/api/remote/qr.png", false},
      {"POST", "/api/remote", false},
      {"POST", "/mcp", false},
      {"GET", "/", false},
      {"GET", "/api/frames/abc/thumb", true},
      {"GET", "/api/frames/abc/render", true},
      {"POST", "/api/frames/abc/thumb", false},
      {"GET", "/api/frames/abc/proxy", false},
      {"GET", "/api/frames/abc/thumb/x", false},
      {"PATCH", "/api/frames/abc", true},
      {"PATCH", "/api/frames/abc/", true},
      {"GET", "/api/frames/abc", false},
      {"DELETE", "/api/frames/abc", false},
      {"PATCH", "/api/frames/", false},
      {"PATCH", "/api/frames//", false},
      {"PATCH", "/api/frames/a%2Fb", false},
      {"PATCH", "/api/frames/a\\b", false},
      {"PATCH", "/api/frames/a/b", false},  // "/api/frames/a%2Fb" unescaped
      {"GET", "/api/frames", true},
      {"GET", "/api/frames/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteAllowed(c.method, c.path), c.ok) << c.method << " " << c.path;
}

// The size rows sit on both sides of the limit. The text {"heart":true} is 14 bytes, so 4096 - 14
// = 4082 spaces before the brace make exactly 4096 bytes and pass, while one more space is
// refused. Key names are compared with their case, so "Heart" fails.
TEST(Remote, PatchBodies) {
  struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"heart": true, "rating": 3})", true},
      {"{}", true},
      {" {\"rating\":0} \n", true},
      {R"({"heart":true,"label":"red"})", false},
      {R"({"Heart":true})", false},
      {R"({"heart":true} {})", false},
      {R"({"heart":true}x)", false},
      {R"([{"heart":true}])", false},
      {"null", false},
      {"", false},
      {"{", false},
      {"\xff\xfe", false},
      {"{\"rating\":" + std::string(5000, '1') + "}", false},
      {"{\"heart\":true" + std::string(4096 - 14, ' ') + "}", true},  // exactly 4096 bytes
      {"{\"heart\":true" + std::string(4097 - 14, ' ') + "}", false},
  };
  // Only the first 40 bytes go into the failure message, because some bodies are thousands of
  // bytes long.
  for (const auto& c : cases) EXPECT_EQ(remotePatchBodyOK(c.body), c.ok) << c.body.substr(0, 40);
}

// The check consumes the body to look at it, so a second read must still give the same bytes;
// otherwise the frame handler would get an empty patch.
TEST(Remote, PatchCheckPutsTheBodyBack) {
  http::Request r;
  r.SetBodySource(std::make_shared<http::StringBody>(R"({"heart":true})"));
  ASSERT_TRUE(remotePatchOK(r));
  EXPECT_EQ(r.OpenBody(100).ReadAll(), R"({"heart":true})");

  // Reading stops at 4097 bytes, one past the limit, which is enough to know that a body of 5000
  // is too long.
  http::Request big;
  big.SetBodySource(std::make_shared<http::StringBody>(std::string(5000, ' ')));
  EXPECT_FALSE(remotePatchOK(big));
}

// Worked scores: vEthernet0 on 192.168 gets 3 - 2 = 1 and loses to the cable on 10.x with 2.
// docker0 on 172.17 gets 1 - 2 = -1 and loses to the cable on 172.20 with 1. The lone VMware
// adapter still wins with 1, as the penalty lowers a score but does not exclude. 172.32 lies just
// past the end of 172.16/12, which stops at 172.31.
TEST(Remote, LANAddressScore) {
  using A = InterfaceAddr;
  struct {
    const char* name;
    std::vector<A> addrs;
    std::string want;
  } cases[] = {
      {"cable 10 beats vEthernet 192.168",
       {{"vEthernet0", true, false, {192, 168, 1, 20}}, {"eth1", true, false, {10, 0, 0, 5}}},
       "10.0.0.5"},
      {"192.168 beats 10",
       {{"eth0", true, false, {10, 1, 2, 3}}, {"wlan0", true, false, {192, 168, 0, 7}}},
       "192.168.0.7"},
      {"first of a tie",
       {{"eth0", true, false, {172, 16, 0, 1}}, {"eth1", true, false, {172, 31, 9, 9}}},
       "172.16.0.1"},
      {"public, 172.32 and loopback skipped",
       {{"eth0", true, false, {8, 8, 8, 8}}, {"eth1", true, false, {172, 32, 0, 1}},
        {"lo", true, true, {127, 0, 0, 1}}},
       ""},
      {"down skipped", {{"eth0", false, false, {192, 168, 1, 2}}}, ""},
      {"docker still counts below a cable",
       {{"docker0", true, false, {172, 17, 0, 1}}, {"enp3s0", true, false, {172, 20, 0, 1}}},
       "172.20.0.1"},
      {"only a virtual one", {{"VMware Network Adapter", true, false, {192, 168, 56, 1}}}, "192.168.56.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickLANAddress(c.addrs), c.want) << c.name;
}

// lanIP over real interfaces: this test binary runs itself again inside a
// private network namespace (unshare -rn) with two dummy links, and the
// inner run prints what lanIP finds. Nothing is sent.
TEST(Remote, LANAddressInANamespace) {
  // The inner run ends here. The variable is set only by the command below, and without this early
  // return the inner run would start yet another one.
  if (const char* inner = std::getenv("PELORIN_LANIP_INNER"); inner && *inner) {
    std::printf("lanIP=%s\n", lanIP().c_str());
    return;
  }
  if (!testutil::haveTool("unshare") || !testutil::haveTool("ip")) GTEST_SKIP() << "util-linux or iproute2 missing";
  // A veth pair stands in for two network cards (dummy links need a kernel
  // module that may be missing).
  if (testutil::run("unshare -rn ip link add t0 type veth peer name t1 2> /dev/null") != 0) {
    GTEST_SKIP() << "no network namespaces with veth links here";
  }
  // The link is read in this process, since inside the shell /proc/self/exe would name another
  // program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // This repeats the first case of the score table with real links: the virtual name carries the
  // 192.168 address and the plain one the 10.x address. Both ends are set up because lanIP skips
  // interfaces that are down. Error output is merged in, so a failed ip command shows in the
  // message.
  std::string out = testutil::output(
      "unshare -rn sh -c 'ip link add eth1 type veth peer name vEthernet0"
      " && ip addr add 192.168.1.20/24 dev vEthernet0 && ip addr add 10.0.0.5/24 dev eth1"
      " && ip link set vEthernet0 up && ip link set eth1 up"
      " && PELORIN_LANIP_INNER=1 " + self + " --gtest_filter=Remote.LANAddressInANamespace' 2>&1");
  // The text is searched for, not compared whole, because the inner test run prints its own
  // progress lines around it. The line end in the pattern keeps a longer address from matching.
  EXPECT_NE(out.find("lanIP=10.0.0.5\n"), std::string::npos) << out;
}

// The gate over a fixed token, in process.
TEST(Remote, GateOrder) {
  std::string token = "0123456789abcdef0123456789abcdef";
  std::string seenPath;
  // The gate asks for the token through a reference to the local variable, so changing that
  // variable later acts like a change in the App. The inner handler echoes the body, so a 200
  // reply also proves that the patch check put the body back.
  auto gate = remoteAuth([&] { return token; },
                         [&](http::Reply& w, http::Request& r) {
                           seenPath = r.path;
                           w.Write(r.OpenBody(10000).ReadAll());
                         });
  auto call = [&](std::string method, std::string target, std::string cookie, std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    return http::RunInProcess(gate, std::move(r), std::move(body));
  };
  const std::string good = "pelorin_remote=" + token;
  // The rows fix the order of the checks. A wrong t is refused with 403 even beside a good cookie,
  // so t is looked at first; an empty t counts as none and falls through to the cookie, giving
  // 401. The route list comes only after the cookie, so an unpaired phone gets 401 and a paired
  // one 403 for a route that is not listed.
  struct {
    std::string method, target, cookie, body;
    int code;
    std::string reply;
  } cases[] = {
      {"GET", "/remote?t=" + token, "", "", 303, ""},
      {"GET", "/remote?t=ffff", good, "", 403, "this pairing code is no longer valid — scan the QR code again\n"},
      {"GET", "/remote?t=" + token + "0", "", "", 403,
       "this pairing code is no longer valid — scan the QR code again\n"},
      {"GET", "/remote?t=", "", "", 401, "not paired — scan the QR code in Pelorin AI (Capture → Phone remote)\n"},
      {"GET", "/api/state", "", "", 401, "not paired — scan the QR code in Pelorin AI (Capture → Phone remote)\n"},
      {"GET", "/api/state", "pelorin_remote=" + token.substr(1), "", 401,
       "not paired — scan the QR code in Pelorin AI (Capture → Phone remote)\n"},
      {"GET", "/api/state", "pelorin_remote=\xff\x00", "", 401,
       "not paired — scan the QR code in Pelorin AI (Capture → Phone remote)\n"},
      {"GET", "/", good, "", 303, ""},
      {"GET", "/api/state?x=1", "a=b; " + good, "", 200, ""},
      {"HEAD", "/api/state", good, "", 403, "not available from the phone remote\n"},
      {"GET", "/api/config", good, "", 403, "not available from the phone remote\n"},
      {"POST", "/mcp", good, "", 403, "not available from the phone remote\n"},
      {"PATCH", "/api/frames/abc", good, R"({"heart": true, "rating": 3})", 200, R"({"heart": true, "rating": 3})"},
      {"PATCH", "/api/frames/abc", good, R"({"heart":true,"label":"red"})", 403,
       "not available from the phone remote\n"},
      {"PATCH", "/api/frames/abc", good, std::string(5000, ' '), 403, "not available from the phone remote\n"},
      {"PATCH", "/api/frames/a%2Fb", good, "{}", 403, "not available from the phone remote\n"},
      {"GET", "/api/frames/abc/thumb", good, "", 200, ""},
      {"POST", "/api/frames/abc/thumb", good, "", 403, "not available from the phone remote\n"},
      {"GET", "/api/remote/qr.png", good, "", 403, "not available from the phone remote\n"},
  };
  for (const auto& c : cases) {
    auto rec = call(c.method, c.target, c.cookie, c.body);
    EXPECT_EQ(rec.Code(), c.code) << c.method << " " << c.target;
    // Redirects are left out of the body comparison; their Location is checked after the loop.
    if (c.code != 303) {
      EXPECT_EQ(rec.BodyText(), c.reply) << c.method << " " << c.target;
    }
    // Both kinds of refusal must be marked as plain text that a browser may not reinterpret as
    // another type.
    if (c.code == 403 || c.code == 401) {
      EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    }
  }
  auto paired = call("GET", "/remote?t=" + token, "");
  // The redirect goes to the bare path, so the token does not stay in the address of the page. The
  // cookie's Max-Age is in seconds: 180 days of 86400 make 15552000.
  EXPECT_EQ(paired.SentHeader().Get("Location"), "/remote");
  EXPECT_EQ(paired.SentHeader().Get("Set-Cookie"),
            "pelorin_remote=" + token + "; Path=/; Max-Age=15552000; HttpOnly; SameSite=Strict");
  EXPECT_EQ(call("GET", "/", good).SentHeader().Get("Location"), "/remote");
  // seenPath holds the path of the last request that got through the gate, so this call must come
  // directly before the comparison. It shows that the gate passes "/remote" on as "/remote.html".
  ASSERT_EQ(call("GET", "/remote", good).Code(), 200);
  EXPECT_EQ(seenPath, "/remote.html");

  // The cookie text in good is a copy and still holds the old token. With the token empty, neither
  // that cookie nor a t parameter is weighed, and the answer is "remote disabled" in place of 401.
  token.clear();
  auto off = call("GET", "/remote?t=x", good);
  EXPECT_EQ(off.Code(), 403);
  EXPECT_EQ(off.BodyText(), "remote disabled\n");
}

// A port free on 0.0.0.0 now (there is a race with other programs, as with
// any test that names a port).
int freePort() {
  // Port 0 lets the system choose. The probe binds the same wildcard address as the remote's
  // listener, so a port in use on one interface is not taken for free.
  auto l = http::Listener::Listen("0.0.0.0:0");
  return l->Port();
}

// The LAN address is fixed to loopback, so the pairing link works on this machine whatever
// networks it has.
Fixture remoteFixture(int port) {
  Seams s;
  s.lanIP = [] { return std::string("127.0.0.1"); };
  return Fixture(std::move(s), [port](Config& c) { c.Remote.Port = port; });
}

// Over real sockets, with curl on the second listener.
TEST(RemoteListener, PairingCookieQRAndNewPairing) {
  if (!testutil::haveTool("curl")) GTEST_SKIP() << "curl missing";
  int port = freePort();
  Seams s;
  s.lanIP = [] { return std::string("127.0.0.1"); };
  Fixture f(std::move(s), [port](Config& c) { c.Remote.Port = port; });

  auto on = f.call("POST", "/api/remote", R"({"enabled":true})");
  ASSERT_EQ(on.Code(), 200) << on.BodyText();
  RemoteInfo info = f.app->remoteInfo();
  ASSERT_TRUE(info.enabled);
  std::string token = f.app->remoteToken();
  EXPECT_EQ(info.url, "http://127.0.0.1:" + std::to_string(port) + "/remote?t=" + token);
  // The token is a secret: kept by the credential store, never in the file.
  EXPECT_EQ(testutil::readFile(f.configPath()).find(token), std::string::npos);

  testutil::TempDir tmp;
  std::string jar = tmp / "jar";
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // curl does not follow redirects unless told to, so the 303 and its cookie are visible here. The
  // -c option stores the cookie in the jar, which later calls send with -b. The link is quoted
  // because of its question mark.
  std::string head = testutil::output("curl -s -c " + jar + " -D- -o /dev/null '" + info.url + "'");
  EXPECT_NE(head.find("HTTP/1.1 303"), std::string::npos) << head;
  EXPECT_NE(head.find("Set-Cookie: pelorin_remote=" + token +
                      "; Path=/; Max-Age=15552000; HttpOnly; SameSite=Strict\r\n"),
            std::string::npos)
      << head;
  std::string page = testutil::output("curl -s -b " + jar + " " + base + "/remote");
  EXPECT_NE(page.find("<!doctype html>"), std::string::npos) << page;
  auto code = [&](const std::string& args) {
    return testutil::output("curl -s -o /dev/null -w '%{http_code}' " + args);
  };
  // Without the jar the request carries no cookie and counts as unpaired, although the same curl
  // has just paired.
  EXPECT_EQ(code(base + "/remote"), "401");
  EXPECT_EQ(code("'" + base + "/remote?t=00'"), "403");
  EXPECT_EQ(code("-b " + jar + " " + base + "/api/state"), "200");
  EXPECT_EQ(code("-b " + jar + " " + base + "/api/config"), "403");

  if (testutil::haveTool("zbarimg")) {
    auto qr = f.call("GET", "/api/remote/qr.png");
    ASSERT_EQ(qr.Code(), 200);
    EXPECT_EQ(qr.SentHeader().Get("Content-Type"), "image/png");
    EXPECT_EQ(qr.SentHeader().Get("Cache-Control"), "no-store");
    testutil::writeFile(tmp / "qr.png", qr.BodyText());
    // zbarimg ends the decoded text with a line end, hence the one added to the link.
    EXPECT_EQ(testutil::output("zbarimg --quiet --raw " + (tmp / "qr.png")), info.url + "\n");
  }

  // A new pairing unpairs the old cookie and link.
  auto renew = f.call("POST", "/api/remote", R"({"enabled":true,"newPairing":true})");
  ASSERT_EQ(renew.Code(), 200);
  // The jar still holds the first token. As a cookie it now means "not paired", 401, and as the t
  // of the old link it means an outdated code, 403.
  EXPECT_NE(f.app->remoteToken(), token);
  EXPECT_EQ(code("-b " + jar + " " + base + "/api/state"), "401");
  EXPECT_EQ(code("'" + info.url + "'"), "403");

  // Off: the listener is gone and the QR route answers 409.
  ASSERT_EQ(f.call("POST", "/api/remote", "{}").Code(), 200);
  // The empty object leaves "enabled" out, and that switches the remote off.
  EXPECT_FALSE(f.app->remoteInfo().enabled);
  // curl prints 000 when no HTTP answer came at all, which tells a closed port from a refusal by
  // the gate.
  EXPECT_EQ(code(base + "/remote"), "000");
  auto qr = f.call("GET", "/api/remote/qr.png");
  EXPECT_EQ(qr.Code(), 409);
  EXPECT_EQ(qr.BodyText(), "{\"error\":\"phone remote is off\"}\n");
}

TEST(RemoteListener, PortInUse) {
  if (!testutil::haveTool("socat")) GTEST_SKIP() << "socat missing";
  int port = freePort();
  // socat runs in the background and the shell prints its process id for the kill below. Its own
  // output goes to /dev/null, since it would otherwise keep the pipe to this test open after the
  // shell has ended.
  auto held = testutil::output("(socat TCP-LISTEN:" + std::to_string(port) +
                               ",bind=0.0.0.0,reuseaddr,fork /dev/null > /dev/null 2>&1 & echo $!)");
  // Wait for socat to bind.
  for (int i = 0; i < 100 && testutil::run("ss -ltn | grep -q ':" + std::to_string(port) + " '") != 0; ++i) {
    // At most 100 rounds of 20 ms, so the wait gives up after about two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Fixture f = remoteFixture(port);
  auto rec = f.call("POST", "/api/remote", R"({"enabled":true})");
  // The port's holder is ended before anything is checked, so a failing check does not leave it
  // running.
  testutil::run("kill " + held);
  EXPECT_EQ(rec.Code(), 502);
  std::string want = "phone remote: listen tcp 0.0.0.0:" + std::to_string(port) + ": bind: address already in use";
  EXPECT_EQ(apitest::errorOf(rec), want);
  auto info = f.call("GET", "/api/remote");
  // The reply to the POST carries the prefix "phone remote: ", which is 14 characters; the stored
  // error is the same text without it.
  EXPECT_EQ(info.BodyText(), "{\"enabled\":false,\"error\":" + base::json::Marshal(want.substr(14)) + "}\n");
}

TEST(RemoteListener, SaveFailureLeavesEverythingAsItWas) {
  int port = freePort();
  Fixture f = remoteFixture(port);
  // The configuration folder becomes a file: the save fails.
  testutil::run("rm -rf " + (f.dir / "config") + " && touch " + (f.dir / "config"));
  auto rec = f.call("POST", "/api/remote", R"({"enabled":true})");
  EXPECT_EQ(rec.Code(), 502);
  EXPECT_FALSE(f.app->remoteInfo().enabled);
  EXPECT_EQ(f.app->remoteToken(), "");
  // Cfg is read directly here, so its mutex is held. It is taken last, after the calls into the
  // App.
  std::lock_guard lock(f.app->cfgMu);
  EXPECT_FALSE(f.app->Cfg.Remote.Enabled);
}

// The main listener's gate for other computers.
TEST(RemoteListener, LANPeersNeedTheRemote) {
  int port = freePort();
  Fixture f = remoteFixture(port);
  auto gate = lanGate(f.h, f.app->lanPeerGate());
  // The peer address is set inside the wrapper, immediately before the gate reads it, so each call
  // can pose as a near or a far computer. The far address is from a range reserved for
  // documentation.
  auto call = [&](const std::string& peer, const std::string& target, const std::string& cookie) {
    http::Request r;
    r.method = "GET";
    r.target = target;
    r.host = "192.0.2.1:8642";
    r.header.Set("Host", r.host);
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    return http::RunInProcess(
        [&gate, peer](http::Reply& w, http::Request& req) {
          req.remoteAddr = peer;
          gate(w, req);
        },
        std::move(r));
  };
  const std::string far = "192.0.2.10:5000";
  auto off = call(far, "/api/state", "");
  EXPECT_EQ(off.Code(), 403);
  EXPECT_EQ(off.BodyText(), "remote disabled\n");
  // Loopback peers pass without a cookie while the remote is off, and further down they still
  // reach /api/config once it is on.
  EXPECT_EQ(call("127.0.0.1:5000", "/api/state", "").Code(), 200);

  ASSERT_EQ(f.call("POST", "/api/remote", R"({"enabled":true})").Code(), 200);
  std::string cookie = "pelorin_remote=" + f.app->remoteToken();
  EXPECT_EQ(call(far, "/api/state", "").Code(), 401);
  EXPECT_EQ(call(far, "/api/state", cookie).Code(), 200);
  EXPECT_EQ(call(far, "/api/config", cookie).Code(), 403);
  EXPECT_EQ(call(far, "/mcp", cookie).Code(), 403);
  EXPECT_EQ(call("127.0.0.1:5000", "/api/config", "").Code(), 200);
}

// Switching in a loop while requests run (for TSan).
TEST(RemoteListener, SwitchingWhileServing) {
  int port = freePort();
  Fixture f = remoteFixture(port);
  auto gate = lanGate(f.h, f.app->lanPeerGate());
  std::atomic<bool> stop{false};
  // The token is read again on each turn and may be replaced before the gate compares it, so any
  // status is acceptable and none is checked. Only the concurrent access matters.
  std::thread requests([&] {
    while (!stop) {
      http::Request r;
      r.method = "GET";
      r.target = "/api/state";
      r.header.Set("Cookie", "pelorin_remote=" + f.app->remoteToken());
      http::RunInProcess(
          [&gate](http::Reply& w, http::Request& req) {
            req.remoteAddr = "192.0.2.10:1";
            gate(w, req);
          },
          std::move(r));
      (void)f.app->remoteInfo();
    }
  });
  for (int i = 0; i < 20; ++i) {
    try {
      // The first argument runs on, on, off and the second is true on each fourth turn. The
      // pattern repeats after 12 turns, so 20 turns cover all four combinations, such as off with
      // true at i = 8.
      f.app->SetRemote(i % 3 != 2, i % 4 == 0);
    } catch (const base::Error&) {
      // A port taken meanwhile by another program is no fault here.
    }
  }
  // The flag must be set before the join, or the loop would not end. The join must come before the
  // gate and the fixture go out of scope, as the thread uses both by reference.
  stop = true;
  requests.join();
}

}  // namespace
}  // namespace pelorin::server
