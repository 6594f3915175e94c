// The processor path on oneDNN primitives, behind Model::ForwardCPU.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "nn/nn.h"

namespace pelorin::nn {

// Runs m on an input that passed the input checks, through the plan for
// (w, h, ProcessorCount()), made and kept on first use. Empty when oneDNN
// refuses the shape (the caller takes ForwardExact) or the input is empty.
std::optional<std::vector<float>> forwardPlanned(const Model& m, std::span<const float> input, int w, int h);

}  // namespace pelorin::nn
