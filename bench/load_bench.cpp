// Loading a 24-megapixel JPEG (6000 x 4000, 4:2:0, quality 90) with Load,
// beside libjpeg-turbo's own decoder with djpeg's "-dct int" settings
// (accurate integer IDCT, RGB output) on the same bytes, in one run.
//
// Load does more than the peer: it reads the file, converts every sample to
// linear float (12 bytes a pixel against libjpeg's 3) and, without full,
// fits the picture to 4096 pixels. The ratio Load / peer is the cost of all
// that over the bare decode; BM_NewRGB24MP shows how much of it is the
// allocation of the returned picture alone.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/memory.h"
#include "imgproc/image.h"
#include "imgproc/jpegdec.h"
#include "imgproc/load.h"

namespace {

constexpr int kW = 6000, kH = 4000;

// A textured picture (gradients, edges and noise) encoded by libjpeg.
std::vector<unsigned char> makeJPEG() {
  std::vector<unsigned char> rgb(static_cast<size_t>(kW) * kH * 3);
  std::mt19937 rng(1);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * kW + x) * 3];
      const int edge = ((x / 37 + y / 23) % 4 == 0) ? 60 : 0;
      const int n = static_cast<int>(rng() % 17) - 8;
      p[0] = static_cast<unsigned char>(std::clamp(x * 255 / kW + edge + n, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(y * 255 / kH - edge + n, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp((x + y) * 255 / (kW + kH) + n, 0, 255));
    }
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(c.next_scanline) * kW * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<unsigned char> bytes(out, out + outSize);
  std::free(out);
  return bytes;
}

struct Fixture {
  std::vector<unsigned char> bytes = makeJPEG();
  std::string path;
  Fixture() {
    char tmpl[] = "/tmp/pelorin-load-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write failed");
    }
    close(fd);
    path = std::string(tmpl) + ".jpg";
    std::rename(tmpl, path.c_str());
  }
  ~Fixture() { std::remove(path.c_str()); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The peer: djpeg -dct int into memory.
void BM_LibjpegDctInt(benchmark::State& state) {
  const auto& data = fixture().bytes;
  std::vector<unsigned char> out(static_cast<size_t>(kW) * kH * 3);
  for (auto _ : state) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), data.size());
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_ISLOW;
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = &out[static_cast<size_t>(d.output_scanline) * d.output_width * 3];
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MP"] = kW * kH / 1e6;
}
BENCHMARK(BM_LibjpegDctInt)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: our decoder's part of Load alone (libjpeg in raw mode, planes
// at the file's own subsampling, no colour conversion), from memory.
void BM_DecodePlanes(benchmark::State& state) {
  const auto& data = fixture().bytes;
  for (auto _ : state) {
    auto img = pelorin::imgproc::DecodeJPEG(data);
    benchmark::DoNotOptimize(img.Y.data());
  }
}
BENCHMARK(BM_DecodePlanes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the conversion of decoded planes to the float picture alone
// (with the first touch of the picture), on all cores.
void BM_ConvertPlanes(benchmark::State& state) {
  const auto img = pelorin::imgproc::DecodeJPEG(fixture().bytes);
  for (auto _ : state) {
    auto p = pelorin::imgproc::detail::convertStd(img);
    benchmark::DoNotOptimize(p->Pix.data());
  }
}
BENCHMARK(BM_ConvertPlanes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The picture of one iteration is freed before the next load, which then
// writes into that memory (NewRGBOverwritten), as the peer writes into its
// one buffer; run after a ReturnFreedMemory it would fault in fresh pages.
void BM_LoadFull(benchmark::State& state) {
  const std::string& path = fixture().path;
  for (auto _ : state) {
    auto l = pelorin::imgproc::Load(path, true);
    benchmark::DoNotOptimize(l.Picture->Pix.data());
  }
}
BENCHMARK(BM_LoadFull)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: LoadFull into fresh pages every time (the freed picture given
// back with the clock stopped), what a load after an idle spell costs.
void BM_LoadFullFreshPages(benchmark::State& state) {
  const std::string& path = fixture().path;
  for (auto _ : state) {
    state.PauseTiming();
    pelorin::base::ReturnFreedMemory();
    state.ResumeTiming();
    auto l = pelorin::imgproc::Load(path, true);
    benchmark::DoNotOptimize(l.Picture->Pix.data());
  }
}
BENCHMARK(BM_LoadFullFreshPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: only allocating the 6000 x 4000 float picture that Load must
// return (288 MB, zero-filled). On machines where first-touching fresh
// memory is slow (some virtual machines) this dominates Load's time; the
// peer above writes into one buffer reused across iterations.
void BM_NewRGB24MP(benchmark::State& state) {
  for (auto _ : state) {
    auto p = pelorin::imgproc::NewRGB(kW, kH);
    benchmark::DoNotOptimize(p->Pix.data());
  }
}
BENCHMARK(BM_NewRGB24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the area average of the fitted load alone, 256 rows of a
// 6000-pixel float picture to 4096 pixels a row (175 output rows); the
// fitted load averages about 16 times as many.
void BM_AreaRows(benchmark::State& state) {
  const int sh = 256, dh = 175;
  std::vector<float> src(static_cast<size_t>(kW) * sh * 3 + 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i % 1013) / 1013.0f;
  const pelorin::imgproc::detail::AreaResample area(kW, sh, 4096, dh);
  std::vector<float> out(static_cast<size_t>(4096) * 3 * dh);
  for (auto _ : state) {
    area.Rows(0, dh, src.data(), 0, static_cast<size_t>(kW) * 3, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AreaRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The default load: decoded, converted and fitted to 4096 x 2731.
void BM_LoadFitted(benchmark::State& state) {
  const std::string& path = fixture().path;
  for (auto _ : state) {
    auto l = pelorin::imgproc::Load(path, false);
    benchmark::DoNotOptimize(l.Picture->Pix.data());
  }
}
BENCHMARK(BM_LoadFitted)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
