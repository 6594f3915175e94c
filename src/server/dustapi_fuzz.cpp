// Feeds arbitrary bytes to the triage body's decoder (POST
// /api/frames/{id}/dust/triage). A body that decodes re-encodes, and the
// text decodes again to the same request. A request the handler would run
// (triageRefusal passes for the picture's size) is run by Triage on a
// 300 x 200 picture of grey film with a few specks and a hair, so coordinates,
// widths and paths of any size meet the real search. Run it with
// -rss_limit_mb=256: no request may cost more memory than that.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "imgproc/triage.h"
#include "server/dustapi.h"

namespace {

const pelorin::imgproc::RGB& film() {
  static const pelorin::imgproc::RGBPtr p = [] {
    auto pic = pelorin::imgproc::NewRGB(300, 200);
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 300; ++x) {
        float v = 0.55f + 0.02f * static_cast<float>((x * 7 + y * 13) % 5);
        if ((x - 60) * (x - 60) + (y - 50) * (y - 50) <= 4) v = 0.1f;                 // a speck
        if (x >= 100 && x < 260 && std::abs(y - 120 - (x - 100) / 8) < 1) v = 0.35f;  // a hair
        float* px = pic->Pix.data() + (static_cast<size_t>(y) * 300 + x) * 3;
        px[0] = px[1] = px[2] = v;
      }
    }
    return pic;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = pelorin::base::json;
  using pelorin::server::TriageRequest;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  TriageRequest req;
  try {
    json::Unmarshal(body, req);
  } catch (const pelorin::base::Error&) {
    return 0;
  }
  const std::string text = json::Marshal(req);
  TriageRequest again;
  json::Unmarshal(text, again);
  if (again.box != req.box || again.path != req.path || again.width != req.width) __builtin_trap();

  const auto& pic = film();
  if (!pelorin::imgproc::triageRefusal(req, 0, 0).empty()) return 0;
  if (!pelorin::imgproc::triageRefusal(req, pic.W, pic.H).empty()) return 0;
  const auto res = pelorin::imgproc::Triage(pic, req.box, req.path, "experimental", req.width);
  if (res.spots.size() > pelorin::imgproc::kMaxTriageSpots || res.pixels < 0) __builtin_trap();
  return 0;
}
