// The simulated camera: a camera without hardware that renders, once, a
// 3600 × 2400 "plate" — a tilted colour-negative strip on a light source,
// one frame holding a landscape and a 24-patch colour chart, with dust and a
// hair — and serves live view (JPEG, 960 × 640) and captures (16-bit RGBA
// PNG) as samples of it, brightened or darkened by the Canon exposure codes,
// blurred by the focus, magnified by the zoom and sprinkled with noise.
//
// Thread-safe: one mutex guards the settings, focus, zoom, the plate
// reference, the shot counter and the film-movement deadline; the frame
// box and the ring have their own (taken after it, never before).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "camera/camera.h"
#include "camera/driver.h"

namespace pelorin::camera {

// A 16-bit RGBA picture: Pix holds 4·W·H samples row by row. Plates are
// shared and never changed after they are made.
struct Plate {
  int W = 0, H = 0;
  std::vector<uint16_t> Pix;
};

// The negative as the camera sees it (see the top of this file). The dust
// comes from a generator with the fixed seed 7, so every call gives the same
// plate. Renders on 8 threads.
std::shared_ptr<const Plate> renderNegative(int w, int h);

// The linear radiance of the frame's picture at (u, v), fractions of the
// frame from its top-left corner: the colour chart, else the landscape.
std::array<double, 3> scene(double u, double v);

// A w × h 16-bit RGBA sample of the plate area at (x0, y0) spanning
// spanW × spanH plate pixels: each pixel sums 1 tap, or 17 when blur (in
// plate pixels) is above 0.5, scales by gain and adds noise of the given
// strength. 8 workers take rows from a shared counter; worker k's generator
// is seeded from a generator seeded with `seed`.
std::vector<uint16_t> sample(const Plate& plate, double gain, int w, int h, double x0, double y0,
                             double spanW, double spanH, double blur, double noise, uint64_t seed);

class Sim : public Camera, public Advancer {
 public:
  // clock gives the time stamps, the 40 ms live-view ticker and the film
  // movement; seed gives the noise seed of each sample (the time in
  // nanoseconds when empty). Both must outlive the Sim. Renders the plate
  // and starts the live-view thread before returning.
  explicit Sim(base::Clock& clock = base::SystemClock(), std::function<uint64_t()> seed = {});
  // Stops and joins the live-view thread.
  ~Sim() override;
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  void AutoFocus() override;
  std::vector<File> Capture(const base::Context& ctx, const CaptureRequest& req) override;
  void Close() override;
  std::vector<std::string> DebugEvents() override;
  void Focus(int steps) override;
  LiveImage LiveFrame(const base::Context& ctx, uint64_t after) override;
  void SetLiveView(bool on) override;
  void SetSetting(const std::string& name, uint32_t code) override;
  void SetZoom(int level, double x, double y) override;
  camera::Status Status() override;
  // Mirrors the plate left to right (the next frame comes into view) and
  // blurs live view for the next 800 ms as the film moves.
  void Advance() override;

  // The brightness factor of the current exposure codes: 1 at creation,
  // doubling per 8 codes of ISO, halving per 8 codes of tv or av.
  double gain();
  // What the next live-view frame samples: the plate area (x0, y0, spanW,
  // spanH) the zoom shows and the blur radius in plate pixels (3 × |focus|,
  // more while the film moves).
  struct LiveArea {
    double x0 = 0, y0 = 0, spanW = 0, spanH = 0, blur = 0;
  };
  LiveArea liveArea();
  // One live-view frame as JPEG (quality 80).
  std::vector<uint8_t> liveJPEG();
  // The current plate.
  std::shared_ptr<const Plate> plate();
  double focus();
  uint32_t tv();

 private:
  double gainLocked() const;
  // sample of the current plate at the current gain.
  std::vector<uint16_t> sampleNow(int w, int h, double x0, double y0, double spanW, double spanH,
                                  double blur, double noise);
  void loop();

  base::Clock& clock_;
  std::function<uint64_t()> seed_;
  DriverCore core_;
  FrameBox frames_;
  Ring dbg_;

  std::mutex mu_;
  bool live_ = false;
  int zoom_ = 1;
  double zx_ = 0, zy_ = 0;
  double focus_ = 2.5;
  uint32_t iso_ = 72, tv_ = 104, av_ = 56;
  std::shared_ptr<const Plate> plate_;
  int shots_ = 0;
  base::Time moveUntil_;
  std::mt19937_64 moveRand_;

  std::thread thread_;
};

}  // namespace pelorin::camera
