/*
 * Two tools work on the scanner's calibration: one corrects the flat-field gains to reduce streaks
 * along the film, the other replaces the black level arrays with the mean of repeated dark
 * measurements. Both have the caller save a backup before they change anything, and don't go on if
 * that fails. The gain tool darkens three sensor pixels to learn which image column each pixel
 * lands in, corrects and rescans one band of the frame, then judges the outcome on another.
 * Failures of the last writes come back in the result beside the report; earlier ones are thrown.
 */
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

// A flat-field word for gain g: round(clamp(g·4095 − 4095)), halves away
// from zero.
int16_t gainWord(double g) {
  // A word w stands for the gain (w + 4095) / 4095: gain 1 is 0, gain 0.5 is −2047.5 and rounds to
  // −2048. The clamp comes before the cast because converting an out-of-range double to int16_t is
  // undefined; it caps the gain at about 9.
  return static_cast<int16_t>(base::RoundHalfAway(std::clamp(g * 4095 - 4095, -32768.0, 32767.0)));
}

// The streak residual of a channel in percent: the RMS deviation from 1 of
// its column profile.
double streakResidual(const Image& img, int ch) {
  double sum = 0;
  int n = 0;
  for (const double p : columnResidual(img, ch, 0.1)) {
    if (std::isnan(p)) continue;
    sum += (p - 1) * (p - 1);
    ++n;
  }
  return n == 0 ? 0 : 100 * std::sqrt(sum / n);
}

}  // namespace

const base::json::Record<ChannelRefine>& ChannelRefine::JSONRecord() {
  namespace json = base::json;
  static const json::Record<ChannelRefine> r("ChannelRefine", {
                                                                  json::Field("before", &ChannelRefine::Before),
                                                                  json::Field("after", &ChannelRefine::After),
                                                                  json::Field("kept", &ChannelRefine::Kept),
                                                                  json::Field("columns", &ChannelRefine::Columns),
                                                              });
  return r;
}

const base::json::Record<RefineReport>& RefineReport::JSONRecord() {
  namespace json = base::json;
  static const json::Record<RefineReport> r("RefineReport", {
                                                                json::Field("offset", &RefineReport::Offset),
                                                                json::Field("channels", &RefineReport::Channels),
                                                                json::Field("lines", &RefineReport::Lines),
                                                                json::Field("notes", &RefineReport::Notes,
                                                                            json::OmitEmpty),
                                                            });
  return r;
}

