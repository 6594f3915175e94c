// The automatic analysis of a frame: fills a recipe's automatic fields (film
// base, fine angle, flare, film area, crop, keystone quad, density levels,
// automatic exposure and black point, then orientation and the neural look)
// from the frame's linear picture.
//
// It measures on reduced copies: P1, the picture fitted within a 1200-pixel
// long edge and turned by the recipe's quarter turns; P2, P1 turned by the
// fine angle without cropping; P3, P1 with the flare taken out. It never
// changes the picture it is given and reports no errors: every measurement
// that finds nothing falls back to a stated default.
//
// Switches: what the frame pipeline and the processing lab may turn on or
// off per call travels as an AnalysisSwitches value through the analysis,
// the segmentation seam, autoOrient and applyLook. Nothing is shared between
// calls, so any number of analyses may run at once on different recipes.
//
// Networks: frame segmentation runs the frame network (imgproc/frameseg.h);
// without one it has no result and the analysis uses its other detectors.
// Orientation (orient.h), the neural look (look.h) and the neutral axis of
// the "ai" levels (levels.h) ask the runtime's networks and fall back as the
// steps say when one is missing. Tests put their own networks in through the
// Networks seam.
//
// Pictures: the picture is passed as a non-null RGBPtr because reducing it
// (FitLongEdge) may answer the picture itself; it is only read.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "imgproc/compute.h"
#include "imgproc/image.h"
#include "neg/levels.h"
#include "neg/look.h"
#include "neg/orient.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// The analysis switches and their start values.
struct AnalysisSwitches {
  std::string frameEngine;    // "classic" turns frame segmentation off; "" lets it run
  bool autoOrientOn = true;   // turn the frame upright with the orientation network
  bool autoLookOn = false;    // give the frame the neural look
  bool autoKeystoneOn = true; // detect the keystone quad
  bool operator==(const AnalysisSwitches&) const = default;
};

// The answers of a frame segmentation that the analysis reads. Rectangles
// are normalised to the segmented picture.
class Segmentation {
 public:
  virtual ~Segmentation() = default;
  // The picture's rectangle, or none.
  virtual std::optional<imgproc::Rect> Picture() const = 0;
  // The film-base colour measured on the rebate, or none.
  virtual std::optional<std::array<float, 3>> RebateBase() const = 0;
  // A slide crop guarded against the dark mount around picture.
  virtual imgproc::Rect GuardSlide(const imgproc::Rect& picture, const imgproc::Rect& crop) const = 0;
  // The tilt of the picture's edges in degrees with the lowest and highest
  // edge angle that went into it, or none.
  struct Tilt {
    double tilt = 0;
    double low = 0;
    double high = 0;
  };
  virtual std::optional<Tilt> EdgeTilt() const = 0;
};

// The segmentation of a picture, or null for "no result".
using SegmentFunc =
    std::function<std::shared_ptr<const Segmentation>(const imgproc::RGB& pic, const AnalysisSwitches& sw)>;

// The frame segmentation of pic by the built-in frame network
// (imgproc::Frame): "no result" when frameEngine is "classic" (no network
// runs), when the network cannot be loaded, or when the segmentation fails.
std::shared_ptr<const Segmentation> SegmentFrame(const imgproc::RGB& pic, const AnalysisSwitches& sw);

// SegmentFrame with the network answered by load, which throws base::Error
// when it cannot load one; load is called only when frameEngine is not
// "classic". The function keeps load and may be called from several
// threads at once when load and its model allow it.
SegmentFunc frameSegmenter(std::function<imgproc::Model*()> load);

// The networks an analysis asks. Empty functions mean the program's own:
// SegmentFrame here, aiNeutral (levels.h), imgproc::Orient and
// imgproc::Look. They are called on the analysing thread; functions and
// models shared by analyses running at once must allow concurrent calls.
struct Networks {
  SegmentFunc segment;
  NeutralFunc neutral;
  OrientLoader orient;
  ModelLoader look;
};

// Fills recipe p from pic with the start switch values. keepBase keeps a
// measured base; keepGeom keeps angle, crop, gate, film area (when set) and
// keystone.
void Analyze(const imgproc::RGBPtr& pic, Params& p, bool keepBase, bool keepGeom, const Networks& nets = {});

