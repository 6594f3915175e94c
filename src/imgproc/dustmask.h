// The defect mask: which pixels of a picture of film transmission hold dust,
// a hair or a scratch, and the morphology helpers the defect code shares.
//
// The picture is one of film transmission (1.0 full light); dust, hairs and
// scratches on a negative block light, so they are darker than what surrounds
// them. A caller holding a positive passes a copy with every sample v
// replaced by max(1 - v, 0) and heals the positive itself with the answer.
//
// Masks are W*H bytes, index y*W + x, 1 where a defect is to be healed and 0
// elsewhere (readers treat any non-zero byte as set). Bytes rather than
// std::vector<bool> so that worker threads can write neighbouring pixels.
// Planes are W*H 32-bit floats in the same order.
//
// Everything here is a pure function of its arguments: nothing is shared
// between calls, so any number of calls may run at once on different
// pictures. The pictures and masks given are only read unless stated, and
// must not be written by others during a call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imgproc/dust.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

using DefectMask = std::vector<uint8_t>;
using Plane = std::vector<float>;

// The defect mask of a picture under a frame's dust settings. Never fails:
// it always answers a fresh mask of W*H bytes (empty for a picture without
// pixels). With Auto on, the infrared engine runs first (unless Engine is
// "classic" or "ai"), then the network engine (unless "classic"; with "ai"
// without asking whether it is available), then the classic rule-based
// engine when neither gave a mask. The manual spots are painted last, never
// dilated, whatever Auto says. A picture whose Pix does not hold 3*W*H
// samples gets no automatic detection, only its spots.
DefectMask DustMask(const RGB& picture, const DustOptions& options);

// The infrared engine (imgproc/irdust.h): std::nullopt when the picture's
// infrared plane is unusable, so DustMask moves on to the next engine.
std::optional<DefectMask> irDustMask(const RGB& picture, double sensitivity, double maxSize);

// Whether the automatic engine choice may use the dust network: the default
// dust network loads and the network runtime's GPU device exists with a
// non-empty name (imgproc/dustnet.h).
bool DustAIAvailable();

// The dust model DustMask runs for options, as stored masks are told apart:
// the SHA-256 of the network file (DustModelSHA256 of options.dustNet())
// when the network engine runs, that is Engine "ai", or an automatic choice
// with DustAIAvailable(), and the network loads; else "classic", the
// rule-based engine (also for Auto off). The infrared engine, tried first
// on pictures with an infrared plane, has no model file and is not named.
std::string DustModelIdentity(const DustOptions& options);

// The network engine (imgproc/dustnet.h); s is the effective sensitivity.
// Logits of the network named by options.dustNet() at up to three scales,
// hysteresis thresholds from s, strict shape verification, dilation by
// max(1, round(long / 5000 * 1.5)), hair extension, the faint-hair pass when
// options.faintPass(), lenient verification of the grown mask. "No mask"
// (std::nullopt) when the network cannot be loaded or its first scale
// fails, and DustMask falls back to the classic engine.
std::optional<DefectMask> dustMaskAIWith(const RGB& picture, double s, const DustOptions& options);

// The three engines DustMask chooses from, replaceable so that the choice
// itself can be checked. An engine answer whose length is not W*H counts as
// no mask.
struct DustEngines {
  std::function<std::optional<DefectMask>(const RGB&, double sensitivity, double maxSize)> ir = irDustMask;
  std::function<bool()> aiAvailable = DustAIAvailable;
  std::function<std::optional<DefectMask>(const RGB&, double s, const DustOptions&)> ai = dustMaskAIWith;
};

// DustMask with the given engines.
DefectMask dustMaskWith(const RGB& picture, const DustOptions& options, const DustEngines& engines);

// The classic engine alone (the rule-based detector, no spots): the mask
// DustMask gives with Auto on when no other engine answers. The settings
// are passed as stored; the effective defaults are applied here. Pix must
// hold 3*W*H samples, else the mask is all false.
DefectMask classicDustMask(const RGB& picture, double sensitivity, double maxSize);

