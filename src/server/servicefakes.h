// Test doubles of the pipeline's services (services.h), header-only so any
// test binary of this package can use them. They honour the same contracts
// as the real functions (services_test.cpp runs one set of tests against
// both), keep their pictures in memory instead of files, count their calls
// and let a test hold up or fail a call through hooks.
//
// Ownership: services() answers functions bound to this FakeServices, which
// must outlive every copy of them. Threads: all members may be called at
// once from any threads; put* must happen before the calls that read them
// or under the test's own ordering.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/lower.h"
#include "imgproc/dustmask.h"
#include "server/services.h"

namespace pelorin::server::testing {

class FakeServices {
 public:
  // The picture that load answers for path (a fresh copy each time).
  void put(const std::string& path, const imgproc::RGB& pic, imgproc::Meta meta = {}) {
    if (!meta.Raw && meta.CamToSRGB == std::array<float, 9>{}) meta.CamToSRGB = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::lock_guard l(mu_);
    files_[path] = {pic.Clone(), meta};
  }
  // The capture data that rawMetadata answers for path.
  void putRaw(const std::string& path, raw::Image img) {
    std::lock_guard l(mu_);
    raws_[path] = std::move(img);
  }

  // Called inside load and mergeBracket (with the first path) before the
  // answer is made: block here to hold a decode, throw to fail it.
  std::function<void(const std::string& path)> onLoad;
  // Called inside analyze after the fake analysis: throw to fail it.
  std::function<void(const imgproc::RGBPtr& pic, neg::Params& p)> onAnalyze;
  // Whether the fake grain network is there (false, as on machines with no
  // GPU or weights).
  std::atomic<bool> grainAvailable{false};

  std::atomic<int> loads{0};           // load and mergeBracket calls
  std::atomic<int> loading{0};         // of them running now
  std::atomic<int> maxLoading{0};      // the most that ran at once
  std::atomic<int> analyses{0};
  std::atomic<int> dustMasks{0};
  std::atomic<int> inpaints{0};
  std::atomic<int> grainCalls{0};

  Services services() {
    Services s;
    s.load = [this](const std::string& path, bool full) { return load(path, full); };
    s.mergeBracket = [this](const std::vector<std::string>& paths, const std::vector<double>& evs, int hint) {
      return merge(paths, evs, hint);
    };
    s.rawMetadata = [this](const std::string& path) {
      std::lock_guard l(mu_);
      auto it = raws_.find(path);
      if (it == raws_.end()) throw base::Errorf("raw: open %s: no such file or directory", path);
      return it->second;
    };
    s.analyze = [this](const imgproc::RGBPtr& pic, neg::Params& p, bool keepBase, bool keepGeom,
                       const neg::AnalysisSwitches&) {
      ++analyses;
      // The film base as the brightest pixel's colour, unless a measured
      // base is kept.
      if (!(keepBase && p.Base[1] > 0)) {
        std::array<float, 3> best{};
        for (size_t i = 0; i + 2 < pic->Pix.size(); i += 3) {
          if (pic->Pix[i + 1] > best[1]) best = {pic->Pix[i], pic->Pix[i + 1], pic->Pix[i + 2]};
        }
        p.Base = best;
      }
      if (onAnalyze) onAnalyze(pic, p);
    };
    s.dustMask = [this](const imgproc::RGB& pic, const imgproc::DustOptions& opt) {
      ++dustMasks;
      const size_t n = static_cast<size_t>(pic.W) * static_cast<size_t>(pic.H);
      std::vector<uint8_t> mask(n, 0);
      // Automatic detection: pixels whose green is under a tenth of 1.
      if (opt.Auto && pic.Pix.size() == 3 * n) {
        for (size_t i = 0; i < n; ++i) mask[i] = pic.Pix[3 * i + 1] < 0.1f ? 1 : 0;
      }
      imgproc::paintSpots(mask, pic.W, pic.H, opt.Spots);
      return mask;
    };
    s.inpaint = [this](imgproc::RGB& pic, std::span<const uint8_t> mask) {
      ++inpaints;
      const size_t n = static_cast<size_t>(pic.W) * static_cast<size_t>(pic.H);
      if (mask.size() != n || pic.Pix.size() != 3 * n) return;
      // Marked pixels take the mean of the unmarked ones.
      double sum[3] = {0, 0, 0};
      size_t clean = 0;
      for (size_t i = 0; i < n; ++i) {
        if (mask[i]) continue;
        for (int c = 0; c < 3; ++c) sum[c] += pic.Pix[3 * i + c];
        ++clean;
      }
      if (clean == 0) return;
      for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        for (int c = 0; c < 3; ++c) pic.Pix[3 * i + c] = static_cast<float>(sum[c] / clean);
      }
    };
    s.reduceGrain = [this](imgproc::RGB& pic, double strength) {
      ++grainCalls;
      if (strength <= 0) return true;
      if (!grainAvailable) return false;
      // Pulls every sample halfway to its row's mean, scaled by strength.
      const double k = std::min(strength, 1.0) * 0.5;
      for (int y = 0; y < pic.H; ++y) {
        float* row = pic.Pix.data() + static_cast<size_t>(y) * pic.W * 3;
        for (int c = 0; c < 3; ++c) {
          double m = 0;
          for (int x = 0; x < pic.W; ++x) m += row[3 * x + c];
          m /= std::max(pic.W, 1);
          for (int x = 0; x < pic.W; ++x) row[3 * x + c] += static_cast<float>(k * (m - row[3 * x + c]));
        }
      }
      return true;
    };
    return s;
  }

