// The space around the film in a capture of a film holder or light box: the
// film's rectangle between the holder's dark borders, the frame crop that the
// automatic analysis proposes, and the light the dark holder itself shows.
//
// Pure functions of the picture: no state, the picture is only read (the
// caller keeps it), safe on any number of threads at once.
#pragma once

#include <array>
#include <vector>

#include "imgproc/image.h"
#include "imgproc/measure.h"

namespace pelorin::imgproc {

struct FilmAreaResult {
  bool found = false;
  Rect rect{0, 0, 1, 1};  // the whole picture when not found
};

// The bright film between dark holder borders, found on a 500-pixel working
// copy by an Otsu split of log2 luminance (Rec. 709), drawn in by 0.6 per
// cent of the working copy's width on every side.
FilmAreaResult DetectFilmArea(const RGB& img);

struct FindFrameResult {
  bool found = false;
  Rect rect;       // the proposed crop
  BaseColor base;  // the film base measured inside the film area
};

// Film area, then base colour and frame inside it. Not found: the film area
// drawn in by 2 per cent of its size on every side.
FindFrameResult FindFrame(const RGB& img, bool colour);

struct HolderResult {
  bool found = false;
  std::array<float, 3> level{};  // linear light; zero when not found
};

// The light of the dark holder: the per-channel median over the one-per-cent
// border strips that are much darker than the centre and even.
HolderResult HolderLevel(const RGB& img);

namespace detail {
// The Otsu threshold bin of a histogram: the first bin with the greatest
// between-class score; 0 when no bin scores above 0.
int otsuBin(const std::vector<double>& hist);
}  // namespace detail

}  // namespace pelorin::imgproc
