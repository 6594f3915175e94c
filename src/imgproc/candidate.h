// A network loaded outside the built-in loaders, behind the image-code
// interface of compute.h: tools that evaluate a candidate model file hand it
// to the callers' model seams with this, never through the process-wide
// loaders.
#pragma once

#include <memory>

#include "imgproc/compute.h"

namespace pelorin::nn {
class Model;
}  // namespace pelorin::nn

namespace pelorin::imgproc {

// m behind the Model interface (Infer checks the device lock as the
// loaders' models do). m must outlive the answer.
std::unique_ptr<Model> WrapModel(nn::Model& m);

}  // namespace pelorin::imgproc
