// The linear floating-point picture that all image code passes around, the
// small records that travel with it, the row-parallel loop, the sRGB curves
// and the resampling operations that keep the picture's size or scale it.
//
// Conventions shared by every sampling operation of this library:
// - Samples are 32-bit floats in linear light with linear-sRGB primaries
//   (1.0 is full light; for a negative, the light the film lets through).
//   Nothing clamps them: values below 0 and above 1 are kept. A picture
//   decoded from a camera raw file holds camera RGB instead, with the
//   matching matrix in Meta::CamToSRGB.
// - Pixel (x, y) covers x..x+1 and y..y+1; its centre is (x+0.5, y+0.5).
// - The operations declared here never change their input picture. Each
//   returns either the very same picture (where documented) or a new one
//   sharing no samples with it.
//
// Ownership: pictures live in std::shared_ptr (RGBPtr), so "the same
// picture" is pointer identity. A picture may be read by any number of
// threads at once as long as none writes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "imgproc/arearow.h"

namespace pelorin::imgproc {

struct RGB;
using RGBPtr = std::shared_ptr<RGB>;

namespace detail {
// Asks the kernel to back the 2 MiB-aligned part of [p, p + bytes) with
// transparent huge pages; nothing for less than 8 MiB. A 24 MP picture is
// 288 MB; faulting it in 4 KiB pages can cost more than computing it
// (seconds on virtual machines). Only advice: nothing changes when the
// kernel declines.
void adviseHugePages(void* p, size_t bytes);

// Sample buffers of at least this many bytes may be kept when freed and
// handed to the next NewRGBOverwritten of the same size (base/memory.h).
inline constexpr size_t kKeepBytes = size_t{64} << 20;
// The kept block for an allocation of `bytes` when the calling thread is
// inside NewRGBOverwritten and one of that size is kept; else null.
void* takeKeptSamples(size_t bytes);
// Keeps a freed sample buffer (see base::KeepBlock); false: free it.
bool keepSamples(void* p, size_t bytes) noexcept;
}  // namespace detail

// An allocator that leaves elements constructed without arguments
// default-initialised instead of value-initialised: for float that means
// resize(n) and vector(n) do not write zeros. A picture buffer of many
// megabytes that is about to be overwritten anyway is then not touched
// twice, and its first touch (the page faults) happens in the threads that
// write it rather than in one memset on the calling thread. Construction
// with arguments (assign(n, 0), push_back(v), copies) is unchanged. Large
// blocks get the huge-page advice; a freed block of kKeepBytes or more may
// be kept for the next NewRGBOverwritten of its size, and only that call
// ever receives a kept block.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n >= detail::kKeepBytes / sizeof(T)) {
      if (void* kept = detail::takeKeptSamples(n * sizeof(T))) return static_cast<T*>(kept);
    }
    T* p = std::allocator<T>::allocate(n);
    detail::adviseHugePages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n >= detail::kKeepBytes / sizeof(T) && detail::keepSamples(p, n * sizeof(T))) return;
    std::allocator<T>::deallocate(p, n);
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                        std::forward<Args>(args)...);
  }
};

template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
  return true;
}

// The sample buffer of a picture. resize() and the size constructor leave
// new samples indeterminate: write every one before reading it, or use
// assign(n, 0.0f) where zeros are meant.
using Samples = std::vector<float, DefaultInitAllocator<float>>;

// A rectangle in normalised coordinates, origin at the picture's top left.
// The zero Rect means the whole picture. JSON keys are "X", "Y", "W", "H".
struct Rect {
  double X = 0;  // left edge, fraction of the width
  double Y = 0;  // top edge, fraction of the height
  double W = 0;  // width, fraction of the width
  double H = 0;  // height, fraction of the height

  // True when the rectangle stands for the whole picture: W <= 0 or H <= 0,
  // or X <= 0, Y <= 0, W >= 1 and H >= 1 at once.
  bool Full() const;
  bool operator==(const Rect&) const = default;
  // Field table for base/json.h.
  static const base::json::Record<Rect>& JSONRecord();
};