// The sizes the classic engine derives from the long edge and the effective
// maximum size m (clamped to at most 1 first): radius r = max(2, trunc(m *
// long)), largest kept thick component A = trunc(1.5 * (2r)^2) (never more
// than the picture's pixel count, which keeps it finite), thickness limit
// 0.6 * r, final dilation max(1, r / 6).
struct ClassicSizes {
  int64_t r = 0;
  int64_t A = 0;
  double thickness = 0;
  int64_t dilation = 0;
};
ClassicSizes classicSizes(int W, int H, double maxSize);

// Paints the manual spots into mask (W*H bytes; any other length is left
// alone). A spot marks the pixels (x, y) at distance at most
// rho = max(1, R * long) from (W*X, H*Y), integer pixel coordinates. The
// candidate rows and columns are clamped to the picture before conversion,
// so any radius costs at most W*H; a spot with a NaN field marks nothing.
void paintSpots(DefectMask& mask, int W, int H, std::span<const Spot> spots);

// The pixels a spot may mark on a picture of W x H (W, H >= 1): centre
// (cx, cy) = (W*X, H*Y) and radius rho = max(1, R * long), and the box
// [x0, x1] x [y0, y1] of candidates, its bounds clamped to the picture in
// double and then truncated toward zero. None for a spot with a NaN field,
// or one whose bounds are NaN (an infinite centre with an infinite
// radius). paintSpots marks the candidates within rho.
struct SpotBox {
  double cx = 0, cy = 0, rho = 0;
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::optional<SpotBox> spotBox(int W, int H, const Spot& spot);

// ---- Shared morphology helpers ----------------------------------------

// Binary dilation by the (2r+1) x (2r+1) square, clipped at the picture
// border. r <= 0 answers the given mask unchanged, as does a mask whose
// length is not W*H; otherwise a new mask of 0/1 bytes. The column pass
// runs on ProcessorCount() worker threads.
DefectMask dilate(DefectMask mask, int W, int H, int64_t r);

// Grey closing by the (2r+1)-square: morph with maximum, then with minimum.
// Lifts dark features narrower than the square to their surroundings. A
// plane whose length is not W*H is answered as it is.
Plane closing(const Plane& plane, int W, int H, int64_t r);

// runMinMax along every row into a temporary plane, then along every column
// of it into the answer. A plane whose length is not W*H is answered as it
// is.
Plane morph(const Plane& plane, int W, int H, int64_t r, bool maximum);

// One-dimensional running maximum (or minimum) over 2r+1 samples, in blocks
// of 2r+1 that start at sample 0, so the cost does not depend on r. Away
// from the ends dst[i] is the extreme over [i-r, i+r]; near the ends it
// covers at least the whole first (last) block and so can be wider than the
// clipped window. dst must have src's length (else nothing is written);
// r < 0 counts as 0.
void runMinMax(std::span<const float> src, std::span<float> dst, int64_t r, bool maximum);

// Calls fn with the pixel indices of each connected component of mask's set
// pixels, components in the index order of their first pixel: 4-connected
// (left, right, up, down), or 8-connected when eight is set; no wrap
// between rows. A mask whose length is not W*H has no components. fn may
// clear pixels of the component it is given (they are not read again).
void forEachComponent(const DefectMask& mask, int W, int H, bool eight,
                      const std::function<void(const std::vector<size_t>&)>& fn);

// Removes large thick components from mask, in place: each 4-connected
// component (no wrap between rows) of N pixels and length E (the longer side
// of its bounding box) is erased when N > A and N / E > 0.6 * r. Large thin
// components (hairs) and all small ones stay. A mask whose length is not
// W*H is left alone.
void dropLarge(DefectMask& mask, int W, int H, int64_t A, int64_t r);

}  // namespace pelorin::imgproc
