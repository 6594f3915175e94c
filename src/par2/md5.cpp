/*
 * Computes MD5 digests incrementally over one OpenSSL digest context held by each Md5. The
 * constructor leaves that context initialised, Update and UpdateZeros feed bytes into it, and
 * Final takes the digest and initialises it again, so one object can hash several messages in
 * turn. Both Of overloads run this sequence on a temporary object.
 */
#include "par2/md5.h"

#include <openssl/evp.h>

#include <cassert>

#include "base/error.h"

namespace pelorin::par2 {

struct Md5::Ctx {
  EVP_MD_CTX* c = nullptr;
};

namespace {
void check(int ok) {
  // EVP's MD5 fails only when the library itself is broken or out of memory.
  if (ok != 1) throw base::Error("md5: OpenSSL digest failed");
}
}  // namespace

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {
  ctx_->c = EVP_MD_CTX_new();
  if (ctx_->c == nullptr) throw std::bad_alloc();
  check(EVP_DigestInit_ex(ctx_->c, EVP_md5(), nullptr));
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_->c); }

void Md5::Update(std::span<const uint8_t> data) {
  if (!data.empty()) check(EVP_DigestUpdate(ctx_->c, data.data(), data.size()));
}

void Md5::Update(std::string_view data) {
  if (!data.empty()) check(EVP_DigestUpdate(ctx_->c, data.data(), data.size()));
}

void Md5::UpdateZeros(uint64_t n) {
  // One shared zero block is fed repeatedly, so memory use doesn't grow with n: 70,000 zeros go in
  // as 65,536 and then 4,464.
  static const uint8_t zeros[65536] = {};
  while (n > 0) {
    const size_t k = n < sizeof zeros ? static_cast<size_t>(n) : sizeof zeros;
    check(EVP_DigestUpdate(ctx_->c, zeros, k));
    n -= k;
  }
}

Hash Md5::Final() {
  Hash h{};
  unsigned len = 0;
  check(EVP_DigestFinal_ex(ctx_->c, h.data(), &len));
  assert(len == h.size());
  check(EVP_DigestInit_ex(ctx_->c, EVP_md5(), nullptr));
  return h;
}

Hash Md5::Of(std::span<const uint8_t> data) {
  Md5 m;
  m.Update(data);
  return m.Final();
}

Hash Md5::Of(std::string_view data) {
  Md5 m;
  m.Update(data);
  return m.Final();
}

}  // namespace pelorin::par2
