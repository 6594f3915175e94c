// The emulated film: how much light a film lets through at a point, 1.0
// being the open light path. Channels are 0 red, 1 green, 2 blue and 3
// infrared. Positions along a strip are in units of 1/2700 inch (2700 / 25.4
// units per millimetre); across a panorama strip in millimetres from its
// middle line; the built-in slide and strip use sensor pixels of 1/2700 inch
// across.
//
// Three films exist: the built-in mounted test slide (slideScene), the
// built-in strip of six such slides (StripScene), and panorama strips of
// colour-negative frames made from the user's pictures or generated
// (PanoStrip). All lookups are plain arithmetic with the integer hash noise;
// the records are built once and only read afterwards, so they may be read
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelorin::coolemu {

struct FilmFrame {
  double Start = 0;     // first edge, units from the strip's leading edge
  double Length = 0;    // along the strip, units
  double AcrossMM = 0;  // height across, centred on the middle line
  int64_t W = 0, H = 0;
  std::vector<float> Lin;  // W*H*3 linear RGB, row by row; x along, y across
  std::string Name;        // the picture's path or "synthetic-N"

  // Bilinear sample of channel c at pixel coordinates (centres at .5).
  double sample(int c, double px, double py) const;
};

struct PanoFilm {
  std::vector<FilmFrame> Frames;
  bool Slide = false;  // positive film; false for colour negatives

  double At(int c, double across, double along) const;
  // A negative film with the frames laid from 700 units on, gapMM apart.
  static PanoFilm Lay(std::vector<FilmFrame> frames, double gapMM);
};

// Whether one of the frame's six dust specks covers the point.
bool dust(const FilmFrame& f, double across, double along);
// Two-scale value noise, both coordinates in mm.
double fineGrain(int64_t seed, double across, double along);

// A frame from a JPEG or PNG file, centre-cropped to lengthMM x acrossMM.
// Throws the open error unchanged, "PATH: <decoder error>" for a picture
// that does not decode, and the picture-size refusal of the loaders.
FilmFrame LoadFrame(const std::string& path, double lengthMM, double acrossMM);
// The same from bytes already read; name becomes the frame's Name.
FilmFrame LoadFrameBytes(std::span<const uint8_t> data, const std::string& name, double lengthMM, double acrossMM);
FilmFrame SyntheticFrame(int64_t n, double lengthMM, double acrossMM);

// A panorama strip of kind "xpan", "690" or "half" from the pictures in
// folder (none: generated frames). Throws "unknown strip %q (xpan, 690,
// half)" and LoadFrame's errors.
PanoFilm PanoStrip(const std::string& kind, const std::string& folder);

double slideScene(int c, double px, double py, double discAcross);
double SlideScene(int c, double px, double py);
double StripScene(int c, double x, double along);

}  // namespace pelorin::coolemu
