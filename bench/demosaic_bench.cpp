// Demosaicing speed: a 24 MP Bayer mosaic at full size and half size and a
// 26 MP X-Trans mosaic at full size and as a draft, by FromBayer and by
// LibRaw's dcraw_process() on the same mosaic (stored in a DNG and unpacked
// once). LibRaw runs with its defaults (AHD for Bayer, three-pass
// Markesteijn for X-Trans; half_size for the small paths) and, for the
// full paths, also with its linear interpolation (quality 0). Items are
// pixels of the mosaic; the ratio is LibRaw's time over ours.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "imgproc/bayer.h"
#include "raw/raw.h"
#include "raw/testing/fixtures.h"

#ifdef PELORIN_HAVE_LIBRAW
#include <libraw.h>
#endif

namespace {

using namespace pelorin;

constexpr int kBayerW = 6000, kBayerH = 4000;   // 24 MP
constexpr int kXTransW = 6240, kXTransH = 4160;  // 26 MP (X-T3 class)

constexpr int kXTrans[6][6] = {{1, 1, 0, 1, 1, 2}, {1, 1, 2, 1, 1, 0}, {2, 0, 1, 0, 2, 1},
                               {1, 1, 2, 1, 1, 0}, {1, 1, 0, 1, 1, 2}, {0, 2, 1, 2, 0, 1}};

struct Mosaic {
  raw::Image img;
  std::string dng;
};

// A 14-bit mosaic of smooth gradients with pattern noise, with black 512.
Mosaic makeMosaic(bool xtrans) {
  Mosaic m;
  raw::testing::DNGOptions o;
  o.w = xtrans ? kXTransW : kBayerW;
  o.h = xtrans ? kXTransH : kBayerH;
  o.frame = raw::testing::TestFrame(o.w, o.h, 16383, 3);
  o.whiteLevel = 16383;
  o.blackLevel = {{512, 1}};
  raw::Image& img = m.img;
  img.Width = o.w;
  img.Height = o.h;
  img.Data = o.frame;
  img.White = 16383;
  img.AsShotWB = {2.0f, 1, 1.5f};
  img.Black = {512, 512, 512, 512};
  img.CFA = {{{'R', 'G'}, {'G', 'B'}}};
  if (xtrans) {
    img.XTrans = true;
    o.cfaRepeat = 6;
    o.cfaPattern.clear();
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 6; ++c) {
        o.cfaPattern.push_back(static_cast<uint8_t>(kXTrans[r][c]));
        img.CFA6[r][c] = "RGB"[kXTrans[r][c]];
        img.Black6[r][c] = 512;
      }
    }
  }
  m.dng = raw::testing::MakeDNG(o).bytes;
  return m;
}

const Mosaic& bayer() {
  static const Mosaic m = makeMosaic(false);
  return m;
}

const Mosaic& xtrans() {
  static const Mosaic m = makeMosaic(true);
  return m;
}

void ours(benchmark::State& st, const Mosaic& m, bool full) {
  for (auto _ : st) {
    auto pic = imgproc::FromBayer(m.img, full);
    benchmark::DoNotOptimize(pic->Pix.data());
  }
  st.SetItemsProcessed(st.iterations() * m.img.Width * m.img.Height);
}

void BM_Ours_BayerFull(benchmark::State& st) { ours(st, bayer(), true); }
void BM_Ours_BayerHalf(benchmark::State& st) { ours(st, bayer(), false); }
void BM_Ours_XTransFull(benchmark::State& st) { ours(st, xtrans(), true); }
void BM_Ours_XTransDraft(benchmark::State& st) { ours(st, xtrans(), false); }
BENCHMARK(BM_Ours_BayerFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_BayerHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_XTransFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_XTransDraft)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef PELORIN_HAVE_LIBRAW
// quality < 0 keeps LibRaw's default interpolation.
void libraw(benchmark::State& st, const Mosaic& m, bool half, int quality) {
  auto lr = std::make_unique<LibRaw>();
  lr->imgdata.params.half_size = half ? 1 : 0;
  if (quality >= 0) lr->imgdata.params.user_qual = quality;
  lr->imgdata.params.output_color = 0;  // camera RGB, as ours
  lr->imgdata.params.output_bps = 16;
  // LibRaw only reads the buffer; its signature predates const.
  if (lr->open_buffer(const_cast<char*>(m.dng.data()), m.dng.size()) != LIBRAW_SUCCESS || lr->unpack() != LIBRAW_SUCCESS) {
    st.SkipWithError("LibRaw cannot open the DNG");
    return;
  }
  for (auto _ : st) {
    if (lr->dcraw_process() != LIBRAW_SUCCESS) {
      st.SkipWithError("dcraw_process failed");
      return;
    }
    benchmark::DoNotOptimize(lr->imgdata.image);
  }
  st.SetItemsProcessed(st.iterations() * m.img.Width * m.img.Height);
}

void BM_LibRaw_BayerFull_AHD(benchmark::State& st) { libraw(st, bayer(), false, -1); }
void BM_LibRaw_BayerFull_Linear(benchmark::State& st) { libraw(st, bayer(), false, 0); }
void BM_LibRaw_BayerHalf(benchmark::State& st) { libraw(st, bayer(), true, -1); }
void BM_LibRaw_XTransFull_3Pass(benchmark::State& st) { libraw(st, xtrans(), false, -1); }
void BM_LibRaw_XTransFull_Linear(benchmark::State& st) { libraw(st, xtrans(), false, 0); }
void BM_LibRaw_XTransHalf(benchmark::State& st) { libraw(st, xtrans(), true, -1); }
BENCHMARK(BM_LibRaw_BayerFull_AHD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRaw_BayerFull_Linear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRaw_BayerHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRaw_XTransFull_3Pass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRaw_XTransFull_Linear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRaw_XTransHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
