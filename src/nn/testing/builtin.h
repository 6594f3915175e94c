// Test helpers: which nets this build has a model file for, and what the
// loader of a net without one reports, so tests hold with and without each
// file in models/.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "nn/models.h"

namespace pelorin::nn::testing {

inline bool builtIn(std::string_view name) {
  for (const builtinModel& m : builtinModels()) {
    if (m.name == name) return true;
  }
  return false;
}

// The load error of the net called name when nothing replaces it: "" when
// this build has its file, else "nn: no built-in model NAME".
inline std::string missingNetError(std::string_view name) {
  return builtIn(name) ? std::string() : "nn: no built-in model " + std::string(name);
}

// The file stem of a net's model file: "dust v4b" is models/dust-v4b.kvnn.
inline std::string stemOf(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == ' ') c = '-';
  }
  return s;
}

// One line of testdata/nn/shipped/manifest.txt (tools/train/roundtrip.py):
// PyTorch's output for a seeded input, recorded for the model file of that
// SHA-256, in STEM.in and STEM.out (planar float32, little-endian).
struct roundTrip {
  std::string stem;
  int w = 0, h = 0;
  int64_t params = 0;
  std::string sha256;
};

// The records of a folder written by roundtrip.py; none when it has none.
inline std::vector<roundTrip> roundTrips(const std::string& dir) {
  std::vector<roundTrip> out;
  std::ifstream f(dir + "/manifest.txt");
  roundTrip r;
  while (f >> r.stem >> r.w >> r.h >> r.params >> r.sha256) out.push_back(r);
  return out;
}

}  // namespace pelorin::nn::testing
