// Checks constants.h against Wine's twain.h (unpacked by
// scripts/install-deps.sh), a header we did not write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/testutil.h"

namespace {

TEST(TwainConstantsTest, MatchWinesHeader) {
  const std::string wine = PELORIN_SOURCE_DIR "/build/ext/wine/twain.h";
  if (!std::filesystem::exists(wine)) GTEST_SKIP() << "run scripts/install-deps.sh for " << wine;
  std::string cmd = "/usr/bin/python3 " PELORIN_SOURCE_DIR "/src/twain/constants_check.py " PELORIN_SOURCE_DIR
                    "/src/twain/constants.h " + wine;
  std::string out = pelorin::testutil::output(cmd + " 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
  // The names Wine's older header lacks stay checked by hand against the
  // TWAIN 2.4 specification; a sanity floor keeps the parse honest (115
  // names are shared with Wine 8's header).
  size_t at = out.find("compared ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::stoi(out.substr(at + 9)), 100) << out;
}

}  // namespace
