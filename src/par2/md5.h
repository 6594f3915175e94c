// MD5 through OpenSSL's EVP interface, for PAR 2.0's packet, slice and file
// hashes. An Md5 owns its digest context; it is not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace pelorin::par2 {

using Hash = std::array<uint8_t, 16>;

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // Feeds n zero bytes (the padding of a short last slice).
  void UpdateZeros(uint64_t n);
  // The digest; the hasher starts afresh afterwards.
  Hash Final();

  static Hash Of(std::span<const uint8_t> data);
  static Hash Of(std::string_view data);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace pelorin::par2
