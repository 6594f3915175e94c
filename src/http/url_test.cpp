/*
 * Pins path cleaning, percent-decoding, query parsing and path escaping to exact results on
 * literal inputs, malformed escapes included.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace pelorin::http {
namespace {

// A final "." leaves no trailing slash ("/a/." gives "/a"), and ".." at the root is dropped.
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
  // "+" must be turned into a space before or while "%2B" is decoded, not after, or the last
  // character would become a space too.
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
  // An empty key is stored like any other, so "=e" is not dropped.
  EXPECT_EQ(q.at(""), "e");
  EXPECT_EQ(q.at("f"), "");
}

TEST(PathEscape, KeepsPathCharacters) {
  // Escaping works per byte: "é" is two bytes in UTF-8, hence "%C3%A9". "%" becomes "%25", so an
  // already escaped path would be escaped twice.
  EXPECT_EQ(PathEscape("/a b/é?#%"), "/a%20b/%C3%A9%3F%23%25");
  EXPECT_EQ(PathEscape("/x-._~!$&'()*+,;=:@"), "/x-._~!$&'()*+,;=:@");
}

}  // namespace
}  // namespace pelorin::http
