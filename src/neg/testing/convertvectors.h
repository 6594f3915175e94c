// The reading side of testdata/neg/convert-vectors.json, shared by the tests
// that write it and the tests that derive the browser's values from it: each
// case is a recipe as the API sends it, the camera matrix (row-major) and the
// converted value of every entry of samples.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelorin::neg::testing {

// Writes v as a JSON array of float32 numbers (the shortest text that reads
// back to the same float).
template <size_t N>
void writeFloats(base::json::Encoder& e, const std::array<float, N>& v) {
  e.BeginArray();
  for (float x : v) e.Float32(x);
  e.EndArray();
}

struct VectorCase {
  std::string name;
  // "", "slideAnchor" or "calibMode": where the browser converts otherwise.
  std::string browserDifference;
  base::json::RawJSON recipe;
  std::array<float, 9> camMatrix{};
  std::vector<std::array<float, 3>> expected;
  static const base::json::Record<VectorCase>& JSONRecord() {
    namespace json = base::json;
    static const json::Record<VectorCase> r("VectorCase", {
                                                              json::Field("name", &VectorCase::name),
                                                              json::Field("browserDifference", &VectorCase::browserDifference),
                                                              json::Field("recipe", &VectorCase::recipe),
                                                              json::Field("camMatrix", &VectorCase::camMatrix),
                                                              json::Field("expected", &VectorCase::expected),
                                                          });
    return r;
  }
};

struct VectorFile {
  std::vector<std::array<float, 3>> samples;
  std::vector<VectorCase> cases;
  static const base::json::Record<VectorFile>& JSONRecord() {
    namespace json = base::json;
    static const json::Record<VectorFile> r("VectorFile", {
                                                              json::Field("samples", &VectorFile::samples),
                                                              json::Field("cases", &VectorFile::cases),
                                                          });
    return r;
  }
};

}  // namespace pelorin::neg::testing
