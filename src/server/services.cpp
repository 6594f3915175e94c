/*
 * Binds the members of Services to the imgproc, raw and neg functions that do the work, in one
 * table built on the first call and handed out by reference afterwards. The loader is a named
 * function instead of a lambda, so that its address can later identify it inside a std::function,
 * even one that was copied out of the table.
 */
#include "server/services.h"

#include "imgproc/dustmask.h"
#include "imgproc/grain.h"
#include "imgproc/inpaint.h"
#include "raw/decode.h"

namespace pelorin::server {

namespace {

imgproc::Loaded realLoad(const std::string& path, bool full) { return imgproc::Load(path, full); }

}  // namespace

const Services& RealServices() {
  static const Services s = [] {
    Services v;
    v.load = realLoad;
    v.mergeBracket = [](const std::vector<std::string>& paths, const std::vector<double>& evs, int hint) {
      return imgproc::MergeJPEGBracket(paths, evs, hint);
    };
    v.rawMetadata = [](const std::string& path) {
      raw::FileReader r(path);
      return raw::ReadMetadata(r, r.Size());
    };
    v.analyze = [](const imgproc::RGBPtr& pic, neg::Params& p, bool keepBase, bool keepGeom,
                   const neg::AnalysisSwitches& sw) { neg::analyzeFrame(pic, p, keepBase, keepGeom, sw, {}); };
    v.dustMask = [](const imgproc::RGB& pic, const imgproc::DustOptions& opt) { return imgproc::DustMask(pic, opt); };
    v.inpaint = [](imgproc::RGB& pic, std::span<const uint8_t> mask) { imgproc::Inpaint(pic, mask); };
    v.reduceGrain = [](imgproc::RGB& pic, double strength) { return imgproc::ReduceGrain(pic, strength); };
    return v;
  }();
  return s;
}

bool IsRealLoad(const std::function<imgproc::Loaded(const std::string& path, bool full)>& load) {
  using Fn = imgproc::Loaded (*)(const std::string&, bool);
  // target answers null unless the stored callable has exactly this pointer type, so an empty
  // function, or a lambda that merely forwards to realLoad, counts as not real.
  const Fn* fn = load.target<Fn>();
  return fn != nullptr && *fn == &realLoad;
}

}  // namespace pelorin::server
