// Profiles against Lensfun's own interpolation (liblensfun-dev with the
// database of liblensfun-data-v1): at every calibrated focal length,
// aperture and distance of every lens, the record's distortion, TCA and
// vignetting must equal what Lensfun interpolates there. Only calibration
// points are compared: between rows the two interpolate differently
// (Lensfun fits splines, the record blends linearly).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/format.h"
#include "lensdb/lensdb.h"
#include "lensdb/testing/realdb.h"

#ifdef PELORIN_HAVE_LENSFUN
#include <lensfun/lensfun.h>
#endif

namespace pelorin::lensdb {
namespace {

#ifdef PELORIN_HAVE_LENSFUN

// The default text of a multi-language string: its first part (the variant
// without a language), whatever the locale (lf_mlstr_get follows it).
std::string text(const lfMLstr s) { return s != nullptr ? std::string(base::TrimSpace(s)) : ""; }

// Lensfun keeps crop factors as float; lenses are matched by their default
// maker and model texts and that crop.
std::multimap<std::string, const lfLens*> lensfunByID(const lfDatabase& db) {
  std::multimap<std::string, const lfLens*> out;
  const lfLens* const* all = db.GetLenses();
  for (int i = 0; all != nullptr && all[i] != nullptr; ++i) {
    const lfLens* l = all[i];
    out.emplace(text(l->Maker) + "|" + text(l->Model) + "|" + base::Sprintf("%v", l->CropFactor), l);
  }
  return out;
}

// Our distortion in the ptlens form (a, b, c): Lensfun's poly3 k1 is
// ptlens b.
std::array<double, 4> lensfunDist(const lfLensCalibDistortion& d) {
  switch (d.Model) {
    case LF_DIST_MODEL_POLY3:
      return {3, 0, d.Terms[0], 0};
    case LF_DIST_MODEL_POLY5:
      return {2, d.Terms[0], d.Terms[1], 0};
    case LF_DIST_MODEL_PTLENS:
      return {3, d.Terms[0], d.Terms[1], d.Terms[2]};
    default:
      return {0, 0, 0, 0};
  }
}

std::array<double, 4> oursDist(const neg::Lens& r) {
  if (r.DistModel == "poly5") return {2, r.Dist[0], r.Dist[1], 0};
  if (r.DistModel == "ptlens") return {3, r.Dist[0], r.Dist[1], r.Dist[2]};
  if (r.DistModel == "poly3") return {3, 0, r.Dist[0], 0};
  return {0, 0, 0, 0};
}

// Lensfun keeps linear TCA as kr, kb and poly3 as vr, vb, cr, cb, br, bb.
std::array<double, 6> lensfunTCA(const lfLensCalibTCA& t) {
  if (t.Model == LF_TCA_MODEL_LINEAR) return {t.Terms[0], 0, 0, t.Terms[1], 0, 0};
  return {t.Terms[0], t.Terms[2], t.Terms[4], t.Terms[1], t.Terms[3], t.Terms[5]};
}

// Lensfun's numbers are floats: equal within float rounding.
bool near(double a, double b) { return std::abs(a - b) <= 2e-7 * std::max(1.0, std::abs(b)); }

template <size_t N>
bool near(const std::array<double, N>& a, const std::array<double, N>& b) {
  for (size_t i = 0; i < N; ++i) {
    if (!near(a[i], b[i])) return false;
  }
  return true;
}

template <size_t N>
std::string str(const std::array<double, N>& a) {
  std::string s;
  for (double v : a) s += base::Sprintf(" %v", v);
  return s;
}

TEST(Lensfun, ProfilesMatchAtCalibrationPoints) {
  const auto files = testing::DebianFiles();
  if (files.empty()) GTEST_SKIP() << "the Lensfun database (liblensfun-data-v1) is not installed";
  lfDatabase lf;
  ASSERT_EQ(lf.Load(), LF_NO_ERROR);
  const auto byID = lensfunByID(lf);
  const DB db = testing::LoadFiles(files);

  size_t mixedLenses = 0, lenses = 0, distPoints = 0, tcaPoints = 0, vigPoints = 0, ambiguous = 0, unmatched = 0,
         repeated = 0;
  for (const auto& lp : db.Lenses) {
    const Lens& l = *lp;
    if (!l.HasDist && !l.HasTCA && !l.HasVig) continue;
    const std::string key = l.Maker + "|" + l.Model + "|" + base::Sprintf("%v", float(l.Crop));
    const auto [first, last] = byID.equal_range(key);
    if (first == last) {
      ++unmatched;
      if (std::getenv("LENSDB_SHOW")) std::printf("unmatched %s\n", key.c_str());
      continue;
    }
    if (std::next(first) != last) {
      ++ambiguous;  // Lensfun keeps both of two equal ids; we keep the first
      continue;
    }
    const lfLens& f = *first->second;
    ++lenses;

    // Rows repeated at one focal length: Lensfun keeps the last, we the
    // first; such points are left out.
    auto repeats = [](const auto& rows, double focal) {
      int n = 0;
      for (const auto& r : rows) n += r.focal == focal;
      return n > 1;
    };
    // Lensfun refuses to interpolate between rows of different models
    // ("has multiple distortion models defined"); such lenses are left out.
    bool mixed = false;
    for (const auto& row : l.dist) mixed |= row.model != l.dist.front().model;
    if (mixed) ++mixedLenses;
    for (const auto& row : l.dist) {
      if (mixed) break;
      if (repeats(l.dist, row.focal)) {
        ++repeated;
        continue;
      }
      lfLensCalibDistortion d{};
      ASSERT_TRUE(f.InterpolateDistortion(float(row.focal), d)) << l.ID << " at " << row.focal;
      const auto want = lensfunDist(d);
      const auto got = oursDist(l.Profile(row.focal, 0));
      EXPECT_TRUE(near(got, want)) << l.ID << " distortion at " << row.focal << ": ours" << str(got) << " Lensfun"
                                   << str(want);
      ++distPoints;
    }
    for (const auto& row : l.tca) {
      if (repeats(l.tca, row.focal)) {
        ++repeated;
        continue;
      }
      lfLensCalibTCA t{};
      ASSERT_TRUE(f.InterpolateTCA(float(row.focal), t)) << l.ID << " at " << row.focal;
      const auto want = lensfunTCA(t);
      const auto got = *l.Profile(row.focal, 0).TCA;
      EXPECT_TRUE(near(got, want)) << l.ID << " TCA at " << row.focal << ": ours" << str(got) << " Lensfun"
                                   << str(want);
      ++tcaPoints;
    }
    // Per focal length and aperture the record reads the row of the
    // greatest distance; Lensfun is asked at that distance.
    std::map<std::pair<double, double>, const vigRow*> kept;
    for (const auto& row : l.vig) {
      const vigRow*& k = kept[{row.focal, row.aperture}];
      if (k == nullptr || row.distance > k->distance) k = &row;
    }
    for (const auto& [fa, row] : kept) {
      int same = 0;
      for (const auto& r : l.vig)
        same += r.focal == row->focal && r.aperture == row->aperture && r.distance == row->distance;
      if (same > 1) {
        ++repeated;
        continue;
      }
      lfLensCalibVignetting v{};
      ASSERT_TRUE(f.InterpolateVignetting(float(row->focal), float(row->aperture), float(row->distance), v))
          << l.ID << " at " << row->focal << " f/" << row->aperture;
      const std::array<double, 3> want{v.Terms[0], v.Terms[1], v.Terms[2]};
      const auto got = *l.Profile(row->focal, row->aperture).Vig;
      EXPECT_TRUE(near(got, want)) << l.ID << " vignetting at " << row->focal << " f/" << row->aperture << " "
                                   << row->distance << " m: ours" << str(got) << " Lensfun" << str(want);
      ++vigPoints;
    }
  }
  std::printf(
      "lensfun: %zu lenses, %zu distortion, %zu TCA, %zu vignetting points; %zu ambiguous, %zu unmatched, "
      "%zu repeated rows left out, %zu lenses of mixed distortion models\n",
      lenses, distPoints, tcaPoints, vigPoints, ambiguous, unmatched, repeated, mixedLenses);
  EXPECT_GT(lenses, 500u);
  EXPECT_GT(distPoints, 2000u);
  EXPECT_GT(tcaPoints, 500u);
  EXPECT_GT(vigPoints, 2000u);
}

#else

TEST(Lensfun, ProfilesMatchAtCalibrationPoints) {
  GTEST_SKIP() << "Lensfun comparisons need liblensfun-dev; not built";
}

#endif

}  // namespace
}  // namespace pelorin::lensdb
