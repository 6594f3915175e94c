// The export writers and the raw scanner TIFF writer against their peers,
// each pair in one run:
// - Output::TIFF16 of 24 MP (6000x4000) to a sink that drops the bytes, vs
//   a libtiff harness that converts each row the same way and writes it with
//   TIFFWriteScanline to a client that drops the bytes;
// - EncodeRawScan of 5800x3900 RGB + IR, vs libtiff Deflate with predictor
//   2 at ZIP quality 1 in 64-row strips (its default libdeflate subcodec and
//   its zlib subcodec), and vs zlib level 1 on the already predicted strips
//   on every processor at once, the ceiling for any Deflate writer here;
// - Output::JPEG of 6000x4000 at quality 90, dither included, vs TurboJPEG
//   tjCompress2 (4:2:0) of the same dithered 8-bit picture.
// Counters: MP/s as items per second (one item = one pixel); bytes written.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "base/sink.h"
#include "imgproc/encode.h"
#include "imgproc/rawscan.h"
#include "imgproc/writers.h"
#include "pjpeg/writer.h"

namespace {

using namespace pelorin;

// Counts and drops.
class NullSink final : public base::Sink {
 public:
  void Write(std::string_view b) override { n += b.size(); }
  void WriteByte(uint8_t) override { ++n; }
  size_t n = 0;
};

// A photo-like signal in 0..1: smooth gradients, a checker pattern and mild
// noise, so that compressors see neither noise nor flat areas only.
float Signal(int x, int y, int c, int w, int h, std::mt19937& rng) {
  const float n = static_cast<float>(static_cast<int>(rng() % 1025) - 512) / 65536.0f;
  switch (c) {
    case 0:
      return std::clamp(static_cast<float>(x) / w + n, 0.0f, 1.0f);
    case 1:
      return std::clamp(static_cast<float>(y) / h + n, 0.0f, 1.0f);
    case 2:
      return std::clamp(((x / 50 + y / 50) % 2) * 0.3f + 0.35f + n, 0.0f, 1.0f);
    default:
      return std::clamp(0.8f + n * 4, 0.0f, 1.0f);
  }
}

constexpr int kW = 6000, kH = 4000;

const imgproc::Output& Export() {
  static const imgproc::Output out = [] {
    imgproc::Output o;
    o.W = kW;
    o.H = kH;
    o.CS = imgproc::Spaces.at("srgb");
    o.Pix.resize(static_cast<size_t>(kW) * kH * 3);
    std::mt19937 rng(1);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        for (int c = 0; c < 3; ++c) o.Pix[(static_cast<size_t>(y) * kW + x) * 3 + c] = Signal(x, y, c, kW, kH, rng);
      }
    }
    return o;
  }();
  return out;
}

constexpr int kScanW = 5800, kScanH = 3900;

const imgproc::RawScan& Scan() {
  static const imgproc::RawScan scan = [] {
    imgproc::RawScan s;
    s.W = kScanW;
    s.H = kScanH;
    s.DPI = 4000;
    s.Make = "Nikon";
    s.Model = "LS-5000";
    s.Pix.resize(static_cast<size_t>(kScanW) * kScanH * 3);
    s.IR.resize(static_cast<size_t>(kScanW) * kScanH);
    std::mt19937 rng(2);
    for (int y = 0; y < kScanH; ++y) {
      for (int x = 0; x < kScanW; ++x) {
        const size_t p = static_cast<size_t>(y) * kScanW + x;
        for (int c = 0; c < 3; ++c)
          s.Pix[p * 3 + c] = static_cast<uint16_t>(Signal(x, y, c, kScanW, kScanH, rng) * 65535);
        s.IR[p] = static_cast<uint16_t>(Signal(x, y, 3, kScanW, kScanH, rng) * 65535);
      }
    }
    return s;
  }();
  return scan;
}

