// SHA-256 (FIPS 180-4) of a byte string, the one digest helper of the
// system: cache keys, model identities and checksums all come from here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelorin::base {

// The digest as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::span<const uint8_t> data);
std::string SHA256Hex(std::string_view data);

// The digest of a stream fed in pieces. One object per stream, used from one
// thread; Hex ends it (further Updates are not allowed).
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::string_view data);
  std::string Hex();

 private:
  void* ctx_;  // EVP_MD_CTX, owned
};

}  // namespace pelorin::base