RefineResult Refine(Scanner& s, const base::Context& ctx, int frame, bool ir, const SaveBackup& save,
                    const ProgressText& progress) {
  if (s.Model != ModelLS40 && s.Model != ModelLS2000) throw errCalUnverified;
  auto say = [&](const std::string& t) {
    if (progress) progress(t);
  };
  s.ready(ctx, 0);
  const int P = s.ShadingPixels(ctx);
  std::vector<int> chans{0, 1, 2};
  if (ir) chans.push_back(3);
  const int all = s.Model.calChannels();
  std::vector<std::vector<int16_t>> init(static_cast<size_t>(all));
  // Read before anything is written: these arrays are what restoreAll and the final put-back
  // return to, for each calibrated channel and not just the refined ones.
  for (int c = 0; c < all; ++c) init[static_cast<size_t>(c)] = s.Shading(ctx, c, P);
  backUp(s, ctx, "before calibration refinement", save, progress);

  Request fr;
  fr.Frame = frame;
  const auto [cxu, cyu] = s.FrameCentre(fr);
  const int64_t cy = cyu;
  (void)cxu;
  say("locating the sensor pixels");
  // The initial arrays go back even when the operation was cancelled;
  // their errors are ignored.
  auto restoreAll = [&] {
    const base::Context keep = base::WithoutCancel(ctx);
    for (int c = 0; c < all; ++c) {
      try {
        s.SetShading(keep, c, init[static_cast<size_t>(c)]);
      } catch (const base::Error&) {
      }
    }
  };
  auto band = [&](int64_t y, uint32_t h, bool withIR) {
    Request r;
    r.DPI = s.ResXMax;
    r.Window = {0, clampUnits(y), s.BoundX, h};
    r.IR = withIR;
    return r;
  };
  // Wraps the error but restores nothing, so use it only while the scanner holds its initial
  // arrays.
  auto scanOr = [&](const Request& r, const char* what) {
    try {
      return s.Scan(ctx, r);
    } catch (const base::Error& e) {
      throw base::Errorf("%s: %w", what, e);
    }
  };

  const Image ref = scanOr(band(cy - 24, 48, false), "reference scan");
  const int m[3] = {P * 3 / 10, P / 2, P * 7 / 10};
  std::vector<int16_t> green = init[1];
  for (const int k : m) green[static_cast<size_t>(k)] = gainWord((green[static_cast<size_t>(k)] + 4095) / 4095.0 * 0.5);
  s.SetShading(ctx, 1, green);
  s.customCal = true;
  std::optional<Image> marked;
  std::optional<base::Error> markErr;
  // The error is held back until restoreAll has run, so the marker gains are taken back whether or
  // not the scan succeeds.
  try {
    marked = s.Scan(ctx, band(cy - 24, 48, false));
  } catch (const base::Error& e) {
    markErr = e;
  }
  restoreAll();
  if (markErr) throw base::Errorf("marker scan: %w", *markErr);

  // The threshold must stay at or below 0.05 here: above it columnResidual discards columns more
  // than 5 percent off, and the markers are about 50 percent off.
  const auto pr = columnResidual(ref, 1, 0.02);
  const auto pm = columnResidual(*marked, 1, 0.02);
  std::vector<int> markers;
  for (size_t k = 0; k < pm.size() && k < pr.size(); ++k) {
    // Dividing by the unmarked scan of the same band cancels streaks that were there before. A
    // marker comes out near 0.5, its neighbours near 1.07 because their mean includes it, so 0.75
    // separates them.
    const double q = pm[k] / pr[k];
    if (!std::isnan(q) && q < 0.75) markers.push_back(static_cast<int>(k));
  }
  // All three must be displaced by the same number of columns: with 1000 pixels, columns 312, 512
  // and 712 mean offset 12. One stray or missing column rejects the lot.
  if (markers.size() != 3 || markers[0] - m[0] != markers[1] - m[1] || markers[1] - m[1] != markers[2] - m[2]) {
    throw base::Errorf(
        "couldn't locate the sensor pixels in the scan (found %d of %d markers); the scanner's calibration is "
        "unchanged",
        markers.size(), 3);
  }
  RefineResult res;
  RefineReport& rep = res.report.emplace();
  rep.Offset = markers[0] - m[0];

  say("measuring the check band");
  // The check band is 384 units high and centred 768 units from cy, after it near the start of the
  // scan area and otherwise before it. For cy = 2000 it covers 1040 to 1424, while the streak band
  // covers 1616 to 2384.
  const int64_t checkY = cy < 1152 ? cy + 768 - 192 : cy - 768 - 192;
  const Image check1 = scanOr(band(checkY, 384, ir), "check scan");

  // current is what the scanner holds for the channel, best the array with the lowest accepted
  // residual so far, bestRes that residual. finished means best has been written back and the
  // channel sits out the remaining rounds.
  struct state {
    int ch;
    std::vector<int16_t> current, best;
    double bestRes = 0;
    bool finished = false;
    ChannelRefine out;
  };
  std::vector<state> st;
  for (const int c : chans) st.push_back({c, init[static_cast<size_t>(c)], init[static_cast<size_t>(c)], 0, false, {}});
  auto writeOrRestore = [&](int c, const std::vector<int16_t>& w) {
    try {
      s.SetShading(ctx, c, w);
    } catch (const base::Error&) {
      restoreAll();
      throw;
    }
  };
  // Round 1 measures the starting point; each later round judges the correction written before it.
  // Corrections are written in rounds 1 to 3 only, so none goes unmeasured.
  for (int round = 1; round <= 4; ++round) {
    say(base::Sprintf("measuring streaks (round %d)", round));
    Image img;
    try {
      img = s.Scan(ctx, band(cy - 384, 768, ir));
    } catch (const base::Error& e) {
      restoreAll();
      throw base::Errorf("measurement scan (calibration restored): %w", e);
    }
    rep.Lines = img.H;
    bool corrected = false;
    for (state& x : st) {
      if (x.finished) continue;
      const double e = streakResidual(img, x.ch);
      if (round == 1) {
        x.out.Before = e;
        x.bestRes = e;
      } else if (e < 0.9 * x.bestRes) {
        x.bestRes = e;
        x.best = x.current;
      } else {
        x.finished = true;
        writeOrRestore(x.ch, x.best);
        continue;
      }
      if (round == 4) continue;
      const auto prof = columnResidual(img, x.ch, 0.1);
      std::vector<int16_t> next = x.current;
      int cols = 0;
      for (int k = 0; k < P; ++k) {
        // Sensor pixel k shows in column Offset + k. Pixels outside the image or without a
        // measured column keep their present word.
        const int64_t col = int64_t{rep.Offset} + k;
        if (col < 0 || col >= static_cast<int64_t>(prof.size())) continue;
        const double r = prof[static_cast<size_t>(col)];
        if (std::isnan(r)) continue;
        // The image was made with current in effect, so the correction builds on it. A column 2
        // percent too bright, r = 1.02 at word 0, gets gain 0.9804, which is word −80.
        next[static_cast<size_t>(k)] = gainWord((x.current[static_cast<size_t>(k)] + 4095) / 4095.0 / r);
        ++cols;
      }
      x.out.Columns = cols;
      writeOrRestore(x.ch, next);
      s.customCal = true;
      x.current = std::move(next);
      corrected = true;
    }
    if (!corrected) break;
  }
  for (state& x : st) {
    if (x.finished || x.current == x.best) continue;
    try {
      s.SetShading(ctx, x.ch, x.best);
    } catch (const base::Error& e) {
      restoreAll();
      for (const state& y : st) rep.Channels.push_back(y.out);
      res.err = e;
      return res;
    }
  }
  say("verifying on the check band");
  Image check2;
  try {
    check2 = s.Scan(ctx, band(checkY, 384, ir));
  } catch (const base::Error& e) {
    restoreAll();
    throw base::Errorf("check scan (calibration restored): %w", e);
  }
  bool anyKept = false;
  for (state& x : st) {
    // Overwrites the value from round 1, so that Before and After come from the same band.
    x.out.Before = streakResidual(check1, x.ch);
    x.out.After = streakResidual(check2, x.ch);
    // In percent: 1.0 to 0.6 is kept, 1.0 to 0.8 isn't, and a channel that started at 0.4 isn't
    // kept whatever it reaches.
    x.out.Kept = x.out.Before > 0.5 && x.out.After < 0.7 * x.out.Before;
    anyKept = anyKept || x.out.Kept;
  }
  for (const state& x : st) rep.Channels.push_back(x.out);
  for (const state& x : st) {
    if (x.out.Kept) continue;
    try {
      s.SetShading(ctx, x.ch, init[static_cast<size_t>(x.ch)]);
    } catch (const base::Error& e) {
      res.err = e;
      return res;
    }
  }
  if (!anyKept) {
    rep.Notes.emplace_back(
        "the scanner's own calibration was already as clean as a scan can show (a correction fitted to one part of "
        "the frame didn't improve another); it is unchanged");
  }
  return res;
}

