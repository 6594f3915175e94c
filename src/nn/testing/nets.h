// Test helpers: the seven built-in architectures and a few small ones with
// seeded random weights, made in C++ (no PyTorch needed), and a log capture.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "nn/nn.h"
#include "nn/testing/kvnn.h"

namespace pelorin::nn::testing {

struct netSpec {
  std::string name;
  std::string header;
  int floats = 0;
  int w = 0, h = 0;  // a small input size the net accepts
};

inline std::string seqHeader(const std::string& name, int cin, const std::vector<int>& ops, int* floats) {
  // ops: a positive number is a conv to that many channels with the
  // rectifier, a negative one without; 0 is a pooling.
  std::string s = "{\"name\":\"" + name + "\",\"arch\":\"seq\",\"cin\":" + std::to_string(cin) + ",\"ops\":[";
  int c = cin, total = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i) s += ",";
    if (ops[i] == 0) {
      s += R"({"t":"pool"})";
      continue;
    }
    int co = std::abs(ops[i]);
    s += "{\"t\":\"conv\",\"ci\":" + std::to_string(c) + ",\"co\":" + std::to_string(co) +
         ",\"relu\":" + (ops[i] > 0 ? "true" : "false") + "}";
    total += c * co * 9 + co;
    c = co;
  }
  s += "],\"cout\":" + std::to_string(c) + "}";
  *floats = total;
  return s;
}

inline std::vector<netSpec> allNets() {
  std::vector<netSpec> out;
  auto unet = [&](const std::string& name, int cin, int cout, std::vector<int> ch, int w, int h) {
    netSpec s{name, "", 0, w, h};
    s.header = unetHeader(name, cin, cout, ch, &s.floats);
    out.push_back(s);
  };
  auto seq = [&](const std::string& name, int cin, std::vector<int> ops, int w, int h) {
    netSpec s{name, "", 0, w, h};
    s.header = seqHeader(name, cin, ops, &s.floats);
    out.push_back(s);
  };
  unet("dust", 3, 1, {16, 32, 64, 96}, 40, 24);
  unet("frame", 3, 5, {16, 24, 32, 48, 64}, 48, 32);
  unet("wb", 3, 5, {16, 24, 32, 48}, 24, 16);
  unet("grain", 3, 3, {24, 48, 96}, 20, 12);
  seq("look", 3, {16, 0, 24, 0, 32, 0, 48, 0, 64, 0, 96, -18}, 64, 32);
  seq("orient", 3, {64, 0, 128, 0, 256, 256, 0, 512, 512, 0, 512, 512, 0, -4}, 32, 32);
  unet("odd", 2, 3, {3, 5, 7}, 12, 20);
  seq("oddseq", 5, {7, 0, -3, 2, 0}, 36, 12);
  return out;
}

// A model of the layout s describes, with seeded He-uniform weights and small
// biases.
inline std::unique_ptr<Model> build(const netSpec& s, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> w(static_cast<size_t>(s.floats));
  for (auto& v : w) v = u(rng);
  auto m = Load(kvnnFile(s.header, w));
  // Rescale each conv's weights to keep activations O(1).
  for (const conv& c : m->convs) {
    float bound = std::sqrt(6.0f / float(c.ci * 9));
    for (int64_t i = c.woff; i < c.boff; ++i) m->packed[size_t(i)] *= bound;
    for (int i = 0; i < c.co; ++i) m->packed[size_t(c.boff + i)] *= 0.1f;
  }
  return m;
}

inline std::vector<float> randomInput(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0, 1);
  std::vector<float> x(n);
  for (auto& v : x) v = g(rng);
  return x;
}

// Collects the log while alive.
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/nn-log-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    base::SetLogOutput(fd_);
  }
  ~LogCapture() {
    base::SetLogOutput(2);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // How often text occurs in the log.
  int Count(const std::string& text) const {
    std::string t = Text();
    int n = 0;
    for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1)) ++n;
    return n;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace pelorin::nn::testing
