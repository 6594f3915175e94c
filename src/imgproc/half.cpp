#include "imgproc/half.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace pelorin::imgproc {

namespace {
constexpr char kMagic[4] = {'K', 'V', 'H', '1'};
constexpr size_t kHeader = 12;
}  // namespace

uint16_t toHalf(float v) {
  const uint32_t b = std::bit_cast<uint32_t>(v);
  const uint32_t s = (b >> 16) & 0x8000u;
  const uint32_t e = (b >> 23) & 0xFFu;
  const uint32_t m = b & 0x7FFFFFu;
  if (e >= 143) return static_cast<uint16_t>(s | 0x7BFFu);
  if (e >= 113) {
    // Adding bit 12 of the fraction rounds halves away from zero; a carry
    // out of the 10-bit fraction correctly bumps the exponent.
    const uint32_t r = ((e - 112) << 10 | (m >> 13)) + ((m >> 12) & 1u);
    if (r > 0x7BFFu) return static_cast<uint16_t>(s | 0x7BFFu);
    return static_cast<uint16_t>(s | r);
  }
  if (e >= 102) {
    // binary16 subnormal: the implicit one restored, shifted by k = 126 - e
    // (14..24) with half of the last kept unit added first.
    const uint32_t k = 126 - e;
    const uint32_t mm = m | 0x800000u;
    return static_cast<uint16_t>(s | ((mm + (1u << (k - 1))) >> k));
  }
  return static_cast<uint16_t>(s);
}

float fromHalf(uint16_t h) {
  // Written without branches so that the decode loop stays a straight
  // pass; the three cases are selected at the end.
  const uint32_t s = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t em = h & 0x7FFFu;  // exponent field E and fraction F
  const uint32_t e = em >> 10;
  // Normal: E + 112 in the float exponent, F << 13 as its fraction.
  const uint32_t normal = (em << 13) + (112u << 23);
  // E = 31: all-ones exponent, the fraction (NaN payload) kept.
  const uint32_t special = (em << 13) | 0x7F800000u;
  // E = 0: F * 2^-24, exact in float32 (zero included).
  const uint32_t sub = std::bit_cast<uint32_t>(static_cast<float>(em) * 0x1p-24f);
  const uint32_t bits = e == 0 ? sub : (e == 31 ? special : normal);
  return std::bit_cast<float>(bits | s);
}

std::string EncodeHalf(const RGB& p) {
  const size_t n = p.Pix.size();
  std::string out;
  out.resize(kHeader + 2 * n);
  std::memcpy(out.data(), kMagic, 4);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const uint32_t w = static_cast<uint32_t>(p.W);
  const uint32_t h = static_cast<uint32_t>(p.H);
  for (int i = 0; i < 4; ++i) {
    o[4 + i] = static_cast<unsigned char>(w >> (8 * i));
    o[8 + i] = static_cast<unsigned char>(h >> (8 * i));
  }
  const size_t row = static_cast<size_t>(p.W) * 3;
  ParallelRows(p.H, [&](int y0, int y1) {
    const size_t a = static_cast<size_t>(y0) * row;
    const size_t b = std::min(n, static_cast<size_t>(y1) * row);
    unsigned char* __restrict d = o + kHeader + 2 * a;
    const float* __restrict in = p.Pix.data();
    for (size_t i = a; i < b; ++i, d += 2) {
      const uint16_t v = toHalf(in[i]);
      d[0] = static_cast<unsigned char>(v);
      d[1] = static_cast<unsigned char>(v >> 8);
    }
  });
  return out;
}

std::pair<RGBPtr, bool> DecodeHalf(std::string_view bytes) {
  base::ByteReader r(bytes.data(), bytes.size(), base::Endian::Little);
  if (r.Size() < kHeader) return {nullptr, false};
  if (std::memcmp(r.Bytes(4).data(), kMagic, 4) != 0) return {nullptr, false};
  const uint64_t w = r.U32();
  const uint64_t h = r.U32();
  // W*H fits 64 bits (both below 2^32); 6*W*H may not, so the payload is
  // compared as a count of 6-byte pixels instead.
  const uint64_t payload = r.Remaining();
  if (payload % 6 != 0 || payload / 6 != w * h) return {nullptr, false};
  // A picture side is an int here; a side beyond that (possible only with
  // the other side 0) is not a picture this program could have written.
  if (w > INT32_MAX || h > INT32_MAX) return {nullptr, false};
  const auto src = r.Bytes(payload);
  auto p = std::make_shared<RGB>();
  p->W = static_cast<int>(w);
  p->H = static_cast<int>(h);
  const size_t n = static_cast<size_t>(payload / 2);
  p->Pix.resize(n);
  const uint8_t* __restrict in = src.data();
  float* __restrict out = p->Pix.data();
  for (size_t i = 0; i < n; ++i) {
    out[i] = fromHalf(static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8)));
  }
  return {p, true};
}

}  // namespace pelorin::imgproc
