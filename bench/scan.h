// The benchmarks' film scan: a 6000 x 4000 16-bit RGB TIFF of a gradient
// with clumpy grain, written by numpy and tifffile (python3-tifffile) so
// that its bytes come from outside our code.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/file.h"

namespace pelorin::bench {

// Writes "<dir>/s.tif" and returns its path; "" when Python failed.
inline std::string writeScan(const std::string& dir) {
  const std::string p = dir + "/s.tif";
  const std::string script = dir + "/make.py";
  base::WriteFileAtomic(script,
                        "import numpy as np, tifffile\n"
                        "rng = np.random.default_rng(1)\n"
                        "h, w = 4000, 6000\n"
                        "y, x = np.mgrid[0:h, 0:w].astype(np.float32)\n"
                        "base = 0.25 + 0.5 * (x / w) * (y / h)\n"
                        "grain = rng.normal(0, 0.03, size=(h // 2, w // 2)).astype(np.float32)\n"
                        "grain = np.repeat(np.repeat(grain, 2, 0), 2, 1)\n"
                        "rgb = np.stack([base * 0.9, base * 0.7, base * 0.5], -1) + grain[..., None]\n"
                        "a = (np.clip(rgb, 0, 1) * 65535).astype(np.uint16)\n"
                        "tifffile.imwrite('" + p + "', a, photometric='rgb')\n");
  if (std::system(("/usr/bin/python3 " + script).c_str()) != 0) return std::string();
  return p;
}

// Sets the counter "frames_per_min": frames per iteration over the wall
// time timed, as a plain counter (a rate flag would divide by the time once
// more and label the result per second).
inline void reportFramesPerMin(benchmark::State& state, int frames, std::chrono::steady_clock::duration timed) {
  const double minutes = std::chrono::duration<double>(timed).count() / 60;
  if (minutes <= 0) return;
  state.counters["frames_per_min"] = frames * static_cast<double>(state.iterations()) / minutes;
}

// Whether a peer's run can go ahead: the scan was written and the tool is
// on the PATH; otherwise the benchmark is marked skipped with the reason.
inline bool peerReady(benchmark::State& state, const std::string& scanPath, const std::string& tool) {
  if (scanPath.empty()) {
    state.SkipWithError("needs /usr/bin/python3 with numpy and tifffile");
    return false;
  }
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError((tool + " is not installed").c_str());
    return false;
  }
  return true;
}

}  // namespace pelorin::bench
