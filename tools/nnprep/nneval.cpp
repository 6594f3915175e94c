// pelorin-nneval: a candidate network through the program's own callers over
// a held-out set (evalset.h). A development tool built with the tests; it is
// not installed.
//
//   pelorin-nneval dust --model FILE --set DIR
//   pelorin-nneval grain --model FILE --set DIR
//   pelorin-nneval wb --model FILE --set DIR
//
// The candidate file is loaded with nn::Load (and must have the named net's
// shape) and handed to the caller through its model seam, never through the
// process-wide loaders, so KV_DUST_MODEL, KV_GRAIN_MODEL, KV_WB_MODEL and
// the built-in weights are not used. Each prints JSON on stdout; an item
// whose pictures cannot be read, or whose sizes differ, is skipped with a
// warning naming it on stderr and listed under "skipped"; a network that
// gives no answer for an item is an error.
//
// dust: each item runs DustMask with the engine "ai" (the candidate) and
// with "classic" at the item's sensitivity, and the candidate's logits (the
// engine's scales) for the calibration error. Figures: per engine F1 and
// false area, the calibration error, the same per kind.
//
// grain: each item's grainy picture goes through the grain reduction
// (reduceGrainWith) at the item's strength; the result and the untouched
// picture are compared with the clean one by PSNR, 10 log10(peak^2 / mean
// squared error) over all samples (null when the pictures are equal), in
// two domains: "log2", log2 of light floored at 1e-4 (what the reduction
// works in; peak log2(1 / 1e-4)), and "positive", the positive the
// converter renders (neg::Prepare with the film stock's defaults for the
// item's film kind, the film's base, the levels of the clean picture),
// clipped to [0, 1], peak 1. Per item both PSNRs and the gain (result minus
// untouched); per kind ("grain", "grain-free") their medians and the
// lowest result.
//
// wb: each item's work picture goes through axisLevels at the item's base
// with the method "ai" (the candidate's neutral axis, aiNeutralWith, kept
// or given up by the levels' own rule) and with "anchor". The line each
// answer's levels encode (red and blue levels against green's, with the
// levels' 0.01 widening taken off) gives ln S_red, O_red, ln S_blue,
// O_blue; the errors are their absolute differences from the item's
// target. Per item the lines, errors, whether the net's line was usable
// ("netOk") and whether the levels kept it ("aiTaken"); overall and per
// kind ("scene", "one-colour") the median and 90th percentile of each
// error (evalset.h's Quantile), null where not a number.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "cli.h"
#include "evalset.h"
#include "levelsline.h"
#include "imgproc/candidate.h"
#include "imgproc/dust.h"
#include "imgproc/dustmask.h"
#include "imgproc/dustnet.h"
#include "imgproc/grain.h"
#include "imgproc/load.h"
#include "neg/convert.h"
#include "neg/levels.h"
#include "neg/recipe.h"
#include "nn/models.h"
#include "nn/nn.h"

namespace pelorin::nnprep {
namespace {

constexpr const char* kUsage =
    "usage: pelorin-nneval dust --model FILE --set DIR\n"
    "       pelorin-nneval grain --model FILE --set DIR\n"
    "       pelorin-nneval wb --model FILE --set DIR\n";

// The options every command takes.
struct options {
  std::string model, set;
};

options parseOptions(const std::string& cmd, const std::vector<std::string>& args) {
  const usageError usage{cmd + " takes --model FILE --set DIR"};
  if (args.size() != 4) throw usage;
  options o;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] == "--model") {
      o.model = args[i + 1];
    } else if (args[i] == "--set") {
      o.set = args[i + 1];
    } else {
      throw usageError{base::Sprintf("unknown option %q", args[i])};
    }
  }
  if (o.model.empty() || o.set.empty()) throw usage;
  return o;
}

// The candidate file as the runtime loads it, refused unless it has the
// shape the named net's callers read; the answer's Model is net's wrapper.
struct candidate {
  std::unique_ptr<nn::Model> net;
  std::unique_ptr<imgproc::Model> model;
};

