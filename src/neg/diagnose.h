// Capture advice: plain-language hints about the capture of a frame (film
// base at the clipping point, veiling glare, a channel in the sensor's noise
// floor, clipped areas), read from the linear capture and its analysed
// recipe. The frame pipeline stores the texts with the frame so the user can
// improve the next capture.
//
// A pure function: the picture is only read, nothing is kept, any number of
// threads may call at once.
#pragma once

#include <string>
#include <vector>

#include "imgproc/image.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// The advice for capture pic (linear light) analysed into recipe p, in the
// order film base, glare, noise floor, clipping; empty when there is nothing
// to say. The pixel counts are taken on a work picture: pic fitted within a
// 1200-pixel long edge, turned by p's quarter turns and mirror, turned by
// p.Angle and cut to p.Crop (sanitised as workcrop.h does) drawn in by 3 per
// cent on every side, 600 pixels wide. A null or empty picture gives only the
// recipe-based texts. Numbers are printed with a '.' whatever the locale.
std::vector<std::string> Diagnose(const imgproc::RGBPtr& pic, const Params& p);

}  // namespace pelorin::neg