// What loading learned about a source file. The JSON keys are the field
// names (the frame reply sends it that way); CamToSRGB is written as float32
// text and Time as RFC 3339 with nanoseconds.
struct Meta {
  int FullW = 0;  // full-resolution width of the source; 0 when not known
  int FullH = 0;  // full-resolution height; 0 when not known
  std::string Make;
  std::string Model;
  std::string Lens;
  int ISO = 0;
  double ExposureSec = 0;  // exposure time in seconds
  double FNumber = 0;      // aperture as an f-number
  // Capture time of a camera raw file, else the file's modification time.
  base::Time Time;
  // Row-major 3x3 matrix from the picture's camera RGB to linear sRGB; the
  // loaders set the identity unless the source is camera raw.
  std::array<float, 9> CamToSRGB{};
  bool Raw = false;      // decoded from a camera raw file (not white-balanced)
  bool Scanned = false;  // read by our own TIFF reader
  bool Linear = false;   // that TIFF holds linear samples

  // Field table for base/json.h.
  static const base::json::Record<Meta>& JSONRecord();
};

// A row-major 3x3 projective matrix h0..h8 that maps a point (u, v) of the
// unit square to picture coordinates in pixels.
struct Homography {
  std::array<double, 9> M{};

  double& operator[](size_t i) { return M[i]; }
  double operator[](size_t i) const { return M[i]; }
  // d = h6*x + h7*y + h8; ((h0*x + h1*y + h2) / d, (h3*x + h4*y + h5) / d).
  // Nothing guards d = 0: the result is then infinite or NaN, which the
  // samplers map onto the picture's edge.
  std::array<double, 2> Apply(double x, double y) const;
  bool operator==(const Homography&) const = default;
};

// The picture: W x H pixels, Pix holds W*H*3 samples (red, green, blue of
// each pixel; rows top to bottom, pixels left to right), IR is empty or one
// infrared value per pixel in the same order. Only Resize (and so
// FitLongEdge) and Clone carry IR; every other operation drops it.
struct RGB : std::enable_shared_from_this<RGB> {
  int W = 0;
  int H = 0;
  Samples Pix;
  Samples IR;

  // The three samples of pixel (x, y); x and y must lie inside the picture.
  std::array<float, 3> At(int x, int y) const;

  // A deep copy, IR included.
  RGBPtr Clone() const;

  // Bilinear sample at (x, y) in pixel units, pixel centres at +0.5. Outside
  // the picture the edge repeats; non-finite or huge positions land on the
  // edge (NaN counts as 0). A picture without pixels gives zeros.
  std::array<float, 3> Bilinear(double x, double y) const;

  // A new w x h picture: bilinear when neither side shrinks, else the area
  // average. IR is carried when it holds exactly W*H values.
  RGBPtr Resize(int w, int h) const;

  // This very picture when both sides are at most m, else a Resize whose
  // long edge is m (the short edge rounded, halves away from zero, at
  // least 1). The object must be owned by a shared_ptr.
  RGBPtr FitLongEdge(int m);

  // k quarter turns clockwise (any sign), mirror flipping the source left to
  // right first. This very picture when k % 4 == 0 and no mirror. The
  // object must be owned by a shared_ptr.
  RGBPtr Rotate90(int k, bool mirror);

  // The crop of the picture turned by angle degrees (clockwise as displayed)
  // about its centre. outW > 0 scales the crop to that width. With no turn
  // (|angle| < 1e-4) and no outW the crop's pixels are copied unchanged; the
  // crop's start is then clamped into the picture and its size to what
  // remains, at least 1 x 1. Otherwise each output pixel is Bilinear at its
  // centre mapped back into the source, the position taken within 2^-23
  // pixels (warprows.cpp). Defined in warp.cpp.
  RGBPtr RotateCrop(Rect crop, double angle, int outW) const;

  // A new w x h picture sampling the source at m(u, v) for the output's
  // pixel centres (u, v) in the unit square. Defined in warp.cpp.
  RGBPtr WarpHomography(int w, int h, const Homography& m) const;
};

// A new w x h picture with all samples 0 and no infrared plane. Throws
// std::invalid_argument for a negative side (a programming error). The
// zeros are written row-parallel, so the pages are first touched by the
// worker threads.
RGBPtr NewRGB(int w, int h);

// Like NewRGB, but the samples are left indeterminate: for a caller that
// writes every sample before the picture is read. Reading a sample not
// written is undefined behaviour.
RGBPtr NewRGBUninit(int w, int h);

