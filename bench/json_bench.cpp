// The JSON layer against bare nlohmann: decode plus encode of a frame-like
// record of about 2 KB, and float text against std::to_chars.
#include <benchmark/benchmark.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_testrecords.h"
#include "base/time.h"

namespace {

using namespace pelorin::base;
using namespace pelorin::base::jsontest;

// Fills strings, integers, floats, nested lists and optional-looking parts with fixed values, so
// each call builds the same record and both decoders work on the same text.
Frame BenchFrame() {
  Frame f;
  f.id = "20240501-iceland-trip-roll-3-007";
  f.rollId = "20240501-iceland-trip-roll-3";
  f.index = 7;
  for (int i = 1; i <= 5; ++i) {
    // The last value runs from about -0.3 at i = 1 to 2.5 at i = 5, so the text holds negative and
    // positive numbers.
    f.files.push_back({"007_0" + std::to_string(i) + ".CR3", 25165824 + i * 1000, -1.0 + i * 0.7});
  }
  f.captured = Time::ParseRFC3339("2024-05-01T14:03:09.123456789+01:00");
  f.heart = true;
  f.rating = 4;
  // The two escaped bytes are one UTF-8 letter; the k after them is no hex digit, so the escape
  // ends there.
  f.tags = {"landscape", "glacier", "portfolio", "Vatnaj\xc3\xb6kull"};
  f.params.stock = "portra400";
  f.params.exposure = 0.3333333333333333;
  f.params.black = 0.0125f;
  f.params.base = {0.8123456, 0.5234567, 0.3345678};
  f.params.lens = Lens{"Canon", "EF 100mm f/2.8 Macro USM", -0.0123f};
  f.params.dust.autoOn = true;
  f.params.dust.sensitivity = 0.65;
  f.params.dust.maxSize = 12;
  for (int i = 0; i < 18; ++i) f.params.dust.spots.push_back({0.1 * i + 0.0123, 0.9 - 0.1 * i, 0.004 + i * 0.001});
  f.params.quad = Quad{{{0.012, 0.018}, {0.987, 0.015}, {0.991, 0.982}, {0.009, 0.985}}};
  f.params.curves = {{"r", 1.02}, {"g", 1.0}, {"b", 0.97}, {"gamma", 2.2}};
  f.diagnostics = {"base measured from the film border", "exposure clipped in 0.2% of pixels"};
  f.rev = 42;
  f.width = 6000;
  f.target = TargetInfo{"colorchecker", {{{0.11, 0.12}, {0.41, 0.12}, {0.41, 0.33}, {0.11, 0.33}}}, 1.8};
  f.calChain = {"root", "root/c41", "root/c41/portra400"};
  return f;
}

// Built by the first caller and kept. Callers fetch it ahead of their loops, which keeps this
// encoding out of the timings.
const std::string& BenchText() {
  static const std::string text = json::Marshal(BenchFrame());
  return text;
}

void BM_LayerDecodeEncode(benchmark::State& state) {
  const std::string& text = BenchText();
  for (auto _ : state) {
    // A fresh record each time keeps lists from a previous decode out; its construction and
    // destruction are part of the timing.
    Frame f;
    json::Unmarshal(text, f);
    std::string out = json::Marshal(f);
    benchmark::DoNotOptimize(out);
  }
  // Counts the input length once per iteration, though the text is both read and written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LayerDecodeEncode);

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& text = BenchText();
  for (auto _ : state) {
    // ordered_json keeps members in the order read, where plain json would sort them by key. It
    // builds a generic tree, with no typed record to fill.
    auto j = nlohmann::ordered_json::parse(text);
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseDump);

std::vector<double> BenchFloats() {
  // The fixed seed gives both float benchmarks the same 1024 numbers.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1000, 1000);
  std::vector<double> v(1024);
  for (auto& x : v) x = u(rng);
  return v;
}

void BM_LayerFloatText(benchmark::State& state) {
  auto xs = BenchFloats();
  for (auto _ : state) {
    json::Encoder e(false);
    e.BeginArray();
    for (double x : xs) e.Float64(x);
    e.EndArray();
    std::string out = e.Take();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * xs.size()));
}
BENCHMARK(BM_LayerFloatText);

void BM_ToCharsFloatText(benchmark::State& state) {
  auto xs = BenchFloats();
  for (auto _ : state) {
    std::string out = "[";
    // The shortest form of a double takes at most 24 characters, so 32 always suffice and the
    // error code needs no check.
    char buf[32];
    for (double x : xs) {
      // Only the opening bracket is there before the first number, so size 1 means no comma.
      if (out.size() > 1) out += ',';
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      // to_chars writes no terminating zero; r.ptr marks the end.
      out.append(buf, r.ptr);
    }
    out += ']';
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * xs.size()));
}
BENCHMARK(BM_ToCharsFloatText);

}  // namespace

BENCHMARK_MAIN();
