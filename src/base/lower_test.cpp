#include "base/lower.h"

#include <gtest/gtest.h>

namespace pelorin::base {
namespace {

TEST(ToLower, SimpleMappings) {
  // The cases where Go's strings.ToLower differs from a naive ASCII rule or
  // from full case mapping: U+0130 gives a plain "i", the Kelvin sign "k",
  // strided runs (U+0100..U+012E) map every other code point, and invalid
  // bytes become U+FFFD.
  const struct {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC4\xB0stanbul", "istanbul"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelorin::base
