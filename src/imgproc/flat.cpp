/*
 * Builds a small grid of gains from a capture of the light source, divides pictures by it, and
 * stores and reloads it with the facts of that capture. BuildFlat shrinks, blurs and normalises
 * the capture; Apply interpolates the result at each pixel. Save and parseFlat are a matched pair
 * for the binary grid, while the light levels travel separately in LightInfo's JSON. Building and
 * parsing both raise low gains to kMinGain, which is what lets Apply divide without testing for
 * zero.
 */
#include "imgproc/flat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/bytes.h"
#include "base/file.h"
#include "base/goarith.h"
#include "base/json.h"

namespace pelorin::imgproc {

namespace {

constexpr int kGridW = 96;
// Limits how far a picture can be brightened: dividing by 0.05 multiplies a sample by 20.
constexpr float kMinGain = 0.05f;

// Ascending order with NaN first, the order Go's sort.Float64s gives; a
// plain < is not a strict weak order once NaN is present.
bool lessNaNFirst(double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); }

}  // namespace

// Writes into a second buffer, since later cells still need the unblurred neighbours. Clamping
// repeats the border, so at (0, 0) the corner sample enters the sum four times.
RGBPtr boxBlur3(const RGB& p) {
  auto out = NewRGBUninit(p.W, p.H);
  for (int y = 0; y < p.H; ++y) {
    for (int x = 0; x < p.W; ++x) {
      float* o = out->Pix.data() + (static_cast<size_t>(y) * p.W + x) * 3;
      for (int c = 0; c < 3; ++c) {
        float sum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          const int yy = std::clamp(y + dy, 0, p.H - 1);
          for (int dx = -1; dx <= 1; ++dx) {
            const int xx = std::clamp(x + dx, 0, p.W - 1);
            sum += p.Pix[(static_cast<size_t>(yy) * p.W + xx) * 3 + c];
          }
        }
        o[c] = sum / 9;
      }
    }
  }
  return out;
}

std::shared_ptr<Flat> BuildFlat(const RGB& p) {
  // A 6000 x 4000 capture gives 96 * 4000 / 6000 = 64 rows. A very wide one could round to 0 or 1,
  // hence the minimum of 2.
  const int gh = std::max(2, base::SafeInt32(base::RoundHalfAway(static_cast<double>(kGridW) * p.H / p.W)));
  auto grid = p.Resize(kGridW, gh);
  // Each pass reaches one cell further, so after three a cell mixes the 7 x 7 cells around it, the
  // nearest weighing most.
  for (int i = 0; i < 3; ++i) grid = boxBlur3(*grid);
  auto f = std::make_shared<Flat>();
  f->GW = kGridW;
  f->GH = gh;
  f->Gain = std::move(grid->Pix);
  const size_t k = static_cast<size_t>(kGridW) * static_cast<size_t>(gh);
  std::vector<double> vals(k);
  for (int c = 0; c < 3; ++c) {
    // Sorting works on a copy because Gain must keep its grid order.
    for (size_t i = 0; i < k; ++i) vals[i] = f->Gain[i * 3 + c];
    std::sort(vals.begin(), vals.end(), lessNaNFirst);
    // With 96 x 64 = 6144 cells this is index 6082, so 61 cells lie at or above it and may end
    // with a gain over 1.
    double p99 = vals[k * 99 / 100];
    // The negated test also catches NaN. A black channel is divided by 1, and since 1 is not below
    // 0.97 its Light stays 0.
    if (!(p99 > 0)) p99 = 1;
    if (p99 < 0.97) f->Light[c] = static_cast<float>(p99);
    const float d = static_cast<float>(p99);
    for (size_t i = 0; i < k; ++i) {
      float& g = f->Gain[i * 3 + c];
      g = g / d;
      if (g < kMinGain) g = kMinGain;
    }
  }
  return f;
}

