/*
 * Pins both sides of the cap and the exact wording; an empty error text means that nothing was
 * thrown.
 */
#include "base/limit.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/testutil.h"

namespace pelorin::base {
namespace {

TEST(CheckTextSize, AtAndPastTheLimit) {
  EXPECT_EQ(testutil::errorText([] { CheckTextSize("notes", std::string(1024, 'x'), 1024); }), "");
  EXPECT_EQ(testutil::errorText([] { CheckTextSize("notes", "", 0); }), "");
  // One byte past the cap is the smallest text refused.
  EXPECT_EQ(testutil::errorText([] { CheckTextSize("notes", std::string(1025, 'x'), 1024); }),
            "notes is longer than 1024 bytes");
  EXPECT_EQ(testutil::errorText([] { CheckTextSize("a tag", "abc", 2); }), "a tag is longer than 2 bytes");
}

}  // namespace
}  // namespace pelorin::base
