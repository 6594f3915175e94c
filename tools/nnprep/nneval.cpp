// pelorin-nneval: a candidate dust network against the rule-based engine
// over a held-out set (evalset.h). A development tool built with the tests;
// it is not installed.
//
//   pelorin-nneval dust --model FILE --set DIR
//
// The candidate file is loaded with nn::Load (and must have the dust net's
// shape) and handed to the defect mask through the network engine's model
// seam, never through the process-wide loaders, so KV_DUST_MODEL and the
// built-in weights are not used. Each item runs DustMask with the engine
// "ai" (the candidate) and with "classic" at the item's sensitivity, and
// the candidate's logits (the engine's scales) for the calibration error.
// Prints JSON: per engine F1 and false area, the calibration error, the same
// per kind, and the items skipped. An item whose picture or label cannot be
// read, or whose sizes differ, is skipped with a warning naming it on
// stderr; a network that gives no mask for an item is an error.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "cli.h"
#include "evalset.h"
#include "imgproc/candidate.h"
#include "imgproc/dust.h"
#include "imgproc/dustmask.h"
#include "imgproc/dustnet.h"
#include "imgproc/load.h"
#include "nn/models.h"
#include "nn/nn.h"

namespace pelorin::nnprep {
namespace {

constexpr const char* kUsage = "usage: pelorin-nneval dust --model FILE --set DIR\n";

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
  std::string modelPath, setDir;
  if (args.size() != 4) throw usageError{"dust takes --model FILE --set DIR"};
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] == "--model") {
      modelPath = args[i + 1];
    } else if (args[i] == "--set") {
      setDir = args[i + 1];
    } else {
      throw usageError{base::Sprintf("unknown option %q", args[i])};
    }
  }
  if (modelPath.empty() || setDir.empty()) throw usageError{"dust takes --model FILE --set DIR"};

  const auto net = nn::Load(base::ReadFile(modelPath));
  nn::CheckShape(*net, "dust");
  const auto model = imgproc::WrapModel(*net);
  const imgproc::DustLoader loader = [&](std::string_view) { return model.get(); };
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
      std::fprintf(stderr, "pelorin-nneval: skipping %s: %s\n", it.Picture.c_str(), e.what());
      skipped.push_back(it.Picture);
      continue;
    }
    if (label->W != pic->W || label->H != pic->H) {
      std::fprintf(stderr, "pelorin-nneval: skipping %s: label %s is %dx%d, the picture %dx%d\n", it.Picture.c_str(),
                   it.Label.c_str(), label->W, label->H, pic->W, pic->H);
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
  std::string skip;
  for (const std::string& s : skipped) skip += base::Sprintf("%s%q", skip.empty() ? "" : ",", s);
  const std::string out = base::Sprintf("{\"model\":%q,\"all\":%s,\"kinds\":{%s},\"skipped\":[%s]}\n", modelPath,
                                        figuresJSON(all), kinds, skip);
  std::fputs(out.c_str(), stdout);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw usageError{""};
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "dust") return dust(args);
  throw usageError{base::Sprintf("unknown command %q", cmd)};
}

}  // namespace
}  // namespace pelorin::nnprep

int main(int argc, char** argv) {
  using namespace pelorin::nnprep;
  return runTool("pelorin-nneval", kUsage, [&] { return run(argc, argv); });
}
