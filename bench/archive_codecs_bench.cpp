// Archive member codecs against the zstd tool at the same level, in the same
// run: zstdBytes / unzstdBytes on a 120 MB 16-bit TIFF and a 30 MB random
// file, and the tiff-px codec's speed and ratio on that TIFF.
// PELORIN_BENCH_MB scales the TIFF (default 120; the random file is a
// quarter of it).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/codec.h"
#include "archive/tiffpx.h"
#include "base/bytes.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace pelorin;

// The size is in units of 1,000,000 bytes. The variable is read at every call, and makeTIFF and
// makeRandom both take their sizes from here.
int64_t tiffMB() {
  const char* mb = std::getenv("PELORIN_BENCH_MB");
  return mb != nullptr ? std::atoll(mb) : 120;
}

const std::string& workDir() { return pelorin::bench::workDir("pelorin-codec-bench"); }

// A xorshift step: it advances the caller's state in place and returns it. The state must not
// start at zero, because zero maps to itself for ever. Both callers start from fixed non-zero
// seeds, so every run works on the same bytes.
uint64_t next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// An uncompressed 16-bit RGB scan: smooth shapes with film grain, little-
// endian, 32 rows per strip, the IFD at the end.
std::string makeTIFF() {
  // Six bytes per pixel, three samples of 16 bits. With the default 120 this gives 20,000,000
  // pixels at about 3:2, so w = 5477 and h = 3651.
  const int64_t pixels = tiffMB() * 1000 * 1000 / 6;
  const int64_t w = static_cast<int64_t>(std::sqrt(static_cast<double>(pixels) * 1.5));
  const int64_t h = pixels / w;
  // The strip count rounds up: 3651 rows make 115 strips, the last holding only 3 rows.
  const int64_t rps = 32, strips = (h + rps - 1) / rps, rowBytes = w * 6;
  std::string f = "II";
  base::PutLE16(f, 42);
  // A placeholder for the IFD position, which is known only once pixels and arrays are written;
  // bytes 4 to 7 are patched at the end.
  base::PutLE32(f, 0);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t i = 0; i < w; ++i) {
      for (int c = 0; c < 3; ++c) {
        // The shapes stay between 0.2 and 0.95 of full scale, so the grain of -128 to 128 added
        // below never pushes a sample to black or white.
        const double v = 0.5 + 0.3 * std::sin(static_cast<double>(i) / 150.0 + c) * std::cos(static_cast<double>(y) / 110.0) +
                         0.15 * static_cast<double>(i + y) / static_cast<double>(w + h);
        const int grain = static_cast<int>(next(x) % 257) - 128;
        base::PutLE16(f, static_cast<uint16_t>(std::clamp(static_cast<int>(v * 65535) + grain, 0, 65535)));
      }
    }
  }
  std::string offs, lens;
  // Pixel data starts right after the 8-byte header and the strips follow each other without gaps,
  // so an offset is plain arithmetic. The length is cut for the last strip, which may have fewer
  // rows.
  for (int64_t s = 0; s < strips; ++s) {
    base::PutLE32(offs, static_cast<uint32_t>(8 + s * rps * rowBytes));
    base::PutLE32(lens, static_cast<uint32_t>(std::min(rps, h - s * rps) * rowBytes));
  }
  // Each position is taken just before its array is appended, so it points at the array's first
  // byte.
  const uint32_t offsAt = static_cast<uint32_t>(f.size());
  f += offs;
  const uint32_t lensAt = static_cast<uint32_t>(f.size());
  f += lens;
  const uint32_t bpsAt = static_cast<uint32_t>(f.size());
  for (int c = 0; c < 3; ++c) base::PutLE16(f, 16);
  f += '\0';
  const uint32_t ifd = static_cast<uint32_t>(f.size());
  // Entries must stay in ascending tag order, as TIFF requires. Type 3 is a 16-bit and type 4 a
  // 32-bit value. A single value sits in the entry itself, while the three bit depths (six bytes)
  // and the strip arrays do not fit its four bytes, so those entries hold a file position.
  const struct {
    uint16_t tag, type;
    uint32_t count, value;
  } entries[] = {{256, 4, 1, static_cast<uint32_t>(w)}, {257, 4, 1, static_cast<uint32_t>(h)}, {258, 3, 3, bpsAt},
                 {259, 3, 1, 1}, {262, 3, 1, 2}, {273, 4, static_cast<uint32_t>(strips), offsAt},
                 {277, 3, 1, 3}, {278, 3, 1, static_cast<uint32_t>(rps)}, {279, 4, static_cast<uint32_t>(strips), lensAt},
                 {284, 3, 1, 1}};
  base::PutLE16(f, static_cast<uint16_t>(std::size(entries)));
  for (const auto& e : entries) {
    base::PutLE16(f, e.tag);
    base::PutLE16(f, e.type);
    base::PutLE32(f, e.count);
    base::PutLE32(f, e.value);
  }
  // A next-IFD offset of zero ends the chain: the file has one picture.
  base::PutLE32(f, 0);
  f[4] = static_cast<char>(ifd);
  f[5] = static_cast<char>(ifd >> 8);
  f[6] = static_cast<char>(ifd >> 16);
  f[7] = static_cast<char>(ifd >> 24);
  return f;
}

