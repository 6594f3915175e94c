/*
 * Runs tables of literal inputs through the origin rules. Address texts go to both loopback tests,
 * and requests with just a host and the two browser headers go to both foreign tests.
 */
#include "http/origin.h"

#include <gtest/gtest.h>

namespace pelorin::http {
namespace {

TEST(Origin, LoopbackAddresses) {
  struct {
    const char* text;
    bool ip, peer;  // LoopbackIP, LoopbackPeer
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.200.3.4", true, true},
      {"::1", true, true},
      {"[::1]", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"127.0.0.1:8642", false, true},
      {"[::1]:8642", false, true},
      {"[::ffff:127.0.0.9]:1", false, true},
      {"192.0.2.10", false, false},
      {"192.0.2.10:8642", false, false},
      {"::ffff:192.0.2.10", false, false},
      {"[2001:db8::1]:80", false, false},
      {"::", false, false},
      {"0.0.0.0", false, false},
      {"localhost", false, false},  // a name, not an address
      {"", false, false},
      {"pipe", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(LoopbackIP(c.text), c.ip) << c.text;
    EXPECT_EQ(LoopbackPeer(c.text), c.peer) << c.text;
  }
}

TEST(Origin, ForeignOriginAndFetchSite) {
  struct {
    const char* host;
    const char* origin;  // "" for none
    const char* site;    // "" for none
    bool foreignOrigin, foreignSite;
  } cases[] = {
      {"127.0.0.1:8642", "", "", false, false},
      {"127.0.0.1:8642", "http://127.0.0.1:8642", "same-origin", false, false},
      {"127.0.0.1:8642", "https://127.0.0.1:8642", "none", false, false},
      {"LOCALHOST:8642", "http://localhost:8642", "", false, false},
      {"127.0.0.1:8642", "http://localhost:8642", "", true, false},
      {"127.0.0.1:8642", "http://127.0.0.1:3000", "same-site", true, true},
      {"127.0.0.1:8642", "null", "cross-site", true, true},
      {"127.0.0.1:8642", "http://", "", true, false},
  };
  for (auto& c : cases) {
    Request r;
    r.host = c.host;
    // An empty table entry leaves the header out instead of setting it to "".
    if (*c.origin) r.header.Set("Origin", c.origin);
    if (*c.site) r.header.Set("Sec-Fetch-Site", c.site);
    EXPECT_EQ(ForeignOrigin(r), c.foreignOrigin) << c.host << " " << c.origin;
    EXPECT_EQ(ForeignFetchSite(r), c.foreignSite) << c.site;
  }
}

}  // namespace
}  // namespace pelorin::http
