// The vectorised kernels are compiled once per instruction set (Highway's
// foreach_target re-includes this file); the plain forms (at the top) and
// the dispatch tables (at the end) are compiled once. This file is compiled with -fwrapv:
// the plain transform's int32_t arithmetic wraps as the vector lanes do.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pjpeg/kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>
#include <cstring>

#include "pjpeg/dct.h"
#include "pjpeg/kernels.h"

// The plain forms, compiled once (this file is included once per target).
#ifndef PELORIN_PJPEG_KERNELS_PLAIN_ONCE
#define PELORIN_PJPEG_KERNELS_PLAIN_ONCE
namespace pelorin::pjpeg::detail {
namespace {

void RGBAToYCbCrPlain(const uint8_t* rgba, size_t n, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = rgba + 4 * i;
    int32_t Y, Cb, Cr;
    RGBToYCbCr(p[0], p[1], p[2], Y, Cb, Cr);
    y[i] = static_cast<uint8_t>(Y);
    cb[i] = static_cast<uint8_t>(Cb);
    cr[i] = static_cast<uint8_t>(Cr);
  }
}

void Downsample2x2Plain(const uint8_t* r0, const uint8_t* r1, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>((r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1] + 2) >> 2);
  }
}

// Division rounding halfway cases away from zero; d > 0.
int32_t divRound(int32_t a, int32_t d) {
  if (a >= 0) return (a + (d >> 1)) / d;
  return -((-a + (d >> 1)) / d);
}

void FdctQuantPlain(const uint8_t* src, size_t stride, size_t nBlocks, const QuantDivisors& q, int16_t* zz,
                    uint64_t* masks) {
  for (size_t n = 0; n < nBlocks; ++n, src += 8, zz += 64) {
    Block b;
    for (size_t j = 0; j < 8; ++j) {
      for (size_t i = 0; i < 8; ++i) b[8 * j + i] = src[j * stride + i];
    }
    fdct(b);
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
      const int k = kUnzig[i];
      zz[i] = static_cast<int16_t>(divRound(b[k], q.Div[k]));
      mask |= uint64_t{zz[i] != 0} << i;
    }
    masks[n] = mask;
  }
}

}  // namespace
}  // namespace pelorin::pjpeg::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace pelorin::pjpeg::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One lane at a time is the plain form.
void RGBAToYCbCrSimd(const uint8_t* rgba, size_t n, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  RGBAToYCbCrPlain(rgba, n, y, cb, cr);
}
void Downsample2x2Simd(const uint8_t* r0, const uint8_t* r1, size_t n, uint8_t* out) {
  Downsample2x2Plain(r0, r1, n, out);
}
void FdctQuantSimd(const uint8_t* src, size_t stride, size_t nBlocks, const QuantDivisors& q, int16_t* zz,
                   uint64_t* masks) {
  FdctQuantPlain(src, stride, nBlocks, q, zz, masks);
}
#else

