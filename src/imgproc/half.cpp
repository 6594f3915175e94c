// The conversions run as Highway kernels compiled for several instruction
// sets, the best one chosen at run time. Each kernel is the lane-wise form of
// toHalf / fromHalf below, in integer arithmetic, so every target gives the
// same bits as the plain functions (which also handle the tails).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/half.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "imgproc/half.h"

HWY_BEFORE_NAMESPACE();
namespace pelorin::imgproc::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// n floats at in -> n little-endian binary16 values at out (2n bytes).
void EncodeHalfSpan(const float* HWY_RESTRICT in, uint8_t* HWY_RESTRICT out, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const size_t N = hn::Lanes(df);
  const auto signMask = hn::Set(du, 0x8000u);
  const auto absMask = hn::Set(du, 0x7FFFFFFFu);
  const auto fracMask = hn::Set(du, 0x7FFFFFu);
  const auto implicitOne = hn::Set(du, 0x800000u);
  const auto one = hn::Set(du, 1u);
  const auto rebias = hn::Set(du, 112u << 10);
  const auto maxHalf = hn::Set(du, 0x7BFFu);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto b = hn::BitCast(du, hn::LoadU(df, in + i));
    const auto s = hn::And(hn::ShiftRight<16>(b), signMask);
    const auto a = hn::And(b, absMask);
    const auto e = hn::BitCast(di, hn::ShiftRight<23>(a));  // 0..255
    // Normal (e >= 113): exponent and top fraction bits rebiased, bit 12 of
    // the fraction added to round halves away from zero; anything past
    // 0x7BFF (large values, infinities, NaN) saturates.
    const auto normal =
        hn::Min(hn::Add(hn::Sub(hn::ShiftRight<13>(a), rebias), hn::And(hn::ShiftRight<12>(a), one)), maxHalf);
    // Subnormal (102 <= e < 113): the implicit one restored and shifted by
    // k = 126 - e with half a unit added first; k is clamped to 14..24 so
    // that lanes of the other cases shift by a defined amount too.
    // Photographs rarely hold such small values, so the shifts are skipped
    // when no lane needs them.
    const auto isNormal = hn::RebindMask(du, hn::Gt(e, hn::Set(di, 112)));
    const auto isSub = hn::AndNot(isNormal, hn::RebindMask(du, hn::Gt(e, hn::Set(di, 101))));
    auto r = hn::IfThenElseZero(isNormal, normal);
    if (!hn::AllFalse(du, isSub)) {
      const auto k = hn::BitCast(du, hn::Min(hn::Max(hn::Sub(hn::Set(di, 126), e), hn::Set(di, 14)), hn::Set(di, 24)));
      const auto mm = hn::Or(hn::And(a, fracMask), implicitOne);
      const auto half = one << hn::Sub(k, one);
      r = hn::IfThenElse(isSub, hn::Add(mm, half) >> k, r);
    }
    r = hn::Or(r, s);
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, r)), d16, reinterpret_cast<uint16_t*>(out + 2 * i));
  }
  for (; i < n; ++i) {
    const uint16_t v = toHalf(in[i]);
    out[2 * i] = static_cast<uint8_t>(v);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

// n little-endian binary16 values at in (2n bytes) -> n floats at out.
void DecodeHalfSpan(const uint8_t* HWY_RESTRICT in, float* HWY_RESTRICT out, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const size_t N = hn::Lanes(df);
  const auto signMask = hn::Set(du, 0x8000u);
  const auto emMask = hn::Set(du, 0x7FFFu);
  const auto rebias = hn::Set(du, 112u << 23);
  const auto infExp = hn::Set(du, 0x7F800000u);
  const auto allOnes = hn::Set(du, 31u);
  const auto subScale = hn::Set(df, 0x1p-24f);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto h = hn::PromoteTo(du, hn::LoadU(d16, reinterpret_cast<const uint16_t*>(in + 2 * i)));
    const auto s = hn::ShiftLeft<16>(hn::And(h, signMask));
    const auto em = hn::And(h, emMask);
    const auto e = hn::ShiftRight<10>(em);
    const auto normal = hn::Add(hn::ShiftLeft<13>(em), rebias);
    const auto special = hn::Or(hn::ShiftLeft<13>(em), infExp);
    // F * 2^-24, exact: F < 1024 converts exactly and the scale is a power
    // of two.
    const auto sub = hn::BitCast(du, hn::Mul(hn::ConvertTo(df, hn::BitCast(di, em)), subScale));
    auto bits = hn::IfThenElse(hn::Eq(e, allOnes), special, normal);
    bits = hn::IfThenElse(hn::Eq(e, hn::Zero(du)), sub, bits);
    hn::StoreU(hn::BitCast(df, hn::Or(bits, s)), df, out + i);
  }
  for (; i < n; ++i) out[i] = fromHalf(static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8)));
}

}  // namespace pelorin::imgproc::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace pelorin::imgproc {

namespace {
constexpr char kMagic[4] = {'K', 'V', 'H', '1'};
constexpr size_t kHeader = 12;
// The kernels store binary16 values as native 16-bit words.
static_assert(std::endian::native == std::endian::little);
}  // namespace

HWY_EXPORT(EncodeHalfSpan);
HWY_EXPORT(DecodeHalfSpan);

namespace detail {
void EncodeHalfSpan(const float* in, uint8_t* out, size_t n) { HWY_DYNAMIC_DISPATCH(EncodeHalfSpan)(in, out, n); }
void DecodeHalfSpan(const uint8_t* in, float* out, size_t n) { HWY_DYNAMIC_DISPATCH(DecodeHalfSpan)(in, out, n); }
}  // namespace detail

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
    if (b > a) detail::EncodeHalfSpan(p.Pix.data() + a, o + kHeader + 2 * a, b - a);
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
  // Row-parallel, so that the fresh picture's pages are first touched by
  // several threads.
  const size_t row = static_cast<size_t>(w) * 3;
  ParallelRows(p->H, [&](int y0, int y1) {
    const size_t a = static_cast<size_t>(y0) * row;
    const size_t b = std::min(n, static_cast<size_t>(y1) * row);
    if (b > a) detail::DecodeHalfSpan(src.data() + 2 * a, p->Pix.data() + a, b - a);
  });
  return {p, true};
}

}  // namespace pelorin::imgproc

#endif  // HWY_ONCE
