// Turning a frame upright with the orientation network.
//
// The network looks at the frame as the recipe renders it and scores four
// classes, "upright", "cw90", "cw180" and "cw270": class i means the frame
// needs i quarter turns clockwise. The analysis turns the recipe
// (autoOrient, analyze.h) only when the network is sure enough.
//
// The network is asked only when the runtime has its shared GPU device
// (imgproc::Device with a non-empty name; on a machine without a GPU that
// means pocl with PELORIN_OPENCL_CPU=1). The render it sees always runs on
// the processor: the analysis hands it a picture of at most 1200 pixels.
//
// Everything here is a plain function of its arguments: no state, the
// picture is only read, any number of threads may call at once (as far as
// the network allows).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "imgproc/compute.h"
#include "imgproc/image.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// The orientation network with its preprocessing: answers the model and
// fills meta, or throws base::Error. imgproc::Orient is the built-in one.
using OrientLoader = std::function<imgproc::Model*(imgproc::OrientMeta& meta)>;

// Smallest confidence that turns the recipe.
inline constexpr double kOrientConfidence = 0.85;

// A prediction: turns is the winning class (0 to 3 quarter turns
// clockwise) and confidence its softmax probability (0 to 1). Not ok when
// there was no network, no device, no picture or no usable answer; turns
// and confidence are then 0.
struct OrientPrediction {
  int turns = 0;
  bool ok = false;
  double confidence = 0;
};

// The prediction for pic rendered under recipe p (by value: the caller's
// recipe is never touched). The network and its metadata come from load
// (empty: imgproc::Orient). The render is Render's with no metadata, no
// cached mask and no healing, at a long edge of twice meta.Size, squeezed
// to meta.Size x meta.Size (the aspect is not kept) and fed to the network
// as orientInput; its answer is read by orientClasses.
OrientPrediction predictOrientation(const imgproc::RGBPtr& pic, Params p, const OrientLoader& load = {});

// ---- Steps, exposed for tests. ----

// The network input for a rendered square picture: planes red, green, blue,
// each row by row. Per sample v = min(max(s, 0), 1)^(1/2.2); for Norm
// "imagenet" with exactly three means and three deviations (v - mean[c]) /
// std[c] of its channel, otherwise v - 0.5.
std::vector<float> orientInput(const imgproc::RGB& square, const imgproc::OrientMeta& meta);

// Reads the network's answer: four equal consecutive parts, one per class,
// each scored by its mean. The winner is the highest score, the lower class
// on ties; its confidence is 1 / sum(exp(score - winner's score)). Not ok
// when the answer has fewer than four values or any score is NaN (a NaN
// never wins).
OrientPrediction orientClasses(std::span<const float> out);

}  // namespace pelorin::neg
