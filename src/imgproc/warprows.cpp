// The turned and scaled crop's bilinear sampling (RotateCropRows) over a
// whole output row, vectorised. Compiled once per Highway target
// (foreach_target includes this file again for each); the part under
// HWY_ONCE is compiled once.
//
// Exactness. The positions are the scalar path's double operations in the
// same order, multiply and add kept apart, so every lane holds the scalar
// position's bits; edge clamping, flooring and the fraction's rounding to
// float are exact operations too. The blend is the scalar path's float
// arithmetic in float lanes. So every target gives RGB::Bilinear's bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/warprows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "imgproc/warprows.h"

HWY_BEFORE_NAMESPACE();
namespace pelorin::imgproc {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D64 = hn::ScalableTag<double>;
using D32 = hn::Rebind<float, D64>;
using DI32 = hn::Rebind<int32_t, D64>;
using V = hn::Vec<D64>;

// detail::bilinearAxis for a lane of positions v on an axis of n pixels:
// the lower neighbour a, the upper b and the weight t of b.
HWY_INLINE void Axis(V v, int n, hn::Vec<DI32>& a, hn::Vec<DI32>& b, hn::Vec<D32>& t) {
  const D64 d;
  const D32 f;
  const DI32 di;
  V s = hn::Sub(v, hn::Set(d, 0.5));
  // NaN counts as position 0 (shifted: -0.5); the rest is clamped to
  // [-1, n], where both neighbours of a sample stay on the edge pixel.
  s = hn::IfThenElse(hn::IsNaN(s), hn::Set(d, -0.5), s);
  s = hn::Min(hn::Max(s, hn::Set(d, -1.0)), hn::Set(d, static_cast<double>(n)));
  const V fl = hn::Floor(s);
  t = hn::DemoteTo(f, hn::Sub(s, fl));
  const hn::Vec<DI32> i0 = hn::DemoteTo(di, fl);
  const hn::Vec<DI32> last = hn::Set(di, n - 1);
  const hn::Vec<DI32> zero = hn::Zero(di);
  a = hn::Min(hn::Max(i0, zero), last);
  b = hn::Min(hn::Max(hn::Add(i0, hn::Set(di, 1)), zero), last);
}

// Pixels x0 .. x0 + count - 1 of one output row (count a multiple of the
// lane count), written to o.
void RotateRow(const detail::TurnedCrop& g, const float* pix, int w, int h, double dy, int x0, int count, float* o) {
  const D64 d;
  const D32 f;
  const DI32 di;
  const size_t N = hn::Lanes(d);
  const V s = hn::Set(d, g.S);
  const V ox = hn::Set(d, g.OX);
  const V hw = hn::Set(d, g.HW);
  const V hh = hn::Set(d, g.HH);
  const V c = hn::Set(d, g.C);
  const V n = hn::Set(d, g.N);
  const V dyn = hn::Set(d, dy * g.N);
  const V dyc = hn::Set(d, dy * g.C);
  const V half = hn::Set(d, 0.5);
  const V step = hn::Set(d, static_cast<double>(N));
  V x = hn::Add(hn::Iota(d, 0.0), hn::Set(d, static_cast<double>(x0)));
  const hn::Vec<DI32> three = hn::Set(di, 3);
  const hn::Vec<DI32> stride = hn::Set(di, 3 * w);
  for (int done = 0; done < count; done += static_cast<int>(N), x = hn::Add(x, step), o += 3 * N) {
    const V dx = hn::Sub(hn::Add(hn::Div(hn::Add(x, half), s), ox), hw);
    const V px = hn::Sub(hn::Add(hw, hn::Mul(dx, c)), dyn);
    const V py = hn::Add(hn::Add(hh, hn::Mul(dx, n)), dyc);
    hn::Vec<DI32> xa, xb, ya, yb;
    hn::Vec<D32> tx, ty;
    Axis(px, w, xa, xb, tx);
    Axis(py, h, ya, yb, ty);
    const hn::Vec<DI32> ra = hn::Mul(ya, stride);
    const hn::Vec<DI32> rb = hn::Mul(yb, stride);
    const hn::Vec<DI32> ca = hn::Mul(xa, three);
    const hn::Vec<DI32> cb = hn::Mul(xb, three);
    const hn::Vec<DI32> i00 = hn::Add(ra, ca);
    const hn::Vec<DI32> i10 = hn::Add(ra, cb);
    const hn::Vec<DI32> i01 = hn::Add(rb, ca);
    const hn::Vec<DI32> i11 = hn::Add(rb, cb);
    hn::Vec<D32> out[3];
    for (int k = 0; k < 3; ++k) {
      const float* p = pix + k;
      const hn::Vec<D32> p00 = hn::GatherIndex(f, p, i00);
      const hn::Vec<D32> p10 = hn::GatherIndex(f, p, i10);
      const hn::Vec<D32> p01 = hn::GatherIndex(f, p, i01);
      const hn::Vec<D32> p11 = hn::GatherIndex(f, p, i11);
      const hn::Vec<D32> top = hn::Add(p00, hn::Mul(hn::Sub(p10, p00), tx));
      const hn::Vec<D32> bottom = hn::Add(p01, hn::Mul(hn::Sub(p11, p01), tx));
      out[k] = hn::Add(top, hn::Mul(hn::Sub(bottom, top), ty));
    }
    hn::StoreInterleaved3(out[0], out[1], out[2], f, o);
  }
}

size_t Lanes() { return hn::Lanes(D64()); }

}  // namespace HWY_NAMESPACE
}  // namespace pelorin::imgproc
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc::detail {

HWY_EXPORT(RotateRow);
HWY_EXPORT(Lanes);

void TurnedCrop::Row(const RGB& src, int y, float* o) const {
  const double dy = (y + 0.5) / S + OY - HH;
  int vectorised = 0;
  // Sample offsets must fit the gathers' 32-bit indexes.
  const int64_t samples = static_cast<int64_t>(src.W) * src.H * 3;
  if (src.W >= 1 && src.H >= 1 && samples < (int64_t{1} << 31)) {
    const int lanes = static_cast<int>(HWY_DYNAMIC_DISPATCH(Lanes)());
    vectorised = OutW / lanes * lanes;
    HWY_DYNAMIC_DISPATCH(RotateRow)(*this, src.Pix.data(), src.W, src.H, dy, 0, vectorised, o);
  }
  o += static_cast<size_t>(vectorised) * 3;
  for (int x = vectorised; x < OutW; ++x, o += 3) {
    const double dx = (x + 0.5) / S + OX - HW;
    const auto v = src.Bilinear(HW + dx * C - dy * N, HH + dx * N + dy * C);
    o[0] = v[0];
    o[1] = v[1];
    o[2] = v[2];
  }
}

}  // namespace pelorin::imgproc::detail
#endif  // HWY_ONCE