const base::json::Record<BlackReport>& BlackReport::JSONRecord() {
  namespace json = base::json;
  static const json::Record<BlackReport> r("BlackReport", {
                                                              json::Field("passes", &BlackReport::Passes),
                                                              json::Field("noise", &BlackReport::Noise),
                                                              json::Field("notes", &BlackReport::Notes, json::OmitEmpty),
                                                          });
  return r;
}

// For each column, the median over the lines of a pixel divided by the mean of its four neighbours
// on either side: 1 is even, below 1 is a dark streak. Steady brightness slopes cancel in the
// mean, and the median ignores detail that touches few lines. NaN marks columns that can't be
// judged.
std::vector<double> columnResidual(const Image& img, int ch, double threshold) {
  const int64_t W = img.W, H = img.H;
  if (W <= 0) return {};
  const bool ir = ch == 3;
  if (ir && img.IR.empty()) return std::vector<double>(static_cast<size_t>(W), 0.0);
  const double full = std::ldexp(1.0, img.Bits) - 1;
  // Near black the ratio is mostly noise, and near full scale it is clipped. For 8 bits and
  // threshold 0.1 the range is 25.5 to 247.35.
  const double lo = full * threshold, hi = 0.97 * full;
  auto at = [&](int64_t y, int64_t x) -> double {
    return ir ? img.IR[static_cast<size_t>(y * W + x)] : img.Pix[static_cast<size_t>((y * W + x) * 3 + ch)];
  };
  std::vector<std::vector<double>> ratios(static_cast<size_t>(W));
  for (int64_t y = 0; y < H; ++y) {
    // Just the columns with four neighbours on both sides, so the outer four stay NaN, and an
    // image narrower than 9 gives no values.
    for (int64_t j = 4; j <= W - 5; ++j) {
      const double g = at(y, j);
      if (g < lo || g > hi) continue;
      double m = 0;
      for (int64_t d = 1; d <= 4; ++d) m += at(y, j - d) + at(y, j + d);
      m /= 8;
      // The range test covers only the pixel itself; its neighbours may all be 0.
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
    // Besides the brightness limit, threshold switches this cut: 0.1 drops columns more than 5
    // percent off, 0.02 keeps them for the marker search.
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
  // The last measurement is the one still in force in the scanner, so only black arrays taken at
  // its analog offsets may be averaged. It matches itself, hence K is at least 1.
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
    // Noise of a single measurement, pooled over the pixels, with K − 1 because the mean comes
    // from the same data. One pixel reading 10 and 14 has mean 12, sum of squares 8 and noise √8,
    // about 2.8.
    rep.Noise[c] = std::sqrt(sq / (static_cast<double>(P) * (K - 1)));
    try {
      s.SetBlack(ctx, static_cast<int>(c), avg);
    } catch (const base::Error& e) {
      // Channels before this one already hold averages, so the flag is set on failure too.
      s.customCal = true;
      res.err = e;
      return res;
    }
  }
  s.customCal = true;
  return res;
}

}  // namespace pelorin::coolscan
