/*
 * Runs guard over functions that return, throw a fault or standard exception, or throw an Error,
 * and checks what reaches the caller. Tests that care only about the final words go through
 * ErrorText; the pass-through test catches the exception itself, because it also checks identity
 * and dynamic type. No state is shared between the tests.
 */
#include "base/guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace pelorin::base {
namespace {

// Runs fn and returns the text of the Error it throws ("" when none).
template <class F>
std::string ErrorText(F&& fn) {
  // Only Error is caught, so an exception that guard failed to convert escapes and fails the test.
  try {
    fn();
  } catch (const Error& e) {
    return e.Text();
  }
  return "";
}

TEST(Guard, ReturnsTheValue) {
  EXPECT_EQ(guard([] { return 42; }, "x is damaged (%v)"), 42);
  int calls = 0;
  // With a void function guard returns void too, and the counter shows that it ran exactly once.
  guard([&] { ++calls; }, "raw: damaged file (%v)");
  EXPECT_EQ(calls, 1);
}

TEST(Guard, FaultsBecomeTheGivenWords) {
  struct {
    std::string name;
    std::string want;
    // Lambdas without captures convert to this pointer type, which lets rows with different
    // lambdas share one table.
    void (*fn)();
  } cases[] = {
      {"fault", "a.cr3 is damaged (tag 0x8769 out of range)",
       [] { throw Fault("tag 0x8769 out of range"); }},
      {"bad_alloc", "a.cr3 is damaged (out of memory)", [] { throw std::bad_alloc(); }},
      {"runtime_error", "a.cr3 is damaged (vector::_M_range_check)",
       [] { throw std::runtime_error("vector::_M_range_check"); }},
      {"out_of_range", "a.cr3 is damaged (at)", [] { throw std::out_of_range("at"); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText([&] { guard(c.fn, "%s is damaged (%v)", "a.cr3"); }), c.want) << c.name;
  }
}

TEST(Guard, ReadPastTheEndIsDamage) {
  const std::vector<uint8_t> data = {1, 2};
  std::string text = ErrorText([&] {
    guard(
        [&] {
          ByteReader r(data);
          return r.U32();
        },
        "raw: damaged file (%v)");
  });
  // Only the frame around the message is checked, leaving the reader's own wording free. rfind
  // from position 0 can match only at the start.
  EXPECT_EQ(text.rfind("raw: damaged file (", 0), 0u) << text;
  EXPECT_EQ(text.back(), ')');
}

TEST(Guard, ErrorsPassThroughUnchanged) {
  const Error sentinel = Error::Sentinel("tiff: unsupported compression");
  try {
    guard([&] { throw Wrap("strip 3", sentinel); }, "%s is damaged (%v)", "a.tif");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "strip 3: tiff: unsupported compression");
    EXPECT_TRUE(Is(e, sentinel));
  }
  // A subclass keeps its dynamic type.
  try {
    // The handler below matches only if guard rethrows the original object; a copy thrown as a
    // plain Error would miss it.
    guard([] { throw PathError("open", "/missing", ENOENT); }, "%s is damaged (%v)", "a.tif");
    FAIL() << "no error";
  } catch (const PathError& e) {
    EXPECT_EQ(e.Text(), "open /missing: no such file or directory");
    EXPECT_TRUE(Is(e, ErrNotExist));
  }
}

TEST(Guard, Nested) {
  // The inner guard's words survive the outer guard.
  std::string text = ErrorText([] {
    // The inner guard has already made an Error, which the outer one rethrows, so "x.nef" never
    // appears in the text.
    guard([] { guard([] { throw Fault("bad huffman code"); }, "raw: damaged file (%v)"); }, "%s is damaged (%v)",
          "x.nef");
  });
  EXPECT_EQ(text, "raw: damaged file (bad huffman code)");
}

}  // namespace
}  // namespace pelorin::base
