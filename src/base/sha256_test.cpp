#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::base {
namespace {

// The example messages of FIPS 180-4 and the empty string, plus a message
// longer than one block with every byte value.
TEST(SHA256, KnownDigests) {
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {all, "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  for (const auto& c : cases) EXPECT_EQ(SHA256Hex(c.in), c.want) << c.in.size();
}

// Feeding a message in pieces of every split gives the one-shot digest.
TEST(SHA256, StreamMatchesOneShot) {
  std::string msg;
  for (int i = 0; i < 300; i++) msg.push_back(static_cast<char>(i * 7));
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{200}, msg.size()}) {
    SHA256Stream s;
    s.Update(std::string_view(msg).substr(0, cut));
    s.Update(std::string_view(msg).substr(cut));
    EXPECT_EQ(s.Hex(), SHA256Hex(msg)) << cut;
  }
}

}  // namespace
}  // namespace pelorin::base
