// Review candidates: the hairs and specks a frame's current dust settings
// leave in the picture, each with a ready set of manual spots that covers
// it, for a panel in which the user accepts or rejects them one by one.
//
// The picture is one of film transmission (dirt darker than what surrounds
// it; see dustmask.h). The search runs the frame's defect-mask engine in
// automatic mode at a raised sensitivity and the faint-hair detector in its
// candidate mode, and keeps the pieces that the frame's current defect mask
// covers for less than half.
//
// Everything runs on the calling thread (the engines it calls spread their
// own work); nothing is kept between calls and the picture and mask are
// only read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/json_fwd.h"
#include "imgproc/dust.h"
#include "imgproc/dustmask.h"
#include "imgproc/hairs.h"
#include "imgproc/image.h"
#include "imgproc/verify.h"

namespace pelorin::imgproc {

// A hair or speck the automatic removal does not heal yet. JSON keys in
// order: "spots", "box", "length", "pixels", "hair", "likely".
struct HairCandidate {
  std::vector<Spot> spots;  // discs covering the parts not masked yet
  Rect box;                 // bounding box, fractions of width and height
  double length = 0;        // diagonal of the bounding box, pixels
  int64_t pixels = 0;       // pixels of the piece
  bool hair = false;        // long and sparse like a hair
  bool likely = false;      // at least half of it found by the defect-mask search
  static const base::json::Record<HairCandidate>& JSONRecord();
};

inline constexpr size_t kMaxHairCandidates = 200;

// The candidates of picture, at most 200, likely ones first, then hairs,
// then the longer first; empty when nothing qualifies. mask is the frame's
// current defect mask (W*H bytes, non-zero set); any other length counts as
// no mask (nothing covered). options are the frame's stored dust settings.
std::vector<HairCandidate> HairCandidates(const RGB& picture, std::span<const uint8_t> mask,
                                          const DustOptions& options);

// The spots covering one piece: its bounding box (inclusive) grown by one
// pixel and clamped, the piece's pixels (indices y*W + x) dilated by one,
// then one spot of radius 1.6 px on the shared corner of every 2 x 2 cell
// that holds a dilated pixel not set in mask (a mask whose length is not
// W*H covers nothing). Spots come in row order of their cells.
std::vector<Spot> compSpots(std::span<const size_t> pixels, int W, int H, int minX, int minY, int maxX, int maxY,
                            std::span<const uint8_t> mask);

namespace detail {

// The search settings: options with Auto on, no spots, Hair "faint" when it
// is empty and the sensitivity (<= 0 counts as 0.5) raised by 0.2 to at most
// 0.9; Engine and MaxSize kept.
DustOptions candidateOptions(const DustOptions& options);

// The detectors HairCandidates runs, replaceable for tests.
struct CandidateDetectors {
  std::function<DefectMask(const RGB&, const DustOptions&)> dustMask = DustMask;
  std::function<std::optional<DefectMask>(const RGB&, bool candidate)> faint = faintHairs;
  std::function<int64_t(const RGB&, DefectMask&)> verify = [](const RGB& p, DefectMask& m) {
    return verifyDustGrown(p, m, false);
  };
};

// HairCandidates with the given detectors.
std::vector<HairCandidate> hairCandidates(const RGB& picture, std::span<const uint8_t> mask, const DustOptions& options,
                                          const CandidateDetectors& detectors);

// The candidates of a label plane (W*H bytes: 2 found by the defect-mask
// search, 1 by the faint-hair detector only, 0 nothing), sorted and cut to
// 200: the admission and ordering half of HairCandidates.
std::vector<HairCandidate> candidatesFromLabels(const std::vector<uint8_t>& labels, int W, int H,
                                                std::span<const uint8_t> mask);

}  // namespace detail

}  // namespace pelorin::imgproc
