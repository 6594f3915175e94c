// Dust endpoints: the defect mask the develop view overlays, the triage of
// a place the user boxed or traced, and the list of hairs not healed yet.
// The handlers are registered by dustRoutes (api.h); this header holds what
// tests and benchmarks reach directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "imgproc/dust.h"
#include "imgproc/dustmask.h"
#include "imgproc/haircand.h"
#include "imgproc/image.h"
#include "imgproc/triage.h"
#include "library/records.h"

namespace pelorin::server {

class App;

// ----- Dust-mask reply -----
//
// Body of GET /api/frames/{id}/dustmask ("application/octet-stream"):
//   0  4  width W, unsigned 32-bit little-endian
//   4  4  height H, unsigned 32-bit little-endian
//   8  ceil(W*H/8) bytes: pixel i (row by row) is bit (i mod 8) of byte
//      8 + floor(i/8), least significant bit first; 1 marks dust; the
//      unused high bits of the last byte are 0.
struct PackedMask {
  std::string body;
  uint64_t count = 0;  // pixels set (the "X-Count" header)
};

// Packs a W x H mask (any non-zero byte is set) into the reply body.
// mask must hold exactly W*H bytes.
PackedMask packDustMask(std::span<const uint8_t> mask, uint32_t W, uint32_t H);

// ----- Sources -----

// The frame's source at proxy size (long edge at most 2000) without any
// dust removal, with its capture metadata. Kept in the decoded-image cache
// under "<frame id>/nodust/<proxy key>" when the frame's dust settings heal
// anything; otherwise the proxy itself. Throws the load's error.
std::pair<imgproc::RGBPtr, imgproc::Meta> loadSourceProxyNoDust(App& a, const library::Frame& f);

// A copy of a positive in which dust shows as on a negative: every sample
// v becomes max(0, 1 - v); the infrared plane is copied unchanged.
imgproc::RGBPtr asNegative(const imgproc::RGB& positive);

// The engine label of a dust-mask reply ("X-Engine") for options whose
// Engine and Hair are final: "classic", "AI on <device>" or "AI on CPU",
// with ", + faint hairs" or ", experimental hair model" for those hair
// modes. aiAvailable and device are those of the running machine (the dust
// network can run; the GPU's display name, "" without one).
std::string dustEngineLabel(const imgproc::DustOptions& o, bool aiAvailable, const std::string& device);

// ----- Defect tools -----

// The triage request and answer and the review candidates are the image
// code's records (imgproc/triage.h, imgproc/haircand.h); the handlers call
// imgproc::Triage and imgproc::HairCandidates.
using imgproc::HairCandidate;
using imgproc::TriageRequest;
using imgproc::TriageResult;

}  // namespace pelorin::server
