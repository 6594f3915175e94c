// Camera property learning: finds the Canon vendor property that switches
// the shutter type or High-Res mode by comparing all property values before
// (step a) and after (step b) the user changed the setting on the camera.
#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "camera/camera.h"
#include "server/app.h"

namespace pelorin::server {

namespace {

// Properties that change by themselves (battery level, shots left, ...).
constexpr uint32_t kNoisy[] = {0xD111, 0xD116, 0xD11B, 0xD1A4, 0xD1D5};

bool knownKind(const std::string& kind) { return kind == "shutter" || kind == "highres"; }

}  // namespace

std::shared_ptr<camera::PropLearner> App::learner() {
  auto cam = Camera();
  if (!cam) throw base::Error("camera not connected");
  auto l = std::dynamic_pointer_cast<camera::PropLearner>(cam);
  if (!l) throw base::Error("this camera doesn't expose vendor properties");
  return l;
}

void App::LearnStart(const std::string& kind) {
  if (!knownKind(kind)) throw base::Error(base::Sprintf("unknown property kind %s", base::GoQuote(kind)));
  auto l = learner();
  auto props = l->Props();
  std::lock_guard lock(learnMu_);
  learn_.kind = kind;
  learn_.a = std::move(props);
}

LearnResult App::LearnFinish(const std::string& kind, const std::string& pick) {
  auto l = learner();
  std::string snapKind;
  std::optional<std::map<uint32_t, uint32_t>> snap;
  {
    std::lock_guard lock(learnMu_);
    snapKind = learn_.kind;
    snap = learn_.a;
  }
  if (!snap || snapKind != kind) throw base::Error("do step 1 first");

  LearnResult res;
  for (const auto& [code, b] : l->Props()) {
    const auto it = snap->find(code);
    if (it == snap->end() || it->second == b) continue;
    if (std::find(std::begin(kNoisy), std::end(kNoisy), code) != std::end(kNoisy)) continue;
    if (it->second > 0xFFFF || b > 0xFFFF) continue;
    res.candidates.push_back(LearnCandidate{base::Sprintf("%04X", code), it->second, b});
  }
  std::sort(res.candidates.begin(), res.candidates.end(),
            [](const LearnCandidate& x, const LearnCandidate& y) { return x.prop < y.prop; });

  const LearnCandidate* chosen = nullptr;
  const std::string def = kind == "highres" ? "D2A3" : "D21A";
  for (const auto& c : res.candidates) {
    if (!pick.empty() ? c.prop == pick : (res.candidates.size() == 1 || c.prop == def)) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return res;

  const uint32_t code = static_cast<uint32_t>(std::stoul(chosen->prop, nullptr, 16));
  camera::EOSOptions eos;
  std::optional<base::Error> saveErr;
  {
    std::lock_guard lock(cfgMu);
    if (kind == "shutter") {
      Cfg.EOS.ShutterProp = code;
      Cfg.EOS.ShutterMech = chosen->a;
      Cfg.EOS.ShutterElec = chosen->b;
    } else {
      Cfg.EOS.HighResProp = code;
      Cfg.EOS.HighResOff = chosen->a;
      Cfg.EOS.HighResOn = chosen->b;
    }
    eos = Cfg.EOS;
    try {
      Cfg.Save();
    } catch (const base::Error& e) {
      saveErr = e;
    }
  }
  l->SetOptions(eos);
  base::Logf("learned %s property %s: %#x -> %#x", kind, chosen->prop, chosen->a, chosen->b);
  res.saved = true;
  res.prop = chosen->prop;
  // The options are in force on the camera; only storing them failed.
  if (saveErr) throw *saveErr;
  return res;
}

}  // namespace pelorin::server
