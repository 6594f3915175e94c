// Test helpers: KVNN files made by hand, and reading float32 files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"

namespace pelorin::nn::testing {

// "KVNN1", three zero bytes, the header length, the header, then the floats.
inline std::string kvnnFile(std::string_view header, const std::vector<float>& weights, char version = '1') {
  std::string out = "KVNN";
  out += version;
  out.append(3, '\0');
  // The length goes out low byte first whatever the host's byte order: a header of 300 bytes gives
  // 2c 01 00 00.
  const auto n = static_cast<uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += header;
  for (float f : weights) {
    uint32_t u;
    // memcpy takes the bit pattern where a cast would convert the value: 1.0f is 3f800000 and is
    // written 00 00 80 3f.
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  return out;
}

// A little-endian float32 file.
inline std::vector<float> readFloats(const std::string& path) {
  std::string bytes = base::ReadFile(path);
  base::ByteReader r(bytes.data(), bytes.size());
  // The division rounds down, so one to three bytes left at the end are dropped: 10 bytes give two
  // floats.
  std::vector<float> out(bytes.size() / 4);
  for (auto& f : out) f = r.F32();
  return out;
}

// A U-Net header whose conv list follows the topology of ch.
inline std::string unetHeader(std::string_view name, int cin, int cout, const std::vector<int>& ch,
                              int* floats = nullptr) {
  std::vector<std::pair<int, int>> pairs;
  for (size_t j = 0; j < ch.size(); ++j) {
    pairs.emplace_back(j == 0 ? cin : ch[j - 1], ch[j]);
    pairs.emplace_back(ch[j], ch[j]);
  }
  // Going back up, level i takes the channels of level i + 1 joined with its own: ch {3, 5, 7}
  // gives (12, 5), (5, 5), (8, 3), (3, 3). ch needs at least one entry.
  for (size_t i = ch.size() - 1; i-- > 0;) {
    pairs.emplace_back(ch[i + 1] + ch[i], ch[i]);
    pairs.emplace_back(ch[i], ch[i]);
  }
  pairs.emplace_back(ch[0], cout);
  std::string s = "{\"name\":\"" + std::string(name) + "\",\"cin\":" + std::to_string(cin) +
                  ",\"cout\":" + std::to_string(cout) + ",\"ch\":[";
  for (size_t i = 0; i < ch.size(); ++i) s += (i ? "," : "") + std::to_string(ch[i]);
  s += "],\"convs\":[";
  int total = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    s += (i ? ",[" : "[") + std::to_string(pairs[i].first) + "," + std::to_string(pairs[i].second) + "]";
    // Nine weights for each pair of input and output channels and one bias for each output: (2, 3)
    // adds 54 + 3 = 57.
    total += pairs[i].first * pairs[i].second * 9 + pairs[i].second;
  }
  s += "]}";
  if (floats != nullptr) *floats = total;
  return s;
}

}  // namespace pelorin::nn::testing
