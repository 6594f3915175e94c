#include "server/services.h"

#include "base/lower.h"
#include "imgproc/dustmask.h"
#include "imgproc/tiff.h"
#include "imgproc/grain.h"
#include "imgproc/inpaint.h"
#include "raw/decode.h"
#include "server/cache.h"

namespace pelorin::server {

const Services& RealServices() {
  static const Services s = [] {
    Services v;
    // Working-size TIFF scans are fitted while they decode: the same picture
    // and facts as Load, without the full-size picture in memory.
    v.load = [](const std::string& path, bool full) {
      const std::string ext = base::ToLower(extOf(path));
      if (!full && (ext == ".tif" || ext == ".tiff")) return imgproc::LoadTIFFFitted(path, Cache::kWorkEdge);
      return imgproc::Load(path, full);
    };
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

}  // namespace pelorin::server
