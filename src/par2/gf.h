// Arithmetic in GF(2^16), the field of PAR 2.0's Reed-Solomon code.
//
// Elements are 16-bit words; addition is exclusive or. The field is built
// from the polynomial x^16 + x^12 + x^3 + x + 1 (0x1100B) with 2 as the
// generator. The tables are built once, before first use, and only read
// afterwards, so every function here is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pelorin::par2 {

// gfExp holds 2 x 65535 entries (the powers of 2, twice over, so that the
// sum of two logarithms needs no reduction); gfLog[gfExp[i]] = i.
struct GFTables {
  std::array<uint16_t, 2 * 65535> gfExp;
  std::array<uint16_t, 65536> gfLog;
};
const GFTables& gf();

uint16_t gfMul(uint16_t a, uint16_t b);
// The inverse of x; x must not be 0.
uint16_t gfInv(uint16_t x);
// (2^n)^e, the power of a slice constant given by its logarithm n.
uint16_t gfPow2(uint32_t n, uint64_t e);

// The logarithm n_k of input slice k's constant 2^n_k: the (k+1)-th positive
// integer divisible by none of 3, 5, 17 and 257. There are exactly
// kMaxSlices of them below 65535.
constexpr int kMaxSlices = 32768;
uint32_t sliceLog(int k);

// The two 256-entry product tables of one factor f: f x b for a low byte b
// and f x (b << 8) for a high byte b. Multiplying a 16-bit word w by f is
// lo[w & 0xff] ^ hi[w >> 8].
struct MulTable {
  std::array<uint16_t, 256> lo;
  std::array<uint16_t, 256> hi;
  explicit MulTable(uint16_t f);
};

// dst ^= f x src, word by word; both hold little-endian 16-bit words and
// have the same even length.
void mulAdd(std::span<uint8_t> dst, std::span<const uint8_t> src, const MulTable& t);

}  // namespace pelorin::par2
