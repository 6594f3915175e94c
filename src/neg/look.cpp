#include "neg/look.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "neg/analyze.h"
#include "neg/workcrop.h"

namespace pelorin::neg {

namespace {

constexpr float kLevelStep = 0.1f;   // look[0..5] per unit, density
constexpr double kMixStep = 0.1;     // look[6..11] per unit
constexpr double kOffsetStep = 0.5;  // look[12..14] per unit, stops
constexpr double kLightFloor = 1e-6;
constexpr double kMinT = 1e-5;
constexpr double kMinSpan = 0.05;

// The order of look[6..11] in the calibration matrix.
constexpr int kOffDiagonal[6][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};

imgproc::Model* loadLook(const ModelLoader& load) { return load ? load() : imgproc::Look(); }

bool allFinite(const LookValues& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

bool lookApplies(const Params& p) {
  return p.Mode == "c41" && p.levelMethod() == "percentile" && !p.Calib && p.HasLevels();
}

std::vector<float> lookInput(const imgproc::RGBPtr& pic, const Params& p) {
  const imgproc::RGBPtr oriented = p.Orient(pic);
  const imgproc::RGBPtr work = cropWork(*oriented, p.Crop, p.Angle, 0, kLookWork);
  const imgproc::RGBPtr small = work->Resize(kLookMid, kLookMid)->Resize(kLookSize, kLookSize);
  constexpr size_t kPlane = size_t(kLookSize) * kLookSize;
  std::vector<float> in(3 * kPlane);
  for (size_t c = 0; c < 3; ++c) {
    const double flare = p.Flare[c];
    const double b = std::max(double(p.Base[c]) - flare, kLightFloor);
    const double span = std::max(double(p.DHi[c]) - double(p.DLo[c]), kMinSpan);
    for (size_t i = 0; i < kPlane; ++i) {
      // std::max and std::clamp keep a NaN sample NaN.
      const double t = std::max(std::max(double(small->Pix[3 * i + c]) - flare, kLightFloor) / b, kMinT);
      const double v = std::clamp((-std::log10(t) - double(p.DLo[c])) / span, -1.0, 2.0) - 0.5;
      in[c * kPlane + i] = static_cast<float>(v);
    }
  }
  return in;
}

LookValues lookVector(std::span<const float> out, int64_t grid) {
  LookValues look{};
  if (grid < 1) return look;
  const size_t plane = size_t(grid) * size_t(grid);
  for (size_t k = 0; k < look.size() && (k + 1) * plane <= out.size(); ++k) {
    double sum = 0;
    for (size_t j = 0; j < plane; ++j) sum += out[k * plane + j];
    look[k] = static_cast<float>(sum / double(plane));
  }
  return look;
}

Calibration lookCalibration(const LookValues& look, const std::string& stock) {
  Calibration cal;
  cal.Stock = stock;
  cal.FromFrame = "auto-look";
  for (int k = 0; k < 6; ++k) cal.C[kOffDiagonal[k][0]][kOffDiagonal[k][1]] = kMixStep * look[6 + k];
  for (int r = 0; r < 3; ++r) {
    double off = 0;
    for (int c = 0; c < 3; ++c) {
      if (c != r) off += cal.C[r][c];
    }
    cal.C[r][r] = 1 - off;
  }
  for (int c = 0; c < 3; ++c) cal.B[c] = kOffsetStep * look[12 + c];
  return cal;
}

void setLook(Params& p, const LookValues& look) {
  for (int c = 0; c < 3; ++c) {
    p.DLo[c] += kLevelStep * look[c];
    p.DHi[c] += kLevelStep * look[3 + c];
  }
  p.Calib = std::make_shared<const Calibration>(lookCalibration(look, p.Stock));
  p.Look = std::make_shared<const LookValues>(look);
}

void applyLook(const imgproc::RGBPtr& pic, Params& p, const AnalysisSwitches& sw, const Networks& nets) {
  // A look belongs to the levels it was made on: it goes on every call.
  p.DropLook();
  if (!sw.autoLookOn || !lookApplies(p)) return;
  imgproc::Model* model = nullptr;
  try {
    model = loadLook(nets.look);
  } catch (const base::Error&) {
    return;
  }
  if (model == nullptr || !pic || pic->W < 1 || pic->H < 1) return;
  std::vector<float> out;
  try {
    out = imgproc::Infer(*model, lookInput(pic, p), kLookSize, kLookSize);
  } catch (const base::Error&) {
    return;
  }
  const LookValues look = lookVector(out, model->OutSize(kLookSize));
  // A NaN or infinite value (from NaN samples or a damaged network) would
  // land in the levels and the calibration, and a recipe holding one can no
  // longer be saved: no look then.
  if (!allFinite(look)) return;
  setLook(p, look);
}

}  // namespace pelorin::neg
