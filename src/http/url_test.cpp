#include "http/url.h"

#include <gtest/gtest.h>

namespace pelorin::http {
namespace {

TEST(CleanPath, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc/", "/abc/"},
      {"//a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../../..//c/", "/c/"},
      {"/..%2F..%2Fetc%2Fpasswd", "/..%2F..%2Fetc%2Fpasswd"},
      {"/.", "/"},
      {"/a/.", "/a"},
  };
  for (auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Unescape, PathAndQuery) {
  EXPECT_EQ(PathUnescape("/a%20b+c").value(), "/a b+c");
  EXPECT_EQ(PathUnescape("%2F%2f").value(), "//");
  EXPECT_FALSE(PathUnescape("%"));
  EXPECT_FALSE(PathUnescape("%2"));
  EXPECT_FALSE(PathUnescape("%zz"));
  EXPECT_FALSE(PathUnescape("abc%"));
  EXPECT_EQ(QueryUnescape("a+b%2B").value(), "a b+");
}

TEST(ParseQuery, FirstValueAndDroppedPairs) {
  auto q = ParseQuery("a=1&a=2&b=x+y&bad=%zz&c&semi;x=1&d=%41&=e&&f=");
  EXPECT_EQ(q.at("a"), "1");
  EXPECT_EQ(q.at("b"), "x y");
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.at("c"), "");
  EXPECT_EQ(q.count("semi;x"), 0u);
  EXPECT_EQ(q.at("d"), "A");
  EXPECT_EQ(q.at(""), "e");
  EXPECT_EQ(q.at("f"), "");
}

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
    std::string h = "?", p = "?";
    EXPECT_EQ(SplitHostPort(c.in, h, p), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
}

TEST(PathEscape, KeepsPathCharacters) {
  EXPECT_EQ(PathEscape("/a b/é?#%"), "/a%20b/%C3%A9%3F%23%25");
  EXPECT_EQ(PathEscape("/x-._~!$&'()*+,;=:@"), "/x-._~!$&'()*+,;=:@");
}

}  // namespace
}  // namespace pelorin::http
