/*
 * Checks splitting and joining against tables of accepted and refused addresses, and splits each
 * joined address again to recover its parts.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

namespace pelorin::base {
namespace {

TEST(SplitHostPort, GoRules) {
  struct {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:8642", true, "127.0.0.1", "8642"},
      {"[::1]:8642", true, "::1", "8642"},
      {":8642", true, "", "8642"},
      {"localhost:", true, "localhost", ""},
      {"localhost", false, "", ""},
      {"[::1]", false, "", ""},
      {"::1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1]]:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"", false, "", ""},
  };
  for (auto& c : cases) {
    // No row expects "?", so an accepted empty host or port passes only if SplitHostPort really
    // wrote it.
    std::string h = "?", p = "?";
    EXPECT_EQ(SplitHostPort(c.in, h, p), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
}

TEST(JoinHostPort, BracketsOnlyV6) {
  struct {
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "6566", "127.0.0.1:6566"},
      {"::1", "6566", "[::1]:6566"},
      {"fe80::1%eth0", "15740", "[fe80::1%eth0]:15740"},
      {"", "8642", ":8642"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    std::string h, p;
    // The round trip shows that the brackets added for "::1" are removed again. ASSERT stops here
    // on a refusal, since h and p would then hold nothing to compare.
    ASSERT_TRUE(SplitHostPort(JoinHostPort(c.host, c.port), h, p)) << c.want;
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(p, c.port);
  }
}

}  // namespace
}  // namespace pelorin::base
