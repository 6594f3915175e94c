// The vectorised kernels are compiled once per instruction set (Highway's
// foreach_target re-includes this file); the plain forms and the dispatch
// tables are compiled once, at the end. This file is compiled with -fwrapv:
// the plain transform's int32_t arithmetic wraps as the vector lanes do.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pjpeg/kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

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

uint64_t FdctQuantPlain(const uint8_t* src, size_t stride, const QuantDivisors& q, int16_t* zz) {
  Block b;
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) b[8 * j + i] = src[j * stride + i];
  }
  fdct(b);
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    const int k = kUnzig[i];
    zz[i] = static_cast<int16_t>(divRound(b[k], q.Div[k]));
    mask |= uint64_t{zz[i] != 0} << i;
  }
  return mask;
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
uint64_t FdctQuantSimd(const uint8_t* src, size_t stride, const QuantDivisors& q, int16_t* zz) {
  return FdctQuantPlain(src, stride, q, zz);
}
#else

void RGBAToYCbCrSimd(const uint8_t* HWY_RESTRICT rgba, size_t n, uint8_t* HWY_RESTRICT y, uint8_t* HWY_RESTRICT cb,
                     uint8_t* HWY_RESTRICT cr) {
  const hn::ScalableTag<int32_t> d;
  const hn::Repartition<uint8_t, decltype(d)> dBytes;  // the 4 bytes of each pixel
  const hn::Rebind<uint8_t, decltype(d)> dOut;          // one byte per lane
  const size_t N = hn::Lanes(d);
  const auto byteMask = hn::Set(d, 0xff);
  const auto zero = hn::Zero(d), max = hn::Set(d, 255);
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
    hn::StoreU(hn::DemoteTo(dOut, hn::ShiftRight<16>(Y)), dOut, y + i);
    hn::StoreU(hn::DemoteTo(dOut, hn::Min(hn::Max(hn::ShiftRight<16>(Cb), zero), max)), dOut, cb + i);
    hn::StoreU(hn::DemoteTo(dOut, hn::Min(hn::Max(hn::ShiftRight<16>(Cr), zero), max)), dOut, cr + i);
  }
  for (; i < n; ++i) {
    const uint8_t* p = rgba + 4 * i;
    int32_t Y, Cb, Cr;
    RGBToYCbCr(p[0], p[1], p[2], Y, Cb, Cr);
    y[i] = static_cast<uint8_t>(Y);
    cb[i] = static_cast<uint8_t>(Cb);
    cr[i] = static_cast<uint8_t>(Cr);
  }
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
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>((r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1] + 2) >> 2);
  }
}

// out[8*c + r] = in[8*r + c].
template <class D>
HWY_INLINE void Transpose8x8(D d, const int32_t* HWY_RESTRICT in, int32_t* HWY_RESTRICT out) {
  if constexpr (hn::MaxLanes(d) == 8) {
    const hn::Repartition<int64_t, D> d64;
    using V = hn::Vec<D>;
    V r[8];
    for (int k = 0; k < 8; ++k) r[k] = hn::Load(d, in + 8 * k);
    // Within each 128-bit half: pairs, then quadruples of rows.
    V t[8];
    for (int k = 0; k < 8; k += 2) {
      t[k] = hn::InterleaveLower(d, r[k], r[k + 1]);      // r_k0 r_k+1,0 r_k1 r_k+1,1 | cols 4, 5
      t[k + 1] = hn::InterleaveUpper(d, r[k], r[k + 1]);  // cols 2, 3 | cols 6, 7
    }
    V u[8];
    for (int k = 0; k < 8; k += 4) {
      const auto a = hn::BitCast(d64, t[k]), b = hn::BitCast(d64, t[k + 2]);
      const auto c = hn::BitCast(d64, t[k + 1]), e = hn::BitCast(d64, t[k + 3]);
      u[k] = hn::BitCast(d, hn::InterleaveLower(d64, a, b));      // col 0 | col 4 of rows k..k+3
      u[k + 1] = hn::BitCast(d, hn::InterleaveUpper(d64, a, b));  // col 1 | col 5
      u[k + 2] = hn::BitCast(d, hn::InterleaveLower(d64, c, e));  // col 2 | col 6
      u[k + 3] = hn::BitCast(d, hn::InterleaveUpper(d64, c, e));  // col 3 | col 7
    }
    for (int c = 0; c < 4; ++c) {
      hn::Store(hn::ConcatLowerLower(d, u[4 + c], u[c]), d, out + 8 * c);
      hn::Store(hn::ConcatUpperUpper(d, u[4 + c], u[c]), d, out + 8 * (c + 4));
    }
  } else if constexpr (hn::MaxLanes(d) == 4) {
    const hn::Repartition<int64_t, D> d64;
    for (int R = 0; R < 8; R += 4) {
      for (int C = 0; C < 8; C += 4) {
        const int32_t* src = in + 8 * R + C;
        const auto r0 = hn::Load(d, src), r1 = hn::Load(d, src + 8);
        const auto r2 = hn::Load(d, src + 16), r3 = hn::Load(d, src + 24);
        const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, r0, r1));
        const auto t1 = hn::BitCast(d64, hn::InterleaveUpper(d, r0, r1));
        const auto t2 = hn::BitCast(d64, hn::InterleaveLower(d, r2, r3));
        const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, r2, r3));
        int32_t* dst = out + 8 * C + R;
        hn::Store(hn::BitCast(d, hn::InterleaveLower(d64, t0, t2)), d, dst);
        hn::Store(hn::BitCast(d, hn::InterleaveUpper(d64, t0, t2)), d, dst + 8);
        hn::Store(hn::BitCast(d, hn::InterleaveLower(d64, t1, t3)), d, dst + 16);
        hn::Store(hn::BitCast(d, hn::InterleaveUpper(d64, t1, t3)), d, dst + 24);
      }
    }
  } else {
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) out[8 * c + r] = in[8 * r + c];
    }
  }
}