// libtiff client procs that drop what is written but keep the offsets.
struct NullFile {
  toff_t pos = 0, size = 0;
};
tsize_t nullRead(thandle_t, tdata_t, tsize_t) { return 0; }
tsize_t nullWrite(thandle_t h, tdata_t, tsize_t n) {
  auto* f = static_cast<NullFile*>(h);
  f->pos += n;
  f->size = std::max(f->size, f->pos);
  return n;
}
toff_t nullSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<NullFile*>(h);
  if (whence == SEEK_SET) f->pos = off;
  if (whence == SEEK_CUR) f->pos += off;
  if (whence == SEEK_END) f->pos = f->size + off;
  return f->pos;
}
int nullClose(thandle_t) { return 0; }
toff_t nullSize(thandle_t h) { return static_cast<NullFile*>(h)->size; }
int nullMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void nullUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* OpenNull(NullFile& f) {
  return TIFFClientOpen("null", "w", &f, nullRead, nullWrite, nullSeek, nullClose, nullSize, nullMap, nullUnmap);
}

void SetRGB16(TIFF* t, int w, int h, int spp, int rowsPerStrip, const std::string& icc) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
  if (spp == 4) {
    const uint16_t extra = EXTRASAMPLE_UNSPECIFIED;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
}

// --- TIFF16 -----------------------------------------------------------------

void BM_TIFF16(benchmark::State& st) {
  const auto& o = Export();
  size_t bytes = 0;
  for (auto _ : st) {
    NullSink s;
    o.TIFF16(s);
    bytes = s.n;
  }
  st.SetItemsProcessed(st.iterations() * int64_t{kW} * kH);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TIFF16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibtiffWriteScanline(benchmark::State& st) {
  const auto& o = Export();
  const std::string icc = o.CS.ICC();
  std::vector<uint16_t> row(static_cast<size_t>(kW) * 3);
  size_t bytes = 0;
  for (auto _ : st) {
    NullFile f;
    TIFF* t = OpenNull(f);
    SetRGB16(t, kW, kH, 3, kH, icc);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    for (int y = 0; y < kH; ++y) {
      const float* src = o.Pix.data() + static_cast<size_t>(y) * kW * 3;
      for (size_t i = 0; i < row.size(); ++i) row[i] = imgproc::detail::sample16(src[i]);
      if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) st.SkipWithError("TIFFWriteScanline");
    }
    TIFFClose(t);
    bytes = f.size;
  }
  st.SetItemsProcessed(st.iterations() * int64_t{kW} * kH);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibtiffWriteScanline)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Raw scan ---------------------------------------------------------------

