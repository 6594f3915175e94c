/*
 * Checks the request guard from the inside out: first the host and origin comparisons, then the
 * decision of refuse as a table, then the replies of guard around a router, and last lanGate with
 * guard behind it. The tables call the functions directly with hand-made values; the later tests
 * send requests through http::RunInProcess and look at the recorded status, body and headers.
 */
#include "server/guard.h"

#include <gtest/gtest.h>

#include "http/router.h"

namespace pelorin::server {
namespace {

TEST(Guard, Unbindable) {
  struct {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true}, {"LOCALHOST", true}, {"LocalHost", true}, {"127.0.0.1", true},
      {"192.168.1.20", true}, {"::1", true}, {"[::1]", true}, {"[::]", true},
      {"fe80::1", true}, {"", false}, {"example.com", false}, {"localhost.", false},
      {"localhost.example.com", false}, {"[localhost]", false}, {"127.1", false}, {"[127.0.0.1", false},
      {"1.2.3.4.5", false}, {"[]", false},
  };
  for (auto& c : cases) EXPECT_EQ(unbindable(c.host), c.want) << c.host;
}

TEST(Guard, SameOrigin) {
  struct {
    const char* origin;
    const char* host;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:8642", "127.0.0.1:8642", true},
      {"https://127.0.0.1:8642", "127.0.0.1:8642", true},
      {"HTTP://LOCALHOST:8642", "localhost:8642", true},
      {"http://127.0.0.1:8642", "localhost:8642", false},
      {"http://127.0.0.1", "127.0.0.1:8642", false},
      {"null", "127.0.0.1:8642", false},
      {"http://", "", false},
      {"127.0.0.1:8642", "127.0.0.1:8642", false},
  };
  for (auto& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.host), c.want) << c.origin << " " << c.host;
}

// Must equal the text in refuse letter for letter, since the table compares whole strings.
constexpr const char* kHostReason = "open the app at http://127.0.0.1 or http://localhost";
constexpr const char* kCross = "cross-site request";

// Rows differ from a neighbour in one or two values to show which rule decides. "/api" and "/mcpx"
// are not API paths, because the prefix needs its closing slash and "/mcp" must match exactly, so
// their foreign reads pass. POST "/mcp/" is refused as a write, not as an API path. The host is
// judged before the cross-site rules, so a bad host gives the host reason.
TEST(Guard, RefuseTable) {
  struct {
    const char* method;
    const char* path;
    const char* host;
    const char* origin;  // "" for none
    const char* site;    // Sec-Fetch-Site, "" for none
    const char* want;
  } cases[] = {
      {"GET", "/api/state", "127.0.0.1:8642", "", "", ""},
      {"GET", "/api/state", "[::1]:8642", "", "", ""},
      {"GET", "/api/state", "LOCALHOST:8642", "", "", ""},
      {"GET", "/api/state", "192.168.1.20:8642", "", "", ""},
      {"GET", "/api/state", "127.0.0.1", "", "", ""},
      {"GET", "/api/state", "[::1]", "", "", ""},
      {"GET", "/api/state", "::1", "", "", ""},
      {"GET", "/api/state", "evil.example", "", "", kHostReason},
      {"GET", "/api/state", "evil.example:8642", "", "", kHostReason},
      {"GET", "/", "", "", "", kHostReason},
      {"GET", "/", "127.0.0.1:8642", "http://evil.example", "", ""},
      {"POST", "/", "127.0.0.1:8642", "http://evil.example", "", kCross},
      {"GET", "/api/state", "127.0.0.1:8642", "http://evil.example", "", kCross},
      {"HEAD", "/api/state", "127.0.0.1:8642", "http://evil.example", "", kCross},
      {"GET", "/api/state", "localhost:8642", "http://127.0.0.1:8642", "", kCross},
      {"GET", "/api/state", "127.0.0.1:8642", "https://127.0.0.1:8642", "", ""},
      {"POST", "/api/rolls", "127.0.0.1:8642", "http://127.0.0.1:8642", "", ""},
      {"GET", "/api/state", "127.0.0.1:8642", "null", "", kCross},
      {"GET", "/api/state", "127.0.0.1:8642", "", "none", ""},
      {"GET", "/api/state", "127.0.0.1:8642", "", "same-origin", ""},
      {"GET", "/api/state", "127.0.0.1:8642", "", "same-site", kCross},
      {"GET", "/api/state", "127.0.0.1:8642", "", "cross-site", kCross},
      {"GET", "/index.html", "127.0.0.1:8642", "", "cross-site", ""},
      // The agent endpoint is held to the API's rules, also against pages
      // served from another port of this machine.
      {"POST", "/mcp", "127.0.0.1:8642", "http://evil.example", "cross-site", kCross},
      {"POST", "/mcp", "127.0.0.1:8642", "http://localhost:3000", "cross-site", kCross},
      {"POST", "/mcp", "127.0.0.1:8642", "http://localhost:3000", "", kCross},
      {"POST", "/mcp", "127.0.0.1:8642", "", "cross-site", kCross},
      {"GET", "/mcp", "127.0.0.1:8642", "http://evil.example", "", kCross},
      {"POST", "/mcp", "127.0.0.1:8642", "http://127.0.0.1:8642", "same-origin", ""},
      {"POST", "/mcp", "127.0.0.1:8642", "", "", ""},
      {"POST", "/mcp/", "127.0.0.1:8642", "http://evil.example", "", kCross},
      {"GET", "/mcpx", "127.0.0.1:8642", "", "cross-site", ""},
      {"GET", "/api", "127.0.0.1:8642", "http://evil.example", "", ""},
      {"POST", "/mcp", "evil.example", "", "", kHostReason},
  };
  for (auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    r.host = c.host;
    // An empty column leaves the header out altogether instead of sending it with an empty value.
    if (*c.origin) r.header.Set("Origin", c.origin);
    if (*c.site) r.header.Set("Sec-Fetch-Site", c.site);
    EXPECT_EQ(refuse(r), c.want) << c.method << " " << c.path << " host=" << c.host << " origin=" << c.origin
                                 << " site=" << c.site;
  }
}

