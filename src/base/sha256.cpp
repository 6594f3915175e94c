/*
 * Computes SHA-256 through OpenSSL's EVP interface, either over a whole buffer at once or over a
 * context that is fed in pieces and then finalised. Both paths end in the same hex formatting, and
 * a failing OpenSSL call surfaces as std::bad_alloc.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace pelorin::base {

namespace {
std::string hexOf(const unsigned char* md, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) {
    // The high nibble goes first: 0xba gives index 11, then 10, and so "ba".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}
}  // namespace

std::string SHA256Hex(std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP fails only when the library is out of memory or broken.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return hexOf(md, n);
}


SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context is freed
    // here; EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::bad_alloc();
  }
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SHA256Stream::Update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) throw std::bad_alloc();
}

std::string SHA256Stream::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n) != 1) throw std::bad_alloc();
  return hexOf(md, n);
}

std::string SHA256Hex(std::string_view data) {
  return SHA256Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace pelorin::base