 private:
  struct File {
    imgproc::RGBPtr pic;
    imgproc::Meta meta;
  };

  // Counts a running decode for the lifetime of the guard.
  struct Running {
    explicit Running(FakeServices& f) : f_(f) {
      ++f_.loads;
      int now = ++f_.loading;
      int seen = f_.maxLoading.load();
      while (now > seen && !f_.maxLoading.compare_exchange_weak(seen, now)) {
      }
    }
    ~Running() { --f_.loading; }
    FakeServices& f_;
  };

  // The lower-cased extension from the last "." after the last "/".
  static std::string extOf(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    return base::ToLower(path.substr(dot));
  }
  static bool knownExt(const std::string& ext) {
    static const char* const exts[] = {".arw", ".cr2", ".cr3", ".dng", ".nef", ".orf", ".raf", ".rw2", ".tif",
                                       ".tiff", ".jpg", ".jpeg", ".png", ".heic", ".heif", ".hif"};
    return std::any_of(std::begin(exts), std::end(exts), [&](const char* e) { return ext == e; });
  }

  File find(const std::string& path) {
    std::lock_guard l(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) throw base::Errorf("open %s: no such file or directory", path);
    return it->second;
  }

  imgproc::Loaded load(const std::string& path, bool full) {
    Running r(*this);
    if (onLoad) onLoad(path);
    const std::string ext = extOf(path);
    if (!knownExt(ext)) throw base::Errorf("unsupported file type %q", ext);
    File f = find(path);
    imgproc::RGBPtr pic = f.pic->Clone();
    if (!full && !f.meta.Raw) pic = pic->FitLongEdge(4096);
    return {pic, f.meta};
  }

  imgproc::MergedBracket merge(const std::vector<std::string>& paths, const std::vector<double>& evs, int hint) {
    Running r(*this);
    if (paths.empty() || paths.size() != evs.size()) {
      throw base::Errorf("bracket: %d files, %d EVs", paths.size(), evs.size());
    }
    if (onLoad) onLoad(paths[0]);
    // The mean of the exposures, each brought to exposure 1.
    std::vector<File> files;
    for (const auto& p : paths) files.push_back(find(p));
    imgproc::RGBPtr out = files[0].pic->Clone();
    std::fill(out->Pix.begin(), out->Pix.end(), 0.0f);
    out->IR.clear();
    for (size_t e = 0; e < files.size(); ++e) {
      if (files[e].pic->W != out->W || files[e].pic->H != out->H) {
        throw base::Errorf("%s: size differs", paths[e]);
      }
      const float k = static_cast<float>(std::pow(2.0, -evs[e]) / files.size());
      for (size_t i = 0; i < out->Pix.size(); ++i) out->Pix[i] += k * files[e].pic->Pix[i];
    }
    imgproc::MergedBracket m;
    m.Picture = out;
    m.Info.FullW = out->W;
    m.Info.FullH = out->H;
    return m;
  }

  std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, raw::Image> raws_;
};

}  // namespace pelorin::server::testing