// Like NewRGBUninit, for a caller that writes every sample before anyone
// reads the picture and drops it on failure: the samples may be the memory
// of a picture of the same size freed before (its old values), which spares
// the first touch of fresh pages. See base/memory.h for which block is kept
// and how it is counted.
RGBPtr NewRGBOverwritten(int w, int h);

// Calls fn(y0, y1) for bands of rows that together cover 0..n-1 exactly
// once. workers = min(n, base::ProcessorCount()); with at most one worker
// fn(0, n) runs once on the calling thread. Otherwise the rows are cut into
// bands of (n + 4*workers - 1) / (4*workers) rows, handed out in ascending
// order to at most `workers` threads of the process-wide pool
// (base/pool.h), and the call returns when all bands have ended. The
// calling thread waits while `workers` idle pool threads take the bands;
// when the pool cannot give that many at once (other calls keep them busy)
// or the caller is itself a pool thread (fn calling ParallelRows), the
// caller runs bands too, so nested calls never deadlock. fn must write only
// data of its own rows. An exception thrown by fn stops the handing-out of
// further bands; once every running band has ended, the one of the lowest
// band is rethrown here.
void ParallelRows(int n, const std::function<void(int y0, int y1)>& fn);

// The sRGB transfer curves, in double precision on any value, unclamped.
double SRGBToLinear(double v);
double LinearToSRGB(double v);

// The inverse of a row-major 3x3 matrix by cofactors; the identity when
// |det| < 1e-12.
std::array<double, 9> invert3(const std::array<double, 9>& m);

namespace detail {
// One axis of a bilinear sample at position v (pixel units) on an axis of n
// >= 1 pixels: the two neighbours, clamped into 0..n-1, and the weight of b.
struct Lerp {
  int a = 0, b = 0;
  float t = 0;
};
Lerp bilinearAxis(double v, int n);

// The bilinear blend of the four samples, channel by channel in float.
inline std::array<float, 3> blend3(const float* p00, const float* p10, const float* p01, const float* p11,
                                   float tx, float ty) {
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const float top = p00[c] + (p10[c] - p00[c]) * tx;
    const float bottom = p01[c] + (p11[c] - p01[c]) * tx;
    out[c] = top + (bottom - top) * ty;
  }
  return out;
}

// Bilinear sampling of an interleaved 3-channel grid w x h (pix holds
// w*h*3 floats), shared by RGB::Bilinear and the flat-field grid.
std::array<float, 3> bilinear3(const float* pix, int w, int h, double x, double y);

// The area average of Resize (a shrink on at least one axis), one output row
// at a time, for callers that make the source rows themselves in bands
// rather than holding the whole source picture. The column spans and
// weights are worked out once; Row then gives exactly the bits Resize gives.
class AreaResample {
 public:
  AreaResample(int srcW, int srcH, int dstW, int dstH);
  // The source rows that output row y reads: first..last-1.
  int FirstRow(int y) const;
  int LastRow(int y) const;
  // Output row y (3 * dstW floats) into out. Source row r (3 * srcW floats)
  // is at src + (r - srcRow0) * stride; every row FirstRow(y)..LastRow(y)-1
  // must be there.
  void Row(int y, const float* src, int srcRow0, size_t stride, float* out) const;
  // Output rows y0..y1-1 into out (row y at out + (y - y0) * 3 * dstW), the
  // bits of Row for each: every source row FirstRow(y0)..LastRow(y1-1)-1
  // must be there. Faster than one Row call per row: each source row is
  // split into planes once for all the output rows that read it.
  void Rows(int y0, int y1, const float* src, int srcRow0, size_t stride, float* out) const;

 private:
  using Span = AreaSpan;  // source columns c0..c1-1, first weight in wx_
  // The weights of output row y's source rows into wy (room for
  // LastRow(y) - FirstRow(y)); their count.
  int rowWeights(int y, double* wy) const;
  int srcW_, srcH_, dstW_;
  double sy_;
  std::vector<Span> spans_;
  std::vector<double> wx_;
  // For AreaRowPlanar: every output column's first source column, and the
  // column weights again, taps_ (the most any output column has) for every
  // output column, zeros past its own, tap-major.
  int taps_ = 1;
  std::vector<int> c0_;
  std::vector<double> wxT_;
};

// The size FitLongEdge(m) gives a w x h picture (w x h itself when both
// sides are at most m).
std::pair<int, int> FitLongEdgeSize(int w, int h, int m);
}  // namespace detail

}  // namespace pelorin::imgproc
