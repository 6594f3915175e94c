// Merging an exposure bracket of camera JPEG files into one linear picture.
//
// JPEG codes are not linear and the camera's tone curve is unknown, so the
// merge first estimates the camera's response from the bracket itself: per
// channel a rising curve from 8-bit code to relative linear light, fitted by
// least squares to pairs of exposures of the same scene points (the log
// response is piecewise linear with 17 knots at codes 0, 16, ..., 256, kept
// smooth by a second-difference penalty). It then averages the exposures
// pixel by pixel through that curve, trusting mid-tones most and clipped or
// very dark codes hardly at all, longer exposures counting more.
//
// The curve is scaled so that code 230 of every channel stands for the sRGB
// decoding of 230/255 (0.79129791): the merged picture sits on the scale of
// an sRGB-decoded JPEG.
//
// Thread safety: MergeJPEGBracket keeps no state; it starts one task per
// file and row bands for the sampling and the merge, and waits for all of
// them before it returns.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/budget.h"
#include "imgproc/image.h"
#include "imgproc/jpegdec.h"

namespace pelorin::imgproc {

// [channel][code]: the relative linear light that code stands for at
// exposure 1 (0 red, 1 green, 2 blue). Each row is non-decreasing.
using ResponseCurve = std::array<std::array<float, 256>, 3>;

struct MergedBracket {
  RGBPtr Picture;  // new picture, no infrared plane
  // FullW/FullH the JPEGs' size, CamToSRGB the identity, Time the first
  // given path's modification time (zero when it cannot be read); nothing
  // else set.
  Meta Info;
  ResponseCurve Curve{};
  // The part of the decode budget (imgproc/budget.h) still held for the
  // picture and the caller's fit to hint; given back with this record.
  base::Reservation Memory;
};

// Merges the JPEG files at paths, taken at the exposure offsets evs (stops,
// one per path). hint > 0 is the long edge the caller will fit to: when the
// long side L exceeds 2*hint, the merge works on k x k boxes, k = ceil(L /
// hint), giving (W/k) x (H/k) pixels. Every file is read before any is
// decoded, and the memory of the whole merge (each file's bytes and planes,
// libjpeg's working memory, the merged picture and the fit to hint) is
// reserved from the decode budget (imgproc/budget.h) first. Throws
// base::Error:
//   "bracket: %d files, %d EVs"          no paths, or counts differ
//   "bracket: %w"                        the merge can never fit the decode
//                                        budget (ReserveDecode's refusal,
//                                        with the first file's size)
//   the read error as it is              a file cannot be read
//   "%s: %w"                             path, JPEG decoder's error, or
//                                        "picture of %dx%d in %d bytes: too
//                                        large or damaged" for a header that
//                                        promises more pixels than the file
//                                        can hold
//   "%s: not a YCbCr JPEG"               grey, CMYK or RGB JPEG
//   "%s: size %v differs from %v"        path, its rectangle, the first's
// reporting the lowest file index that has an error.
MergedBracket MergeJPEGBracket(const std::vector<std::string>& paths, const std::vector<double>& evs, int hint);

namespace detail {

// One decoded exposure: the Y'CbCr JPEG as stored and its relative
// exposure t = 2^ev.
struct bracketImg {
  std::shared_ptr<const JPEGImage> yc;
  double t = 1;

  // The 8-bit R, G, B of pixel (x, y) (picture coordinates) through color3
  // with the chroma sample the subsampling assigns to it.
  std::array<uint8_t, 3> rgb(int x, int y) const { return yc->RGBAt(x, y); }
};

// Sampled codes: codes[e][c][p] is channel c's code of sample point p in
// exposure e (exposures in the order given).
using SampleCodes = std::vector<std::array<std::vector<uint8_t>, 3>>;

// The sample grid over a W x H rectangle starting at (x0, y0): step =
// floor(max(1, sqrt(W*H / 250000))), points from step/2 in steps of step,
// row by row.
struct SampleGrid {
  int step = 1;
  std::vector<int> xs, ys;
};
SampleGrid sampleGrid(const Rectangle& r);

// The response from exposures sorted by t, darkest first.
ResponseCurve estimateResponse(const std::vector<bracketImg>& exposures);

// The natural log of channel c's response for codes 0..255 (see the file
// comment), from the sampled codes of every exposure; exposures gives t.
std::array<double, 256> fitLogResponse(const SampleCodes& codes, const std::vector<bracketImg>& exposures, int c);

// Gauss-Jordan elimination with partial pivoting on [M | q]; pivots below
// 1e-300 are skipped and their unknowns come out 0.
using Mat17 = std::array<std::array<double, 17>, 17>;
using Vec17 = std::array<double, 17>;
Vec17 solveSym(Mat17 M, Vec17 q);

// The fitting weight of a code: min(v-3, 250-v)/123 for 4..249, else 0.0001.
double hatWeight(int v);
// The merging weight: the hat, faded in smoothly below 16, at least 0.00001.
double mergeWeight(int v);

// The box factor of the merge: ceil(L / hint) when hint > 0 and L > 2*hint.
int bracketBoxFactor(int w, int h, int hint);

}  // namespace detail

}  // namespace pelorin::imgproc
