// The JPEG encoder, the TIFF reader and the output conversion against their
// usual peers, each pair in one run:
// - pjpeg::Encode (all cores, and one worker) vs TurboJPEG tjCompress2
//   (4:2:0, one thread) on 6000x4000 RGBA;
// - DecodeTIFF (all processors and one thread) vs libtiff
//   TIFFReadEncodedStrip (one thread) on 24 MP LZW and Deflate;
// - ToOutputInPlace vs LittleCMS cmsDoTransform (float to float) with our
//   profiles, linear to sRGB.
// Counters: MP/s as items per second (one item = one pixel), bytes of the
// encoded stream.
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/sink.h"
#include "imgproc/encode.h"
#include "imgproc/tiff.h"
#include "pjpeg/writer.h"

namespace {

using namespace pelorin;

constexpr int kW = 6000, kH = 4000;

// A photo-like picture: smooth gradients with mild noise.
const std::vector<uint8_t>& Picture() {
  static const std::vector<uint8_t> pix = [] {
    std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 4);
    std::mt19937 rng(1);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t* q = &p[(static_cast<size_t>(y) * kW + x) * 4];
        const int n = static_cast<int>(rng() % 9) - 4;
        q[0] = static_cast<uint8_t>(std::clamp(x * 255 / kW + n, 0, 255));
        q[1] = static_cast<uint8_t>(std::clamp(y * 255 / kH + n, 0, 255));
        q[2] = static_cast<uint8_t>(std::clamp(((x / 50 + y / 50) % 2) * 80 + 90 + n, 0, 255));
        q[3] = 255;
      }
    }
    return p;
  }();
  return pix;
}

// On every processor the affinity mask allows (TurboJPEG has one thread:
// the "all cores vs one thread" row).
void BM_Encode(benchmark::State& st) {
  const auto& pix = Picture();
  size_t bytes = 0;
  for (auto _ : st) {
    std::string out;
    out.reserve(8 << 20);
    base::StringSink s(out);
    pjpeg::Encode(s, pjpeg::RGBAView{kW, kH, 4 * kW, pix}, static_cast<int>(st.range(0)));
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode)->Arg(75)->Arg(88)->Arg(95)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same limited to one worker, as TurboJPEG is: the "one thread vs one
// thread" row without pinning the process (pinning it to one core gives the
// same). The stream has the four restart intervals of a one-processor run.
void BM_EncodeOneWorker(benchmark::State& st) {
  base::ScopedProcessorCount one(1);
  BM_Encode(st);
}
BENCHMARK(BM_EncodeOneWorker)->Arg(75)->Arg(88)->Arg(95)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurboJPEG(benchmark::State& st) {
  const auto& pix = Picture();
  tjhandle h = tjInitCompress();
  size_t bytes = 0;
  for (auto _ : st) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(h, pix.data(), kW, 4 * kW, kH, TJPF_RGBX, &buf, &size, TJSAMP_420, static_cast<int>(st.range(0)),
                    0) != 0) {
      st.SkipWithError(tjGetErrorStr2(h));
      break;
    }
    bytes = size;
    tjFree(buf);
  }
  tjDestroy(h);
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TurboJPEG)->Arg(75)->Arg(88)->Arg(95)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 24 MP 16-bit RGB TIFF written by libtiff with the given compression and
// predictor 2, 64 rows per strip.
std::string TIFFFile(int comp) {
  const std::string path = "/tmp/pelorin-codec-bench-" + std::to_string(comp) + ".tif";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, comp);
  TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
  const auto& pix = Picture();
  std::vector<uint16_t> row(static_cast<size_t>(kW) * 3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<uint16_t>(pix[(static_cast<size_t>(y) * kW + x) * 4 + c] * 257 + (x & 7));
    }
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
  return path;
}

const std::string& TIFFPath(int comp) {
  static const std::string lzw = TIFFFile(COMPRESSION_LZW), zip = TIFFFile(COMPRESSION_ADOBE_DEFLATE);
  return comp == COMPRESSION_LZW ? lzw : zip;
}

// File bytes to the float picture (16-bit samples converted on the way).
void decodeTIFF(benchmark::State& st) {
  std::ifstream f(TIFFPath(static_cast<int>(st.range(0))), std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(f)), {});
  for (auto _ : st) {
    auto d = imgproc::DecodeTIFF({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    benchmark::DoNotOptimize(d.Picture->Pix.data());
  }
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
  st.counters["bytes"] = static_cast<double>(data.size());
}

// On all processors, against libtiff's one thread (libtiff decodes strips
// one after another).
void BM_DecodeTIFF(benchmark::State& st) { decodeTIFF(st); }
BENCHMARK(BM_DecodeTIFF)->Arg(COMPRESSION_LZW)->Arg(COMPRESSION_ADOBE_DEFLATE)->Unit(benchmark::kMillisecond)->UseRealTime();

// On one thread, like libtiff.
void BM_DecodeTIFF_OneThread(benchmark::State& st) {
  base::ScopedProcessorCount one(1);
  decodeTIFF(st);
}
BENCHMARK(BM_DecodeTIFF_OneThread)
    ->Arg(COMPRESSION_LZW)
    ->Arg(COMPRESSION_ADOBE_DEFLATE)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// libtiff's decoding only (strips to 16-bit samples, no float conversion).
void BM_LibtiffReadEncodedStrip(benchmark::State& st) {
  const std::string& path = TIFFPath(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    const tstrip_t n = TIFFNumberOfStrips(t);
    std::vector<uint8_t> buf(static_cast<size_t>(kW) * kH * 6);
    const tmsize_t ss = TIFFStripSize(t);
    for (tstrip_t s = 0; s < n; ++s) TIFFReadEncodedStrip(t, s, buf.data() + static_cast<size_t>(s) * ss, ss);
    TIFFClose(t);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_LibtiffReadEncodedStrip)->Arg(COMPRESSION_LZW)->Arg(COMPRESSION_ADOBE_DEFLATE)->Unit(benchmark::kMillisecond)->UseRealTime();

imgproc::RGBPtr LinearPicture() {
  auto p = imgproc::NewRGB(kW, kH);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> d(0, 1);
  for (float& v : p->Pix) v = d(rng);
  return p;
}

void BM_ToOutputInPlace(benchmark::State& st) {
  const auto src = LinearPicture();
  const auto& cs = imgproc::Spaces.at("srgb");
  for (auto _ : st) {
    st.PauseTiming();
    auto p = src->Clone();
    st.ResumeTiming();
    auto o = imgproc::ToOutputInPlace(*p, cs);
    benchmark::DoNotOptimize(o.Pix.data());
  }
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_ToOutputInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LittleCMSTransform(benchmark::State& st) {
  const auto src = LinearPicture();
  const std::string a = imgproc::Spaces.at("linear").ICC(), b = imgproc::Spaces.at("srgb").ICC();
  cmsHPROFILE pa = cmsOpenProfileFromMem(a.data(), static_cast<cmsUInt32Number>(a.size()));
  cmsHPROFILE pb = cmsOpenProfileFromMem(b.data(), static_cast<cmsUInt32Number>(b.size()));
  cmsHTRANSFORM t = cmsCreateTransform(pa, TYPE_RGB_FLT, pb, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0);
  std::vector<float> out(src->Pix.size());
  for (auto _ : st) {
    cmsDoTransform(t, src->Pix.data(), out.data(), static_cast<cmsUInt32Number>(kW) * kH);
    benchmark::DoNotOptimize(out.data());
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(pa);
  cmsCloseProfile(pb);
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_LittleCMSTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
