// Defect triage: the user boxes a defect the automatic cleanup missed, or
// traces a line along it with a brush, and the place is searched hard with
// every detector at permissive settings: the dust networks at low
// thresholds, the faint-hair detector at three scales, two offsets and both
// of its modes, and, for a traced line, a local darkness test. What lies
// inside the box or under the brush becomes manual spots (Spot, dust.h).
//
// The picture is one of film transmission (dirt darker than what surrounds
// it; see dustmask.h). All work is confined to a crop: the mark plus a
// margin of at least 256 pixels, clamped to the picture. Coordinates of the
// request are fractions of the picture (a path's points [x, y] of width and
// height; the brush width of the long edge).
//
// Everything runs on the calling thread (the detectors it calls spread
// their own work); nothing is kept between calls and the picture is only
// read (the crop is a copy).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "imgproc/dust.h"
#include "imgproc/dustmask.h"
#include "imgproc/dustnet.h"
#include "imgproc/hairs.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

using PathPoint = std::array<double, 2>;

// A place the user asks to be searched hard. JSON: "box" (keys "X", "Y",
// "W", "H"; left out when absent), "path" (list of [x, y] in drawing order;
// left out when empty), "width" (the brush radius, fraction of the long
// edge).
struct TriageRequest {
  std::optional<Rect> box;
  std::vector<PathPoint> path;
  double width = 0;
  static const base::json::Record<TriageRequest>& JSONRecord();
};

// What the triage found. JSON: "spots" (list of {"x", "y", "r"}), "pixels"
// (defect pixels kept inside the mark, before growth), "traced" (the
// detectors covered less than half of a traced path, so spots were laid
// along the path itself).
struct TriageResult {
  std::vector<Spot> spots;
  int64_t pixels = 0;
  bool traced = false;
  static const base::json::Record<TriageResult>& JSONRecord();
};

inline constexpr size_t kMaxTriageSpots = 20000;
// Bounds of a request from outside: points of a path, and its length in
// long edges of the picture.
inline constexpr size_t kMaxTriagePoints = 10000;
inline constexpr double kMaxTriagePathEdges = 100;

// Why a request is refused, or "" to run it: "draw a box or trace a line"
// without a box and without a path of two points or more, "path has too
// many points" above 10000 points, and, when W and H are above 0 (the
// picture's size in pixels), "path is too long" when the path, its points
// clamped as Triage clamps them, is longer than 100 long edges.
std::string triageRefusal(const TriageRequest& request, int W, int H);

// Searches picture at the marked place. box wins over path; hair is the
// frame's hair mode ("experimental" adds the newer dust network). Box and
// path coordinates are clamped to [-1, 2], box sizes to [0, 3] and width to
// [0, 1] first (NaN counts as 0), so no size of request overflows anything.
// The empty result (no spots, 0 pixels, not traced) when there is no mark,
// the marked region is under 4 pixels either way after clamping to the
// picture, or Pix does not hold 3*W*H samples.
TriageResult Triage(const RGB& picture, const std::optional<Rect>& box, std::span<const PathPoint> path,
                    std::string_view hair, double width);

// Calls fn(x, y) with the points in pixels (x*W, y*H) along path: its first
// point; then, for each following point P after A, A + t (P - A) / |P - A|
// for t = step, 2 step, ... while t <= |P - A|, and P itself. Stops early
// when fn answers false. Nothing is stored, so a long path costs no memory;
// a step that is not above 0 gives only the path's own points.
void densePath(std::span<const PathPoint> path, int W, int H, double step,
               const std::function<bool(double x, double y)>& fn);

// The smallest distance in pixels from (x, y) (pixels) to the path's first
// point and each of its segments (projections clamped to the segment ends;
// a segment of zero length counts as its first point); infinity for an
// empty path.
double distToPath(std::span<const PathPoint> path, int W, int H, double x, double y);

// A picture k times smaller, floor(W / k) x floor(H / k), without an
// infrared plane: each sample the float sum of its k x k block times 1/k^2.
// k <= 1 gives a copy of the samples.
RGBPtr shrinkBox(const RGB& picture, int k);

namespace detail {

// The detectors Triage runs, replaceable for tests and benchmarks.
struct TriageDetectors {
  DustLoader load = [](std::string_view name) { return DustModel(name); };
  std::function<std::optional<DefectMask>(const RGB&, bool candidate)> faint = faintHairs;
};

TriageResult triage(const RGB& picture, const std::optional<Rect>& box, std::span<const PathPoint> path,
                    std::string_view hair, double width, const TriageDetectors& detectors);

// The request value clamps of Triage: NaN to 0, then into [lo, hi].
double clampCoord(double v, double lo, double hi);

}  // namespace detail

}  // namespace pelorin::imgproc