candidate loadCandidate(const std::string& path, const std::string& name) {
  candidate c;
  c.net = nn::Load(base::ReadFile(path));
  nn::CheckShape(*c.net, name);
  c.model = imgproc::WrapModel(*c.net);
  return c;
}

// The skipped items as a JSON list.
std::string skippedJSON(const std::vector<std::string>& skipped) {
  std::string out;
  for (const std::string& s : skipped) out += base::Sprintf("%s%q", out.empty() ? "" : ",", s);
  return "[" + out + "]";
}

void warnSkip(const std::string& item, const std::string& why) {
  std::fprintf(stderr, "pelorin-nneval: skipping %s: %s\n", item.c_str(), why.c_str());
}

// A figure for JSON: null when not finite.
std::string num(double v) { return std::isfinite(v) ? base::Sprintf("%.9g", v) : std::string("null"); }

std::string nums(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : ",") + num(x);
  return "[" + out + "]";
}

struct figures {
  MaskScores ai, classic;
  Calibration calibration;
  int items = 0;
};

std::string figuresJSON(const figures& f) {
  return base::Sprintf(
      "{\"items\":%d,\"ai\":{\"f1\":%.6f,\"falseArea\":%.8f,\"calibrationError\":%.6f},"
      "\"classic\":{\"f1\":%.6f,\"falseArea\":%.8f}}",
      f.items, f.ai.F1(), f.ai.FalseArea(), f.calibration.Error(), f.classic.F1(), f.classic.FalseArea());
}

// The label of an item: the red sample above 0.5 marks a defect.
std::vector<uint8_t> labelOf(const imgproc::RGB& p) {
  std::vector<uint8_t> out(size_t(p.W) * size_t(p.H));
  for (size_t i = 0; i < out.size(); ++i) out[i] = p.Pix[3 * i] > 0.5f;
  return out;
}

int dust(const std::vector<std::string>& args) {
  const options o = parseOptions("dust", args);
  const std::string &modelPath = o.model, &setDir = o.set;
  const candidate cand = loadCandidate(modelPath, "dust");
  const imgproc::DustLoader loader = [&](std::string_view) { return cand.model.get(); };
  const EvalSet set = ParseIndex(base::ReadFile(setDir + "/index.json"));

  figures all;
  std::map<std::string, figures> byKind;
  std::vector<std::string> skipped;
  for (const EvalItem& it : set.Items) {
    imgproc::RGBPtr pic, label;
    try {
      pic = imgproc::Load(setDir + "/" + it.Picture, true).Picture;
      label = imgproc::Load(setDir + "/" + it.Label, true).Picture;
    } catch (const base::Error& e) {
      warnSkip(it.Picture, e.what());
      skipped.push_back(it.Picture);
      continue;
    }
    if (label->W != pic->W || label->H != pic->H) {
      warnSkip(it.Picture, base::Sprintf("label %s is %dx%d, the picture %dx%d", it.Label, label->W, label->H, pic->W,
                                         pic->H));
      skipped.push_back(it.Picture);
      continue;
    }
    const std::vector<uint8_t> truth = labelOf(*label);

    imgproc::DustOptions options;
    options.Auto = true;
    options.Sensitivity = it.Sensitivity;
    options.Engine = "ai";
    bool answered = false;
    imgproc::DustEngines engines;
    engines.ai = [&](const imgproc::RGB& p, double s, const imgproc::DustOptions& o) {
      auto m = imgproc::detail::dustMaskAI(p, s, o, loader);
      answered = m.has_value();
      return m;
    };
    const imgproc::DefectMask ai = imgproc::dustMaskWith(*pic, options, engines);
    if (!answered) throw base::Errorf("%s: the network gave no mask", it.Picture);
    options.Engine = "classic";
    const imgproc::DefectMask classic = imgproc::DustMask(*pic, options);
    const auto logits = imgproc::detail::dustProbNet(*pic, "", loader);
    if (!logits) throw base::Errorf("%s: the network gave no logits", it.Picture);

    for (figures* f : {&all, &byKind[it.Kind]}) {
      f->ai.Add(ai, truth);
      f->classic.Add(classic, truth);
      f->calibration.Add(*logits, truth);
      ++f->items;
    }
  }

  std::string kinds;
  for (const auto& [kind, f] : byKind)
    kinds += base::Sprintf("%s%q:%s", kinds.empty() ? "" : ",", kind, figuresJSON(f));
  const std::string out = base::Sprintf("{\"model\":%q,\"all\":%s,\"kinds\":{%s},\"skipped\":%s}\n", modelPath,
                                        figuresJSON(all), kinds, skippedJSON(skipped));
  std::fputs(out.c_str(), stdout);
  return 0;
}