// Analyze with frameEngine "" when neuralFrame is true else "classic", and
// the other three switches from the flags.
void AnalyzeWith(const imgproc::RGBPtr& pic, Params& p, bool keepBase, bool keepGeom, bool neuralFrame,
                 bool autoOrient, bool autoLook, bool autoKeystone, const Networks& nets = {});

// The processing lab's full analysis: AnalyzeWith, keepBase and keepGeom
// false.
void AnalyzeLab(const imgproc::RGBPtr& pic, Params& p, bool neuralFrame, bool autoOrient, bool autoLook,
                bool autoKeystone, const Networks& nets = {});

// The processing lab's relevel: Analyze with keepBase and keepGeom true and
// only autoLookOn changed to autoLook; the other flags have no effect.
void RelevelLab(const imgproc::RGBPtr& pic, Params& p, bool neuralFrame, bool autoOrient, bool autoLook,
                bool autoKeystone, const Networks& nets = {});

// The film area of the frame as the recipe orients and turns it; the zero
// rectangle when none is found.
imgproc::Rect MeasureFilmArea(const imgproc::RGBPtr& pic, Params p);

// White-balance offsets in stops (red, 0, blue) that make a patch of linear
// colour neutral under recipe p; zeros for "bw".
std::array<float, 3> NeutralWB(Params p, const std::array<double, 3>& patch);

// ---- Internal steps, exposed for tests and the processing lab. ----

// The switches AnalyzeWith analyses with.
AnalysisSwitches switchesFor(bool neuralFrame, bool autoOrient, bool autoLook, bool autoKeystone);

// Analyze's four steps with explicit switches and networks.
void analyzeFrame(const imgproc::RGBPtr& pic, Params& p, bool keepBase, bool keepGeom, const AnalysisSwitches& sw,
                  const Networks& nets);

// The measuring part of the analysis (everything but orientation and look).
void analyze(const imgproc::RGBPtr& pic, Params& p, bool keepBase, bool keepGeom, const AnalysisSwitches& sw,
             const Networks& nets);

// Turns recipe p upright (TurnCW by the predicted quarter turns) when
// autoOrientOn is on, p has levels, and predictOrientation (orient.h) of pic
// under a copy of p without its keystone quad is ok, not "upright" and at
// least kOrientConfidence sure. Defined in orient.cpp.
void autoOrient(const imgproc::RGBPtr& pic, Params& p, const AnalysisSwitches& sw, const Networks& nets);

// Drops p's look (Params::DropLook) and, when autoLookOn is on and
// lookApplies (look.h), gives p a new one from the look network on pic:
// lookInput, the network at kLookSize squared, lookVector of its answer on
// its OutSize grid, setLook. A missing network, a failed inference or a
// vector with a NaN or infinite value leaves the look dropped. Defined in
// look.cpp.
void applyLook(const imgproc::RGBPtr& pic, Params& p, const AnalysisSwitches& sw, const Networks& nets);

// Flare: 0.75 x the holder level when the holder is found and, in every
// channel, the base is above 0 and the level at most 1.5 % of it; else zeros.
std::array<float, 3> measureFlare(const imgproc::RGB& pic);

// The picture and recipe with the flare taken out: samples max(v - flare,
// 1e-6), positive bases max(base - flare, 1e-6), flare zero. Both unchanged
// (the same picture) when the flare is zero.
std::pair<imgproc::RGBPtr, Params> deflare(const imgproc::RGBPtr& pic, const Params& p);

// The slide frame inside its bright mount opening, found on an inverted copy
// (1 / (50 v + 0.001)); (0.03, 0.03, 0.94, 0.94) when none is found.
imgproc::Rect detectSlideFrame(const imgproc::RGB& pic);

// The angle refined by the segmentation's edge tilt, rounded to 0.01 degree
// half away from zero; angle itself when the tilt is missing, above 6 degrees,
// or -angle lies within [low - 0.3, high + 0.3].
double refineAngle(const imgproc::RGB& pic, double angle, const AnalysisSwitches& sw, const Networks& nets);

// Automatic exposure in stops (0 for "e6" and for fewer than 100 work
// pixels); a multiple of 0.01 within [-0.5, 2].
double autoExposure(const imgproc::RGB& pic, const Params& r);

// Automatic black point in output units, within [0, 0.09]; 0 for "e6" and
// for fewer than 100 work pixels.
double autoBlackPoint(const imgproc::RGB& pic, const Params& r);

// round(v * 100) / 100 with halves away from zero.
double round2(double v);

}  // namespace pelorin::neg
