// The picture work the frame pipeline asks of other packages, as one set of
// replaceable functions: decoding picture files and brackets (imgproc),
// reading a camera raw file's capture data (raw), the automatic analysis
// (neg) and defect cleanup: the defect mask, healing and grain reduction
// (imgproc).
//
// Everything else the pipeline uses of those packages (FitLongEdge, Resize,
// EncodeHalf, DecodeHalf, flat fields, ToOutput and the JPEG encoder, ...) is
// pure, fast enough on small pictures and needs no GPU, network or camera
// file, so it is called directly. What is here is what unit tests replace:
// decoding needs real files, the analysis is slow, and the dust and grain
// networks need a GPU and weights that test machines lack.
//
// RealServices() answers the real functions; servicefakes.h has the test
// doubles. Both honour the contracts written beside each member, which
// services_test.cpp checks against both with one set of test bodies.
//
// Threads: every member may be called from any number of threads at once;
// a Services value is copied freely and shares only the functions' own
// state (none for the real ones).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "imgproc/bracket.h"
#include "imgproc/dust.h"
#include "imgproc/image.h"
#include "imgproc/load.h"
#include "neg/analyze.h"
#include "neg/recipe.h"
#include "raw/raw.h"

namespace pelorin::server {

struct Services {
  // ----- Picture files -----

  // Loads a camera raw, TIFF, JPEG, PNG or HEIF file chosen by its
  // extension as a new linear picture (Pix holds 3*W*H samples, no IR
  // promised) with its capture metadata. Unless full is set a picture that
  // is not camera raw has a long edge of at most 4096. Throws base::Error:
  // a missing file or a file that does not decode is an error, never a
  // crash; an unknown extension is "unsupported file type %q".
  std::function<imgproc::Loaded(const std::string& path, bool full)> load;

  // Merges bracketed JPEG files shot at evs (stops, one per path) into one
  // new linear picture; hint > 0 is the long edge the caller fits to
  // afterwards (when the long side exceeds 2*hint the merge works on
  // ceil(long/hint)-pixel boxes, so the answer may be smaller than hint).
  // Throws base::Error: "bracket: %d files, %d EVs" when the counts differ
  // or there are no paths, else the first file's read or decode error.
  std::function<imgproc::MergedBracket(const std::vector<std::string>& paths, const std::vector<double>& evs,
                                       int hint)>
      mergeBracket;

  // ----- Camera raw -----

  // The capture data of the camera raw file at path, without its pixels
  // (Data empty): Make, Model, Lens, ISO, ExposureSec, FNumber, Time and
  // ColorMatrix (camera from XYZ, all zero when unknown). Throws
  // base::Error for a missing, unknown, truncated or damaged file.
  std::function<raw::Image(const std::string& path)> rawMetadata;

  // ----- Analysis and defect cleanup -----

  // Fills the automatic fields of recipe p from the picture (which is only
  // read): keepBase keeps a measured film base, keepGeom the geometry.
  // Never throws for a picture with pixels.
  std::function<void(const imgproc::RGBPtr& pic, neg::Params& p, bool keepBase, bool keepGeom,
                     const neg::AnalysisSwitches& sw)>
      analyze;

  // The defect mask of a picture of film transmission under the dust
  // settings: a new W*H bytes, non-zero = heal; the manual spots always
  // marked, automatic detection only with Auto. Never throws.
  std::function<std::vector<uint8_t>(const imgproc::RGB& pic, const imgproc::DustOptions& opt)> dustMask;

  // Heals the pixels the mask marks, in place; unmarked samples keep their
  // bits, and a mask of another length than W*H changes nothing.
  std::function<void(imgproc::RGB& pic, std::span<const uint8_t> mask)> inpaint;

  // Reduces grain in place by strength (limited to 1). True when done and
  // at once for strength <= 0 (picture untouched); false when the grain
  // network is not available, the picture then being bit for bit unchanged.
  std::function<bool(imgproc::RGB& pic, double strength)> reduceGrain;
};

// The real functions of imgproc, raw and neg.
const Services& RealServices();

// Whether load is RealServices().load (or a copy of it): then a caller that
// needs the picture only at a smaller size may load it straight at that
// size (imgproc::LoadFitted), with the same bits as load and a fit.
bool IsRealLoad(const std::function<imgproc::Loaded(const std::string& path, bool full)>& load);

}  // namespace pelorin::server