// Fills in target, not path: these requests go through http::RunInProcess, while the table above
// sets path itself because it calls refuse directly.
http::Request request(const char* method, const char* target, const char* host) {
  http::Request r;
  r.method = method;
  r.target = target;
  r.host = host;
  return r;
}

TEST(Guard, RepliesAndHeaders) {
  http::Router router;
  router.Handle("GET /api/state", [](http::Reply& w, http::Request&) { w.Write("{}"); });
  router.Handle("GET /api/fail", [](http::Reply& w, http::Request&) { http::PlainError(w, "nope", 409); });
  auto h = guard(router.AsHandler());
  // A success, an error written by a handler and a path without a route must show the same three
  // headers, which holds because guard sets them before it calls the router.
  for (const char* path : {"/api/state", "/api/fail", "/missing"}) {
    auto rec = http::RunInProcess(h, request("GET", path, "127.0.0.1:8642"));
    EXPECT_EQ(rec.SentHeader().Get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(rec.SentHeader().Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(rec.SentHeader().Get("Cross-Origin-Resource-Policy"), "same-origin") << path;
  }
  auto refused = http::RunInProcess(h, request("GET", "/api/state", "evil.example"));
  EXPECT_EQ(refused.Code(), 403);
  EXPECT_EQ(refused.BodyText(), "refused: open the app at http://127.0.0.1 or http://localhost\n");
  EXPECT_EQ(refused.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  // guard returns before it sets its own headers here, so this one comes from the plain error
  // reply, and the two checked below must be absent.
  EXPECT_EQ(refused.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(refused.SentHeader().Has("X-Frame-Options"));
  EXPECT_FALSE(refused.SentHeader().Has("Cross-Origin-Resource-Policy"));
}

TEST(LanGate, OnlyThisMachinePasses) {
  struct {
    const char* remote;
    bool pass;
  } cases[] = {
      {"127.0.0.1:5555", true}, {"127.8.9.10:1", true},     {"[::1]:5555", true},
      {"[::ffff:127.0.0.1]:80", true}, {"192.0.2.7:5555", false}, {"[2001:db8::1]:80", false},
      {"[::ffff:192.0.2.7]:80", false}, {"10.0.0.1:80", false}, {"garbage", false},
      {"128.0.0.1:1", false},
  };
  for (auto& c : cases) EXPECT_EQ(loopbackPeer(c.remote), c.pass) << c.remote;

  int reached = 0;
  // No phone gate is given, so the built-in one answers "remote disabled".
  auto h = lanGate(guard([&](http::Reply& w, http::Request&) {
    reached++;
    w.Write("ok");
  }));
  auto send = [&](const char* remote, const char* path) {
    // The host is an IP literal, which guard accepts, so a 403 for these requests comes from the
    // gate and not from the host rule.
    http::Request r = request("GET", path, "192.0.2.10:8642");
    return http::RunInProcess(
        [&, remote](http::Reply& w, http::Request& req) {
          // Set inside the handler, just before h reads it, so the gate sees this peer whatever
          // the request held on the way in.
          req.remoteAddr = remote;
          h(w, req);
        },
        std::move(r));
  };
  auto far = send("192.0.2.7:5555", "/api/state");
  EXPECT_EQ(far.Code(), 403);
  EXPECT_EQ(far.BodyText(), "remote disabled\n");
  EXPECT_EQ(send("192.0.2.7:5555", "/mcp").Code(), 403);
  EXPECT_EQ(send("192.0.2.7:5555", "/").Code(), 403);
  // The status alone would not show this: none of the three remote requests got as far as the
  // inner handler.
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(send("127.0.0.1:5555", "/api/state").Code(), 200);
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace pelorin::server
