/*
 * Multiplies by adding logarithms: one table maps exponents to powers of 2, the other maps back.
 * gfMul, gfInv and gfPow2 look up single results, while MulTable prepares all products of one
 * factor so that mulAdd can work through a slice with two lookups per word. The tables are
 * function-local statics, filled by the first caller and shared by all later ones.
 */
#include "par2/gf.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

namespace pelorin::par2 {

namespace {

std::unique_ptr<GFTables> buildTables() {
  auto t = std::make_unique<GFTables>();
  uint32_t a = 1;
  for (int i = 0; i < 65535; ++i) {
    t->gfExp[i] = static_cast<uint16_t>(a);
    a <<= 1;
    // Doubling overflowed 16 bits; the polynomial clears bit 16 and folds it back: 0x8000 becomes
    // 0x100B.
    if (a & 0x10000) a ^= 0x1100B;
  }
  for (int i = 0; i < 65535; ++i) t->gfExp[i + 65535] = t->gfExp[i];
  t->gfLog[0] = 0;  // never used: 0 has no logarithm
  for (int i = 0; i < 65535; ++i) t->gfLog[t->gfExp[i]] = static_cast<uint16_t>(i);
  return t;
}

struct SliceLogs {
  std::array<uint16_t, kMaxSlices> n;
  SliceLogs() {
    int k = 0;
    for (uint32_t v = 1; v < 65535 && k < kMaxSlices; ++v) {
      // These are the prime factors of 65535, the order of the group. An exponent sharing none of
      // them gives a constant whose powers repeat only after 65535 steps. The list starts 1, 2, 4,
      // 7, 8.
      if (v % 3 == 0 || v % 5 == 0 || v % 17 == 0 || v % 257 == 0) continue;
      n[k++] = static_cast<uint16_t>(v);
    }
    assert(k == kMaxSlices);
  }
};

const SliceLogs& sliceLogs() {
  static const SliceLogs logs;
  return logs;
}

}  // namespace

// Built on first use (thread-safe), then only read.
const GFTables& gf() {
  static const std::unique_ptr<GFTables> tables = buildTables();
  return *tables;
}

uint16_t gfMul(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  const GFTables& t = gf();
  return t.gfExp[t.gfLog[a] + t.gfLog[b]];
}

uint16_t gfInv(uint16_t x) {
  assert(x != 0);
  const GFTables& t = gf();
  // The logarithm of 1 is 0, so this reads entry 65535, which the second copy of the powers
  // provides.
  return t.gfExp[65535 - t.gfLog[x]];
}

uint16_t gfPow2(uint32_t n, uint64_t e) {
  // Exponents count modulo 65535, since 2^65535 = 1.
  return gf().gfExp[(static_cast<uint64_t>(n % 65535) * (e % 65535)) % 65535];
}

uint32_t sliceLog(int k) {
  assert(k >= 0 && k < kMaxSlices);
  return sliceLogs().n[k];
}

MulTable::MulTable(uint16_t f) {
  const GFTables& t = gf();
  const uint32_t lf = t.gfLog[f];
  lo[0] = hi[0] = 0;
  for (int b = 1; b < 256; ++b) {
    // gfLog[0] holds 0, the logarithm of 1, so without this test a factor of 0 would act as 1.
    lo[b] = f == 0 ? 0 : t.gfExp[lf + t.gfLog[b]];
    hi[b] = f == 0 ? 0 : t.gfExp[lf + t.gfLog[b << 8]];
  }
}

void mulAdd(std::span<uint8_t> dst, std::span<const uint8_t> src, const MulTable& t) {
  assert(dst.size() == src.size() && src.size() % 2 == 0);
  uint8_t* d = dst.data();
  const uint8_t* s = src.data();
  const size_t n = src.size();
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four little-endian words at a time through 64-bit loads and stores.
    for (; i + 8 <= n; i += 8) {
      uint64_t w, x;
      std::memcpy(&w, s + i, 8);
      std::memcpy(&x, d + i, 8);
      x ^= static_cast<uint64_t>(t.lo[w & 0xff] ^ t.hi[(w >> 8) & 0xff]) |
           static_cast<uint64_t>(t.lo[(w >> 16) & 0xff] ^ t.hi[(w >> 24) & 0xff]) << 16 |
           static_cast<uint64_t>(t.lo[(w >> 32) & 0xff] ^ t.hi[(w >> 40) & 0xff]) << 32 |
           static_cast<uint64_t>(t.lo[(w >> 48) & 0xff] ^ t.hi[w >> 56]) << 48;
      std::memcpy(d + i, &x, 8);
    }
  }
  // Takes the words left over, or the whole slice on a big-endian host.
  for (; i < n; i += 2) {
    const uint16_t p = t.lo[s[i]] ^ t.hi[s[i + 1]];
    d[i] ^= static_cast<uint8_t>(p);
    d[i + 1] ^= static_cast<uint8_t>(p >> 8);
  }
}

}  // namespace pelorin::par2