void RGBAToYCbCrSimd(const uint8_t* HWY_RESTRICT rgba, size_t n, uint8_t* HWY_RESTRICT y, uint8_t* HWY_RESTRICT cb,
                     uint8_t* HWY_RESTRICT cr) {
  const hn::ScalableTag<int32_t> d;
  const hn::Repartition<uint8_t, decltype(d)> dBytes;  // the 4 bytes of each pixel
  const hn::Rebind<uint8_t, decltype(d)> dOut;          // one byte per lane
  const size_t N = hn::Lanes(d);
  const auto byteMask = hn::Set(d, 0xff);
  const auto round = hn::Set(d, 32768), chromaOffset = hn::Set(d, 8421376);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    // Little-endian lanes: R is the low byte of each 32-bit pixel.
    const auto px = hn::BitCast(d, hn::LoadU(dBytes, rgba + 4 * i));
    const auto r = hn::And(px, byteMask);
    const auto g = hn::And(hn::ShiftRight<8>(px), byteMask);
    const auto b = hn::And(hn::ShiftRight<16>(px), byteMask);
    const auto Y = hn::Add(hn::Add(hn::Add(hn::Mul(r, hn::Set(d, 19595)), hn::Mul(g, hn::Set(d, 38470))),
                                   hn::Mul(b, hn::Set(d, 7471))),
                           round);
    const auto Cb = hn::Add(hn::Add(hn::Add(hn::Mul(r, hn::Set(d, -11056)), hn::Mul(g, hn::Set(d, -21712))),
                                    hn::Mul(b, hn::Set(d, 32768))),
                            chromaOffset);
    const auto Cr = hn::Add(hn::Add(hn::Add(hn::Mul(r, hn::Set(d, 32768)), hn::Mul(g, hn::Set(d, -27440))),
                                    hn::Mul(b, hn::Set(d, -5328))),
                            chromaOffset);
    // The demotion saturates to 0..255, which is the chroma's clamp.
    hn::StoreU(hn::DemoteTo(dOut, hn::ShiftRight<16>(Y)), dOut, y + i);
    hn::StoreU(hn::DemoteTo(dOut, hn::ShiftRight<16>(Cb)), dOut, cb + i);
    hn::StoreU(hn::DemoteTo(dOut, hn::ShiftRight<16>(Cr)), dOut, cr + i);
  }
  RGBAToYCbCrPlain(rgba + 4 * i, n - i, y + i, cb + i, cr + i);  // the tail
}

void Downsample2x2Simd(const uint8_t* HWY_RESTRICT r0, const uint8_t* HWY_RESTRICT r1, size_t n,
                       uint8_t* HWY_RESTRICT out) {
  const hn::ScalableTag<uint16_t> d;
  const hn::Repartition<uint8_t, decltype(d)> dPairs;  // two samples per lane
  const hn::RebindToSigned<decltype(d)> dSigned;
  const hn::Rebind<uint8_t, decltype(d)> dOut;
  const size_t N = hn::Lanes(d);
  const auto low = hn::Set(d, 0xff), two = hn::Set(d, 2);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    // Little-endian lanes: the left sample of a pair is the low byte.
    const auto a = hn::BitCast(d, hn::LoadU(dPairs, r0 + 2 * i));
    const auto b = hn::BitCast(d, hn::LoadU(dPairs, r1 + 2 * i));
    const auto sum = hn::Add(hn::Add(hn::And(a, low), hn::ShiftRight<8>(a)),
                             hn::Add(hn::Add(hn::And(b, low), hn::ShiftRight<8>(b)), two));
    hn::StoreU(hn::DemoteTo(dOut, hn::BitCast(dSigned, hn::ShiftRight<2>(sum))), dOut, out + i);
  }
  Downsample2x2Plain(r0 + 2 * i, r1 + 2 * i, n - i, out + i);  // the tail
}

// out[kS*c + r] = in[kS*r + c] for r, c in 0..7: an 8x8 transpose between
// arrays of rows kS apart.
template <size_t kS, class D>
HWY_INLINE void Transpose8x8(D d, const int32_t* HWY_RESTRICT in, int32_t* HWY_RESTRICT out) {
  if constexpr (hn::MaxLanes(d) == 8) {
    const hn::Repartition<int64_t, D> d64;
    using V = hn::Vec<D>;
    V r[8];
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) r[k] = hn::Load(d, in + kS * k);
    // Within each 128-bit half: pairs, then quadruples of rows.
    V t[8];
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
      t[k] = hn::InterleaveLower(d, r[k], r[k + 1]);      // r_k0 r_k+1,0 r_k1 r_k+1,1 | cols 4, 5
      t[k + 1] = hn::InterleaveUpper(d, r[k], r[k + 1]);  // cols 2, 3 | cols 6, 7
    }
    V u[8];
