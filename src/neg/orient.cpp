#include "neg/orient.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/error.h"
#include "neg/analyze.h"
#include "neg/render.h"

namespace pelorin::neg {

namespace {

// The network sees display-like values: linear light under a 2.2 gamma.
constexpr double kInvGamma = 1 / 2.2;
constexpr int kClasses = 4;

imgproc::Model* loadOrient(const OrientLoader& load, imgproc::OrientMeta& meta) {
  if (load) return load(meta);
  return imgproc::Orient(&meta);
}

}  // namespace

std::vector<float> orientInput(const imgproc::RGB& square, const imgproc::OrientMeta& meta) {
  const size_t n = static_cast<size_t>(square.W) * static_cast<size_t>(square.H);
  const bool imagenet = meta.Norm == "imagenet" && meta.Mean.size() == 3 && meta.Std.size() == 3;
  std::vector<float> in(3 * n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      // std::max and std::min keep a NaN sample NaN.
      const double s = std::min(std::max(double(square.Pix[3 * i + c]), 0.0), 1.0);
      const float v = static_cast<float>(std::pow(s, kInvGamma));
      in[c * n + i] = imagenet ? (v - meta.Mean[c]) / meta.Std[c] : v - 0.5f;
    }
  }
  return in;
}

OrientPrediction orientClasses(std::span<const float> out) {
  const size_t part = out.size() / kClasses;
  if (part == 0) return {};
  std::array<double, kClasses> score{};
  for (size_t k = 0; k < kClasses; ++k) {
    double sum = 0;
    for (size_t j = 0; j < part; ++j) sum += out[k * part + j];
    score[k] = sum / double(part);
    // A NaN would lose every comparison and could leave class 0 standing
    // as a winner it never was.
    if (std::isnan(score[k])) return {};
  }
  int win = 0;
  for (int k = 1; k < kClasses; ++k) {
    if (score[k] > score[win]) win = k;
  }
  double sum = 0;
  for (int k = 0; k < kClasses; ++k) sum += std::exp(score[k] - score[win]);
  return OrientPrediction{win, true, 1 / sum};
}

OrientPrediction predictOrientation(const imgproc::RGBPtr& pic, Params p, const OrientLoader& load) {
  imgproc::OrientMeta meta;
  imgproc::Model* model = nullptr;
  try {
    model = loadOrient(load, meta);
  } catch (const base::Error&) {
    return {};
  }
  if (model == nullptr) return {};
  if (imgproc::Device() == nullptr || imgproc::DeviceName().empty()) return {};
  if (meta.Size < 1 || !pic || pic->W < 1 || pic->H < 1) return {};
  const imgproc::RGBPtr rendered = Render(pic, nullptr, {}, 2 * meta.Size, false, std::move(p));
  const imgproc::RGBPtr square = rendered->Resize(meta.Size, meta.Size);
  std::vector<float> out;
  try {
    out = imgproc::Infer(*model, orientInput(*square, meta), meta.Size, meta.Size);
  } catch (const base::Error&) {
    return {};
  }
  return orientClasses(out);
}

void autoOrient(const imgproc::RGBPtr& pic, Params& p, const AnalysisSwitches& sw, const Networks& nets) {
  if (!sw.autoOrientOn || !p.HasLevels()) return;
  // The keystone quad belongs to the current orientation; the network
  // judges the frame as its plain crop shows it.
  Params q = p;
  q.Quad.reset();
  const OrientPrediction o = predictOrientation(pic, std::move(q), nets.orient);
  if (o.ok && o.turns != 0 && o.confidence >= kOrientConfidence) p.TurnCW(o.turns);
}

}  // namespace pelorin::neg