void Flat::Apply(RGB& p) const {
  // Also keeps the two ratios below from dividing by zero.
  if (p.W < 1 || p.H < 1) return;
  const double rx = static_cast<double>(GW) / p.W;
  const double ry = static_cast<double>(GH) / p.H;
  // The grid position of a pixel depends on x and y separately, so each
  // column's neighbours and weight are worked out once.
  std::vector<detail::Lerp> cols(static_cast<size_t>(p.W));
  for (int x = 0; x < p.W; ++x) cols[static_cast<size_t>(x)] = detail::bilinearAxis((x + 0.5) * rx, GW);
  const float* g = Gain.data();
  const size_t gw = static_cast<size_t>(GW);
  // Workers get separate rows and only read cols and Gain, so they need no lock.
  ParallelRows(p.H, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const detail::Lerp ly = detail::bilinearAxis((y + 0.5) * ry, GH);
      const float* r0 = g + static_cast<size_t>(ly.a) * gw * 3;
      const float* r1 = g + static_cast<size_t>(ly.b) * gw * 3;
      float* o = p.Pix.data() + static_cast<size_t>(y) * p.W * 3;
      for (int x = 0; x < p.W; ++x, o += 3) {
        const detail::Lerp& lx = cols[static_cast<size_t>(x)];
        const size_t a = static_cast<size_t>(lx.a) * 3, b = static_cast<size_t>(lx.b) * 3;
        const auto v = detail::blend3(r0 + a, r0 + b, r1 + a, r1 + b, lx.t, ly.t);
        o[0] /= v[0];
        o[1] /= v[1];
        o[2] /= v[2];
      }
    }
  });
}

void Apply(const Flat* f, RGB& p) {
  if (f != nullptr) f->Apply(p);
}

void Flat::Save(const std::string& path) const {
  std::string b;
  b.reserve(8 + Gain.size() * 4);
  base::PutLE32(b, static_cast<uint32_t>(GW));
  base::PutLE32(b, static_cast<uint32_t>(GH));
  // Copying the bit pattern makes the round trip exact for gains at or above the floor.
  for (float g : Gain) base::PutLE32(b, std::bit_cast<uint32_t>(g));
  base::WriteFileAtomic(path, b, 0644);
}

std::shared_ptr<Flat> parseFlat(std::string_view bytes) {
  base::ByteReader r(bytes.data(), bytes.size(), base::Endian::Little);
  if (r.Size() < 8) throw base::Error("flat: short file");
  const uint64_t gw = r.U32();
  const uint64_t gh = r.U32();
  // 12 bytes per cell; u32 sides can overflow even 64 bits here.
  uint64_t want = 0;
  // The product of two 32-bit sides fits in 64 bits; only the factor 12 and the header's 8 can
  // overflow. Requiring an exact size before the resize keeps the allocation within what the input
  // really holds.
  if (gw == 0 || gh == 0 || __builtin_mul_overflow(gw * gh, uint64_t{12}, &want) ||
      __builtin_add_overflow(want, uint64_t{8}, &want) || want != r.Size()) {
    throw base::Error("flat: size mismatch");
  }
  auto f = std::make_shared<Flat>();
  f->GW = static_cast<int>(gw);
  f->GH = static_cast<int>(gh);
  f->Gain.resize(gw * gh * 3);
  for (float& g : f->Gain) {
    g = r.F32();
    // A damaged or foreign file must not turn pictures into Inf or NaN.
    if (!std::isfinite(g) || g < kMinGain) g = kMinGain;
  }
  return f;
}

std::shared_ptr<Flat> LoadFlat(const std::string& path) { return parseFlat(base::ReadFile(path)); }

const base::json::Record<LightInfo>& LightInfo::JSONRecord() {
  namespace json = base::json;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const json::Record<LightInfo> r("LightInfo", {
      json::Field("light", &LightInfo::Light),
      json::Field("exposure", &LightInfo::Exposure),
      json::Field("raw", &LightInfo::Raw),
  });
  return r;
}

void LightInfo::Save(const std::string& path) const {
  base::WriteFileAtomic(path, base::json::Marshal(*this), 0644);
}

std::pair<LightInfo, std::optional<base::Error>> LoadLight(const std::string& path) {
  // Declared outside the try block so that fields filled before a parse error are still returned.
  LightInfo li;
  try {
    const std::string text = base::ReadFile(path);
    base::json::UnmarshalAll(text, li);
  } catch (const base::Error& e) {
    return {li, e};
  }
  return {li, std::nullopt};
}

double RelExposure(const Meta* m) {
  // Negated comparisons make a NaN time or aperture give 0 too. ISO 100, 0.01 s and f-number 4
  // give 100 * 0.01 / 16 = 0.0625.
  if (m == nullptr || !(m->ExposureSec > 0) || m->ISO < 1 || !(m->FNumber > 0)) return 0;
  return static_cast<double>(m->ISO) * m->ExposureSec / (m->FNumber * m->FNumber);
}

}  // namespace pelorin::imgproc