#pragma GCC unroll 2
    for (int k = 0; k < 8; k += 4) {
      const auto a = hn::BitCast(d64, t[k]), b = hn::BitCast(d64, t[k + 2]);
      const auto c = hn::BitCast(d64, t[k + 1]), e = hn::BitCast(d64, t[k + 3]);
      u[k] = hn::BitCast(d, hn::InterleaveLower(d64, a, b));      // col 0 | col 4 of rows k..k+3
      u[k + 1] = hn::BitCast(d, hn::InterleaveUpper(d64, a, b));  // col 1 | col 5
      u[k + 2] = hn::BitCast(d, hn::InterleaveLower(d64, c, e));  // col 2 | col 6
      u[k + 3] = hn::BitCast(d, hn::InterleaveUpper(d64, c, e));  // col 3 | col 7
    }
#pragma GCC unroll 4
    for (size_t c = 0; c < 4; ++c) {
      hn::Store(hn::ConcatLowerLower(d, u[4 + c], u[c]), d, out + kS * c);
      hn::Store(hn::ConcatUpperUpper(d, u[4 + c], u[c]), d, out + kS * (c + 4));
    }
  } else if constexpr (hn::MaxLanes(d) == 4) {
    const hn::Repartition<int64_t, D> d64;
    for (size_t R = 0; R < 8; R += 4) {
      for (size_t C = 0; C < 8; C += 4) {
        const int32_t* src = in + kS * R + C;
        const auto r0 = hn::Load(d, src), r1 = hn::Load(d, src + kS);
        const auto r2 = hn::Load(d, src + 2 * kS), r3 = hn::Load(d, src + 3 * kS);
        const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, r0, r1));
        const auto t1 = hn::BitCast(d64, hn::InterleaveUpper(d, r0, r1));
        const auto t2 = hn::BitCast(d64, hn::InterleaveLower(d, r2, r3));
        const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, r2, r3));
        int32_t* dst = out + kS * C + R;
        hn::Store(hn::BitCast(d, hn::InterleaveLower(d64, t0, t2)), d, dst);
        hn::Store(hn::BitCast(d, hn::InterleaveUpper(d64, t0, t2)), d, dst + kS);
        hn::Store(hn::BitCast(d, hn::InterleaveLower(d64, t1, t3)), d, dst + 2 * kS);
        hn::Store(hn::BitCast(d, hn::InterleaveUpper(d64, t1, t3)), d, dst + 3 * kS);
      }
    }
  } else {
    for (size_t r = 0; r < 8; ++r) {
      for (size_t c = 0; c < 8; ++c) out[kS * c + r] = in[kS * r + c];
    }
  }
}

// Two blocks side by side are transformed together: 16 lanes of columns,
// then 16 lanes of rows (8 of each block). The quantised coefficients end
// as 16-bit rows: (u, v) of the left block at 16*u + v, of the right one 8
// further.
//
// Zig-zag order is then gathered with byte shuffles of one block's eight
// rows: lanes 8*o..8*o+7 of the zig-zag sequence take bytes Shuffle[o][r]
// of row r (0x80: none) for each row r in Rows[o].
struct ZigzagShuffles {
  uint8_t Shuffle[8][8][16];
  uint8_t Rows[8];  // bit r: row r contributes
};

constexpr ZigzagShuffles kZigzag = [] {
  ZigzagShuffles t{};
  for (auto& o : t.Shuffle) {
    for (auto& r : o) {
      for (uint8_t& b : r) b = 0x80;
    }
  }
  for (int i = 0; i < 64; ++i) {
    const int u = kUnzig[i] % 8, v = kUnzig[i] / 8;  // row u, lane v
    t.Shuffle[i / 8][u][2 * (i % 8)] = static_cast<uint8_t>(2 * v);
    t.Shuffle[i / 8][u][2 * (i % 8) + 1] = static_cast<uint8_t>(2 * v + 1);
    t.Rows[i / 8] |= static_cast<uint8_t>(1 << u);
  }
  return t;
}();

