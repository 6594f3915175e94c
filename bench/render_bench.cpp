// The CPU renderer on one 6000 x 4000 colour-negative frame, turned by 0.7
// degrees, cropped and sharpened, with the lens correction off (lens:0) and
// with poly3 distortion, lateral colour and vignetting on (lens:1). One run
// each:
//   BM_Render           neg::Render, full size.
//   BM_RenderNaive      the same steps written plainly, per pixel, on one
//                       thread: turn-and-crop sampling (through the lens map
//                       for lens:1), the converter, then the unsharp mask.
//   BM_RenderSteps      the render's steps alone (lens off): sampling,
//                       sampling and converter, the fused pass into a
//                       written output, the fused pass into a new one;
//                       sampling through the lens, and with the converter;
//                       the lens render's crop guard and map.
//   BM_FloorReadWrite   one read-and-write pass over the frame: the memory
//                       floor of any per-pixel pass.
//   BM_PeerNegativePlanar  the negative_planar anchor: a planar float density
//                       inversion of the same frame (per pixel log density,
//                       a 3x3 matrix, a per-channel curve), vectorised with
//                       Highway (best target at run time, no fast math) and
//                       spread over all cores with ParallelRows like our
//                       render. Its planes are split from the frame once,
//                       outside the timing; it writes three float planes.
//   BM_RenderTIFF       our file-to-file path: a linear 16-bit TIFF of the
//                       frame read by our TIFF reader, rendered, written as
//                       a 16-bit sRGB TIFF.
//   BM_PeerRawTherapee  rawtherapee-cli on the same TIFF with its film
//                       negative inversion, rotation, crop and unsharp mask
//                       on (skipped when it is not installed).
//   BM_PeerDarktable    darktable-cli on the same TIFF with its default
//                       development and a 16-bit TIFF out (skipped when it is
//                       not installed). Its negative module (negadoctor) can
//                       only be set through a binary parameter blob in a
//                       sidecar, so this peer does not invert; it is a lower
//                       bound on its cost.
// Every benchmark reports Mpix/s of the input frame.
// The anchor's kernel is compiled once per Highway target: this file is
// included again by foreach_target.h, and only the part under HWY_ONCE is
// compiled a single time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench/render_bench.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

HWY_BEFORE_NAMESPACE();
namespace pelorin_render_bench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Coefficients of the anchor, k: invBase[3], matrix[9] (row-major, on
// densities), lo[3], scale[3], stops, A[3], K[3]. For n samples of each
// plane: d = -log10(max(v * invBase, 1e-5)), m = matrix * d,
// L = stops * ((m - lo) * scale - 1), e = 2^L, out = A e / (e + K).
// n must be a multiple of the vector length.
void NegPlanar(const float* const* in, float* const* out, size_t n, const float* k) {
  const hn::ScalableTag<float> d;
  const size_t N = hn::Lanes(d);
  const auto floor = hn::Set(d, 1e-5f);
  const auto one = hn::Set(d, 1.0f);
  const auto ln2 = hn::Set(d, 0.69314718f);
  const auto stops = hn::Set(d, k[18]);
  for (size_t i = 0; i < n; i += N) {
    hn::Vec<decltype(d)> D[3];
    for (size_t c = 0; c < 3; ++c) {
      const auto t = hn::Max(hn::Mul(hn::LoadU(d, in[c] + i), hn::Set(d, k[c])), floor);
      D[c] = hn::Neg(hn::Log10(d, t));
    }
    for (size_t c = 0; c < 3; ++c) {
      const float* m = k + 3 + 3 * c;
      auto v = hn::Add(hn::Add(hn::Mul(hn::Set(d, m[0]), D[0]), hn::Mul(hn::Set(d, m[1]), D[1])),
                       hn::Mul(hn::Set(d, m[2]), D[2]));
      v = hn::Mul(stops, hn::Sub(hn::Mul(hn::Sub(v, hn::Set(d, k[12 + c])), hn::Set(d, k[15 + c])), one));
      const auto e = hn::Exp(d, hn::Mul(v, ln2));
      const auto y = hn::Div(hn::Mul(hn::Set(d, k[19 + c]), e), hn::Add(e, hn::Set(d, k[22 + c])));
      hn::StoreU(y, d, out[c] + i);
    }
  }
}

size_t NegPlanarLanes() { return hn::Lanes(hn::ScalableTag<float>()); }

}  // namespace HWY_NAMESPACE
}  // namespace pelorin_render_bench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/sink.h"
#include "floor.h"
#include "imgproc/encode.h"
#include "imgproc/image.h"
#include "imgproc/lens.h"
#include "imgproc/load.h"
#include "neg/convert.h"
#include "neg/geometry.h"
#include "neg/recipe.h"
#include "neg/render.h"
#include "negative.h"
#include "workdir.h"

