#include "base/sink.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::base {
namespace {

// A destination that records every Write call and fails from the n-th on.
class FailingSink : public Sink {
 public:
  explicit FailingSink(int failAt) : failAt_(failAt) {}
  void Write(std::string_view bytes) override {
    ++calls;
    if (calls >= failAt_) throw PathError("write", "/x", Error::Sentinel("disk full"));
    got.append(bytes);
  }
  void Flush() override { ++flushes; }
  std::string got;
  int calls = 0;
  int flushes = 0;

 private:
  int failAt_;
};

TEST(Sink, BufferedKeepsBytesUntilFullOrFlush) {
  std::string out;
  StringSink s(out);
  BufferedSink b(s, 4);
  b.Write("ab");
  b.WriteByte('c');
  EXPECT_EQ(out, "");
  b.WriteByte('d');
  b.WriteByte('e');  // the full buffer goes out first
  EXPECT_EQ(out, "abcd");
  b.Write("fghijklmn");  // fills the buffer, then the rest
  b.Flush();
  EXPECT_EQ(out, "abcdefghijklmn");
  EXPECT_EQ(b.Buffered(), 0u);
}

TEST(Sink, FirstErrorSticks) {
  FailingSink dst(2);
  BufferedSink b(dst, 2);
  b.Write("ab");  // a full-size write goes straight through (call 1)
  EXPECT_EQ(dst.got, "ab");
  b.WriteByte('c');
  b.WriteByte('d');
  try {
    b.WriteByte('e');  // the drain is call 2, which fails
    FAIL() << "no error";
  } catch (const PathError& e) {
    EXPECT_EQ(std::string(e.what()), "write /x: disk full");
  }
  EXPECT_TRUE(b.Failed());
  const int calls = dst.calls;
  EXPECT_THROW(b.Write("zz"), PathError);
  EXPECT_THROW(b.WriteByte('z'), PathError);
  EXPECT_THROW(b.Flush(), PathError);
  EXPECT_EQ(dst.calls, calls);
  EXPECT_EQ(dst.flushes, 0);
}

}  // namespace
}  // namespace pelorin::base