// The same arithmetic as pjpeg::fdct: the column pass over lanes that are
// columns, then (after a transpose) the row pass over lanes that are rows.
void FdctQuantSimd(const uint8_t* HWY_RESTRICT src, size_t stride, size_t nBlocks, const QuantDivisors& q,
                   int16_t* HWY_RESTRICT zz, uint64_t* HWY_RESTRICT masks) {
  const hn::CappedTag<int32_t, 16> d;
  const hn::Rebind<uint8_t, decltype(d)> d8;
  const hn::Rebind<float, decltype(d)> df;
  const hn::CappedTag<int32_t, 8> d8x32;  // one block's rows for the transpose
  const size_t N = hn::Lanes(d);
  const hn::Rebind<int16_t, decltype(d)> dq;  // quantised lanes
  HWY_ALIGN int32_t cols[8 * 16];
  HWY_ALIGN int32_t rows[8 * 16];
  HWY_ALIGN int16_t quantised[8 * 16];

  // Quantises coefficient vector a whose lanes sit at p..p+N of the 8x16
  // result: sign(a) * floor((|a| + half) * recip), which is the integer
  // division because the reciprocal is rounded up (see QuantDivisors).
  auto quantise = [&](hn::Vec<decltype(d)> a, size_t p) {
    const auto sign = hn::ShiftRight<31>(a);  // 0 or -1
    const auto num = hn::Add(hn::Sub(hn::Xor(a, sign), sign), hn::Load(d, q.Half2.data() + p));
    const auto quo = hn::ConvertTo(d, hn::Mul(hn::ConvertTo(df, num), hn::Load(df, q.Recip2.data() + p)));
    return hn::Sub(hn::Xor(quo, sign), sign);
  };

  for (size_t b0 = 0; b0 < nBlocks; b0 += 2, src += 16) {
    for (size_t c = 0; c < 16; c += N) {
      const auto x0 = hn::PromoteTo(d, hn::LoadU(d8, src + c));
      const auto x1 = hn::PromoteTo(d, hn::LoadU(d8, src + stride + c));
      const auto x2 = hn::PromoteTo(d, hn::LoadU(d8, src + 2 * stride + c));
      const auto x3 = hn::PromoteTo(d, hn::LoadU(d8, src + 3 * stride + c));
      const auto x4 = hn::PromoteTo(d, hn::LoadU(d8, src + 4 * stride + c));
      const auto x5 = hn::PromoteTo(d, hn::LoadU(d8, src + 5 * stride + c));
      const auto x6 = hn::PromoteTo(d, hn::LoadU(d8, src + 6 * stride + c));
      const auto x7 = hn::PromoteTo(d, hn::LoadU(d8, src + 7 * stride + c));
      const auto s07 = hn::Add(x0, x7), d07 = hn::Sub(x0, x7);
      const auto s16 = hn::Add(x1, x6), d16 = hn::Sub(x1, x6);
      const auto s25 = hn::Add(x2, x5), d25 = hn::Sub(x2, x5);
      const auto s34 = hn::Add(x3, x4), d34 = hn::Sub(x3, x4);
      const auto t0 = hn::Add(s07, s34), t3 = hn::Sub(s07, s34);
      const auto t1 = hn::Add(s16, s25), t2 = hn::Sub(s16, s25);

      hn::Store(hn::ShiftLeft<18>(hn::Sub(hn::Add(t0, t1), hn::Set(d, 1024))), d, cols + c);
      hn::Store(hn::ShiftLeft<18>(hn::Sub(t0, t1)), d, cols + 64 + c);

      const auto e = hn::Mul(hn::Set(d, 141871), hn::Add(t2, t3));
      hn::Store(hn::Add(e, hn::Mul(hn::Set(d, 200637), t3)), d, cols + 32 + c);
      hn::Store(hn::Sub(e, hn::Mul(hn::Set(d, 484379), t2)), d, cols + 96 + c);

      const auto p = hn::Mul(hn::Set(d, 217965), hn::Add(d07, d34));
      const auto A = hn::Sub(p, hn::Mul(hn::Set(d, 72326), d07));
      const auto B = hn::Sub(p, hn::Mul(hn::Set(d, 363604), d34));
      const auto qq = hn::Mul(hn::Set(d, 257107), hn::Add(d16, d25));
      const auto C = hn::Sub(qq, hn::Mul(hn::Set(d, 205965), d16));
      const auto D = hn::Sub(qq, hn::Mul(hn::Set(d, 308249), d25));
      hn::Store(hn::Add(hn::Add(C, B), hn::Add(D, A)), d, cols + 16 + c);
      hn::Store(hn::Sub(hn::Add(C, B), hn::Add(D, A)), d, cols + 112 + c);
      hn::Store(hn::Mul(hn::ShiftRight<12>(hn::Sub(B, C)), hn::Set(d, 5793)), d, cols + 48 + c);
      hn::Store(hn::Mul(hn::ShiftRight<12>(hn::Sub(A, D)), hn::Set(d, 5793)), d, cols + 80 + c);
    }

    Transpose8x8<16>(d8x32, cols, rows);
    Transpose8x8<16>(d8x32, cols + 8, rows + 8);

    const auto half = hn::Set(d, 131072);  // 2^17, rounding for the final >> 18
    for (size_t c = 0; c < 16; c += N) {
      const auto x0 = hn::Load(d, rows + c), x1 = hn::Load(d, rows + 16 + c);
      const auto x2 = hn::Load(d, rows + 32 + c), x3 = hn::Load(d, rows + 48 + c);
      const auto x4 = hn::Load(d, rows + 64 + c), x5 = hn::Load(d, rows + 80 + c);
      const auto x6 = hn::Load(d, rows + 96 + c), x7 = hn::Load(d, rows + 112 + c);
      const auto s07 = hn::Add(x0, x7), s16 = hn::Add(x1, x6);
      const auto s25 = hn::Add(x2, x5), s34 = hn::Add(x3, x4);
      const auto d07 = hn::ShiftRight<14>(hn::Sub(x0, x7)), d16 = hn::ShiftRight<14>(hn::Sub(x1, x6));
      const auto d25 = hn::ShiftRight<14>(hn::Sub(x2, x5)), d34 = hn::ShiftRight<14>(hn::Sub(x3, x4));
      const auto t0 = hn::Add(s07, s34), t1 = hn::Add(s16, s25);
      const auto t3 = hn::ShiftRight<14>(hn::Sub(s07, s34)), t2 = hn::ShiftRight<14>(hn::Sub(s16, s25));

      // Rounds away the 2^18 scale, quantises, stores coefficient row k.
      auto put = [&](hn::Vec<decltype(d)> v, size_t k) {
        const size_t p = 16 * k + c;
        hn::Store(hn::DemoteTo(dq, quantise(hn::ShiftRight<18>(hn::Add(v, half)), p)), dq, quantised + p);
      };
      put(hn::Add(t0, t1), 0);
      put(hn::Sub(t0, t1), 4);
      const auto e = hn::Mul(hn::Set(d, 8867), hn::Add(t2, t3));
      put(hn::Add(e, hn::Mul(hn::Set(d, 12540), t3)), 2);
      put(hn::Sub(e, hn::Mul(hn::Set(d, 30274), t2)), 6);

      const auto A = hn::Add(hn::Mul(hn::Set(d, 9102), d07), hn::Mul(hn::Set(d, 13623), d34));
      const auto B = hn::Sub(hn::Mul(hn::Set(d, 13623), d07), hn::Mul(hn::Set(d, 9102), d34));
      const auto C = hn::Add(hn::Mul(hn::Set(d, 3196), d16), hn::Mul(hn::Set(d, 16069), d25));
      const auto D = hn::Sub(hn::Mul(hn::Set(d, 16069), d16), hn::Mul(hn::Set(d, 3196), d25));
      const auto CB = hn::Add(C, B), DA = hn::Add(D, A);
      put(hn::Add(CB, DA), 1);
      put(hn::Sub(CB, DA), 7);
      const auto k23170 = hn::Set(d, 23170);
      put(hn::Mul(hn::ShiftRight<14>(hn::Sub(B, C)), k23170), 3);
      put(hn::Mul(hn::ShiftRight<14>(hn::Sub(A, D)), k23170), 5);
    }

    const hn::Full128<int16_t> d16;
    const hn::Full128<uint8_t> dBytes;
    for (size_t b = 0; b < 2 && b0 + b < nBlocks; ++b, zz += 64) {
      hn::Vec<decltype(dBytes)> row[8];
#pragma GCC unroll 8
      for (size_t r = 0; r < 8; ++r) row[r] = hn::BitCast(dBytes, hn::Load(d16, quantised + 16 * r + 8 * b));
      uint64_t mask = 0;
      // Unrolled, the row tests fold away.
#pragma GCC unroll 8
      for (size_t o = 0; o < 8; ++o) {
        auto z = hn::Zero(dBytes);
#pragma GCC unroll 8
        for (size_t r = 0; r < 8; ++r) {
          if ((kZigzag.Rows[o] >> r) & 1) {
            z = hn::Or(z, hn::TableLookupBytesOr0(row[r], hn::LoadU(dBytes, kZigzag.Shuffle[o][r])));
          }
        }
        const auto coeffs = hn::BitCast(d16, z);
        hn::StoreU(coeffs, d16, zz + 8 * o);
        uint8_t bits = 0;
        hn::StoreMaskBits(d16, hn::Ne(coeffs, hn::Zero(d16)), &bits);
        mask |= uint64_t{bits} << (8 * o);
      }
      masks[b0 + b] = mask;
    }
  }
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace pelorin::pjpeg::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::pjpeg::detail {

HWY_EXPORT(RGBAToYCbCrSimd);
HWY_EXPORT(Downsample2x2Simd);
HWY_EXPORT(FdctQuantSimd);

QuantDivisors MakeDivisors(const std::array<uint8_t, 64>& zigzagQuant) {
  QuantDivisors q;
  for (int i = 0; i < 64; ++i) q.Div[kUnzig[i]] = 8 * static_cast<int32_t>(zigzagQuant[i]);
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      const int32_t div = q.Div[8 * v + u];
      q.Half2[16 * u + v] = q.Half2[16 * u + v + 8] = div >> 1;
      // The float nearest 1/div, moved up when it lies below.
      float recip = 1.0f / static_cast<float>(div);
      if (static_cast<double>(recip) * div < 1.0) recip = std::nextafter(recip, 2.0f);
      q.Recip2[16 * u + v] = q.Recip2[16 * u + v + 8] = recip;
    }
  }
  return q;
}

namespace {

void RGBAToYCbCrDispatch(const uint8_t* rgba, size_t n, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  HWY_DYNAMIC_DISPATCH(RGBAToYCbCrSimd)(rgba, n, y, cb, cr);
}

void Downsample2x2Dispatch(const uint8_t* r0, const uint8_t* r1, size_t n, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(Downsample2x2Simd)(r0, r1, n, out);
}

void FdctQuantDispatch(const uint8_t* src, size_t stride, size_t nBlocks, const QuantDivisors& q, int16_t* zz,
                       uint64_t* masks) {
  HWY_DYNAMIC_DISPATCH(FdctQuantSimd)(src, stride, nBlocks, q, zz, masks);
}

}  // namespace

const Kernels& PlainKernels() {
  static constexpr Kernels k{RGBAToYCbCrPlain, Downsample2x2Plain, FdctQuantPlain};
  return k;
}

const Kernels& SimdKernels() {
  static constexpr Kernels k{RGBAToYCbCrDispatch, Downsample2x2Dispatch, FdctQuantDispatch};
  return k;
}

}  // namespace pelorin::pjpeg::detail
#endif  // HWY_ONCE
