/*
 * Checks that identity, dynamic type and text survive wrapping, and that Capture turns a thrown
 * error into a held one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pelorin::base {
namespace {

const Error ErrCamera = Error::Sentinel("camera not connected");

TEST(Error, IsSeesThroughThreeWraps) {
  Error e = Wrap("a", Wrap("b", Wrap("c", ErrCamera)));
  EXPECT_EQ(e.Text(), "a: b: c: camera not connected");
  EXPECT_TRUE(Is(e, ErrCamera));
  EXPECT_FALSE(Is(e, ErrNotExist));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error("camera not connected"), ErrCamera));
}

TEST(Error, PathErrorReadsLikeGo) {
  PathError e("open", "/x", ENOENT);
  EXPECT_EQ(e.Text(), "open /x: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  Error wrapped = Wrap("load", e);
  // The outer error is a plain Error, so As has to step to its cause, which is still a PathError
  // because Clone is overridden.
  const PathError* pe = As<PathError>(wrapped);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Path(), "/x");
  EXPECT_TRUE(Is(wrapped, ErrNotExist));
  EXPECT_TRUE(Is(PathError("open", "/y", EACCES), ErrPermission));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = Capture([] { return 3; });
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 3);
  // The return type is spelled out because a lambda that only throws would deduce void, and Result
  // cannot hold that.
  Result<int> bad = Capture([]() -> int { throw Wrap("x", ErrCamera); });
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrCamera));
  EXPECT_THROW(bad.value(), Error);
}

}  // namespace
}  // namespace pelorin::base