// Fills a quarter of the TIFF's nominal size, 30,000,000 bytes by default, eight bytes at a time.
// A tail shorter than eight bytes would stay zero.
std::string makeRandom() {
  std::string s(static_cast<size_t>(tiffMB() * 1000 * 1000 / 4), '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    const uint64_t v = next(x);
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// One test file in three forms: the raw bytes in memory, the path of the same bytes on disk for
// the command-line tool, and the zstd stream made from them.
struct Input {
  std::string bytes, path, zst;
};

// Builds an input on first use and keeps it for the whole run; empty bytes mean not built yet.
// Callers fetch it before their timing loop, so generating and writing stay out of the
// measurement. The index must be 0 or 1.
Input& input(int which) {
  static Input inputs[2];
  Input& in = inputs[which];
  if (in.bytes.empty()) {
    in.bytes = which == 0 ? makeTIFF() : makeRandom();
    in.path = workDir() + (which == 0 ? "/scan.tif" : "/random.bin");
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // tool opens it.
    std::ofstream(in.path, std::ios::binary) << in.bytes;
    // The same stream is kept in memory and written to disk, so both decompression benchmarks work
    // on identical input.
    in.zst = archive::zstdBytes(in.bytes);
    std::ofstream(in.path + ".zst", std::ios::binary) << in.zst;
  }
  return in;
}

// Indexed by the benchmark argument, in the same order as input().
const char* kNames[] = {"tiff16", "random"};

void BM_zstdBytes(benchmark::State& state) {
  Input& in = input(static_cast<int>(state.range(0)));
  size_t out = 0;
  for (auto _ : state) out = archive::zstdBytes(in.bytes).size();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.bytes.size()));
  state.counters["ratio"] = static_cast<double>(in.bytes.size()) / static_cast<double>(out);
  state.SetLabel(kNames[state.range(0)]);
}

// The time includes starting the shell and the tool, and its file reading and writing. The output
// has its own .cli.zst name so that it does not replace the .zst file BM_unzstd_cli reads.
void BM_zstd_cli(benchmark::State& state) {
  Input& in = input(static_cast<int>(state.range(0)));
  const std::string cmd = "zstd -q -f -" + std::to_string(archive::kZstdLevel) + " " + in.path + " -o " + in.path + ".cli.zst";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zstd failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.bytes.size()));
  state.counters["ratio"] = static_cast<double>(in.bytes.size()) / static_cast<double>(fs::file_size(in.path + ".cli.zst"));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_unzstdBytes(benchmark::State& state) {
  Input& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(archive::unzstdBytes(in.zst, static_cast<int64_t>(in.bytes.size())));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.bytes.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_unzstd_cli(benchmark::State& state) {
  Input& in = input(static_cast<int>(state.range(0)));
  // Output is discarded, so no disk writing is timed, but process start and reading the file are.
  const std::string cmd = "zstd -q -d -c " + in.path + ".zst > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zstd failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.bytes.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_encodeTIFFPx(benchmark::State& state) {
  Input& in = input(0);
  size_t out = 0;
  for (auto _ : state) out = archive::encodeTIFFPx(in.bytes).size();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.bytes.size()));
  state.counters["ratio"] = static_cast<double>(in.bytes.size()) / static_cast<double>(out);
}

void BM_decodeTIFFPx(benchmark::State& state) {
  Input& in = input(0);
  // Encoded once outside the loop, so only decoding is timed.
  const std::string member = archive::encodeTIFFPx(in.bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(archive::decodeTIFFPx(member, static_cast<int64_t>(in.bytes.size())));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.bytes.size()));
}

// Argument 0 is the TIFF and 1 the random file. Wall time is needed because the tool's work
// happens in a child process, which this process's own CPU time would miss.
BENCHMARK(BM_zstdBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_zstd_cli)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_unzstdBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_unzstd_cli)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_encodeTIFFPx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_decodeTIFFPx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
