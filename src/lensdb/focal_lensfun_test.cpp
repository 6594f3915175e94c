// The focal-length estimate on pictures that Lensfun's modifier made: a
// straight-line grid drawn by ImageMagick is put through a real zoom's
// distortion at a chosen focal length (lfModifier in reverse mode simulates
// the lens), and the estimate, with candidates profiled by the database at
// 1.03x steps, must hold that focal length in its range and land within
// one step of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/testing/testutil.h"
#include "lensdb/lensdb.h"
#include "lensdb/testing/realdb.h"
#include "neg/focal.h"

#ifdef PELORIN_HAVE_LENSFUN
#include <lensfun/lensfun.h>
#endif

namespace pelorin::lensdb {
namespace {

#ifdef PELORIN_HAVE_LENSFUN

// The lens service's candidates: the shortest focal length, then 1.03
// times the previous, the last clamped to the longest.
std::vector<neg::FocalCandidate> candidatesOf(const Lens& l) {
  std::vector<neg::FocalCandidate> out;
  for (double f = l.FocalMin;; f *= 1.03) {
    const double at = std::min(f, l.FocalMax);
    out.push_back({at, l.Profile(at, 0)});
    if (at >= l.FocalMax) break;
  }
  return out;
}

// The scene: black lines 4 pixels wide on white, drawn by ImageMagick and
// held as linear light, on a canvas a quarter of the frame larger on every
// side, so that a barrel-distorted capture still finds scene at its
// corners. The lines lie at many distances from the centre, so that no two
// distortion curves straighten all of them alike, and they do not cross (a
// crossing would cut an edge chain): the vertical ones span the middle rows,
// the horizontal ones lie above and below those.
struct scene {
  imgproc::RGBPtr pic;
  double ox = 0, oy = 0;  // the frame's origin on the canvas
};

scene drawScene(int w, int h) {
  testutil::TempDir dir;
  const int ox = w / 4, oy = h / 4, cw = w + 2 * ox, ch = h + 2 * oy;
  std::string draw;
  for (const double f : {0.04, 0.1, 0.17, 0.25, 0.33, 0.67, 0.75, 0.83, 0.9, 0.96}) {
    const int x = ox + int(f * w);
    draw += base::Sprintf(" -draw 'line %d,%d %d,%d'", x, oy + int(0.22 * h), x, oy + int(0.78 * h));
  }
  for (const double f : {0.04, 0.1, 0.17, 0.83, 0.9, 0.96}) {
    const int y = oy + int(f * h);
    draw += base::Sprintf(" -draw 'line %d,%d %d,%d'", ox + int(0.2 * w), y, ox + int(0.8 * w), y);
  }
  const std::string raw = dir / "scene.rgb";
  const std::string cmd =
      base::Sprintf("convert -size %dx%d xc:white -stroke black -strokewidth 4%s -depth 8 rgb:%s", cw, ch, draw, raw);
  if (testutil::run(cmd) != 0) return {};
  const std::string bytes = testutil::readFile(raw);
  if (bytes.size() != size_t(cw) * ch * 3) return {};
  auto pic = imgproc::NewRGB(cw, ch);
  for (size_t i = 0; i < bytes.size(); ++i) {
    pic->Pix[i] = float(imgproc::SRGBToLinear(uint8_t(bytes[i]) / 255.0));
  }
  return {pic, double(ox), double(oy)};
}

// The w x h capture of the scene through the lens at focal: Lensfun's
// modifier in reverse maps each capture pixel to its place in the
// undistorted frame. The modifier is made for (w+1) x (h+1) pixels so that
// its pixel coordinate P is our position P / w (see the recipe geometry's
// Lensfun test); our pixel centres sit at +0.5.
imgproc::RGBPtr capture(const scene& s, int w, int h, const lfLens& lens, double focal) {
  lfModifier mod(&lens, lens.CropFactor, w + 1, h + 1);
  mod.Initialize(&lens, LF_PF_F32, float(focal), 8, 1000, 1, LF_RECTILINEAR, LF_MODIFY_DISTORTION, true);
  auto out = imgproc::NewRGB(w, h);
  std::vector<float> pos(2 * size_t(w));
  for (int y = 0; y < h; ++y) {
    if (!mod.ApplyGeometryDistortion(0.5f, float(y) + 0.5f, w, 1, pos.data())) return nullptr;
    for (int x = 0; x < w; ++x) {
      const auto v = s.pic->Bilinear(pos[2 * x] + s.ox, pos[2 * x + 1] + s.oy);
      for (int c = 0; c < 3; ++c) out->Pix[(size_t(y) * w + x) * 3 + c] = v[c];
    }
  }
  return out;
}

TEST(FocalEstimate, RecoversLensfunZoomFocalLength) {
  const auto files = testing::DebianFiles();
  if (files.empty()) GTEST_SKIP() << "the Lensfun database (liblensfun-data-v1) is not installed";
  if (!testutil::haveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  const DB db = testing::LoadFiles(files);
  // Six distortion rows from 8 to 16 mm whose curves differ clearly from
  // one 1.03x step to the next (in many zooms some focal lengths distort
  // almost alike, and no picture can tell them apart); 25 candidates.
  const LensPtr ours = db.ByID("Sigma|Sigma 8-16mm f/4.5-5.6 DC HSM|1.534");
  ASSERT_NE(ours, nullptr);
  lfDatabase lf;
  ASSERT_EQ(lf.Load(), LF_NO_ERROR);
  const lfLens* theirs = nullptr;
  for (const lfLens* const* l = lf.GetLenses(); *l != nullptr; ++l) {
    if (std::string((*l)->Model) == ours->Model && (*l)->CropFactor == float(ours->Crop)) theirs = *l;
  }
  ASSERT_NE(theirs, nullptr);

  const auto cands = candidatesOf(*ours);
  ASSERT_GT(cands.size(), 20u);
  const scene sc = drawScene(1500, 1000);
  ASSERT_NE(sc.pic, nullptr);
  // At the calibrated focal lengths, where Lensfun's curve is the row
  // itself (between rows Lensfun interpolates differently).
  for (const double truth : {8.0, 9.0, 10.0, 12.0, 14.0, 16.0}) {
    const auto pic = capture(sc, 1500, 1000, *theirs, truth);
    ASSERT_NE(pic, nullptr);
    const auto [e, ok] = neg::EstimateFocal(pic, cands, neg::Params{});
    std::printf("focal %g mm: %s, best %g\n", truth, e.String().c_str(), e.Focal);
    if (std::getenv("FOCAL_COSTS")) {
      for (size_t i = 0; i < cands.size(); ++i) std::printf("  %.2f %.6g\n", cands[i].Focal, e.Costs[i]);
    }
    ASSERT_TRUE(ok) << truth;
    // The range is a run of candidates; it holds the truth when the
    // truth's nearest candidate (within half a step) is in it.
    const double half = std::sqrt(1.03) * 1.000001, step = 1.03 * 1.000001;
    EXPECT_LE(e.Lo, truth * half) << truth;
    EXPECT_GE(e.Hi, truth / half) << truth;
    EXPECT_LE(e.Focal, truth * step) << truth;
    EXPECT_GE(e.Focal, truth / step) << truth;
  }
}

#else

TEST(FocalEstimate, RecoversLensfunZoomFocalLength) {
  GTEST_SKIP() << "Lensfun comparisons need liblensfun-dev; not built";
}

#endif

}  // namespace
}  // namespace pelorin::lensdb