// The transposed position of each zig-zag index: natural (u, v) = 8*v + u
// lives at 8*u + v after the vectorised transform.
constexpr std::array<uint8_t, 64> kZigzagFromTransposed = [] {
  std::array<uint8_t, 64> t{};
  for (int i = 0; i < 64; ++i) t[i] = static_cast<uint8_t>((kUnzig[i] % 8) * 8 + kUnzig[i] / 8);
  return t;
}();

// The same arithmetic as pjpeg::fdct: the column pass over lanes that are
// columns, then (after a transpose) the row pass over lanes that are rows.
uint64_t FdctQuantSimd(const uint8_t* HWY_RESTRICT src, size_t stride, const QuantDivisors& q,
                       int16_t* HWY_RESTRICT zz) {
  const hn::CappedTag<int32_t, 8> d;
  const hn::Rebind<uint8_t, decltype(d)> d8;
  const hn::Rebind<float, decltype(d)> df;
  const size_t N = hn::Lanes(d);
  HWY_ALIGN int32_t cols[64];
  HWY_ALIGN int32_t rows[64];

  for (size_t c = 0; c < 8; c += N) {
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
    hn::Store(hn::ShiftLeft<18>(hn::Sub(t0, t1)), d, cols + 32 + c);

    const auto e = hn::Mul(hn::Set(d, 141871), hn::Add(t2, t3));
    hn::Store(hn::Add(e, hn::Mul(hn::Set(d, 200637), t3)), d, cols + 16 + c);
    hn::Store(hn::Sub(e, hn::Mul(hn::Set(d, 484379), t2)), d, cols + 48 + c);

    const auto p = hn::Mul(hn::Set(d, 217965), hn::Add(d07, d34));
    const auto A = hn::Sub(p, hn::Mul(hn::Set(d, 72326), d07));
    const auto B = hn::Sub(p, hn::Mul(hn::Set(d, 363604), d34));
    const auto qq = hn::Mul(hn::Set(d, 257107), hn::Add(d16, d25));
    const auto C = hn::Sub(qq, hn::Mul(hn::Set(d, 205965), d16));
    const auto D = hn::Sub(qq, hn::Mul(hn::Set(d, 308249), d25));
    hn::Store(hn::Add(hn::Add(C, B), hn::Add(D, A)), d, cols + 8 + c);
    hn::Store(hn::Sub(hn::Add(C, B), hn::Add(D, A)), d, cols + 56 + c);
    hn::Store(hn::Mul(hn::ShiftRight<12>(hn::Sub(B, C)), hn::Set(d, 5793)), d, cols + 24 + c);
    hn::Store(hn::Mul(hn::ShiftRight<12>(hn::Sub(A, D)), hn::Set(d, 5793)), d, cols + 40 + c);
  }

  Transpose8x8(d, cols, rows);

  // Quantises coefficient vector a whose lanes sit at p..p+N of the
  // transposed layout. The float quotient is within one of the true one; the
  // remainder check makes it exact.
  auto quantise = [&](hn::Vec<decltype(d)> a, size_t p) {
    const auto div = hn::Load(d, q.DivT.data() + p);
    const auto sign = hn::ShiftRight<31>(a);  // 0 or -1
    const auto num = hn::Add(hn::Sub(hn::Xor(a, sign), sign), hn::Load(d, q.HalfT.data() + p));
    auto quo = hn::ConvertTo(d, hn::Mul(hn::ConvertTo(df, num), hn::Load(df, q.RecipT.data() + p)));
    const auto rem = hn::Sub(num, hn::Mul(quo, div));
    quo = hn::IfThenElse(hn::Lt(rem, hn::Zero(d)), hn::Sub(quo, hn::Set(d, 1)), quo);
    quo = hn::IfThenElse(hn::Lt(rem, div), quo, hn::Add(quo, hn::Set(d, 1)));
    return hn::Sub(hn::Xor(quo, sign), sign);
  };

  const auto half = hn::Set(d, 131072);  // 2^17, rounding for the final >> 18
  for (size_t c = 0; c < 8; c += N) {
    const auto x0 = hn::Load(d, rows + c), x1 = hn::Load(d, rows + 8 + c);
    const auto x2 = hn::Load(d, rows + 16 + c), x3 = hn::Load(d, rows + 24 + c);
    const auto x4 = hn::Load(d, rows + 32 + c), x5 = hn::Load(d, rows + 40 + c);
    const auto x6 = hn::Load(d, rows + 48 + c), x7 = hn::Load(d, rows + 56 + c);
    const auto s07 = hn::Add(x0, x7), s16 = hn::Add(x1, x6);
    const auto s25 = hn::Add(x2, x5), s34 = hn::Add(x3, x4);
    const auto d07 = hn::ShiftRight<14>(hn::Sub(x0, x7)), d16 = hn::ShiftRight<14>(hn::Sub(x1, x6));
    const auto d25 = hn::ShiftRight<14>(hn::Sub(x2, x5)), d34 = hn::ShiftRight<14>(hn::Sub(x3, x4));
    const auto t0 = hn::Add(s07, s34), t1 = hn::Add(s16, s25);
    const auto t3 = hn::ShiftRight<14>(hn::Sub(s07, s34)), t2 = hn::ShiftRight<14>(hn::Sub(s16, s25));

    hn::Store(quantise(hn::ShiftRight<18>(hn::Add(hn::Add(t0, t1), half)), c), d, cols + c);
    hn::Store(quantise(hn::ShiftRight<18>(hn::Add(hn::Sub(t0, t1), half)), 32 + c), d, cols + 32 + c);
    const auto e = hn::Mul(hn::Set(d, 8867), hn::Add(t2, t3));
    hn::Store(quantise(hn::ShiftRight<18>(hn::Add(hn::Add(e, hn::Mul(hn::Set(d, 12540), t3)), half)), 16 + c), d,
              cols + 16 + c);
    hn::Store(quantise(hn::ShiftRight<18>(hn::Add(hn::Sub(e, hn::Mul(hn::Set(d, 30274), t2)), half)), 48 + c), d,
              cols + 48 + c);

    const auto A = hn::Add(hn::Mul(hn::Set(d, 9102), d07), hn::Mul(hn::Set(d, 13623), d34));
    const auto B = hn::Sub(hn::Mul(hn::Set(d, 13623), d07), hn::Mul(hn::Set(d, 9102), d34));
    const auto C = hn::Add(hn::Mul(hn::Set(d, 3196), d16), hn::Mul(hn::Set(d, 16069), d25));
    const auto D = hn::Sub(hn::Mul(hn::Set(d, 16069), d16), hn::Mul(hn::Set(d, 3196), d25));
    const auto CB = hn::Add(C, B), DA = hn::Add(D, A);
    hn::Store(quantise(hn::ShiftRight<18>(hn::Add(hn::Add(CB, DA), half)), 8 + c), d, cols + 8 + c);
    hn::Store(quantise(hn::ShiftRight<18>(hn::Add(hn::Sub(CB, DA), half)), 56 + c), d, cols + 56 + c);
    const auto k23170 = hn::Set(d, 23170);
    hn::Store(quantise(hn::ShiftRight<18>(hn::Add(hn::Mul(hn::ShiftRight<14>(hn::Sub(B, C)), k23170), half)), 24 + c),
              d, cols + 24 + c);
    hn::Store(quantise(hn::ShiftRight<18>(hn::Add(hn::Mul(hn::ShiftRight<14>(hn::Sub(A, D)), k23170), half)), 40 + c),
              d, cols + 40 + c);
  }

  // Quantised coefficients of 8-bit samples fit in 16 bits.
  for (int i = 0; i < 64; ++i) zz[i] = static_cast<int16_t>(cols[kZigzagFromTransposed[i]]);

  const hn::ScalableTag<int16_t> d16;
  const size_t N16 = hn::Lanes(d16);
  uint64_t mask = 0;
  if (N16 >= 8) {
    uint8_t bits[8];
    for (size_t i = 0; i < 64; i += N16) {
      hn::StoreMaskBits(d16, hn::Ne(hn::LoadU(d16, zz + i), hn::Zero(d16)), bits + i / 8);
    }
    for (int k = 0; k < 8; ++k) mask |= uint64_t{bits[k]} << (8 * k);
  } else {
    for (int i = 0; i < 64; ++i) mask |= uint64_t{zz[i] != 0} << i;
  }
  return mask;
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
      q.DivT[8 * u + v] = div;
      q.HalfT[8 * u + v] = div >> 1;
      q.RecipT[8 * u + v] = 1.0f / static_cast<float>(div);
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

uint64_t FdctQuantDispatch(const uint8_t* src, size_t stride, const QuantDivisors& q, int16_t* zz) {
  return HWY_DYNAMIC_DISPATCH(FdctQuantSimd)(src, stride, q, zz);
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
