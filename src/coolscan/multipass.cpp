// Several passes of one frame: registration of each pass against the first
// by correlating one-dimensional profiles of log-green (one value per
// column or row), bilinear resampling by the sub-pixel shift, and the
// rounded average.

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/goarith.h"
#include "coolscan/combine.h"
#include "coolscan/sampling.h"

namespace pelorin::coolscan {

namespace {

// ln(v + 1) of every 16-bit sample value, computed once: the same doubles
// std::log gives, without a logarithm per pixel.
const std::vector<double>& logTable() {
  static const std::vector<double> t = [] {
    std::vector<double> v(65536);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::log(static_cast<double>(i) + 1.0);
    return v;
  }();
  return t;
}

// The central difference of a sum; both end entries 0.
std::vector<double> centralDifference(const std::vector<double>& sum) {
  std::vector<double> out(sum.size(), 0.0);
  for (size_t i = 1; i + 1 < sum.size(); ++i) out[i] = sum[i + 1] - sum[i - 1];
  return out;
}

// Both profiles of an image (across, along) in one pass over its pixels;
// each sum is accumulated in the same order as profile's, so the values are
// identical.
struct profiles {
  std::vector<double> across, along;
};
profiles profilesOf(const Image& img) {
  if (img.W <= 0 || img.H <= 0) return {};
  const std::vector<double>& ln = logTable();
  const size_t W = static_cast<size_t>(img.W);
  std::vector<double> cols(W, 0.0), rows(static_cast<size_t>(img.H), 0.0);
  for (size_t y = 0; y < rows.size(); ++y) {
    const uint16_t* row = img.Pix.data() + 3 * W * y;
    double s = 0;
    for (size_t x = 0; x < W; ++x) {
      const double v = ln[row[3 * x + 1]];
      cols[x] += v;
      s += v;
    }
    rows[y] = s;
  }
  return {centralDifference(cols), centralDifference(rows)};
}

Shift registerProfiles(const profiles& ref, const profiles& other, int range) {
  return {profileShift(ref.across, other.across, range), profileShift(ref.along, other.along, range)};
}

}  // namespace

std::vector<double> profile(const Image& img, bool across) {
  profiles p = profilesOf(img);
  return across ? std::move(p.across) : std::move(p.along);
}

double profileShift(std::span<const double> a, std::span<const double> b, int r) {
  // Profiles of different length (images of different size) are compared
  // over their common length, so no index reaches past the shorter one.
  const int64_t n = static_cast<int64_t>(std::min(a.size(), b.size()));
  if (r < 1 || n < 4 * int64_t{r}) return 0;
  std::vector<double> score(2 * static_cast<size_t>(r) + 1, 0.0);
  for (int s = -r; s <= r; ++s) {
    double aa = 0, bb = 0, ab = 0;
    for (int64_t j = r + 1; j <= n - r - 2; ++j) {
      const double x = a[static_cast<size_t>(j)], y = b[static_cast<size_t>(j + s)];
      aa += x * x;
      bb += y * y;
      ab += x * y;
    }
    score[static_cast<size_t>(s + r)] = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
  }
  // A profile without structure (flat, or a steady ramp of the picture)
  // scores the same for every candidate: no shift, not the most negative
  // candidate that would win the tie.
  if (std::all_of(score.begin(), score.end(), [&](double v) { return v == score[0]; })) return 0;
  size_t k = 0;
  for (size_t i = 1; i < score.size(); ++i) {
    if (score[i] > score[k]) k = i;
  }
  double shift = static_cast<double>(static_cast<int>(k) - r);
  if (k > 0 && k < 2 * static_cast<size_t>(r)) {
    const double c = score[k - 1], p = score[k], d = score[k + 1];
    const double e = c - 2 * p + d;
    if (e < 0) shift += 0.5 * (c - d) / e;
  }
  return shift;
}

double sampleShift(std::span<const uint16_t> samples, int W, int H, int stride, int c, double x, double y, double dx,
                   double dy) {
  return bilinear(samples.data(), W, H, stride, c, x + dx, y + dy);
}

Shift Register(const Image& reference, const Image& other, int range) {
  return registerProfiles(profilesOf(reference), profilesOf(other), range);
}

Image AverageShifted(const std::vector<Image>& images, const std::vector<Shift>& shifts) {
  if (images.empty()) return {};
  const Image& first = images[0];
  const int W = first.W, H = first.H;
  if (W <= 0 || H <= 0) return first;
  const size_t N = static_cast<size_t>(W) * static_cast<size_t>(H);
  std::vector<double> acc(3 * N, 0.0);
  std::vector<double> accIR(first.IR.empty() ? 0 : N, 0.0);
  int added = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const Image& img = images[i];
    // Only images of the first one's size can be laid over it.
    if (img.W != W || img.H != H || img.Pix.size() < 3 * N) continue;
    const Shift s = i < shifts.size() ? shifts[i] : Shift{};
    ++added;
    if (s.DX == 0 && s.DY == 0) {
      for (size_t k = 0; k < 3 * N; ++k) acc[k] += img.Pix[k];
    } else {
      addShifted(acc.data(), img.Pix.data(), W, H, 3, s.DX, s.DY);
    }
    if (!accIR.empty() && img.IR.size() >= N) addShifted(accIR.data(), img.IR.data(), W, H, 1, s.DX, s.DY);
  }
  Image out = first;
  const double top = std::ldexp(1.0, first.Bits) - 1;
  const double n = added;
  const auto finish = [&](const std::vector<double>& a, std::vector<uint16_t>& plane) {
    plane.resize(a.size());
    for (size_t k = 0; k < a.size(); ++k) plane[k] = static_cast<uint16_t>(std::min(top, a[k] / n + 0.5));
  };
  finish(acc, out.Pix);
  if (!accIR.empty()) finish(accIR, out.IR);
  return out;
}

std::pair<Image, std::vector<Shift>> Average(const std::vector<Image>& images) {
  std::vector<Shift> shifts(images.size());
  if (images.size() > 1) {
    const profiles ref = profilesOf(images[0]);  // once, not per pass
    for (size_t i = 1; i < images.size(); ++i) shifts[i] = registerProfiles(ref, profilesOf(images[i]), 8);
  }
  return {AverageShifted(images, shifts), shifts};
}

std::pair<Image, std::vector<Shift>> Scanner::ScanPasses(const base::Context& ctx, int passes, const Request& req) {
  if (passes < 2) return {Scan(ctx, req), {}};
  std::vector<Image> images;
  images.reserve(static_cast<size_t>(passes));
  for (int i = 0; i < passes; ++i) {
    Request r = req;
    if (req.Progress) {
      r.Progress = [&req, i, passes](double f) { req.Progress((i + f) / passes); };
    }
    try {
      images.push_back(Scan(ctx, r));
    } catch (const base::Error& e) {
      throw base::Errorf("pass %d of %d: %w", i + 1, passes, e);
    }
  }
  return Average(images);
}

}  // namespace pelorin::coolscan