// ---- grain

constexpr double kGrainFloor = 1e-4;

// PSNR in decibels of a against b (same length): +inf when they are equal.
double psnr(const std::vector<double>& a, const std::vector<double>& b, double peak) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  if (sum == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(peak * peak / (sum / double(a.size())));
}

std::vector<double> log2Light(const imgproc::RGB& p) {
  std::vector<double> out(p.Pix.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::log2(std::max(double(p.Pix[i]), kGrainFloor));
  return out;
}

std::vector<double> positiveOf(const imgproc::RGB& p, const neg::Pixel& px) {
  std::vector<double> out(p.Pix.size());
  for (size_t i = 0; i < out.size(); i += 3) {
    const std::array<float, 3> v = px.Convert(p.Pix[i], p.Pix[i + 1], p.Pix[i + 2]);
    for (size_t c = 0; c < 3; ++c) out[i + c] = std::clamp(double(v[c]), 0.0, 1.0);
  }
  return out;
}

// The converter of a grain item: the film stock's defaults for its kind,
// its base, and the levels the program finds in the clean picture.
neg::Pixel grainRender(const GrainItem& it, const imgproc::RGB& clean) {
  neg::Params r = neg::Defaults(neg::StockByKey(it.Film.Kind));
  for (size_t c = 0; c < it.Film.Base.size(); ++c) r.Base[c] = float(it.Film.Base[c]);
  const imgproc::LevelsResult lv = neg::Levels(clean, r);
  r.DLo = lv.low;
  r.DHi = lv.high;
  constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return neg::Prepare(r, kIdentity);
}

struct grainScores {
  double result = 0, untouched = 0;
};

struct grainItemScores {
  std::string picture, kind;
  grainScores log2, positive;
};

std::string grainScoresJSON(const grainScores& g) {
  return base::Sprintf("{\"result\":%s,\"untouched\":%s,\"gain\":%s}", num(g.result), num(g.untouched),
                       num(g.result - g.untouched));
}

// Medians of result, untouched and gain, and the lowest result, of one
// domain over items.
std::string grainSummaryJSON(const std::vector<const grainItemScores*>& items, grainScores grainItemScores::*domain) {
  std::vector<double> result, untouched, gain;
  for (const grainItemScores* it : items) {
    const grainScores& g = it->*domain;
    result.push_back(g.result);
    untouched.push_back(g.untouched);
    gain.push_back(g.result - g.untouched);
  }
  const double lowest = result.empty() ? std::nan("") : *std::min_element(result.begin(), result.end());
  return base::Sprintf("{\"result\":%s,\"untouched\":%s,\"gain\":%s,\"lowestResult\":%s}", num(Quantile(result, 0.5)),
                       num(Quantile(untouched, 0.5)), num(Quantile(gain, 0.5)), num(lowest));
}

int grain(const std::vector<std::string>& args) {
  const options o = parseOptions("grain", args);
  const candidate cand = loadCandidate(o.model, "grain");
  const GrainSet set = ParseGrainIndex(base::ReadFile(o.set + "/index.json"));
  const double logPeak = std::log2(1 / kGrainFloor);

  std::vector<grainItemScores> scores;
  std::vector<std::string> skipped;
  for (const GrainItem& it : set.Items) {
    imgproc::RGBPtr pic, clean;
    try {
      pic = imgproc::Load(o.set + "/" + it.Picture, true).Picture;
      clean = imgproc::Load(o.set + "/" + it.Clean, true).Picture;
    } catch (const base::Error& e) {
      warnSkip(it.Picture, e.what());
      skipped.push_back(it.Picture);
      continue;
    }
    if (clean->W != pic->W || clean->H != pic->H) {
      warnSkip(it.Picture, base::Sprintf("clean picture %s is %dx%d, the picture %dx%d", it.Clean, clean->W, clean->H,
                                         pic->W, pic->H));
      skipped.push_back(it.Picture);
      continue;
    }
    imgproc::RGBPtr reduced = pic->Clone();
    if (!imgproc::reduceGrainWith(*reduced, it.Strength, [&] { return cand.model.get(); })) {
      throw base::Errorf("%s: the network did not reduce the grain", it.Picture);
    }
    const neg::Pixel px = grainRender(it, *clean);
    const std::vector<double> cleanLog = log2Light(*clean), cleanPos = positiveOf(*clean, px);
    grainItemScores s{it.Picture, it.Kind, {}, {}};
    s.log2 = {psnr(log2Light(*reduced), cleanLog, logPeak), psnr(log2Light(*pic), cleanLog, logPeak)};
    s.positive = {psnr(positiveOf(*reduced, px), cleanPos, 1), psnr(positiveOf(*pic, px), cleanPos, 1)};
    scores.push_back(std::move(s));
  }

  std::string items, kinds;
  std::map<std::string, std::vector<const grainItemScores*>> byKind;
  for (const grainItemScores& s : scores) {
    items += base::Sprintf("%s{\"picture\":%q,\"kind\":%q,\"log2\":%s,\"positive\":%s}", items.empty() ? "" : ",",
                           s.picture, s.kind, grainScoresJSON(s.log2), grainScoresJSON(s.positive));
    byKind[s.kind].push_back(&s);
  }
  for (const auto& [kind, list] : byKind) {
    kinds += base::Sprintf("%s%q:{\"items\":%d,\"log2\":%s,\"positive\":%s}", kinds.empty() ? "" : ",", kind,
                           list.size(), grainSummaryJSON(list, &grainItemScores::log2),
                           grainSummaryJSON(list, &grainItemScores::positive));
  }
  const std::string out = base::Sprintf(
      "{\"model\":%q,\"peak\":{\"log2\":%s,\"positive\":1},\"kinds\":{%s},\"items\":[%s],\"skipped\":%s}\n", o.model,
      num(logPeak), kinds, items, skippedJSON(skipped));
  std::fputs(out.c_str(), stdout);
  return 0;
}

// ---- white balance

struct wbItemScores {
  std::string picture, kind;
  std::array<double, 4> target{}, ai{}, anchor{};
  bool netOk = false, aiTaken = false;
};

std::array<double, 4> errorsOf(const std::array<double, 4>& line, const std::array<double, 4>& target) {
  std::array<double, 4> e{};
  for (size_t k = 0; k < 4; ++k) e[k] = std::abs(line[k] - target[k]);
  return e;
}

// The median and 90th percentile of each of the four errors.
std::string wbErrorsJSON(const std::vector<const wbItemScores*>& items, std::array<double, 4> wbItemScores::*line) {
  std::vector<double> median, p90;
  for (size_t k = 0; k < 4; ++k) {
    std::vector<double> e;
    for (const wbItemScores* it : items) e.push_back(errorsOf(it->*line, it->target)[k]);
    median.push_back(Quantile(e, 0.5));
    p90.push_back(Quantile(e, 0.9));
  }
  return base::Sprintf("{\"median\":%s,\"p90\":%s}", nums(median), nums(p90));
}

std::string wbSummaryJSON(const std::vector<const wbItemScores*>& items) {
  int taken = 0;
  for (const wbItemScores* it : items) taken += it->aiTaken;
  return base::Sprintf("{\"items\":%d,\"aiTaken\":%d,\"ai\":%s,\"anchor\":%s}", items.size(), taken,
                       wbErrorsJSON(items, &wbItemScores::ai), wbErrorsJSON(items, &wbItemScores::anchor));
}

std::vector<double> asVector(const std::array<double, 4>& a) { return {a.begin(), a.end()}; }

bool sameLevels(const imgproc::LevelsResult& a, const imgproc::LevelsResult& b) {
  return a.low == b.low && a.high == b.high;
}

int wb(const std::vector<std::string>& args) {
  const options o = parseOptions("wb", args);
  const candidate cand = loadCandidate(o.model, "wb");
  const WBSet set = ParseWBIndex(base::ReadFile(o.set + "/index.json"));

  std::vector<wbItemScores> scores;
  std::vector<std::string> skipped;
  for (const WBItem& it : set.Items) {
    imgproc::RGBPtr pic;
    try {
      pic = imgproc::Load(o.set + "/" + it.Picture, true).Picture;
    } catch (const base::Error& e) {
      warnSkip(it.Picture, e.what());
      skipped.push_back(it.Picture);
      continue;
    }
    const std::array<float, 3> base = {float(it.Base[0]), float(it.Base[1]), float(it.Base[2])};
    neg::NeutralAxis answer;
    bool asked = false;
    const neg::NeutralFunc neutral = [&](const imgproc::RGB& p, const std::array<float, 3>& b) {
      answer = neg::aiNeutralWith(p, b, [&] { return cand.model.get(); });
      asked = true;
      return answer;
    };
    const imgproc::LevelsResult ai = neg::axisLevels(*pic, "ai", "", "", base, neutral);
    const imgproc::LevelsResult anchor = neg::axisLevels(*pic, "anchor", "", "", base);
    if (!asked) throw base::Errorf("%s: the levels did not ask the network (too few valid pixels)", it.Picture);
    wbItemScores s;
    s.picture = it.Picture;
    s.kind = it.Kind;
    std::copy(it.Target.begin(), it.Target.end(), s.target.begin());
    s.ai = lineOf(ai);
    s.anchor = lineOf(anchor);
    s.netOk = answer.Ok;
    s.aiTaken = answer.Ok && !sameLevels(ai, anchor);
    scores.push_back(std::move(s));
  }

  std::string items, kinds;
  std::vector<const wbItemScores*> all;
  std::map<std::string, std::vector<const wbItemScores*>> byKind;
  for (const wbItemScores& s : scores) {
    items += base::Sprintf(
        "%s{\"picture\":%q,\"kind\":%q,\"target\":%s,\"ai\":%s,\"anchor\":%s,\"aiError\":%s,\"anchorError\":%s,"
        "\"netOk\":%v,\"aiTaken\":%v}",
        items.empty() ? "" : ",", s.picture, s.kind, nums(asVector(s.target)), nums(asVector(s.ai)),
        nums(asVector(s.anchor)), nums(asVector(errorsOf(s.ai, s.target))),
        nums(asVector(errorsOf(s.anchor, s.target))), s.netOk, s.aiTaken);
    all.push_back(&s);
    byKind[s.kind].push_back(&s);
  }
  for (const auto& [kind, list] : byKind) {
    kinds += base::Sprintf("%s%q:%s", kinds.empty() ? "" : ",", kind, wbSummaryJSON(list));
  }
  const std::string out = base::Sprintf("{\"model\":%q,\"all\":%s,\"kinds\":{%s},\"items\":[%s],\"skipped\":%s}\n",
                                        o.model, wbSummaryJSON(all), kinds, items, skippedJSON(skipped));
  std::fputs(out.c_str(), stdout);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw usageError{""};
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "dust") return dust(args);
  if (cmd == "grain") return grain(args);
  if (cmd == "wb") return wb(args);
  throw usageError{base::Sprintf("unknown command %q", cmd)};
}

}  // namespace
}  // namespace pelorin::nnprep

int main(int argc, char** argv) {
  using namespace pelorin::nnprep;
  return runTool("pelorin-nneval", kUsage, [&] { return run(argc, argv); });
}
