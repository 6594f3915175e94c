// The picture library against its peers, each pair in the same run:
// - FitLongEdge of a 24 MP picture to 2000 pixels vs cv::resize(INTER_AREA);
// - EncodeHalf / DecodeHalf of a 2000 x 1333 proxy vs an F16C
//   _mm256_cvtps_ph / _mm256_cvtph_ps loop (the hardware ceiling);
// - ParallelRows' fixed cost (its bands on the process-wide worker pool) vs
//   a minimal persistent pool handing out the same bands to the same number
//   of workers while the caller waits, at 16, 256 and 4096 rows;
// - Flat::Apply on 24 MP vs memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/cpu.h"
#include "imgproc/flat.h"
#include "imgproc/half.h"
#include "imgproc/image.h"

namespace {

using namespace pelorin::imgproc;

// The fixed seed gives the same samples, in [0, 1), in each run.
RGBPtr RandomPicture(int w, int h) {
  auto p = NewRGB(w, h);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(0, 1);
  for (float& v : p->Pix) v = d(rng);
  return p;
}

// Built on first use and then shared, so benchmarks fetch it before their timed loop and must not
// change it.
const RGBPtr& Big() {
  static const RGBPtr p = RandomPicture(6000, 4000);
  return p;
}

const RGBPtr& Proxy() {
  static const RGBPtr p = RandomPicture(2000, 1333);
  return p;
}

void BM_FitLongEdge(benchmark::State& state) {
  const auto& p = Big();
  for (auto _ : state) benchmark::DoNotOptimize(p->FitLongEdge(2000));
}
BENCHMARK(BM_FitLongEdge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FitLongEdge_OpenCVArea(benchmark::State& state) {
  const auto& p = Big();
  // Wraps the samples without copying them. dst is allocated by the first resize and reused after
  // that.
  cv::Mat src(p->H, p->W, CV_32FC3, p->Pix.data());
  cv::Mat dst;
  for (auto _ : state) {
    // The size FitLongEdge should reach from 6000 x 4000: 4000 x 2000 / 6000 = 1333 rows.
    cv::resize(src, dst, cv::Size(2000, 1333), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_FitLongEdge_OpenCVArea)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeHalf(benchmark::State& state) {
  const auto& p = Proxy();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeHalf(*p));
  // Counts the float side, 4 bytes a sample: 7,998,000 samples make 31,992,000 bytes. The decode
  // benchmarks count the encoded bytes, about half as many, so the two rates don't compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p->Pix.size() * 4));
}
BENCHMARK(BM_EncodeHalf)->Unit(benchmark::kMillisecond)->UseRealTime();

// The target attribute allows these instructions in this function alone, so callers must check the
// processor first. Unaligned loads and stores accept any buffer, and up to 7 leftover samples go
// through toHalf.
__attribute__((target("avx,f16c"))) void encodeF16C(const float* in, uint16_t* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = toHalf(in[i]);
}

__attribute__((target("avx,f16c"))) void decodeF16C(const uint16_t* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  }
  for (; i < n; ++i) out[i] = fromHalf(in[i]);
}

void BM_EncodeHalf_F16C(benchmark::State& state) {
  if (!__builtin_cpu_supports("f16c")) {
    state.SkipWithError("no F16C on this processor");
    return;
  }
  const auto& p = Proxy();
  for (auto _ : state) {
    // The same work as EncodeHalf: a fresh buffer with the header.
    std::string out(12 + 2 * p->Pix.size(), '\0');
    // Only the four magic bytes are written; the other eight of the 12-byte header stay zero,
    // since nothing decodes this buffer.
    std::memcpy(out.data(), "KVH1", 4);
    encodeF16C(p->Pix.data(), reinterpret_cast<uint16_t*>(out.data() + 12), p->Pix.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p->Pix.size() * 4));
}
BENCHMARK(BM_EncodeHalf_F16C)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeHalf(benchmark::State& state) {
  const std::string b = EncodeHalf(*Proxy());
  for (auto _ : state) benchmark::DoNotOptimize(DecodeHalf(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_DecodeHalf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeHalf_F16C(benchmark::State& state) {
  if (!__builtin_cpu_supports("f16c")) {
    state.SkipWithError("no F16C on this processor");
    return;
  }
  const std::string b = EncodeHalf(*Proxy());
  // Skips the 12-byte header; the rest is two bytes a sample. The copy into a uint16_t vector
  // happens before the timing starts.
  const size_t n = (b.size() - 12) / 2;
  std::vector<uint16_t> in(n);
  std::memcpy(in.data(), b.data() + 12, n * 2);
  for (auto _ : state) {
    auto p = std::make_shared<RGB>();
    // Only the samples are filled in; W and H aren't set, because nothing here reads them.
    p->Pix.resize(n);
    decodeF16C(in.data(), p->Pix.data(), n);
    benchmark::DoNotOptimize(p->Pix.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_DecodeHalf_F16C)->Unit(benchmark::kMillisecond)->UseRealTime();

// A persistent pool with ParallelRows' band layout and nothing else: one
// job at a time, every worker woken per call, the caller waiting. The floor
// for the fixed cost of handing bands to parked workers.
class Pool {
 public:
  // The threads start in the constructor's body, when all members are already initialised. Loop
  // doesn't touch threads_, so the vector may still grow while the first workers run.
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Pool() {
    {
      // Setting stop_ under the mutex keeps a worker from missing it between testing its condition
      // and going to sleep.
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  int Size() const { return static_cast<int>(threads_.size()); }

  // Runs fn over [0, n) in bands and returns when all are done. Only one caller at a time: the
  // job's fields hold a single job.
  void Rows(int n, const std::function<void(int, int)>& fn) {
    const int workers = std::min(n, Size());
    if (workers <= 1) {
      fn(0, n);
      return;
    }
    // About four bands per worker, rounded up. With 6 workers, 256 rows give (256 + 23) / 24 = 11
    // rows a band, so 24 bands, the last with 3 rows.
    const int band = std::max(1, (n + 4 * workers - 1) / (4 * workers));
    std::unique_lock<std::mutex> l(mu_);
    fn_ = &fn;
    n_ = n;
    band_ = band;
    next_.store(0);
    // Counts the whole pool, even when n is smaller. As each worker must check in, none can still
    // be claiming bands when the next job resets next_, and fn outlives its use.
    pending_ = Size();
    ++generation_;
    cv_.notify_all();
    done_.wait(l, [this] { return pending_ == 0; });
    fn_ = nullptr;
  }

 private:
  void Loop() {
    uint64_t seen = 0;
    for (;;) {
      std::unique_lock<std::mutex> l(mu_);
      // Comparing generations lets a worker take each job once, ignore spurious wakeups, and still
      // join a job posted before it first waited.
      cv_.wait(l, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const auto* fn = fn_;
      const int n = n_, band = band_;
      l.unlock();
      for (;;) {
        // Claims a band without the mutex. next_ may run past n, which just tells the workers that
        // nothing is left.
        const int s = next_.fetch_add(band);
        if (s >= n) break;
        (*fn)(s, std::min(n, s + band));
      }
      l.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  // mu_ guards the job's fields, generation_ and stop_; next_ is atomic because bands are claimed
  // outside the lock.
  const std::function<void(int, int)>* fn_ = nullptr;
  int n_ = 0, band_ = 1, pending_ = 0;
  uint64_t generation_ = 0;
  std::atomic<int> next_{0};
  bool stop_ = false;
};

// Almost no work per row, so the handing out dominates the time. Bands don't overlap, so the
// increments need no lock.
void touchRows(std::vector<int>& rows, int y0, int y1) {
  for (int y = y0; y < y1; ++y) rows[static_cast<size_t>(y)] += 1;
}

void BM_ParallelRows(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<int> rows(static_cast<size_t>(n));
  for (auto _ : state) ParallelRows(n, [&](int y0, int y1) { touchRows(rows, y0, y1); });
  benchmark::DoNotOptimize(rows.data());
}
BENCHMARK(BM_ParallelRows)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime();

void BM_ParallelRows_Pool(benchmark::State& state) {
  // Static, so the threads outlive a single run and starting them isn't timed.
  static Pool pool(pelorin::base::ProcessorCount());
  const int n = static_cast<int>(state.range(0));
  std::vector<int> rows(static_cast<size_t>(n));
  std::function<void(int, int)> fn = [&](int y0, int y1) { touchRows(rows, y0, y1); };
  for (auto _ : state) pool.Rows(n, fn);
  benchmark::DoNotOptimize(rows.data());
}
BENCHMARK(BM_ParallelRows_Pool)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime();

// A gentle ramp, equal in the three channels, from 0.4 at the top left to about 0.78 at the bottom
// right.
std::shared_ptr<Flat> SmoothFlat() {
  auto light = NewRGB(600, 400);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 600; ++x)
      for (int c = 0; c < 3; ++c) light->Pix[(static_cast<size_t>(y) * 600 + x) * 3 + c] = 0.4f + 0.0005f * x + 0.0002f * y;
  return BuildFlat(*light);
}

void BM_FlatApply(benchmark::State& state) {
  auto f = SmoothFlat();
  // Works on a clone, because Big() is shared with other benchmarks.
  auto p = Big()->Clone();
  for (auto _ : state) {
    f->Apply(*p);
    benchmark::DoNotOptimize(p->Pix.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p->Pix.size() * 4));
}
BENCHMARK(BM_FlatApply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlatApply_Memcpy(benchmark::State& state) {
  const auto& src = Big()->Pix;
  // The vector zero-fills its memory, so the pages are already touched before the first timed
  // copy. The copy runs on the calling thread alone.
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * 4);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size() * 4));
}
BENCHMARK(BM_FlatApply_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
