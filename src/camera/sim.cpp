/*
 * Simulates a camera pointed at a film negative. A synthetic negative is computed once as a 16-bit
 * plate, and each picture is a resampling of that plate with gain, blur and noise applied. Live
 * view and Capture share this path through sampleNow: a background thread turns small samples into
 * JPEG frames about every 40 ms while live view is on, and Capture writes full-size ones as PNG.
 * mu_ guards the settings, the focus and the plate pointer; the slow sampling works on copies
 * taken under it. A plate is not changed once published, so Advance swaps in a new one.
 */
#include "camera/sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>

#include "base/format.h"
#include "base/goarith.h"
#include "camera/png.h"
#include "pjpeg/writer.h"
#include "ptp/canonlabels.h"

namespace pelorin::camera {

using namespace std::chrono_literals;

namespace {

// Both sizes are 3:2, so the live picture shows the plate without stretching.
constexpr int kPlateW = 3600, kPlateH = 2400;
constexpr int kLiveW = 960, kLiveH = 640;
constexpr int kWorkers = 8;
// Creation values of the Canon exposure codes; gain is 1 there.
constexpr uint32_t kISO0 = 72, kTv0 = 104, kAv0 = 56;

// The plate's look, linear light (1.0 = full light).
constexpr std::array<double, 3> kLight = {0.95, 0.97, 1.0};
constexpr std::array<double, 3> kBase = {0.8, 0.42, 0.22};  // orange mask
constexpr std::array<double, 3> kGamma = {0.62, 0.6, 0.58};
// Dye cross-talk, one row per output channel.
constexpr double kCross[3][3] = {{1.0, 0.1, 0.03}, {0.14, 1.0, 0.08}, {0.04, 0.22, 1.0}};
constexpr double kTilt = 0.012217304763960306;  // 0.7° in radians

// Centre and radius in plate pixels.
struct Speck {
  double x, y, r;
};

uint64_t timeSeed() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// A plate coordinate of a sampling position: truncated, limited to the plate.
int platePos(double v, int n) { return std::clamp(base::SafeInt32(v), 0, n - 1); }

// A setting whose options run from `from` to `to` in steps of 8 codes.
Setting setting(uint32_t value, uint32_t from, uint32_t to, std::string (*label)(uint32_t)) {
  // Both ends are included: 72 to 104 gives 72, 80, 88, 96 and 104. The value itself need not be
  // among the options.
  Setting s{value, label(value), {}};
  for (uint32_t c = from; c <= to; c += 8) s.Options.push_back({c, label(c)});
  return s;
}

}  // namespace

// Linear light at a point of the picture, with u running right and v down, both 0 to 1. The chart
// is tested first, so it covers the sky and ground behind it. Values may exceed 1, as in the sun.
std::array<double, 3> scene(double u, double v) {
  if (u > 0.52 && u < 0.95 && v > 0.55 && v < 0.92) {
    // Scales the chart area to 6 by 4 cells; the whole part picks the patch, the fraction finds
    // its border. At u = 0.77, v = 0.6, cu is about 3.49 and cv about 0.54, which is patch 3 of
    // the first row.
    const double cu = (u - 0.52) / 0.43 * 6, cv = (v - 0.55) / 0.37 * 4;
    const double fu = cu - std::floor(cu), fv = cv - std::floor(cv);
    if (fu > 0.08 && fu < 0.92 && fv > 0.08 && fv < 0.92) {
      const int i = std::clamp(int(cu), 0, 5) + 6 * std::clamp(int(cv), 0, 3);
      return kChart[size_t(i)];
    }
    return {0.01, 0.01, 0.01};  // the chart's dark surround
  }
  // The wavy horizon stays between 0.48 and 0.72, so neither v / g nor the division by 1 - g below
  // can meet a zero.
  const double g = 0.6 + 0.08 * std::sin(7 * u) + 0.04 * std::sin(19 * u + 1);
  if (v < g) {
    const double m = v / g;
    std::array<double, 3> c = {0.25 + 0.3 * m, 0.4 + 0.3 * m, 0.85 - 0.1 * m};
    const double r = std::hypot(u - 0.25, v - 0.25);
    if (r < 0.06) return {4, 3.8, 3.2};  // the sun
    if (r < 0.15) {
      // The glow falls from 1 at the sun's rim (r = 0.06) to 0 at r = 0.15, so it joins the sky
      // without an edge.
      const double k = (0.15 - r) / 0.09;
      c[0] += 1.2 * k;
      c[1] += k;
      c[2] += 0.6 * k;
    }
    return c;
  }
  const double m = (v - g) / (1 - g);
  const double o = 0.85 + 0.15 * std::sin(140 * u) * std::sin(90 * v);
  return {(0.06 + 0.08 * m) * o, (0.14 + 0.05 * m) * o, 0.04 * o};
}

// Computes the light coming through a slightly tilted strip of negative film: near darkness beyond
// the strip, bare orange base around the frame, and the scene as dye densities inside it. Specks
// and a thin dark curve are laid on top.
std::shared_ptr<const Plate> renderNegative(int w, int h) {
  auto p = std::make_shared<Plate>();
  p->W = w;
  p->H = h;
  p->Pix.assign(size_t(w) * size_t(h) * 4, 0);

  // The fixed seed gives the same specks on each run. They are drawn before the threads start,
  // which then only read them.
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Speck> specks(40);
  for (auto& s : specks) {
    s.x = unit(gen) * w;
    s.y = unit(gen) * h;
    s.r = 1 + 4 * unit(gen);
  }

  // The frame keeps a 1.2 aspect and is limited by width or height. For 3600 × 2400 the width rule
  // gives a height of 2400, above the limit of 2064, so the frame becomes 2476.8 × 2064.
  double fw = 0.8 * w, fh = fw / 1.2;
  if (0.86 * h < fh) {
    fh = 0.86 * h;
    fw = 1.2 * fh;
  }
  const double sh = fh + 0.1 * h;
  const double hx = 0.62 * w, hy = 0.3 * h;
  const double ct = std::cos(kTilt), st = std::sin(kTilt);

  auto row = [&](int y) {
    uint16_t* out = p->Pix.data() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x) {
      const double dx = x - w / 2.0, dy = y - h / 2.0;
      // Turns the pixel's offset from the plate centre into the axes of the tilted strip, so the
      // tests below are plain comparisons.
      const double along = ct * dx + st * dy, across = ct * dy - st * dx;
      std::array<double, 3> T;
      if (std::abs(across) > sh / 2) {
        for (int c = 0; c < 3; ++c) T[c] = kLight[c] * 0.0002;
      } else if (std::abs(along) > fw / 2 || std::abs(across) > fh / 2) {
        for (int c = 0; c < 3; ++c) T[c] = kLight[c] * kBase[c];
      } else {
        const auto S = scene((along + fw / 2) / fw, (across + fh / 2) / fh);
        double D[3];
        for (int c = 0; c < 3; ++c) {
          // Density rises with the logarithm of light and is zero up to 0.0015. Light of 0.15 is
          // 100 times that, so red gets 0.62 × 2 = 1.24. The inner limit keeps the logarithm
          // finite for black.
          D[c] = std::max(0.0, kGamma[c] * std::log10(std::max(S[c], 0.0001) / 0.0015));
        }
        for (int c = 0; c < 3; ++c) {
          const double d = D[0] * kCross[c][0] + D[1] * kCross[c][1] + D[2] * kCross[c][2];
          T[c] = std::pow(10, -d) * kBase[c] * kLight[c];
        }
      }
      for (const auto& s : specks) {
        const double ex = x - s.x, ey = y - s.y;
        if (ex * ex + ey * ey < s.r * s.r) {
          for (double& t : T) t *= 0.05;
        }
      }
      // Roughly the distance in pixels from a slanted, wavy line, since 0.2 and 0.98 form nearly a
      // unit vector. The test below keeps a line about 2.4 pixels thick, within 300 columns of hx.
      const double hs = 0.2 * (x - hx) - 0.98 * (y - hy) + 20 * std::sin((x - std::trunc(hx)) / 60);
      if (std::abs(hs) < 1.2 && std::abs(x - hx) < 300) {
        for (double& t : T) t *= 0.1;
      }
      for (int c = 0; c < 3; ++c) {
        // The small added light keeps even the darkest areas above zero. The clamp must come
        // before the conversion, which is only defined for values that fit 16 bits.
        const double t = std::clamp(T[c] + kLight[c] * 0.0015, 0.0, 1.0);
        out[x * 4 + c] = uint16_t(t * 65535 + 0.5);
      }
      out[x * 4 + 3] = 65535;
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < kWorkers; ++k) {
    threads.emplace_back([&, k] {
      // Worker k takes rows k, k + 8, k + 16 and so on. No row has two writers, so the shared
      // pixels need no lock.
      for (int y = k; y < h; y += kWorkers) row(y);
    });
  }
  for (auto& t : threads) t.join();
  return p;
}

// Resamples an area of the plate, given in plate pixels, to w × h. Each output pixel averages its
// taps, then takes gain and noise; positions off the plate repeat its edge pixels.
std::vector<uint16_t> sample(const Plate& plate, double gain, int w, int h, double x0, double y0,
                             double spanW, double spanH, double blur, double noise, uint64_t seed) {
  std::vector<std::pair<double, double>> taps = {{0, 0}};
  // Up to 0.5 pixel a single tap is enough. Beyond that there are 17: the centre, eight at the
  // blur radius and eight at half of it, turned by 0.4 radians so the rings do not line up.
  if (blur > 0.5) {
    for (int k = 0; k < 8; ++k) {
      const double a = k * std::numbers::pi / 4;
      taps.emplace_back(blur * std::cos(a), blur * std::sin(a));
      taps.emplace_back(blur / 2 * std::cos(a + 0.4), blur / 2 * std::sin(a + 0.4));
    }
  }
  std::vector<uint16_t> out(size_t(w) * size_t(h) * 4);
  std::mt19937_64 master(seed);
  std::atomic<int> next{0};
  const double scale = gain / (double(taps.size()) * 65535);
  auto worker = [&](uint64_t wseed) {
    std::mt19937_64 gen(wseed);
    std::normal_distribution<double> normal;
    // Workers draw rows from a shared counter, so each row has one writer. Which worker gets a row
    // depends on timing, so the same seed does not promise the same noise.
    for (int j = next++; j < h; j = next++) {
      uint16_t* dst = out.data() + size_t(j) * size_t(w) * 4;
      // Samples at pixel centres. When the span equals the output size, i + 0.5 truncates back to
      // i and pixels map one to one.
      const double py = (j + 0.5) * spanH / h + y0;
      for (int i = 0; i < w; ++i) {
        const double px = (i + 0.5) * spanW / w + x0;
        uint64_t sum[3] = {0, 0, 0};
        for (const auto& [tx, ty] : taps) {
          const size_t at = (size_t(platePos(py + ty, plate.H)) * size_t(plate.W) +
                             size_t(platePos(px + tx, plate.W))) * 4;
          for (int c = 0; c < 3; ++c) sum[c] += plate.Pix[at + c];
        }
        for (int c = 0; c < 3; ++c) {
          double m = double(sum[c]) * scale;
          // Noise grows with the square root of the level, as shot noise does; the 0.0001 leaves a
          // little of it in black.
          m += std::sqrt(0.0001 + m) * normal(gen) * noise;
          m = std::clamp(m, 0.0, 1.0);
          dst[i * 4 + c] = uint16_t(m * 65535);
        }
        dst[i * 4 + 3] = 65535;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < kWorkers; ++k) threads.emplace_back(worker, master() >> 1);
  for (auto& t : threads) t.join();
  return out;
}

// The thread starts last because loop reads the plate and settings at once. sampleNow calls seed_
// without mu_, from the live thread and from capturing ones, so a supplied function must cope with
// concurrent calls.
Sim::Sim(base::Clock& clock, std::function<uint64_t()> seed)
    : clock_(clock), seed_(seed ? std::move(seed) : timeSeed) {
  moveRand_.seed(seed_());
  plate_ = renderNegative(kPlateW, kPlateH);
  thread_ = std::thread([this] { loop(); });
}

// The join must finish before the members go, as the loop may still be rendering a frame from
// them.
Sim::~Sim() {
  core_.Fire();
  if (thread_.joinable()) thread_.join();
}

void Sim::loop() {
  const base::Context& stop = core_.ClosedContext();
  base::Time next = clock_.Now();
  for (;;) {
    // A ticker: due every 40 ms; a late turn fires at once and the ticks
    // missed meanwhile are dropped.
    next = next.Add(40ms);
    const base::Duration d = next.Sub(clock_.Now());
    if (d > 0ns) {
      if (!clock_.Sleep(stop, d)) return;
    } else {
      if (stop.Done()) return;
      // Counts on from now instead of the missed due time: a tick due at 40 ms but reached at 100
      // ms is followed by one at 140 ms.
      next = clock_.Now();
    }
    bool live;
    {
      std::lock_guard lock(mu_);
      live = live_;
    }
    if (live) {
      frames_.put(std::make_shared<const std::vector<uint8_t>>(liveJPEG()));
    }
  }
}

// The caller holds mu_. Eight codes make one stop: ISO code 80 with the others at their creation
// values gives gain 2, Tv code 112 gives 0.5. The codes become doubles first, so differences below
// zero do not wrap.
double Sim::gainLocked() const {
  const double codes = (double(iso_) - kISO0) - (double(tv_) - kTv0) - (double(av_) - kAv0);
  return std::exp2(codes / 8);
}

double Sim::gain() {
  std::lock_guard lock(mu_);
  return gainLocked();
}

std::shared_ptr<const Plate> Sim::plate() {
  std::lock_guard lock(mu_);
  return plate_;
}

double Sim::focus() {
  std::lock_guard lock(mu_);
  return focus_;
}

uint32_t Sim::tv() {
  std::lock_guard lock(mu_);
  return tv_;
}

std::vector<uint16_t> Sim::sampleNow(int w, int h, double x0, double y0, double spanW,
                                     double spanH, double blur, double noise) {
  double g;
  std::shared_ptr<const Plate> p;  // kept alive through an Advance meanwhile
  {
    // Gain and plate are read under one lock, so a picture never mixes the exposure of one moment
    // with the plate of another.
    std::lock_guard lock(mu_);
    g = gainLocked();
    p = plate_;
  }
  return sample(*p, g, w, h, x0, y0, spanW, spanH, blur, noise, seed_());
}

Sim::LiveArea Sim::liveArea() {
  int zoom;
  double zx, zy, focus;
  {
    std::lock_guard lock(mu_);
    zoom = zoom_;
    zx = zx_;
    zy = zy_;
    focus = focus_;
    // For a while after Advance the focus is pushed off by 6 to 10, newly drawn for each frame, so
    // live view looks blurred while the film moves. moveRand_ is used under mu_ here.
    if (clock_.Now().Before(moveUntil_)) {
      focus += 6 + 4 * std::uniform_real_distribution<double>(0, 1)(moveRand_);
    }
  }
  LiveArea a;
  a.spanW = double(kPlateW) / zoom;
  a.spanH = double(kPlateH) / zoom;
  // Centres the area on the chosen point but keeps it on the plate. At zoom 5 the span is 720, so
  // x0 lies between 0 and 2880.
  a.x0 = std::clamp(zx * kPlateW - a.spanW / 2, 0.0, kPlateW - a.spanW);
  a.y0 = std::clamp(zy * kPlateH - a.spanH / 2, 0.0, kPlateH - a.spanH);
  a.blur = 3 * std::abs(focus);
  return a;
}

std::vector<uint8_t> Sim::liveJPEG() {
  const LiveArea a = liveArea();
  const auto px = sampleNow(kLiveW, kLiveH, a.x0, a.y0, a.spanW, a.spanH, a.blur, 0.004);
  std::vector<uint8_t> rgba(px.size());
  for (size_t i = 0; i < px.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) {
      // Live samples are linear; the exponent 1/2.2 brightens them for display. A sample of 16384
      // (about 0.25) becomes 136.
      const double v = std::pow(px[i + c] / 65535.0, 0.45454545454545453);
      rgba[i + c] = uint8_t(0.5 + 255 * v);
    }
    rgba[i + 3] = 255;
  }
  std::string jpeg;
  base::StringSink sink(jpeg);
  pjpeg::Encode(sink, pjpeg::RGBAView{kLiveW, kLiveH, kLiveW * 4, rgba}, 80);
  return {jpeg.begin(), jpeg.end()};
}

void Sim::AutoFocus() {
  std::lock_guard lock(mu_);
  // The remaining offset gives a blur of 0.09, far below the 0.5 at which sample starts to spread
  // its taps.
  focus_ = 0.03;
}

// Takes one picture per exposure by changing tv_ itself, so gainLocked sees each step. Focus is
// read once at the start, while ISO, aperture and plate are read afresh for each picture.
std::vector<File> Sim::Capture(const base::Context& ctx, const CaptureRequest& req) {
  struct Step {
    double stop;
    int count;
  };
  std::vector<Step> steps;
  const std::string mode = CaptureMode(req.Mode);
  if (mode == "hdr") {
    // In the order given; the camera drivers sort, the simulator does not.
    const std::vector<double> stops =
        req.HDRStops.empty() ? std::vector<double>{-2, 0, 2} : req.HDRStops;
    for (double s : stops) steps.push_back({s, 1});
  } else if (mode == "average") {
    steps.push_back({0, req.Frames < 2 ? 4 : req.Frames});
  } else {
    steps.push_back({0, 1});
  }

  double focus;
  uint32_t start;
  {
    std::lock_guard lock(mu_);
    focus = focus_;
    start = tv_;
  }
  // Puts the starting Tv back on return and on exceptions alike, also replacing a Tv set during
  // the capture. The destructor takes mu_, so it must not be held when this scope ends.
  struct Restore {
    Sim* s;
    uint32_t tv;
    ~Restore() {
      std::lock_guard lock(s->mu_);
      s->tv_ = tv;
    }
  } restore{this, start};

  std::vector<File> files;
  try {
    for (const Step& step : steps) {
      // Codes wrap as unsigned 32-bit numbers do.
      const auto code = uint32_t(int64_t(start) - int64_t(base::SafeInt32(8 * step.stop)));
      const double blur = 3 * std::abs(focus);
      for (int e = 0; e < step.count; ++e) {
        ctx.Check();
        {
          std::lock_guard lock(mu_);
          tv_ = code;
        }
        const auto px = sampleNow(kPlateW, kPlateH, 0, 0, kPlateW, kPlateH, blur, 0.002);
        File f;
        f.Data = EncodePNG16(kPlateW, kPlateH, px);
        {
          std::lock_guard lock(mu_);
          // Counted only after encoding succeeds, so a failed picture uses up no number.
          ++shots_;
          f.Name = base::Sprintf("SIM_%04d.PNG", shots_);
        }
        f.EV = step.stop;
        files.push_back(std::move(f));
      }
    }
  } catch (const base::Error& e) {
    // The pictures already made are handed on with the failure.
    throw CaptureError(e, std::move(files));
  }
  return files;
}

void Sim::Close() {
  // Only signals the loop to stop; the destructor waits for the thread.
  core_.CloseOnce([this] { core_.Fire(); });
}

std::vector<std::string> Sim::DebugEvents() { return dbg_.all(); }

void Sim::Focus(int steps) {
  // Widened before abs, because the lowest int has no positive counterpart. Sizes other than 1, 2
  // and 3 move nothing.
  const int64_t mag = std::abs(int64_t(steps));
  double amount = 0;
  if (mag == 1) amount = 0.08;
  if (mag == 2) amount = 0.4;
  if (mag == 3) amount = 1.5;
  std::lock_guard lock(mu_);
  focus_ += steps < 0 ? -amount : amount;
}

LiveImage Sim::LiveFrame(const base::Context& ctx, uint64_t after) {
  return frames_.get(ctx, after);
}

void Sim::SetLiveView(bool on) {
  std::lock_guard lock(mu_);
  // The loop looks at this once per tick, so a frame already being rendered can still appear after
  // switching off.
  live_ = on;
}

void Sim::SetSetting(const std::string& name, uint32_t code) {
  std::lock_guard lock(mu_);
  if (name == "iso") {
    iso_ = code;
  } else if (name == "tv") {
    tv_ = code;
  } else if (name == "av") {
    av_ = code;
  } else {
    throw base::Errorf("unknown setting %q", name);
  }
  // Reached only for a known name, and still under mu_, so events are added in the order the
  // settings changed.
  dbg_.add(Stamp(clock_) + base::Sprintf("PropValueChanged %s=%#x", name, code));
}

void Sim::SetZoom(int level, double x, double y) {
  std::lock_guard lock(mu_);
  // Levels other than 5 and 10 mean the full view. This also keeps a zero out of the division in
  // liveArea.
  zoom_ = (level == 5 || level == 10) ? level : 1;
  zx_ = std::clamp(x, 0.0, 1.0);
  zy_ = std::clamp(y, 0.0, 1.0);
}

camera::Status Sim::Status() {
  std::lock_guard lock(mu_);
  camera::Status st;
  st.Connected = true;
  st.Model = "Simulated EOS R5";
  st.Serial = "SIM0001";
  st.Transport = "simulator";
  st.Battery = 87;
  st.Shots = 999 - shots_;
  st.LiveView = live_;
  st.Zoom = zoom_;
  // The option ranges are fixed and one stop apart. During a bracket, tv reports the code of the
  // current step.
  st.Settings["iso"] = setting(iso_, 72, 104, ptp::ISOLabel);
  st.Settings["tv"] = setting(tv_, 56, 152, ptp::TvLabel);
  st.Settings["av"] = setting(av_, 32, 80, ptp::AvLabel);
  st.Simulated = true;
  return st;
}

// Mirrors the plate left to right to stand for the next frame; a second call restores the first
// picture. The copy goes into a new Plate because a running sample may still be reading the old
// one.
void Sim::Advance() {
  std::lock_guard lock(mu_);
  auto m = std::make_shared<Plate>();
  m->W = plate_->W;
  m->H = plate_->H;
  m->Pix.resize(plate_->Pix.size());
  const size_t w = size_t(m->W);
  for (size_t y = 0; y < size_t(m->H); ++y) {
    const uint16_t* src = plate_->Pix.data() + y * w * 4;
    uint16_t* dst = m->Pix.data() + y * w * 4;
    for (size_t x = 0; x < w; ++x) {
      // Moves whole pixels of four samples, so the channel order survives the mirroring.
      std::copy_n(src + (w - 1 - x) * 4, 4, dst + x * 4);
    }
  }
  plate_ = std::move(m);
  moveUntil_ = clock_.Now().Add(800ms);
}

std::shared_ptr<Camera> NewSim() { return std::make_shared<Sim>(); }

}  // namespace pelorin::camera
