// The network benchmarks' shared pieces: the built-in architectures with
// seeded weights (nn/testing/nets.h) looked up by name, and PyTorch as the
// peer: src/nn/testing/torchnets.py --time on a model file written for it
// (/usr/bin/python3 with python3-torch). The including target defines
// PELORIN_SOURCE_DIR (the source root) and links pelorin_nn.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "nn/testing/nets.h"

namespace pelorin::bench {

// The architecture called name among nn::testing::allNets(); aborts for an
// unknown name (a mistake in the benchmark itself).
inline nn::testing::netSpec netSpecNamed(const std::string& name) {
  for (const auto& s : nn::testing::allNets()) {
    if (s.name == name) return s;
  }
  std::abort();
}

// The peer's best wall time of reps forward passes on a w x h input with
// threads threads, the model being the KVNN bytes file (written to a
// temporary file for the peer and removed after); a negative value when
// PyTorch could not run.
inline double torchSeconds(std::string_view file, int w, int h, int threads, int reps) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("nn_bench_" + std::to_string(::getpid()) + ".kvnn")).string();
  std::ofstream(path, std::ios::binary).write(file.data(), std::streamsize(file.size()));
  const std::string cmd = "/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) + "/src/nn/testing/torchnets.py --time '" +
                          path + "' " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(threads) +
                          " " + std::to_string(reps) + " 2>/dev/null";
  double t = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &t) != 1) t = -1;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return t;
}

}  // namespace pelorin::bench
