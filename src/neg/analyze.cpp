/*
 * Measures a scanned picture and writes the result into its Params: fine angle, film area, crop,
 * keystone, base, flare, levels, exposure and black point. The public entry points only choose
 * switches and what to keep; they meet in analyzeFrame, which runs analyze and then the
 * orientation and look steps. In analyze the order is binding, since p is both input and output:
 * geometry and base must stand before the levels, the levels before the exposure, and the exposure
 * before the black point. Detection runs on a reduced picture, and crops are stated as fractions
 * of the straightened one.
 */
#include "neg/analyze.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/error.h"
#include "imgproc/cropguard.h"
#include "imgproc/filmarea.h"
#include "imgproc/frameseg.h"
#include "imgproc/measure.h"
#include "neg/convert.h"
#include "neg/keystone.h"
#include "neg/workcrop.h"

namespace pelorin::neg {

namespace {

constexpr int kAnalysisEdge = 1200;  // long edge of the analysis picture P1
constexpr double kMaxAngle = 5;      // degrees searched by DetectAngle
constexpr double kMinAngleConfidence = 0.15;
constexpr double kMaxTilt = 6;       // degrees of segmentation edge tilt trusted
constexpr double kTiltMargin = 0.3;  // degrees around the tilt's edge angles
// Applied to the frame's base when it is compared with the rebate's, so the rebate may be up to
// 10% brighter in each channel and still win.
constexpr float kRebateMargin = 1.1f;
constexpr float kMaxFlareShare = 0.015f;  // holder level of the base at most
constexpr float kFlareShare = 0.75f;      // of the holder level counted as flare
constexpr float kFloor = 0.000001f;       // light after the flare is taken out
constexpr int kWorkWidth = 400;           // exposure and black-point work pictures
constexpr size_t kMinWorkPixels = 100;
constexpr double kMidGrey = -2.47;        // stops: the green median exposure aims at
constexpr double kMaxBrighten = 2;
constexpr double kMaxDarken = -0.5;
constexpr double kHighlightTone = 0.97;
constexpr double kMaxBlackQ = 0.12;

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Leaves out 3% on each side, as 0.03 + 0.94 = 0.97.
const imgproc::Rect kSlideFallback{0.03, 0.03, 0.94, 0.94};

// A segmenter in nets replaces the built-in one altogether: if it returns null, the built-in one
// is not tried.
std::shared_ptr<const Segmentation> segmentWith(const Networks& nets, const imgproc::RGB& pic,
                                                const AnalysisSwitches& sw) {
  if (nets.segment) return nets.segment(pic, sw);
  return SegmentFrame(pic, sw);
}

// Compares exactly, because {1, 1, 1} is what analyze stores for a positive scan; on a slide it
// therefore counts as not yet measured.
bool isUnitBase(const std::array<float, 3>& b) { return b[0] == 1 && b[1] == 1 && b[2] == 1; }

// The picture turned by angle degrees without cropping or resizing (P1
// itself when there is no turn).
imgproc::RGBPtr turned(const imgproc::RGBPtr& pic, double angle) {
  // A recipe patched with a non-finite angle turns nothing.
  if (angle == 0 || !std::isfinite(angle)) return pic;
  return pic->RotateCrop(imgproc::Rect{}, angle, 0);
}

// The element at index k of v sorted ascending (v is reordered).
double element(std::vector<double>& v, size_t k) {
  // Only places the k-th element, which takes linear time on average where a full sort would not.
  // k must be below v.size(), and NaN values must be gone, as they break the ordering.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

bool allFinite(const std::array<double, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

// Rounds to hundredths, halves away from zero: 0.125 gives 0.13 and -0.125 gives -0.13.
double round2(double v) { return std::round(v * 100) / 100; }

namespace {

// The analysis's view of a frame segmentation.
class FrameSegmentation final : public Segmentation {
 public:
  explicit FrameSegmentation(imgproc::FrameSeg seg) : seg_(std::move(seg)) {}
  std::optional<imgproc::Rect> Picture() const override { return seg_.Picture(); }
  std::optional<std::array<float, 3>> RebateBase() const override { return seg_.RebateBase(); }
  imgproc::Rect GuardSlide(const imgproc::Rect& picture, const imgproc::Rect& crop) const override {
    return seg_.GuardSlide(picture, crop);
  }
  std::optional<Tilt> EdgeTilt() const override {
    const std::optional<imgproc::SegTilt> t = seg_.EdgeTilt();
    if (!t) return std::nullopt;
    return Tilt{t->tilt, t->low, t->high};
  }

 private:
  imgproc::FrameSeg seg_;
};

}  // namespace

// Every way to have no result ends in null, which callers take as "no segmentation" and go on with
// the classical measurements. load is called per picture and only after the engine check, so
// "classic" never touches the model. Only base::Error is caught; other exceptions pass through.
SegmentFunc frameSegmenter(std::function<imgproc::Model*()> load) {
  return [load = std::move(load)](const imgproc::RGB& pic,
                                  const AnalysisSwitches& sw) -> std::shared_ptr<const Segmentation> {
    if (sw.frameEngine == "classic") return nullptr;
    imgproc::Model* model = nullptr;
    try {
      model = load();
    } catch (const base::Error&) {
      return nullptr;
    }
    if (model == nullptr) return nullptr;
    std::optional<imgproc::FrameSeg> seg = imgproc::SegmentFrame(pic, *model);
    if (!seg) return nullptr;
    return std::make_shared<const FrameSegmentation>(std::move(*seg));
  };
}

std::shared_ptr<const Segmentation> SegmentFrame(const imgproc::RGB& pic, const AnalysisSwitches& sw) {
  // Built once, on the first call; C++ makes that initialisation thread-safe.
  static const SegmentFunc builtIn = frameSegmenter([] { return imgproc::Frame(); });
  return builtIn(pic, sw);
}

void Analyze(const imgproc::RGBPtr& pic, Params& p, bool keepBase, bool keepGeom, const Networks& nets) {
  analyzeFrame(pic, p, keepBase, keepGeom, AnalysisSwitches{}, nets);
}

AnalysisSwitches switchesFor(bool neuralFrame, bool autoOrient, bool autoLook, bool autoKeystone) {
  AnalysisSwitches sw;
  sw.frameEngine = neuralFrame ? "" : "classic";
  sw.autoOrientOn = autoOrient;
  sw.autoLookOn = autoLook;
  sw.autoKeystoneOn = autoKeystone;
  return sw;
}

void AnalyzeWith(const imgproc::RGBPtr& pic, Params& p, bool keepBase, bool keepGeom, bool neuralFrame,
                 bool autoOrient, bool autoLook, bool autoKeystone, const Networks& nets) {
  analyzeFrame(pic, p, keepBase, keepGeom, switchesFor(neuralFrame, autoOrient, autoLook, autoKeystone), nets);
}

void AnalyzeLab(const imgproc::RGBPtr& pic, Params& p, bool neuralFrame, bool autoOrient, bool autoLook,
                bool autoKeystone, const Networks& nets) {
  AnalyzeWith(pic, p, false, false, neuralFrame, autoOrient, autoLook, autoKeystone, nets);
}

// Keeps geometry and base, so in effect only levels, exposure, black point and look are redone,
// along with the flare. The unnamed switches are accepted but have no effect.
void RelevelLab(const imgproc::RGBPtr& pic, Params& p, bool, bool, bool autoLook, bool, const Networks& nets) {
  AnalysisSwitches sw;
  sw.autoLookOn = autoLook;
  analyzeFrame(pic, p, true, true, sw, nets);
}

void analyzeFrame(const imgproc::RGBPtr& pic, Params& p, bool keepBase, bool keepGeom, const AnalysisSwitches& sw,
                  const Networks& nets) {
  // Dropped up front because analyze only ever sets a quad: with keystone off, or none found, the
  // old one would otherwise stay on the new crop.
  if (!keepGeom) p.Quad.reset();
  analyze(pic, p, keepBase, keepGeom, sw, nets);
  if (!keepGeom) {
    // Gets the picture before any quarter turn, unlike the P1 inside analyze, which has been
    // through p.Orient.
    autoOrient(pic->FitLongEdge(kAnalysisEdge), p, sw, nets);
    p.Gate = p.Crop;
    // Only the gate is written out as {0, 0, 1, 1}; p.Crop stays as it is.
    if (p.Gate.Full()) p.Gate = imgproc::Rect{0, 0, 1, 1};
  }
  // A lock without levels protects nothing, so the look is still applied then.
  if (!(p.LevelsLocked && p.HasLevels())) applyLook(pic, p, sw, nets);
}

void analyze(const imgproc::RGBPtr& pic, Params& p, bool keepBase, bool keepGeom, const AnalysisSwitches& sw,
             const Networks& nets) {
  // 1. Positive scans need no measurement.
  if (p.Mode == "pos") {
    // Values that leave a positive unchanged: a base of 1 and a range from 0 to 1.
    p.Base = {1, 1, 1};
    p.DLo = {0, 0, 0};
    p.DHi = {1, 1, 1};
    p.Flare = {0, 0, 0};
    p.AutoEV = 0;
    p.AutoBlack = 0;
    if (!keepGeom) {
      p.Angle = 0;
      p.Crop = imgproc::Rect{};
    }
    return;
  }
  // 2. The analysis picture.
  imgproc::RGBPtr p1 = pic->FitLongEdge(kAnalysisEdge);
  const bool colour = p.Mode != "bw";
  // 3. A slide's base is its light source, measured before the turn.
  if (p.Mode == "e6" && (!keepBase || p.Base[1] <= 0 || isUnitBase(p.Base))) {
    // The reference light counts only if all three channels are positive; otherwise the base is
    // measured in the picture.
    if (p.LightRef[0] > 0 && p.LightRef[1] > 0 && p.LightRef[2] > 0) {
      p.Base = p.LightRef;
    } else {
      p.Base = imgproc::DetectBase(*p1, false);
    }
  }
  // 4. Quarter turns and mirror.
  p1 = p.Orient(p1);
  // 5. Fine angle.
  if (!keepGeom) {
    const imgproc::AngleResult a = imgproc::DetectAngle(*p1, kMaxAngle);
    // A weak or non-finite detection means no turn. refineAngle may still replace that 0 by the
    // tilt from the segmentation.
    p.Angle = a.confidence > kMinAngleConfidence && std::isfinite(a.angle) ? round2(a.angle) : 0;
    p.Angle = refineAngle(*p1, p.Angle, sw, nets);
  }
  // 6. P2: straightened, not cropped.
  const imgproc::RGBPtr p2 = turned(p1, p.Angle);
  // 7. Flare from the holder.
  p.Flare = measureFlare(*p2);
  // 8. Film area.
  if (!keepGeom || p.FilmArea.W == 0) {
    // Cleared first so that a failed detection leaves a width of 0, which makes the next run
    // measure again even when the geometry is kept.
    p.FilmArea = imgproc::Rect{};
    const imgproc::FilmAreaResult fa = imgproc::DetectFilmArea(*p2);
    if (fa.found) p.FilmArea = fa.rect;
  }
  // 9. Segmentation.
  const std::shared_ptr<const Segmentation> seg = segmentWith(nets, *p2, sw);
  if (p.Mode != "e6") {
    // 10. Negatives: base and frame crop. FindFrame answers an inset film
    // area when it finds no frame, which serves as the crop as it is.
    const imgproc::FindFrameResult ff = imgproc::FindFrame(*p2, colour);
    imgproc::Rect rect = ff.rect;
    std::array<float, 3> frameBase = ff.base;
    if (seg) {
      if (const auto rb = seg->RebateBase()) {
        bool wins = true;
        // All three channels must agree. With a frame base of 0.50 the bound is 0.55: a rebate
        // value of 0.54 passes, while 0.56 in a single channel keeps the frame's base.
        for (int c = 0; c < 3; ++c) wins = wins && frameBase[c] * kRebateMargin >= (*rb)[c];
        if (wins) frameBase = *rb;
      }
      if (const auto pr = seg->Picture()) rect = *pr;
    }
    // Must come before the crop is trimmed, since three of the four steps below compare the
    // picture with p.Base.
    if (!keepBase || p.Base[1] <= 0) p.Base = frameBase;
    if (!keepGeom) {
      const imgproc::FilmAreaResult area = imgproc::DetectFilmArea(*p2);
      // Each step takes the rectangle the previous one left, so their order is part of the result.
      rect = imgproc::GuardCrop(*p2, rect, area.rect, p.Base);
      rect = imgproc::TrimBare(*p2, rect, p.Base);
      rect = imgproc::TrimMargin(*p2, rect, p.Base);
      rect = imgproc::TrimShadow(*p2, rect);
      p.Crop = rect;
    }
  } else if (!keepGeom) {
    // 11. Slides: the mount opening, guarded by the segmented picture.
    p.Crop = detectSlideFrame(*p2);
    if (seg) {
      if (const auto pr = seg->Picture()) p.Crop = seg->GuardSlide(*pr, p.Crop);
    }
  }
  // 12. Keystone, measured on P1 (the crop is stated there with the angle).
  if (!keepGeom && sw.autoKeystoneOn) {
    // Needs the new angle and crop in p, so it cannot move above steps 5 to 11.
    if (const auto q = detectKeystone(*p1, p)) p.Quad = std::make_shared<const QuadCorners>(*q);
  }
  // 13. Locked levels stay.
  if (p.LevelsLocked && p.HasLevels()) return;
  // 14. The neural look's calibration goes with the old levels.
  if (p.Calib && p.Calib->FromFrame == "auto-look") p.Calib.reset();
  // 15-18. Levels, exposure and black point on the flare-free copy.
  const auto [p3, r0] = deflare(p1, p);
  // r is the working copy with the flare taken out. Each result goes to p and back into r, because
  // the next measurement builds on it; p itself keeps the measured base and flare.
  Params r = r0;
  const LevelsResult lv = Levels(*p3, r, nets.neutral);
  p.DLo = lv.low;
  p.DHi = lv.high;
  if (p.Calib && p.Mode == "c41") applyCalibLevels(*p.Calib, p.DLo, p.DHi);
  r.DLo = p.DLo;
  r.DHi = p.DHi;
  p.AutoEV = autoExposure(*p3, r);
  r.AutoEV = p.AutoEV;
  p.AutoBlack = autoBlackPoint(*p3, r);
}

// Returns zero for all channels as soon as one fails, so a flare is never taken from some channels
// only. With a base of 0.8 the holder may reach 0.015 * 0.8 = 0.012; a level of 0.008 then gives a
// flare of 0.006.
std::array<float, 3> measureFlare(const imgproc::RGB& pic) {
  const imgproc::HolderResult h = imgproc::HolderLevel(pic);
  if (!h.found) return {0, 0, 0};
  const imgproc::BaseColor base = imgproc::DetectBase(pic, false);
  std::array<float, 3> flare{};
  for (int c = 0; c < 3; ++c) {
    // Written as a negated condition so that a NaN in base or level is refused too.
    if (!(base[c] > 0 && h.level[c] <= kMaxFlareShare * base[c])) return {0, 0, 0};
    flare[c] = kFlareShare * h.level[c];
  }
  return flare;
}

std::pair<imgproc::RGBPtr, Params> deflare(const imgproc::RGBPtr& pic, const Params& p) {
  const std::array<float, 3> f = p.Flare;
  // Without flare the caller's own picture is returned, not a copy, so the result must not be
  // written to.
  if (f[0] == 0 && f[1] == 0 && f[2] == 0) return {pic, p};
  imgproc::RGBPtr out = pic->Clone();
  imgproc::ParallelRows(out->H, [&](int y0, int y1) {
    float* s = out->Pix.data() + static_cast<size_t>(y0) * out->W * 3;
    float* end = out->Pix.data() + static_cast<size_t>(y1) * out->W * 3;
    for (; s < end; s += 3) {
      // The floor stays above zero so that later logarithms are finite. A NaN sample remains NaN
      // here and is dropped by the measurements.
      for (int c = 0; c < 3; ++c) s[c] = std::max(s[c] - f[c], kFloor);
    }
  });
  Params r = p;
  for (int c = 0; c < 3; ++c) {
    // The base loses the same amount as the samples, since densities come from their ratio.
    if (r.Base[c] > 0) r.Base[c] = std::max(r.Base[c] - f[c], kFloor);
  }
  // Already taken out; leaving it set could have it subtracted a second time.
  r.Flare = {0, 0, 0};
  return {out, r};
}

imgproc::Rect detectSlideFrame(const imgproc::RGB& pic) {
  // The bright opening becomes dark and the dark mount bright, so the frame
  // finder sees the opening as exposed film on a clear base.
  imgproc::RGBPtr inv = imgproc::NewRGB(pic.W, pic.H);
  // Reverses the order of brightness: 0 becomes 1000 and 1 becomes about 0.02. The 0.001 keeps
  // black from dividing by zero.
  for (size_t i = 0; i < pic.Pix.size(); ++i) inv->Pix[i] = 1 / (50 * pic.Pix[i] + 0.001f);
  const imgproc::FrameResult fr = imgproc::DetectFrame(*inv, {1, 1, 1});
  return fr.found ? fr.rect : kSlideFallback;
}

double refineAngle(const imgproc::RGB& pic, double angle, const AnalysisSwitches& sw, const Networks& nets) {
  const auto seg = segmentWith(nets, pic, sw);
  if (!seg) return angle;
  const auto t = seg->EdgeTilt();
  // The negated comparison also turns away a NaN tilt.
  if (!t || !(std::abs(t->tilt) <= kMaxTilt)) return angle;
  // The tilt has the opposite sign to the angle that corrects it. With edges from 1.8 to 2.2 and a
  // tilt of 2, an angle of -1.6 lies within the 0.3 margin and stays, while 0 is replaced by -2.
  if (-angle >= t->low - kTiltMargin && -angle <= t->high + kTiltMargin) return angle;
  return round2(-t->tilt);
}

double autoExposure(const imgproc::RGB& pic, const Params& r) {
  if (r.Mode == "e6") return 0;
  const imgproc::RGBPtr work = cropWork(pic, r.Crop, r.Angle, 0.05, kWorkWidth);
  Params q = r;
  // Cleared so that an earlier automatic exposure does not count in the new one.
  q.AutoEV = 0;
  const Pixel px = Prepare(q, kIdentity);
  std::array<double, 3> b{};
  for (int c = 0; c < 3; ++c) b[c] = r.Base[c] > 0 ? r.Base[c] : 1;
  const size_t n = static_cast<size_t>(work->W) * work->H;
  std::vector<double> G, M;
  G.reserve(n);
  M.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const float* s = work->Pix.data() + 3 * i;
    std::array<double, 3> L{};
    for (int c = 0; c < 3; ++c) {
      // Caps the density at 5, as -log10(0.00001) = 5, and so keeps black samples finite.
      const double t = std::max(s[c] / b[c], 0.00001);
      L[c] = ((-std::log10(t) - r.DLo[c]) * px.scale[c] - 1) * px.stops + px.offs[c];
    }
    // A NaN or infinite sample measures nothing; it is left out.
    if (!allFinite(L)) continue;
    G.push_back(L[1] - px.offs[1]);
    // The brightest channel, because that is the one that reaches the highlights first when
    // exposure is raised.
    M.push_back(std::max({L[0], L[1], L[2]}));
  }
  const size_t m = G.size();
  if (m < kMinWorkPixels) return 0;
  const double med = element(G, m / 2);
  double ev;
  if (med < kMidGrey) {
    // A median of -4.47 is 2 stops too dark and asks for 1.2; one of -6.47 asks for 2.4 and gets
    // 2. The loop below then takes back 0.05 at a time until the 99th percentile is no longer
    // above the highlight tone.
    ev = std::min(0.6 * (kMidGrey - med), kMaxBrighten);
    const double p99 = element(M, 99 * m / 100);
    while (ev > 0 && px.tone(std::exp2(ev + p99)) > kHighlightTone) ev -= 0.05;
    // The last step may overshoot below 0, and a dark picture must not be darkened further.
    ev = std::max(ev, 0.0);
  } else {
    // Darkens more cautiously: a median of -1.47 gives -0.25, and one of 0 stops at -0.5.
    ev = std::max(0.25 * (kMidGrey - med), kMaxDarken);
  }
  return round2(ev);
}

double autoBlackPoint(const imgproc::RGB& pic, const Params& r) {
  if (r.Mode == "e6") return 0;
  const imgproc::RGBPtr work = cropWork(pic, r.Crop, r.Angle, 0.03, kWorkWidth);
  Params q = r;
  // Both the manual and the automatic black point are cleared, but AutoEV stays, so the shadows
  // are judged as they look after exposure.
  q.Black = 0;
  q.AutoBlack = 0;
  const Pixel px = Prepare(q, kIdentity);
  const size_t n = static_cast<size_t>(work->W) * work->H;
  std::vector<double> Y;
  Y.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const float* s = work->Pix.data() + 3 * i;
    const std::array<float, 3> o = px.Convert(s[0], s[1], s[2]);
    const double y = 0.2126 * o[0] + 0.7152 * o[1] + 0.0722 * o[2];
    if (std::isfinite(y)) Y.push_back(y);
  }
  const size_t m = Y.size();
  if (m < kMinWorkPixels) return 0;
  // The value about 0.5% up from the darkest: index 100 of 20,000 pixels.
  const double qv = element(Y, m / 200);
  // Takes three quarters of what lies above 0.003: 0.043 gives 0.03, while 0.2 is capped at 0.12
  // and gives 0.09.
  return 0.75 * std::clamp(qv - 0.003, 0.0, kMaxBlackQ);
}

// Repeats the preparation of analyze (reduce, orient, turn) so that the rectangle is comparable
// with p.FilmArea. p is a copy, and a zero rectangle means nothing was found.
imgproc::Rect MeasureFilmArea(const imgproc::RGBPtr& pic, Params p) {
  const imgproc::RGBPtr p1 = p.Orient(pic->FitLongEdge(kAnalysisEdge));
  const imgproc::RGBPtr p2 = turned(p1, p.Angle);
  const imgproc::FilmAreaResult fa = imgproc::DetectFilmArea(*p2);
  return fa.found ? fa.rect : imgproc::Rect{};
}

// Returns the offsets in stops that bring red and blue to the level of green, which itself stays
// at 0. Logarithms of -1, -0.5 and -0.75 give {0.5, 0, 0.25}.
std::array<float, 3> NeutralWB(Params p, const std::array<double, 3>& patch) {
  const Pixel px = Prepare(p, kIdentity);
  if (px.mode == kModeBW) return {0, 0, 0};
  Vec3 L{};
  if (px.mode == kModeE6 || px.mode == kModePos) {
    // The floor keeps the logarithm finite for a black patch.
    for (int c = 0; c < 3; ++c) L[c] = std::log2(std::max(px.invBase[c] * patch[c], 0.000001));
  } else {
    L = px.logPositive(patch);
  }
  return {static_cast<float>(L[1] - L[0]), 0, static_cast<float>(L[1] - L[2])};
}

}  // namespace pelorin::neg
