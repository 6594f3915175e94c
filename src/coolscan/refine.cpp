#include "coolscan/refine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/goarith.h"
#include "base/json.h"
#include "coolscan/commands.h"

namespace pelorin::coolscan {

namespace {

constexpr uint8_t kChannelIds[4] = {chRed, chGreen, chBlue, chInfrared};

// The vendor operation that repeats the dark (black level) measurement.
constexpr uint8_t kDarkMeasurement = 0xB1;

// Takes the partial backup a calibration tool starts with and saves it.
void backUp(Scanner& s, const base::Context& ctx, const std::string& reason, const SaveBackup& save,
            const ProgressText& progress) {
  if (progress) progress("backing up the calibration");
  const Backup b = TakeBackup(s, ctx, false, reason);
  try {
    save(b);
  } catch (const base::Error& e) {
    throw base::Errorf("backup not saved, nothing changed: %w", e);
  }
}

}  // namespace

const base::json::Record<BlackReport>& BlackReport::JSONRecord() {
  namespace json = base::json;
  static const json::Record<BlackReport> r("BlackReport", {
                                                              json::Field("passes", &BlackReport::Passes),
                                                              json::Field("noise", &BlackReport::Noise),
                                                              json::Field("notes", &BlackReport::Notes, json::OmitEmpty),
                                                          });
  return r;
}

std::vector<double> columnResidual(const Image& img, int ch, double threshold) {
  const int64_t W = img.W, H = img.H;
  if (W <= 0) return {};
  const bool ir = ch == 3;
  if (ir && img.IR.empty()) return std::vector<double>(static_cast<size_t>(W), 0.0);
  const double full = std::ldexp(1.0, img.Bits) - 1;
  const double lo = full * threshold, hi = 0.97 * full;
  auto at = [&](int64_t y, int64_t x) -> double {
    return ir ? img.IR[static_cast<size_t>(y * W + x)] : img.Pix[static_cast<size_t>((y * W + x) * 3 + ch)];
  };
  std::vector<std::vector<double>> ratios(static_cast<size_t>(W));
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t j = 4; j <= W - 5; ++j) {
      const double g = at(y, j);
      if (g < lo || g > hi) continue;
      double m = 0;
      for (int64_t d = 1; d <= 4; ++d) m += at(y, j - d) + at(y, j + d);
      m /= 8;
      if (m <= 0) continue;
      ratios[static_cast<size_t>(j)].push_back(g / m);
    }
  }
  const size_t need = static_cast<size_t>(std::max<int64_t>(16, H / 4));
  std::vector<double> out(static_cast<size_t>(W), std::numeric_limits<double>::quiet_NaN());
  for (size_t j = 0; j < ratios.size(); ++j) {
    auto& r = ratios[j];
    if (r.size() < need) continue;
    std::nth_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2), r.end());
    const double med = r[r.size() / 2];
    if (threshold > 0.05 && std::abs(med - 1) > 0.05) continue;
    out[j] = med;
  }
  return out;
}

BlackResult AverageBlack(Scanner& s, const base::Context& ctx, int passes, const SaveBackup& save,
                         const ProgressText& progress) {
  if (s.Model != ModelLS40) throw base::Error("averaged black calibration is only known to be safe on the LS-40");
  const int P = s.ShadingPixels(ctx);
  const int N = std::clamp(passes, 2, 16);
  backUp(s, ctx, "before averaged black calibration", save, progress);

  struct run {
    std::array<std::array<uint8_t, 2>, 4> da{};
    std::array<std::vector<int16_t>, 4> black;
  };
  std::vector<run> runs;
  const std::vector<uint8_t> zeros(13, 0);
  for (int i = 1; i <= N; ++i) {
    if (progress) progress(base::Sprintf("dark measurement %d of %d", i, N));
    try {
      s.vendor(ctx, kDarkMeasurement, zeros, statusNoFilm);
    } catch (const base::Error& e) {
      throw base::Errorf("dark measurement: %w", e);
    }
    s.ready(ctx, statusNoFilm);
    run r;
    for (int c = 0; c < 4; ++c) {
      const std::vector<uint8_t> w = s.LiveWindow(ctx, kChannelIds[c]);
      if (w.size() < 53) throw base::Errorf("live window %d: %d bytes", kChannelIds[c], w.size());
      r.da[static_cast<size_t>(c)] = {w[51], w[52]};
      r.black[static_cast<size_t>(c)] = s.Black(ctx, c, P);
    }
    runs.push_back(std::move(r));
  }
  const run& ref = runs.back();
  std::vector<const run*> kept;
  for (const run& r : runs) {
    if (r.da == ref.da) kept.push_back(&r);
  }
  BlackResult res;
  BlackReport& rep = res.report.emplace();
  const int K = static_cast<int>(kept.size());
  rep.Passes = K;
  if (K < N) rep.Notes.push_back(base::Sprintf("%d measurements chose different analog offsets and were left out", N - K));
  if (K < 2) {
    rep.Notes.emplace_back("not enough consistent measurements to average; the scanner keeps its last one");
    return res;
  }
  for (size_t c = 0; c < 4; ++c) {
    std::vector<int16_t> avg(static_cast<size_t>(P));
    double sq = 0;
    for (size_t p = 0; p < static_cast<size_t>(P); ++p) {
      double sum = 0;
      for (const run* r : kept) sum += r->black[c].at(p);
      const double mean = sum / K;
      for (const run* r : kept) sq += (r->black[c][p] - mean) * (r->black[c][p] - mean);
      avg[p] = static_cast<int16_t>(base::RoundHalfAway(mean));
    }
    rep.Noise[c] = std::sqrt(sq / (static_cast<double>(P) * (K - 1)));
    try {
      s.SetBlack(ctx, static_cast<int>(c), avg);
    } catch (const base::Error& e) {
      s.customCal = true;
      res.err = e;
      return res;
    }
  }
  s.customCal = true;
  return res;
}

}  // namespace pelorin::coolscan