namespace pelorin_render_bench {
HWY_EXPORT(NegPlanar);
HWY_EXPORT(NegPlanarLanes);
}  // namespace pelorin_render_bench

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr int kW = 6000, kH = 4000;
constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr std::array<float, 3> kBase = bench::kNegativeBase;
constexpr imgproc::Rect kCrop = bench::kRenderCrop;
constexpr double kAngle = bench::kRenderAngle;
constexpr double kSharpen = bench::kRenderSharpen;

imgproc::RGBPtr& frame() {
  static imgproc::RGBPtr pic = bench::filmNegative(kW, kH);
  return pic;
}

void reportRate(benchmark::State& state) {
  state.counters["Mpix/s"] = benchmark::Counter(kW * static_cast<double>(kH) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Render(benchmark::State& state) {
  const auto& pic = frame();
  const neg::Params p = bench::renderRecipe(state.range(0) != 0);
  for (auto _ : state) {
    auto out = neg::Render(pic, nullptr, {}, 0, false, p);
    benchmark::DoNotOptimize(out->Pix.data());
  }
  reportRate(state);
}
BENCHMARK(BM_Render)->ArgName("lens")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The renderer's steps as a straightforward loop on the calling thread.
imgproc::RGBPtr renderNaive(const imgproc::RGB& src, const neg::Params& p) {
  const auto [ow, oh] = neg::rotCropSize(src.W, src.H, 0, kCrop);
  const std::optional<imgproc::LensMap> lens = neg::LensMapFor(p, ow, oh);
  const neg::Pixel px = neg::Prepare(p, kIdentity);
  const double theta = -kAngle * std::numbers::pi / 180;
  const double cosT = std::cos(theta), sinT = std::sin(theta);
  const double cx = src.W / 2.0, cy = src.H / 2.0;
  const auto source = [&](double ox, double oy) {
    const double dx = ox + kCrop.X * src.W - cx;
    const double dy = oy + kCrop.Y * src.H - cy;
    return std::array<double, 2>{cx + dx * cosT - dy * sinT, cy + dx * sinT + dy * cosT};
  };
  auto out = imgproc::NewRGB(ow, oh);
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      std::array<float, 3> v;
      if (lens) {
        const imgproc::LensSample m = lens->Map((x + 0.5) / ow, (y + 0.5) / oh);
        for (int c = 0; c < 3; ++c) {
          const auto s = source(m.Pos[static_cast<size_t>(c)].X * ow, m.Pos[static_cast<size_t>(c)].Y * oh);
          v[static_cast<size_t>(c)] = static_cast<float>(imgproc::bilinearC(src, c, s[0], s[1]) * m.Gain);
        }
      } else {
        const auto s = source(x + 0.5, y + 0.5);
        v = src.Bilinear(s[0], s[1]);
      }
      const auto o = px.Convert(v[0], v[1], v[2]);
      float* d = out->Pix.data() + (static_cast<size_t>(y) * ow + x) * 3;
      d[0] = o[0];
      d[1] = o[1];
      d[2] = o[2];
    }
  }
  // Unsharp mask on luminance, every neighbour checked.
  std::vector<float> Y(static_cast<size_t>(ow) * oh);
  for (size_t i = 0; i < Y.size(); ++i) {
    const float* s = out->Pix.data() + i * 3;
    Y[i] = 0.2126f * s[0] + 0.7152f * s[1] + 0.0722f * s[2];
  }
  const float a = static_cast<float>(kSharpen * 1.5);
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      const float v = Y[static_cast<size_t>(y) * ow + x];
      if (!(v > 1e-6f)) continue;
      float sum = 0, wsum = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= ow || yy >= oh) continue;
          const float w = dx == 0 && dy == 0 ? 2.0f : (dx == 0 || dy == 0 ? 1.0f : 0.5f);
          sum += w * Y[static_cast<size_t>(yy) * ow + xx];
          wsum += w;
        }
      }
      const float f = std::clamp((v + (v - sum / wsum) * a) / v, 0.5f, 2.0f);
      float* d = out->Pix.data() + (static_cast<size_t>(y) * ow + x) * 3;
      d[0] *= f;
      d[1] *= f;
      d[2] *= f;
    }
  }
  return out;
}

