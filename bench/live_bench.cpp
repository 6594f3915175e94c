// One live-analyser pass on a live-view JPEG, beside djpeg decoding the
// same file, in one run.
//
// The pass is what the "live" worker does with each new frame
// (App::livePass / measureLive in src/server/live.cpp): decode, toLinear,
// lumaStats (which decodes the bytes once more), the tilt, focus, film-base
// and frame detectors, RotateCrop to straighten, and the clipped share.
// Two pictures: the simulator's own 960 x 640 live frame, and a 1920 x 1280
// frame sampled from the same plate and encoded the same way (quality 80),
// the size of a larger camera's live view.
//
// The peer runs the djpeg tool (libjpeg-turbo-progs) on the file, output to
// /dev/null: a whole process with its start-up, decoding to RGB at full
// size; BM_DjpegInProcess is the same decode without the process. The pass
// has to fit the worker's 110 ms cadence between passes.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/goarith.h"
#include "base/sink.h"
#include "camera/sim.h"
#include "imgproc/measure.h"
#include "pjpeg/writer.h"
#include "server/live.h"

extern char** environ;

namespace {

namespace ip = pelorin::imgproc;

// A w x h frame of the whole plate with the simulator's live-view noise,
// gamma 1/2.2 and JPEG quality 80 (as Sim::liveJPEG).
std::vector<uint8_t> plateJPEG(const pelorin::camera::Plate& plate, int w, int h) {
  const auto px = pelorin::camera::sample(plate, 1.0, w, h, 0, 0, plate.W, plate.H, 0, 0.004, 1);
  std::vector<uint8_t> rgba(px.size());
  for (size_t i = 0; i < px.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) {
      rgba[i + c] = static_cast<uint8_t>(0.5 + 255 * std::pow(px[i + c] / 65535.0, 0.45454545454545453));
    }
    rgba[i + 3] = 255;
  }
  std::string jpeg;
  pelorin::base::StringSink sink(jpeg);
  pelorin::pjpeg::Encode(sink, pelorin::pjpeg::RGBAView{w, h, w * 4, rgba}, 80);
  return {jpeg.begin(), jpeg.end()};
}

struct File {
  std::vector<uint8_t> bytes;
  std::string path;
};

File keep(std::vector<uint8_t> bytes, const char* name) {
  char tmpl[] = "/tmp/pelorin-live-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write failed");
  }
  close(fd);
  File f{std::move(bytes), std::string(tmpl) + "-" + name + ".jpg"};
  std::rename(tmpl, f.path.c_str());
  return f;
}

struct Fixture {
  File files[2];
  Fixture() {
    pelorin::camera::Sim sim;
    files[0] = keep(sim.liveJPEG(), "960");
    files[1] = keep(plateJPEG(*sim.plate(), 1920, 1280), "1920");
  }
  ~Fixture() {
    for (const auto& f : files) std::remove(f.path.c_str());
  }
};

const File& file(int i) {
  static Fixture f;
  return f.files[i];
}

// The analyser's measurement of one frame, in the worker's order.
void BM_LivePass(benchmark::State& state) {
  const File& f = file(static_cast<int>(state.range(0)));
  const std::span<const uint8_t> bytes(f.bytes);
  double sink = 0;
  for (auto _ : state) {
    const ip::JPEGImage img = pelorin::server::decodeLive(bytes);
    const ip::RGBPtr pic = pelorin::server::toLinear(img);
    sink += pelorin::server::lumaStats(bytes).level;
    const ip::AngleResult ang = ip::DetectAngle(*pic, 8);
    sink += ip::FocusScore(*pic, ip::Rect{});
    const ip::BaseColor base = ip::DetectBase(*pic, true);
    const ip::RGBPtr straight = pic->RotateCrop(ip::Rect{}, pelorin::base::RoundHalfAway(ang.angle * 100) / 100, 0);
    const ip::FrameResult fr = ip::DetectFrame(*straight, base);
    sink += fr.rect.W + pelorin::server::clippedPercent(*pic);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["MP"] = static_cast<double>(ip::ReadJPEGHeader(bytes).W) * ip::ReadJPEGHeader(bytes).H / 1e6;
}
BENCHMARK(BM_LivePass)->Arg(0)->Arg(1)->ArgName("file")->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the djpeg tool decoding the same file to RGB (its default
// settings), started without a shell; process start-up included.
void BM_Djpeg(benchmark::State& state) {
  const File& f = file(static_cast<int>(state.range(0)));
  std::string a0 = "djpeg", a1 = "-rgb", a2 = "-outfile", a3 = "/dev/null", a4 = f.path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("djpeg failed (libjpeg-turbo-progs)");
      break;
    }
  }
}
BENCHMARK(BM_Djpeg)->Arg(0)->Arg(1)->ArgName("file")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same decode as djpeg without the process: libjpeg-turbo with djpeg's
// default settings (accurate integer IDCT, fancy upsampling, RGB out) from
// memory.
void BM_DjpegInProcess(benchmark::State& state) {
  const File& f = file(static_cast<int>(state.range(0)));
  std::vector<unsigned char> out;
  for (auto _ : state) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, f.bytes.data(), f.bytes.size());
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_ISLOW;
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.resize(static_cast<size_t>(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = &out[static_cast<size_t>(d.output_scanline) * d.output_width * 3];
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DjpegInProcess)->Arg(0)->Arg(1)->ArgName("file")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