void BM_EncodeRawScan(benchmark::State& st) {
  const auto& s = Scan();
  size_t bytes = 0;
  for (auto _ : st) {
    NullSink sink;
    imgproc::EncodeRawScan(sink, s);
    bytes = sink.n;
  }
  st.SetItemsProcessed(st.iterations() * int64_t{kScanW} * kScanH);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRawScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the libtiff Deflate subcodec (0 libdeflate, its default when built
// with it; 1 zlib).
void BM_LibtiffDeflate(benchmark::State& st) {
  const auto& s = Scan();
  const std::string icc = imgproc::Spaces.at("linear").ICC();
  std::vector<uint16_t> strip(static_cast<size_t>(kScanW) * 4 * 64);
  size_t bytes = 0;
  for (auto _ : st) {
    NullFile f;
    TIFF* t = OpenNull(f);
    SetRGB16(t, kScanW, kScanH, 4, 64, icc);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
    if (st.range(0) == 1) TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    for (int k = 0; k * 64 < kScanH; ++k) {
      const int rows = std::min(64, kScanH - k * 64);
      const size_t px = static_cast<size_t>(kScanW) * rows;
      const size_t p0 = static_cast<size_t>(k) * 64 * kScanW;
      for (size_t p = 0; p < px; ++p) {
        strip[p * 4] = s.Pix[(p0 + p) * 3];
        strip[p * 4 + 1] = s.Pix[(p0 + p) * 3 + 1];
        strip[p * 4 + 2] = s.Pix[(p0 + p) * 3 + 2];
        strip[p * 4 + 3] = s.IR[p0 + p];
      }
      if (TIFFWriteEncodedStrip(t, static_cast<uint32_t>(k), strip.data(), static_cast<tmsize_t>(px * 8)) < 0) {
        st.SkipWithError("TIFFWriteEncodedStrip");
      }
    }
    TIFFClose(t);
    bytes = f.size;
  }
  st.SetItemsProcessed(st.iterations() * int64_t{kScanW} * kScanH);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibtiffDeflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// zlib level 1 alone, on every processor, over strips that are already
// predicted: no interleaving, no predictor, no file assembly.
void BM_ZlibLevel1AllCores(benchmark::State& st) {
  const auto& s = Scan();
  const int nStrips = (kScanH + 63) / 64;
  std::vector<std::string> raw(static_cast<size_t>(nStrips));
  for (int k = 0; k < nStrips; ++k) imgproc::detail::rawScanStripBytes(s, k, raw[static_cast<size_t>(k)]);
  const int cores = base::ProcessorCount();
  size_t bytes = 0;
  for (auto _ : st) {
    std::atomic<int> next{0};
    std::atomic<size_t> total{0};
    auto work = [&] {
      std::string out;
      for (int k; (k = next.fetch_add(1)) < nStrips;) {
        const std::string& in = raw[static_cast<size_t>(k)];
        uLongf n = compressBound(static_cast<uLong>(in.size()));
        out.resize(n);
        compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(), 1);
        total += n;
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < cores; ++i) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    bytes = total;
  }
  st.SetItemsProcessed(st.iterations() * int64_t{kScanW} * kScanH);
  st.counters["bytes"] = static_cast<double>(bytes);
  st.counters["cores"] = cores;
}
BENCHMARK(BM_ZlibLevel1AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- JPEG -------------------------------------------------------------------

void BM_JPEG(benchmark::State& st) {
  const auto& o = Export();
  size_t bytes = 0;
  for (auto _ : st) {
    NullSink s;
    o.JPEG(s, 90);
    bytes = s.n;
  }
  st.SetItemsProcessed(st.iterations() * int64_t{kW} * kH);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JPEG)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves of BM_JPEG: the dither alone, and the encoder alone on the
// dithered picture.
void BM_JPEGDither(benchmark::State& st) {
  const auto& o = Export();
  for (auto _ : st) benchmark::DoNotOptimize(imgproc::detail::ditherRGBA(o));
  st.SetItemsProcessed(st.iterations() * int64_t{kW} * kH);
}
BENCHMARK(BM_JPEGDither)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JPEGEncodeOnly(benchmark::State& st) {
  const auto rgba = imgproc::detail::ditherRGBA(Export());
  for (auto _ : st) {
    NullSink s;
    pjpeg::Encode(s, pjpeg::RGBAView{kW, kH, 4 * kW, {rgba.get(), size_t{kW} * kH * 4}}, 90);
  }
  st.SetItemsProcessed(st.iterations() * int64_t{kW} * kH);
}
BENCHMARK(BM_JPEGEncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurboJPEG(benchmark::State& st) {
  const auto rgba = imgproc::detail::ditherRGBA(Export());
  tjhandle h = tjInitCompress();
  size_t bytes = 0;
  for (auto _ : st) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(h, rgba.get(), kW, 4 * kW, kH, TJPF_RGBX, &buf, &size, TJSAMP_420, 90, 0) != 0) {
      st.SkipWithError(tjGetErrorStr2(h));
    }
    bytes = size;
    tjFree(buf);
  }
  tjDestroy(h);
  st.SetItemsProcessed(st.iterations() * int64_t{kW} * kH);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TurboJPEG)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