void BM_RenderNaive(benchmark::State& state) {
  const auto& pic = frame();
  const neg::Params p = bench::renderRecipe(state.range(0) != 0);
  for (auto _ : state) {
    auto out = renderNaive(*pic, p);
    benchmark::DoNotOptimize(out->Pix.data());
  }
  reportRate(state);
}
BENCHMARK(BM_RenderNaive)
    ->ArgName("lens")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The render's steps on their own, lens off, to see where its time goes:
// step:0 turn-and-crop sampling into one reused row per band, step:1 the
// same and the converter, step:2 the fused pass (sampling, converter and
// unsharp mask) into an output written before (no first-touch faults),
// step:3 the fused pass into a new output, as Render does it; step:4 and
// step:5 are steps 0 and 1 through the lens rows of lens:1; step:6 is the
// lens render's set-up alone (the guarded crop and the lens map); step:7
// is the converter alone, on rows sampled before the timing (each copied
// into a reused row, then converted).
void BM_RenderSteps(benchmark::State& state) {
  const auto& pic = frame();
  const neg::Params p = bench::renderRecipe(false);
  const neg::Pixel px = neg::Prepare(p, kIdentity);
  const auto step = state.range(0);
  // Steps 4 and 5 are steps 0 and 1 through the lens rows (lens:1's map).
  const neg::Params pl = bench::renderRecipe(true);
  const imgproc::Rect crop = neg::renderCrop(step >= 4 ? pl : p, kW, kH);
  neg::Params cropped = pl;
  cropped.Crop = crop;
  const auto [lw, lh] = neg::rotCropSize(kW, kH, 0, crop);
  const std::optional<imgproc::LensMap> lens = neg::LensMapFor(cropped, lw, lh);
  const imgproc::RowSampler rows =
      step >= 4 ? imgproc::RotateCropLensRows(*pic, 0, &*lens, kAngle, crop.X, crop.Y, crop.W, crop.H)
                : imgproc::RotateCropRows(*pic, crop, kAngle, 0);
  auto out = imgproc::NewRGB(rows.W, rows.H);
  const size_t rowFloats = static_cast<size_t>(rows.W) * 3;
  if (step == 7) {
    imgproc::ParallelRows(rows.H, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) rows.Row(y, out->Pix.data() + static_cast<size_t>(y) * rowFloats);
    });
  }
  for (auto _ : state) {
    if (step == 7) {
      imgproc::ParallelRows(rows.H, [&](int y0, int y1) {
        std::vector<float> row(rowFloats);
        for (int y = y0; y < y1; ++y) {
          const float* from = out->Pix.data() + static_cast<size_t>(y) * rowFloats;
          std::copy(from, from + rowFloats, row.begin());
          neg::ConvertPixels(px, row.data(), static_cast<size_t>(rows.W));
        }
        benchmark::DoNotOptimize(row.data());
      });
    } else if (step == 6) {
      const imgproc::Rect c = neg::renderCrop(pl, kW, kH);
      neg::Params withCrop = pl;
      withCrop.Crop = c;
      const auto [w, h] = neg::rotCropSize(kW, kH, 0, c);
      benchmark::DoNotOptimize(neg::LensMapFor(withCrop, w, h));
    } else if (step == 3) {
      out = neg::renderRows(rows, px, kSharpen);
    } else if (step == 2) {
      imgproc::ParallelRows(rows.H, [&](int y0, int y1) { neg::renderBand(rows, px, kSharpen, *out, y0, y1); });
    } else {
      imgproc::ParallelRows(rows.H, [&](int y0, int y1) {
        std::vector<float> row(static_cast<size_t>(rows.W) * 3);
        for (int y = y0; y < y1; ++y) {
          rows.Row(y, row.data());
          if (step == 1 || step == 5) neg::ConvertPixels(px, row.data(), static_cast<size_t>(rows.W));
        }
        benchmark::DoNotOptimize(row.data());
      });
    }
    benchmark::DoNotOptimize(out->Pix.data());
  }
  reportRate(state);
}
BENCHMARK(BM_RenderSteps)
    ->ArgName("step")
    ->DenseRange(0, 7)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FloorReadWrite(benchmark::State& state) {
  const auto& pic = frame();
  auto out = imgproc::NewRGB(kW, kH);
  for (auto _ : state) {
    bench::FloorReadWrite(*pic, *out);
    benchmark::DoNotOptimize(out->Pix.data());
    benchmark::ClobberMemory();
  }
  reportRate(state);
}
BENCHMARK(BM_FloorReadWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The frame's planes for the anchor, each row padded to whole vectors.
struct Planes {
  size_t stride = 0;  // floats per row
  std::vector<float> p[3];
};

const Planes& framePlanes() {
  static const Planes planes = [] {
    const size_t N = HWY_DYNAMIC_DISPATCH(pelorin_render_bench::NegPlanarLanes)();
    Planes s;
    s.stride = (kW + N - 1) / N * N;
    const auto& pic = *frame();
    for (auto& plane : s.p) plane.assign(s.stride * kH, 0.5f);
    for (size_t y = 0; y < kH; ++y) {
      for (size_t x = 0; x < kW; ++x) {
        for (size_t c = 0; c < 3; ++c) s.p[c][y * s.stride + x] = pic.Pix[(y * kW + x) * 3 + c];
      }
    }
    return s;
  }();
  return planes;
}

void BM_PeerNegativePlanar(benchmark::State& state) {
  const Planes& in = framePlanes();
  Planes out;
  out.stride = in.stride;
  for (auto& plane : out.p) plane.assign(in.p[0].size(), 0);
  // The recipe's numbers: base, a mild crosstalk matrix, levels, 8 stops
  // and a filmic curve through (0.18, 0.18).
  const float k[25] = {1 / kBase[0], 1 / kBase[1], 1 / kBase[2],           //
                       1.05f, -0.03f, -0.02f, -0.04f, 1.08f, -0.04f, -0.01f, -0.05f, 1.06f,  //
                       0.15f, 0.2f, 0.25f,                                    //
                       1 / 2.25f, 1 / 2.3f, 1 / 2.35f,                        //
                       8,                                                     //
                       1.05f, 1.05f, 1.05f, 0.06f, 0.06f, 0.06f};
  for (auto _ : state) {
    imgproc::ParallelRows(kH, [&](int y0, int y1) {
      const size_t at = static_cast<size_t>(y0) * in.stride;
      const float* src[3] = {in.p[0].data() + at, in.p[1].data() + at, in.p[2].data() + at};
      float* dst[3] = {out.p[0].data() + at, out.p[1].data() + at, out.p[2].data() + at};
      HWY_DYNAMIC_DISPATCH(pelorin_render_bench::NegPlanar)(src, dst, static_cast<size_t>(y1 - y0) * in.stride, k);
    });
    benchmark::DoNotOptimize(out.p[0].data());
    benchmark::ClobberMemory();
  }
  reportRate(state);
}
BENCHMARK(BM_PeerNegativePlanar)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- File to file, with the peers ----

const std::string& workDir() { return pelorin::bench::workDir("pelorin-render-bench"); }

void writeTIFF16(const imgproc::Output& o, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  {
    base::FDSink file(fd);
    base::BufferedSink sink(file, 1 << 20);
    o.TIFF16(sink);
    sink.Flush();
  }
  ::close(fd);
}

// The frame as a linear 16-bit TIFF, written once.
const std::string& inputTIFF() {
  static const std::string path = [] {
    const std::string p = workDir() + "/frame.tif";
    writeTIFF16(imgproc::ToOutput(*frame(), imgproc::Spaces.at("linear")), p);
    return p;
  }();
  return path;
}

void BM_RenderTIFF(benchmark::State& state) {
  const std::string& in = inputTIFF();
  const neg::Params p = bench::renderRecipe(state.range(0) != 0);
  const std::string out = workDir() + "/ours.tif";
  for (auto _ : state) {
    imgproc::Loaded l = imgproc::Load(in, true);
    auto r = neg::Render(l.Picture, &l.Info, {}, 0, false, p);
    l.Picture.reset();
    writeTIFF16(imgproc::ToOutputInPlace(*r, imgproc::Spaces.at("srgb")), out);
  }
  reportRate(state);
}
BENCHMARK(BM_RenderTIFF)
    ->ArgName("lens")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// RawTherapee's processing profile: film negative inversion (its ratios for
// a typical colour negative), the same turn and crop in pixels, and its
// unsharp mask.
std::string rawTherapeeProfile() {
  const std::string path = workDir() + "/negative.pp3";
  std::ofstream f(path);
  f << "[Version]\nAppVersion=5.9\nVersion=349\n\n"
    << "[Film Negative]\nEnabled=true\nRedRatio=1.36\nGreenExponent=1.5\nBlueRatio=0.86\n\n"
    << "[Rotation]\nDegree=" << kAngle << "\n\n"
    << "[Crop]\nEnabled=true\nX=" << static_cast<int>(kCrop.X * kW) << "\nY=" << static_cast<int>(kCrop.Y * kH)
    << "\nW=" << static_cast<int>(kCrop.W * kW) << "\nH=" << static_cast<int>(kCrop.H * kH)
    << "\nFixedRatio=false\n\n"
    << "[Sharpening]\nEnabled=true\nMethod=usm\nRadius=0.5\nAmount=" << static_cast<int>(kSharpen * 200) << "\n";
  return path;
}

void BM_PeerRawTherapee(benchmark::State& state) {
  if (!have("rawtherapee-cli")) {
    state.SkipWithError("rawtherapee-cli is not installed");
    return;
  }
  const std::string& in = inputTIFF();
  const std::string cmd = "rawtherapee-cli -q -Y -p " + rawTherapeeProfile() + " -o " + workDir() +
                          "/rt.tif -b16 -t -c " + in + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("rawtherapee-cli failed");
  }
  reportRate(state);
}
BENCHMARK(BM_PeerRawTherapee)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PeerDarktable(benchmark::State& state) {
  if (!have("darktable-cli")) {
    state.SkipWithError("darktable-cli is not installed");
    return;
  }
  const std::string& in = inputTIFF();
  const std::string out = workDir() + "/dt.tif";
  const std::string cmd = "darktable-cli " + in + " " + out + " --core --configdir " + workDir() +
                          "/dtconf --conf plugins/imageio/format/tiff/bpp=16 >/dev/null 2>&1";
  for (auto _ : state) {
    fs::remove(out);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("darktable-cli failed");
  }
  reportRate(state);
}
BENCHMARK(BM_PeerDarktable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#endif  // HWY_ONCE
