// The focal length of a zoom lens, estimated from the picture.
//
// A zoom distorts differently at each focal length and the film does not
// record which one was used. EstimateFocal finds long, nearly straight edge
// chains in the frame, undoes each candidate focal length's distortion on
// them and picks the candidate under which they come out straightest, with
// the range of candidates that fit about as well.
//
// Everything here is a pure function of its arguments: the picture, recipe
// and candidates are only read, nothing outlives a call, and any number of
// calls may run at once.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "imgproc/image.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// One candidate: a focal length (mm) and the lens record profiled at it.
// Candidates are given in ascending focal order: the plausible range grows
// through neighbours in the list.
struct FocalCandidate {
  double Focal = 0;
  neg::Lens Lens;
};

// The estimate. Focal, Lo and Hi are 0 when there is none.
struct FocalEstimate {
  double Focal = 0;           // mm, the best candidate
  double Lo = 0;              // mm, shortest focal length of the plausible range
  double Hi = 0;              // mm, longest focal length of the plausible range
  int Lines = 0;              // line chains that entered the estimate
  std::vector<double> Costs;  // summed cost per candidate; empty with fewer than two candidates

  // "35 mm (from 5 straight lines)", or "33-36 mm (...)" when Hi - Lo is at
  // least 1; "line" for exactly one.
  std::string String() const;
};

// The estimate for picture (linear RGB) under recipe, whose crop, gate,
// turn, angle and keystone say where the frame is. False, with no focal
// length, for fewer than two candidates or fewer than two useful line
// chains (Lines and Costs are still filled then).
std::pair<FocalEstimate, bool> EstimateFocal(const imgproc::RGBPtr& picture,
                                             const std::vector<FocalCandidate>& candidates, const Params& recipe);

// ----- Steps, exposed for tests -----

// A point of a line chain, in pixels of the working picture (pixel
// centres at +0.5).
using ChainPoint = std::array<double, 2>;
using Chain = std::vector<ChainPoint>;

// The working picture (the frame turned, cut out and straightened, or
// warped through the keystone; long edge at most 1600) and the recipe copy
// whose crop and gate describe it, with no border, so that LensMapFor
// gives the frame's lens map.
std::pair<imgproc::RGBPtr, Params> focalPicture(const imgproc::RGBPtr& picture, const Params& recipe);

// The long, nearly straight edge chains of a picture, at most 80, longest
// first, each of at most about 600 points. None for a picture under 64
// pixels on a side or without edges.
std::vector<Chain> lineChains(const imgproc::RGB& picture);

// The length of a uniform segment with the points' spread along their
// principal line, and their root-mean-square distance from that line.
struct chainExtent {
  double length = 0;
  double thickness = 0;
};
chainExtent extent(const Chain& points);

// A three-tap mean along rows, then along columns, of a W x H plane; the
// taps outside the plane are left out of each mean.
std::vector<float> boxBlur(const std::vector<float>& plane, int w, int h);

// Bilinear sample of a W x H plane at (x, y), integer positions at sample
// centres; the four taps are clamped into the plane, the weights are not.
double bilinear1(const std::vector<float>& plane, int w, int h, double x, double y);

}  // namespace pelorin::neg
