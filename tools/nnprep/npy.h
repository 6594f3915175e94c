// NumPy's .npy format for 32-bit floats, the arrays the network tools hand
// to Python (numpy.load reads them).
//
// Format 1.0: the magic "\x93NUMPY", the version bytes 1 and 0, the header
// length HL as an unsigned 16-bit little-endian number, then HL bytes of a
// Python dict literal {'descr': '<f4', 'fortran_order': False, 'shape':
// (...), } padded with spaces and ended by '\n' so that the data starts at
// a multiple of 64 bytes; then the values, little-endian float32, in C
// order (the last index fastest).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelorin::nnprep {

// Everything before the data of an array of the given shape (every
// dimension >= 0; an empty shape is a scalar).
std::string npyHeader(const std::vector<int64_t>& shape);

// The values as little-endian float32 bytes, appended to out.
void appendFloats(std::string& out, std::span<const float> values);

// A whole .npy file; values must hold the product of shape's dimensions.
std::string npyFile(const std::vector<int64_t>& shape, std::span<const float> values);

}  // namespace pelorin::nnprep
